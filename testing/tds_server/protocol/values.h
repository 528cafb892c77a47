// Conversions between the engine's value variants, for encoding a value in the wire form of
// its column and for showing it in trace records.
#pragma once

#include <cstdint>
#include <string>

#include "engine.h"

namespace tds {

std::int64_t as_int64(const tsql::Value& v);
double as_double(const tsql::Value& v);
// The value times 10^scale, rounded half away from zero.
tsql::Int128 as_unscaled(const tsql::Value& v, int scale);
tsql::DateTime as_datetime(const tsql::Value& v);
// UTF-8 text of a value: strings as they are, numbers in T-SQL's plain form, datetimes as
// "YYYY-MM-DD hh:mm:ss.mmm". NULL gives an empty text.
std::string as_text(const tsql::Value& v);
std::string decimal_text(tsql::Int128 unscaled, int scale);
// Bytes of a binary value (a string's UTF-8 bytes when a value of another kind arrives).
std::string as_bytes(const tsql::Value& v);
tsql::Moment as_moment(const tsql::Value& v);
// 'yyyy-mm-dd', 'hh:mm:ss.nnnnnnn', 'yyyy-mm-dd hh:mm:ss.nnnnnnn', '... +hh:mm': the text of
// a date or time value of that type and scale.
std::string moment_text(const tsql::Moment& m, tsql::TypeId type, int scale);
// The 16 bytes of a uniqueidentifier's text in the wire's order (the first three groups
// little-endian); zeros for a text that is not one.
std::string guid_wire_bytes(const std::string& text);

}  // namespace tds
