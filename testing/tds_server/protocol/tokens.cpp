#include "tokens.h"

#include <cmath>
#include <cstring>

#include "text_codec.h"
#include "values.h"

namespace tds {
namespace {

using tsql::TypeId;

// The wire form of a column: which code, and how its length travels.
enum class Form { IntN, BitN, DecimalN, MoneyN, DateTimN, FltN, Short, Plp, Blob, Guid, Date, Time, Variant };

struct Wire {
    std::uint8_t code;
    Form form;
    bool unicode = false;  // UTF-16 text, else code page 936
    std::uint16_t max_bytes = 0;
    bool binary = false;  // bytes as they are, no collation (binary, varbinary, image)
};

// The digits of seconds a time, datetime2 or datetimeoffset column keeps (0 to 7).
std::uint8_t time_scale(const tsql::ColumnInfo& c) {
    return static_cast<std::uint8_t>(c.scale < 0 || c.scale > 7 ? 7 : c.scale);
}
// Bytes of a time of that scale on the wire.
int time_bytes(int scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

// The characters of a date or time column's text, as a TDS 7.2 or older client receives it.
int moment_chars(const tsql::ColumnInfo& c) {
    int s = time_scale(c), fraction = s > 0 ? s + 1 : 0;
    switch (c.type) {
        case TypeId::Date: return 10;
        case TypeId::Time: return 8 + fraction;
        case TypeId::DateTime2: return 19 + fraction;
        default: return 26 + fraction;
    }
}

int decimal_bytes(int precision) {
    if (precision <= 9) return 5;
    if (precision <= 19) return 9;
    if (precision <= 28) return 13;
    return 17;
}

int clamp_precision(int p) { return p < 1 ? 18 : (p > 38 ? 38 : p); }

Wire wire_of(const tsql::ColumnInfo& c, const Dialect& d) {
    auto text_kind = [&](std::uint8_t short_code, bool unicode, int limit_chars) -> Wire {
        int units = unicode ? 2 : 1;
        bool max = c.length < 0 || c.length > limit_chars;
        if (!max) {
            int len = c.length < 1 ? 1 : c.length;
            return {short_code, Form::Short, unicode, static_cast<std::uint16_t>(len * units)};
        }
        if (d.all_headers()) return {short_code, Form::Plp, unicode, 0xFFFF};
        return {unicode ? wtype::NText : wtype::Text, Form::Blob, unicode, 0};
    };
    switch (c.type) {
        case TypeId::Char: return text_kind(wtype::BigChar, false, 8000);
        case TypeId::VarChar: return text_kind(wtype::BigVarChr, false, 8000);
        case TypeId::NChar: return text_kind(wtype::NChar, true, 4000);
        case TypeId::NVarChar: return text_kind(wtype::NVarChar, true, 4000);
        case TypeId::Text: return {wtype::Text, Form::Blob, false, 0};
        case TypeId::NText: return {wtype::NText, Form::Blob, true, 0};
        case TypeId::TinyInt: return {wtype::IntN, Form::IntN, false, 1};
        case TypeId::SmallInt: return {wtype::IntN, Form::IntN, false, 2};
        case TypeId::Int: return {wtype::IntN, Form::IntN, false, 4};
        case TypeId::BigInt: return {wtype::IntN, Form::IntN, false, 8};
        case TypeId::Bit: return {wtype::BitN, Form::BitN, false, 1};
        case TypeId::Decimal:
            return {wtype::DecimalN, Form::DecimalN, false,
                    static_cast<std::uint16_t>(decimal_bytes(clamp_precision(c.precision)))};
        case TypeId::Money: return {wtype::MoneyN, Form::MoneyN, false, 8};
        case TypeId::DateTime: return {wtype::DateTimN, Form::DateTimN, false, 8};
        case TypeId::SmallDateTime: return {wtype::DateTimN, Form::DateTimN, false, 4};
        case TypeId::Float: return {wtype::FltN, Form::FltN, false, 8};
        case TypeId::Real: return {wtype::FltN, Form::FltN, false, 4};
        case TypeId::SmallMoney: return {wtype::MoneyN, Form::MoneyN, false, 4};
        case TypeId::Binary:
        case TypeId::VarBinary: {
            bool max = c.length < 0 || c.length > 8000;
            std::uint8_t code = c.type == TypeId::Binary ? wtype::BigBinary : wtype::BigVarBin;
            if (!max)
                return {code, Form::Short, false, static_cast<std::uint16_t>(c.length < 1 ? 1 : c.length),
                        true};
            if (d.all_headers()) return {wtype::BigVarBin, Form::Plp, false, 0xFFFF, true};
            return {wtype::Image, Form::Blob, false, 0, true};
        }
        case TypeId::Image: return {wtype::Image, Form::Blob, false, 0, true};
        case TypeId::UniqueIdentifier: return {wtype::Guid, Form::Guid, false, 16};
        case TypeId::Date:
        case TypeId::Time:
        case TypeId::DateTime2:
        case TypeId::DateTimeOffset: {
            // Clients before TDS 7.3 know no such types: SQL Server sends them their text.
            if (!d.dates())
                return {wtype::NVarChar, Form::Short, true, static_cast<std::uint16_t>(moment_chars(c) * 2)};
            std::uint8_t code = c.type == TypeId::Date        ? wtype::DateN
                                : c.type == TypeId::Time      ? wtype::TimeN
                                : c.type == TypeId::DateTime2 ? wtype::DateTime2N
                                                              : wtype::DateTimeOffsetN;
            return {code, c.type == TypeId::Date ? Form::Date : Form::Time, false, 0};
        }
        case TypeId::SqlVariant: return {wtype::Variant, Form::Variant, false, 0};
    }
    return {wtype::IntN, Form::IntN, false, 4};
}

// The text of a value for a character column, or for a date or time column sent as text to a
// client before TDS 7.3.
std::string moment_or_text(const tsql::ColumnInfo& c, const tsql::Value& v) {
    if (auto m = std::get_if<tsql::Moment>(&v)) return moment_text(*m, c.type, time_scale(c));
    return as_text(v);
}

std::string encode_text(const Wire& w, const tsql::ColumnInfo& c, const std::string& utf8) {
    std::string bytes = w.unicode ? utf8_to_utf16le(utf8) : utf8_to_cp936(utf8);
    // char(n) and nchar(n) are blank-padded to their declared length.
    if (w.form == Form::Short && (c.type == TypeId::Char || c.type == TypeId::NChar)) {
        while (bytes.size() < w.max_bytes) bytes.append(w.unicode ? std::string_view(" \0", 2) : " ");
    }
    if (w.form == Form::Short && bytes.size() > w.max_bytes) bytes.resize(w.max_bytes);
    return bytes;
}

}  // namespace

std::string type_name(const tsql::ColumnInfo& c) {
    auto sized = [&](const char* n) {
        return std::string(n) + "(" + (c.length < 0 ? std::string("max") : std::to_string(c.length)) + ")";
    };
    switch (c.type) {
        case TypeId::Char: return sized("char");
        case TypeId::VarChar: return sized("varchar");
        case TypeId::Text: return "text";
        case TypeId::NChar: return sized("nchar");
        case TypeId::NVarChar: return sized("nvarchar");
        case TypeId::NText: return "ntext";
        case TypeId::TinyInt: return "tinyint";
        case TypeId::SmallInt: return "smallint";
        case TypeId::Int: return "int";
        case TypeId::BigInt: return "bigint";
        case TypeId::Bit: return "bit";
        case TypeId::Decimal:
            return "decimal(" + std::to_string(c.precision) + "," + std::to_string(c.scale) + ")";
        case TypeId::Money: return "money";
        case TypeId::DateTime: return "datetime";
        case TypeId::SmallDateTime: return "smalldatetime";
        case TypeId::Float: return "float";
        case TypeId::Real: return "real";
        case TypeId::SmallMoney: return "smallmoney";
        case TypeId::Binary: return sized("binary");
        case TypeId::VarBinary: return sized("varbinary");
        case TypeId::Image: return "image";
        case TypeId::Date: return "date";
        case TypeId::Time: return "time(" + std::to_string(time_scale(c)) + ")";
        case TypeId::DateTime2: return "datetime2(" + std::to_string(time_scale(c)) + ")";
        case TypeId::DateTimeOffset: return "datetimeoffset(" + std::to_string(time_scale(c)) + ")";
        case TypeId::UniqueIdentifier: return "uniqueidentifier";
        case TypeId::SqlVariant: return "sql_variant";
    }
    return "?";
}

void TokenWriter::login_ack(std::string_view program) {
    Writer body;
    body.u8(1);  // SQL_TSQL
    body.u32be(d_.version);
    body.b_varchar(program);
    body.u8(15);  // program version 15.0.2000
    body.u8(0);
    body.u8(0x07);
    body.u8(0xD0);
    out_.u8(token::LoginAck);
    out_.u16(static_cast<std::uint16_t>(body.size()));
    out_.bytes({reinterpret_cast<const char*>(body.data().data()), body.size()});
}

void TokenWriter::env_change(std::uint8_t type, std::string_view new_utf8, std::string_view old_utf8) {
    Writer body;
    body.u8(type);
    body.b_varchar(new_utf8);
    body.b_varchar(old_utf8);
    out_.u8(token::EnvChange);
    out_.u16(static_cast<std::uint16_t>(body.size()));
    out_.bytes({reinterpret_cast<const char*>(body.data().data()), body.size()});
}

void TokenWriter::env_change_bytes(std::uint8_t type, std::string_view new_bytes,
                                   std::string_view old_bytes) {
    out_.u8(token::EnvChange);
    out_.u16(static_cast<std::uint16_t>(3 + new_bytes.size() + old_bytes.size()));
    out_.u8(type);
    out_.u8(static_cast<std::uint8_t>(new_bytes.size()));
    out_.bytes(new_bytes);
    out_.u8(static_cast<std::uint8_t>(old_bytes.size()));
    out_.bytes(old_bytes);
}

void TokenWriter::env_change(const tsql::EnvChange& e) {
    std::string descriptor(8, '\0');
    for (int i = 0; i < 8; ++i)
        descriptor[static_cast<std::size_t>(i)] = static_cast<char>(e.transaction >> (8 * i));
    switch (e.kind) {
        case tsql::EnvChange::Kind::Database:
            env_change(envchange::Database, e.new_value, e.old_value);
            break;
        case tsql::EnvChange::Kind::Language:
            env_change(envchange::Language, e.new_value, e.old_value);
            break;
        case tsql::EnvChange::Kind::BeginTran: env_change_bytes(envchange::BeginTran, descriptor, {}); break;
        case tsql::EnvChange::Kind::CommitTran:
            env_change_bytes(envchange::CommitTran, {}, descriptor);
            break;
        case tsql::EnvChange::Kind::RollbackTran:
            env_change_bytes(envchange::RollbackTran, {}, descriptor);
            break;
    }
}

void TokenWriter::message(const tsql::Message& m, std::string_view server_name) {
    Writer body;
    body.i32(m.number);
    body.u8(static_cast<std::uint8_t>(m.state));
    body.u8(static_cast<std::uint8_t>(m.severity));
    body.us_varchar(m.text);
    body.b_varchar(server_name);
    body.b_varchar(m.proc);
    if (d_.long_line_numbers())
        body.i32(m.line);
    else
        body.u16(static_cast<std::uint16_t>(m.line));
    out_.u8(m.severity > 10 ? token::Error : token::Info);
    out_.u16(static_cast<std::uint16_t>(body.size()));
    out_.bytes({reinterpret_cast<const char*>(body.data().data()), body.size()});
}

void TokenWriter::done(std::uint8_t tok, std::uint16_t status, std::uint16_t cur_cmd,
                       std::uint64_t rowcount) {
    out_.u8(tok);
    out_.u16(status);
    out_.u16(cur_cmd);
    if (d_.all_headers())
        out_.u64(rowcount);
    else
        out_.u32(static_cast<std::uint32_t>(rowcount));
}

void TokenWriter::type_info(const tsql::ColumnInfo& c) {
    Wire w = wire_of(c, d_);
    out_.u8(w.code);
    switch (w.form) {
        case Form::IntN:
        case Form::BitN:
        case Form::MoneyN:
        case Form::DateTimN:
        case Form::FltN: out_.u8(static_cast<std::uint8_t>(w.max_bytes)); break;
        case Form::DecimalN:
            out_.u8(static_cast<std::uint8_t>(w.max_bytes));
            out_.u8(static_cast<std::uint8_t>(clamp_precision(c.precision)));
            out_.u8(static_cast<std::uint8_t>(c.scale));
            break;
        case Form::Short:
        case Form::Plp:
            out_.u16(w.max_bytes);
            if (d_.collations() && !w.binary) out_.bytes(kCollation);
            break;
        case Form::Guid: out_.u8(16); break;
        case Form::Date: break;
        case Form::Time: out_.u8(time_scale(c)); break;
        case Form::Variant: out_.u32(8009); break;
        case Form::Blob:
            out_.u32(w.unicode ? 0x7FFFFFFEu : 0x7FFFFFFFu);
            if (d_.collations() && !w.binary) out_.bytes(kCollation);
            // The table name: no parts (TDS 7.2+) or an empty US_VARCHAR.
            if (d_.all_headers())
                out_.u8(0);
            else
                out_.u16(0);
            break;
    }
}

void TokenWriter::col_metadata(const std::vector<tsql::ColumnInfo>& columns) {
    out_.u8(token::ColMetadata);
    out_.u16(static_cast<std::uint16_t>(columns.size()));
    for (const auto& c : columns) {
        if (d_.all_headers())
            out_.u32(0);
        else
            out_.u16(0);
        std::uint16_t flags = 0x0008;  // updateable: unknown
        if (c.nullable) flags |= 0x0001;
        if (c.identity) flags |= 0x0010;
        out_.u16(flags);
        type_info(c);
        out_.b_varchar(c.name);
    }
}

void TokenWriter::value(const tsql::ColumnInfo& c, const tsql::Value& v) {
    Wire w = wire_of(c, d_);
    const bool null = std::holds_alternative<std::monostate>(v);
    switch (w.form) {
        case Form::IntN: {
            if (null) {
                out_.u8(0);
                break;
            }
            std::int64_t i = as_int64(v);
            out_.u8(static_cast<std::uint8_t>(w.max_bytes));
            for (int b = 0; b < w.max_bytes; ++b)
                out_.u8(static_cast<std::uint8_t>(static_cast<std::uint64_t>(i) >> (8 * b)));
            break;
        }
        case Form::BitN:
            if (null) {
                out_.u8(0);
                break;
            }
            out_.u8(1);
            out_.u8(as_int64(v) != 0 ? 1 : 0);
            break;
        case Form::DecimalN: {
            if (null) {
                out_.u8(0);
                break;
            }
            tsql::Int128 u = as_unscaled(v, c.scale);
            bool negative = u < 0;
            tsql::UInt128 mag = negative ? static_cast<tsql::UInt128>(-u) : static_cast<tsql::UInt128>(u);
            out_.u8(static_cast<std::uint8_t>(w.max_bytes));
            out_.u8(negative ? 0 : 1);
            for (int b = 0; b < w.max_bytes - 1; ++b) out_.u8(static_cast<std::uint8_t>(mag >> (8 * b)));
            break;
        }
        case Form::MoneyN: {
            if (null) {
                out_.u8(0);
                break;
            }
            auto m = static_cast<std::int64_t>(as_unscaled(v, 4));
            if (w.max_bytes == 4) {
                out_.u8(4);
                out_.i32(static_cast<std::int32_t>(m));
                break;
            }
            out_.u8(8);
            out_.u32(static_cast<std::uint32_t>(static_cast<std::uint64_t>(m) >> 32));
            out_.u32(static_cast<std::uint32_t>(static_cast<std::uint64_t>(m)));
            break;
        }
        case Form::DateTimN: {
            if (null) {
                out_.u8(0);
                break;
            }
            tsql::DateTime dt = as_datetime(v);
            if (w.max_bytes == 4) {
                // smalldatetime: days and minutes, rounded to the nearest minute.
                std::uint32_t minutes = (dt.ticks300 + 300 * 30) / (300 * 60);
                std::int32_t days = dt.days;
                if (minutes >= 24 * 60) {
                    minutes -= 24 * 60;
                    ++days;
                }
                out_.u8(4);
                out_.u16(static_cast<std::uint16_t>(days));
                out_.u16(static_cast<std::uint16_t>(minutes));
            } else {
                out_.u8(8);
                out_.i32(dt.days);
                out_.u32(dt.ticks300);
            }
            break;
        }
        case Form::FltN: {
            if (null) {
                out_.u8(0);
                break;
            }
            double f = as_double(v);
            if (w.max_bytes == 4) {
                auto x = static_cast<float>(f);
                std::uint32_t bits;
                std::memcpy(&bits, &x, sizeof bits);
                out_.u8(4);
                out_.u32(bits);
                break;
            }
            std::uint64_t bits;
            std::memcpy(&bits, &f, sizeof bits);
            out_.u8(8);
            out_.u64(bits);
            break;
        }
        case Form::Guid:
            if (null) {
                out_.u8(0);
                break;
            }
            out_.u8(16);
            out_.bytes(guid_wire_bytes(as_text(v)));
            break;
        case Form::Date:
        case Form::Time: {
            if (null) {
                out_.u8(0);
                break;
            }
            moment_value(c, as_moment(v));
            break;
        }
        case Form::Variant:
            if (null) {
                out_.u32(0);
                break;
            }
            variant_value(v);
            break;
        case Form::Short: {
            if (null) {
                out_.u16(0xFFFF);
                break;
            }
            std::string b = w.binary ? as_bytes(v) : encode_text(w, c, moment_or_text(c, v));
            out_.u16(static_cast<std::uint16_t>(b.size()));
            out_.bytes(b);
            break;
        }
        case Form::Plp: {
            if (null) {
                out_.u64(~std::uint64_t{0});
                break;
            }
            std::string b = w.binary ? as_bytes(v) : encode_text(w, c, as_text(v));
            out_.u64(b.size());
            if (!b.empty()) {
                out_.u32(static_cast<std::uint32_t>(b.size()));
                out_.bytes(b);
            }
            out_.u32(0);
            break;
        }
        case Form::Blob: {
            if (null) {
                out_.u8(0);
                break;
            }
            std::string b = w.binary ? as_bytes(v) : encode_text(w, c, as_text(v));
            out_.u8(16);
            out_.bytes(std::string(16, '\0'));  // text pointer
            out_.bytes(std::string(8, '\0'));   // timestamp
            out_.u32(static_cast<std::uint32_t>(b.size()));
            out_.bytes(b);
            break;
        }
    }
}

void TokenWriter::row(const std::vector<tsql::ColumnInfo>& columns, const tsql::Row& r) {
    out_.u8(token::Row);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        static const tsql::Value null_value;
        value(columns[i], i < r.size() ? r[i] : null_value);
    }
}

// date: 3 bytes of days since 0001-01-01; time: its units of 10^-scale seconds in 3 to 5 bytes;
// datetime2: the time, then the date; datetimeoffset: both in UTC, then the offset's minutes.
void TokenWriter::moment_value(const tsql::ColumnInfo& c, tsql::Moment m) {
    const int scale = time_scale(c);
    if (c.type == TypeId::DateTimeOffset) {
        std::int64_t t = m.ticks - static_cast<std::int64_t>(m.offset) * 600000000;
        constexpr std::int64_t kDay = 864000000000;
        while (t < 0) {
            t += kDay;
            --m.days;
        }
        while (t >= kDay) {
            t -= kDay;
            ++m.days;
        }
        m.ticks = t;
    }
    auto put = [&](std::uint64_t v, int n) {
        for (int b = 0; b < n; ++b) out_.u8(static_cast<std::uint8_t>(v >> (8 * b)));
    };
    if (c.type == TypeId::Date) {
        out_.u8(3);
        put(static_cast<std::uint32_t>(m.days), 3);
        return;
    }
    std::int64_t units = m.ticks;
    for (int i = scale; i < 7; ++i) units /= 10;
    const int tb = time_bytes(scale);
    const int n = tb + (c.type == TypeId::Time ? 0 : 3) + (c.type == TypeId::DateTimeOffset ? 2 : 0);
    out_.u8(static_cast<std::uint8_t>(n));
    put(static_cast<std::uint64_t>(units), tb);
    if (c.type != TypeId::Time) put(static_cast<std::uint32_t>(m.days), 3);
    if (c.type == TypeId::DateTimeOffset) out_.u16(static_cast<std::uint16_t>(m.offset));
}

// A sql_variant: its length, its base type's code and properties, its value in that type's
// fixed form.
void TokenWriter::variant_value(const tsql::Value& v) {
    Writer body;
    if (auto i = std::get_if<std::int64_t>(&v)) {
        bool big = *i < INT32_MIN || *i > INT32_MAX;
        body.u8(big ? wtype::Int8 : wtype::Int4);
        body.u8(0);
        if (big)
            body.u64(static_cast<std::uint64_t>(*i));
        else
            body.i32(static_cast<std::int32_t>(*i));
    } else if (auto f = std::get_if<double>(&v)) {
        body.u8(wtype::Flt8);
        body.u8(0);
        std::uint64_t bits;
        std::memcpy(&bits, f, sizeof bits);
        body.u64(bits);
    } else if (auto d = std::get_if<tsql::Decimal>(&v)) {
        int precision = clamp_precision(d->precision), bytes = decimal_bytes(precision);
        body.u8(wtype::NumericN);
        body.u8(2);
        body.u8(static_cast<std::uint8_t>(precision));
        body.u8(static_cast<std::uint8_t>(d->scale));
        bool negative = d->unscaled < 0;
        tsql::UInt128 mag =
            negative ? static_cast<tsql::UInt128>(-d->unscaled) : static_cast<tsql::UInt128>(d->unscaled);
        body.u8(negative ? 0 : 1);
        for (int b = 0; b < bytes - 1; ++b) body.u8(static_cast<std::uint8_t>(mag >> (8 * b)));
    } else if (auto t = std::get_if<tsql::DateTime>(&v)) {
        body.u8(wtype::DateTime);
        body.u8(0);
        body.i32(t->days);
        body.u32(t->ticks300);
    } else if (auto b = std::get_if<tsql::Bytes>(&v)) {
        body.u8(wtype::BigVarBin);
        body.u8(2);
        body.u16(8000);
        body.bytes(std::string_view(b->data).substr(0, 8000));
    } else if (auto m = std::get_if<tsql::Moment>(&v)) {
        body.u8(wtype::DateTime2N);
        body.u8(1);
        body.u8(7);
        for (int k = 0; k < 5; ++k)
            body.u8(static_cast<std::uint8_t>(static_cast<std::uint64_t>(m->ticks) >> (8 * k)));
        for (int k = 0; k < 3; ++k)
            body.u8(static_cast<std::uint8_t>(static_cast<std::uint32_t>(m->days) >> (8 * k)));
    } else {
        std::string u = utf8_to_utf16le(as_text(v)).substr(0, 8000);
        body.u8(wtype::NVarChar);
        body.u8(7);
        body.u16(8000);
        body.bytes(kCollation);
        body.bytes(u);
    }
    out_.u32(static_cast<std::uint32_t>(body.size()));
    out_.bytes({reinterpret_cast<const char*>(body.data().data()), body.size()});
}

void TokenWriter::return_status(std::int32_t status) {
    out_.u8(token::ReturnStatus);
    out_.i32(status);
}

void TokenWriter::return_value(std::uint16_t ordinal, std::string_view name, const tsql::ColumnInfo& type,
                               const tsql::Value& v) {
    out_.u8(token::ReturnValue);
    out_.u16(ordinal);
    out_.b_varchar(name);
    out_.u8(0x01);  // output parameter
    if (d_.all_headers())
        out_.u32(0);
    else
        out_.u16(0);
    out_.u16(type.nullable ? 0x0001 : 0);
    type_info(type);
    value(type, v);
}

}  // namespace tds
