#include "requests.h"

#include <array>
#include <cmath>
#include <cstring>

#include "text_codec.h"
#include "tokens.h"

namespace tds {
namespace {

using tsql::TypeId;

// Skips ALL_HEADERS (TDS 7.2+); false when the headers do not fit the message.
bool skip_all_headers(Reader& r, const Dialect& d) {
    if (!d.all_headers()) return true;
    std::uint32_t total = r.u32();
    if (r.failed() || total < 4 || total > r.data().size()) return false;
    r.seek(total);
    return !r.failed();
}

std::int64_t signed_le(std::string_view b) {
    std::uint64_t v = 0;
    for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[i]);
    if (b.size() < 8 && !b.empty() && (static_cast<unsigned char>(b.back()) & 0x80))
        v |= ~std::uint64_t{0} << (8 * b.size());
    return static_cast<std::int64_t>(v);
}

std::uint64_t unsigned_le(std::string_view b) {
    std::uint64_t v = 0;
    for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return v;
}

tsql::Value int_value(std::string_view b) {
    if (b.size() == 1)
        return static_cast<std::int64_t>(static_cast<unsigned char>(b[0]));  // tinyint is unsigned
    return signed_le(b);
}

tsql::Value float_value(std::string_view b) {
    if (b.size() == 4) {
        float f;
        std::memcpy(&f, b.data(), 4);
        return static_cast<double>(f);
    }
    double d = 0;
    if (b.size() == 8) std::memcpy(&d, b.data(), 8);
    return d;
}

tsql::Value money_value(std::string_view b) {
    std::int64_t m = 0;
    if (b.size() == 4)
        m = signed_le(b);
    else if (b.size() == 8)
        m = static_cast<std::int64_t>((unsigned_le(b.substr(0, 4)) << 32) | unsigned_le(b.substr(4, 4)));
    return tsql::Decimal{m, 19, 4};
}

tsql::Value datetime_value(std::string_view b) {
    if (b.size() == 4) {
        auto days = static_cast<std::int32_t>(unsigned_le(b.substr(0, 2)));
        auto minutes = static_cast<std::uint32_t>(unsigned_le(b.substr(2, 2)));
        return tsql::DateTime{days, minutes * 60 * 300};
    }
    if (b.size() != 8) return std::monostate{};
    return tsql::DateTime{static_cast<std::int32_t>(signed_le(b.substr(0, 4))),
                          static_cast<std::uint32_t>(unsigned_le(b.substr(4, 4)))};
}

// date / time / datetime2 / datetimeoffset: the value as the engine keeps it (the date and
// time of the value's own zone, and the zone's offset). Empty for a length the type cannot have.
std::optional<tsql::Moment> moment_value(std::uint8_t code, int scale, std::string_view b) {
    std::size_t time_len = scale <= 2 ? 3 : (scale <= 4 ? 4 : 5);
    tsql::Moment m;
    // 9999-12-31 is day 3 652 058: three bytes hold more.
    constexpr std::int32_t kLastDay = 3652058;
    if (code == wtype::DateN) {
        if (b.size() != 3) return std::nullopt;
        m.days = static_cast<std::int32_t>(unsigned_le(b));
        if (m.days > kLastDay) return std::nullopt;
        return m;
    }
    std::size_t want = time_len + (code == wtype::TimeN ? 0 : 3) + (code == wtype::DateTimeOffsetN ? 2 : 0);
    if (b.size() != want || scale > 7) return std::nullopt;
    std::int64_t ticks = static_cast<std::int64_t>(unsigned_le(b.substr(0, time_len)));
    for (int i = scale; i < 7; ++i) ticks *= 10;
    constexpr std::int64_t kDay = 864000000000;
    if (ticks >= kDay) return std::nullopt;
    m.ticks = ticks;
    if (code != wtype::TimeN) m.days = static_cast<std::int32_t>(unsigned_le(b.substr(time_len, 3)));
    if (m.days > kLastDay) return std::nullopt;
    if (code == wtype::DateTimeOffsetN) {
        // The wire carries UTC: the value is kept in its own zone.
        m.offset = static_cast<std::int16_t>(signed_le(b.substr(time_len + 3, 2)));
        m.ticks += static_cast<std::int64_t>(m.offset) * 600000000;
        while (m.ticks < 0) {
            m.ticks += kDay;
            --m.days;
        }
        while (m.ticks >= kDay) {
            m.ticks -= kDay;
            ++m.days;
        }
    }
    return m;
}

std::string guid_text(std::string_view b) {
    if (b.size() != 16) return {};
    static const std::array<int, 16> order{3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string s;
    char buf[3];
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        std::snprintf(buf, sizeof buf, "%02X",
                      static_cast<unsigned char>(b[static_cast<std::size_t>(order[i])]));
        s += buf;
    }
    return s;
}

// A PLP value: total length, chunks, zero terminator. nullopt for NULL.
std::optional<std::string> read_plp(Reader& r) {
    std::uint64_t total = r.u64();
    if (total == ~std::uint64_t{0}) return std::nullopt;
    std::string out;
    for (;;) {
        std::uint32_t chunk = r.u32();
        if (r.failed() || chunk == 0) break;
        out.append(r.bytes(chunk));
    }
    return out;
}

struct Parsed {
    tsql::ColumnInfo type;
    tsql::Value value;
    bool invalid = false;  // well formed, but no value of its type (a float NaN or infinity ...)
};

// TYPE_INFO followed by the value of one parameter.
std::optional<Parsed> read_typed_value(Reader& r, const Dialect& d) {
    Parsed p;
    std::uint8_t code = r.u8();
    auto fixed = [&](TypeId t, std::size_t n, auto convert) {
        p.type.type = t;
        p.value = convert(r.bytes(n));
    };
    auto nullable = [&](auto convert) {
        std::uint8_t len = r.u8();
        if (len == 0)
            p.value = std::monostate{};
        else
            p.value = convert(r.bytes(len));
    };
    auto text = [&](TypeId t, bool unicode, std::string_view raw) {
        p.type.type = t;
        p.value = unicode ? utf16le_to_utf8(raw) : cp936_to_utf8(raw);
    };
    switch (code) {
        case wtype::Null: p.value = std::monostate{}; break;
        case wtype::Int1: fixed(TypeId::TinyInt, 1, int_value); break;
        case wtype::Bit: fixed(TypeId::Bit, 1, int_value); break;
        case wtype::Int2: fixed(TypeId::SmallInt, 2, int_value); break;
        case wtype::Int4: fixed(TypeId::Int, 4, int_value); break;
        case wtype::Int8: fixed(TypeId::BigInt, 8, int_value); break;
        case wtype::Flt4: fixed(TypeId::Real, 4, float_value); break;
        case wtype::Flt8: fixed(TypeId::Float, 8, float_value); break;
        case wtype::Money: fixed(TypeId::Money, 8, money_value); break;
        case wtype::Money4: fixed(TypeId::SmallMoney, 4, money_value); break;
        case wtype::DateTime: fixed(TypeId::DateTime, 8, datetime_value); break;
        case wtype::DateTim4: fixed(TypeId::SmallDateTime, 4, datetime_value); break;
        case wtype::IntN: {
            std::uint8_t max = r.u8();
            p.type.type = max == 1   ? TypeId::TinyInt
                          : max == 2 ? TypeId::SmallInt
                          : max == 8 ? TypeId::BigInt
                                     : TypeId::Int;
            nullable(int_value);
            break;
        }
        case wtype::BitN:
            r.u8();
            p.type.type = TypeId::Bit;
            nullable(int_value);
            break;
        case wtype::FltN:
            p.type.type = r.u8() == 4 ? TypeId::Real : TypeId::Float;
            nullable(float_value);
            break;
        case wtype::MoneyN:
            p.type.type = r.u8() == 4 ? TypeId::SmallMoney : TypeId::Money;
            nullable(money_value);
            break;
        case wtype::DateTimN: {
            std::uint8_t max = r.u8();
            p.type.type = max == 4 ? TypeId::SmallDateTime : TypeId::DateTime;
            nullable(datetime_value);
            break;
        }
        case wtype::DecimalN:
        case wtype::NumericN: {
            r.u8();
            p.type.type = TypeId::Decimal;
            p.type.precision = r.u8();
            p.type.scale = r.u8();
            int scale = p.type.scale, precision = p.type.precision;
            nullable([&](std::string_view b) -> tsql::Value {
                // A sign byte and at most 16 magnitude bytes; precision 38 needs fewer than 127 bits.
                if (b.size() < 2 || b.size() > 17) return std::monostate{};
                tsql::UInt128 mag = 0;
                for (std::size_t i = b.size(); i-- > 1;) mag = (mag << 8) | static_cast<unsigned char>(b[i]);
                auto u = static_cast<tsql::Int128>(mag & ~(static_cast<tsql::UInt128>(1) << 127));
                return tsql::Decimal{b[0] == 0 ? -u : u, precision, scale};
            });
            break;
        }
        case wtype::DateN:
        case wtype::TimeN:
        case wtype::DateTime2N:
        case wtype::DateTimeOffsetN: {
            int scale = code == wtype::DateN ? 0 : r.u8();
            p.type.type = code == wtype::DateN        ? TypeId::Date
                          : code == wtype::TimeN      ? TypeId::Time
                          : code == wtype::DateTime2N ? TypeId::DateTime2
                                                      : TypeId::DateTimeOffset;
            p.type.scale = scale;
            nullable([&](std::string_view b) -> tsql::Value {
                auto m = moment_value(code, scale, b);
                if (!m) {
                    p.invalid = true;
                    return std::monostate{};
                }
                return *m;
            });
            break;
        }
        case wtype::Guid:
            r.u8();
            p.type.type = TypeId::UniqueIdentifier;
            p.type.length = 16;
            nullable([](std::string_view b) -> tsql::Value { return guid_text(b); });
            break;
        case wtype::BigVarChr:
        case wtype::BigChar:
        case wtype::NVarChar:
        case wtype::NChar:
        case wtype::BigVarBin:
        case wtype::BigBinary: {
            const bool unicode = code == wtype::NVarChar || code == wtype::NChar;
            const bool binary = code == wtype::BigVarBin || code == wtype::BigBinary;
            std::uint16_t max = r.u16();
            if (!binary && d.collations()) r.skip(5);
            TypeId t = code == wtype::NVarChar    ? TypeId::NVarChar
                       : code == wtype::NChar     ? TypeId::NChar
                       : code == wtype::BigChar   ? TypeId::Char
                       : code == wtype::BigVarBin ? TypeId::VarBinary
                       : code == wtype::BigBinary ? TypeId::Binary
                                                  : TypeId::VarChar;
            p.type.length = max == 0xFFFF ? -1 : (unicode ? max / 2 : max);
            std::optional<std::string> raw;
            if (max == 0xFFFF) {
                raw = read_plp(r);
            } else {
                std::uint16_t len = r.u16();
                if (len != 0xFFFF) raw = std::string(r.bytes(len));
            }
            p.type.type = t;
            if (!raw)
                p.value = std::monostate{};
            else if (binary)
                p.value = tsql::Bytes{*raw};
            else
                text(t, unicode, *raw);
            break;
        }
        case wtype::Text:
        case wtype::NText:
        case wtype::Image: {
            r.u32();
            if (code != wtype::Image && d.collations()) r.skip(5);
            std::uint32_t len = r.u32();
            TypeId t = code == wtype::NText   ? TypeId::NText
                       : code == wtype::Image ? TypeId::Image
                                              : TypeId::Text;
            p.type.type = t;
            p.type.length = 0x7FFFFFFF;
            if (len == 0xFFFFFFFF)
                p.value = std::monostate{};
            else if (code == wtype::Image)
                p.value = tsql::Bytes{std::string(r.bytes(len))};
            else
                text(t, code == wtype::NText, r.bytes(len));
            break;
        }
        default: return std::nullopt;
    }
    if (r.failed()) return std::nullopt;
    // A float that is NaN or an infinity is no value of float or real.
    if (auto f = std::get_if<double>(&p.value); f && !std::isfinite(*f)) p.invalid = true;
    return p;
}

}  // namespace

