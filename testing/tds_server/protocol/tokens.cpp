#include "tokens.h"

#include <cmath>
#include <cstring>

#include "text_codec.h"
#include "values.h"

namespace tds {
namespace {

using tsql::TypeId;

// The wire form of a column: which code, and how its length travels.
enum class Form { IntN, BitN, DecimalN, MoneyN, DateTimN, FltN, Short, Plp, Blob };

struct Wire {
    std::uint8_t code;
    Form form;
    bool unicode = false;  // UTF-16 text, else code page 936
    std::uint16_t max_bytes = 0;
};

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
    }
    return {wtype::IntN, Form::IntN, false, 4};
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
            if (d_.collations()) out_.bytes(kCollation);
            break;
        case Form::Blob:
            out_.u32(w.unicode ? 0x7FFFFFFEu : 0x7FFFFFFFu);
            if (d_.collations()) out_.bytes(kCollation);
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
            std::uint64_t bits;
            std::memcpy(&bits, &f, sizeof bits);
            out_.u8(8);
            out_.u64(bits);
            break;
        }
        case Form::Short: {
            if (null) {
                out_.u16(0xFFFF);
                break;
            }
            std::string b = encode_text(w, c, as_text(v));
            out_.u16(static_cast<std::uint16_t>(b.size()));
            out_.bytes(b);
            break;
        }
        case Form::Plp: {
            if (null) {
                out_.u64(~std::uint64_t{0});
                break;
            }
            std::string b = encode_text(w, c, as_text(v));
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
            std::string b = encode_text(w, c, as_text(v));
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
