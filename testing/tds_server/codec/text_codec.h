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

// The code page of a collation's non-Unicode texts: 936 for Chinese_PRC_* and
// Chinese_Simplified_*, 1252 for Latin1_General_* and SQL_Latin1_General_CP1_*; 0 for a
// collation the server does not know.
int collation_code_page(std::string_view collation);
// UTF-8 text as it comes back from a char or varchar of that code page: every character the
// code page cannot hold becomes '?' (no best-fit mapping to a similar letter).
std::string through_code_page(std::string_view utf8, int code_page);

}  // namespace tds