std::string_view proc_name(std::uint16_t id) {
    static constexpr std::array<std::string_view, 16> names{"",
                                                            "sp_cursor",
                                                            "sp_cursoropen",
                                                            "sp_cursorprepare",
                                                            "sp_cursorexecute",
                                                            "sp_cursorprepexec",
                                                            "sp_cursorunprepare",
                                                            "sp_cursorfetch",
                                                            "sp_cursoroption",
                                                            "sp_cursorclose",
                                                            "sp_executesql",
                                                            "sp_prepare",
                                                            "sp_execute",
                                                            "sp_prepexec",
                                                            "sp_prepexecrpc",
                                                            "sp_unprepare"};
    return id < names.size() ? names[id] : std::string_view{};
}

std::optional<std::string> parse_sql_batch(std::string_view payload, const Dialect& d) {
    Reader r(payload);
    if (!skip_all_headers(r, d)) return std::nullopt;
    return utf16le_to_utf8(r.bytes(r.remaining()));
}

std::optional<std::vector<RpcCall>> parse_rpc(std::string_view payload, const Dialect& d, std::string& error,
                                              int* error_number) {
    Reader r(payload);
    if (!skip_all_headers(r, d)) {
        error = "malformed ALL_HEADERS";
        return std::nullopt;
    }
    std::vector<RpcCall> calls;
    while (r.remaining() > 0) {
        RpcCall call;
        std::uint16_t name_len = r.u16();
        if (name_len == 0xFFFF) {
            call.proc_id = r.u16();
            call.proc = std::string(proc_name(call.proc_id));
        } else {
            call.proc = utf16le_to_utf8(r.bytes(std::size_t{name_len} * 2));
        }
        call.options = r.u16();
        if (r.failed()) {
            error = "malformed RPC header";
            return std::nullopt;
        }
        while (r.remaining() > 0) {
            auto next = static_cast<std::uint8_t>(r.data()[r.pos()]);
            // Batch separators between calls: 0x80 (TDS 7.0/7.1), 0xFF (7.2+), 0xFE (no-exec).
            if (next == 0x80 || next == 0xFF || next == 0xFE) {
                r.u8();
                break;
            }
            RpcParam param;
            param.name = r.b_varchar();
            std::uint8_t status = r.u8();
            param.output = (status & 0x01) != 0;
            auto v = read_typed_value(r, d);
            if (!v) {
                error = "unsupported or malformed parameter " + param.name + " of " + call.proc;
                return std::nullopt;
            }
            if (v->invalid) {
                // SQL Server's 8023, which names the parameter by its place and name.
                if (error_number) *error_number = 8023;
                error =
                    "Parameter " + std::to_string(call.params.size() + 1) + " (\"" + param.name +
                    "\"): The supplied value is not a valid instance of data type " + type_name(v->type) +
                    ". Check the source data for invalid values. An example of an invalid value is data of "
                    "numeric type with scale greater than precision.";
                return std::nullopt;
            }
            param.type = v->type;
            param.value = std::move(v->value);
            call.params.push_back(std::move(param));
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

namespace {
// The name of a transaction-manager request: a length byte and UTF-16LE text, the length
// counted in bytes (as SqlClient and tedious send it), not in characters as elsewhere.
std::optional<std::string> tm_name(Reader& r) {
    const std::size_t n = r.u8();
    if (n % 2 != 0) return std::nullopt;
    auto text = r.bytes(n);
    if (r.failed()) return std::nullopt;
    return utf16le_to_utf8(text);
}
}  // namespace

std::optional<TmRequest> parse_tm(std::string_view payload, const Dialect& d) {
    Reader r(payload);
    if (!skip_all_headers(r, d)) return std::nullopt;
    TmRequest t;
    t.type = r.u16();
    switch (t.type) {
        case 5: {  // TM_BEGIN_XACT: isolation level, name
            t.kind = TmRequest::Kind::Begin;
            r.u8();
            auto name = tm_name(r);
            if (!name) return std::nullopt;
            t.name = *name;
            break;
        }
        case 7:    // TM_COMMIT_XACT: name, then fBeginXact and (with it) the new one's isolation and name
        case 8: {  // TM_ROLLBACK_XACT
            t.kind = t.type == 7 ? TmRequest::Kind::Commit : TmRequest::Kind::Rollback;
            auto name = tm_name(r);
            if (!name) return std::nullopt;
            t.name = *name;
            if (r.remaining() > 0) t.begin_new = (r.u8() & 0x01) != 0;
            break;
        }
        case 9: {  // TM_SAVE_XACT
            t.kind = TmRequest::Kind::Save;
            auto name = tm_name(r);
            if (!name) return std::nullopt;
            t.name = *name;
            break;
        }
        default: t.kind = TmRequest::Kind::Other; break;
    }
    if (r.failed()) return std::nullopt;
    return t;
}

}  // namespace tds
