// The test server's text conversions, shared by the engine and the TDS front end. The engine
// speaks UTF-8; the wire carries UTF-16LE (batch texts, names, n-types) and code page 936
// (char, varchar, text), whose byte length is also what a char/varchar column's length counts.
//
// Built on glibc's iconv ("CP936" maps 0x80 to the euro sign as Windows does). A sequence that
// cannot be converted becomes one '?', so that a conversion never fails: a client that sends a
// broken string gets a '?' back rather than a dropped connection.
#pragma once

#include <string>
#include <string_view>

namespace tds {

std::string utf8_to_utf16le(std::string_view utf8);
std::string utf16le_to_utf8(std::string_view utf16le);  // an odd last byte becomes '?'
std::string utf8_to_cp936(std::string_view utf8);
std::string cp936_to_utf8(std::string_view cp936);

}  // namespace tds
