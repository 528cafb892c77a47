// Text conversions at the edge of the TDS front end. The engine speaks UTF-8; the wire carries
// UTF-16LE (batch texts, names, n-types) and code page 936 (char, varchar, text).
#pragma once

#include <string>
#include <string_view>

namespace tds {

// The conversions are the upgrade tool's own text module (glibc's iconv, which knows code page
// 936 exactly).
// Sequences that cannot be converted become '?' so that a conversion never fails.
std::string utf8_to_utf16le(std::string_view utf8);
std::string utf16le_to_utf8(std::string_view utf16le);
std::string utf8_to_cp936(std::string_view utf8);
std::string cp936_to_utf8(std::string_view cp936);

}  // namespace tds
