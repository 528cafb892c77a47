// The conversions of text.cpp that differ by platform (text_posix.cpp, text_win32.cpp): GBK
// (code page 936) <-> UTF-8 / UTF-16, strict (nullopt on any sequence that cannot be converted)
// or lenient ('?' in its place), and the secrets' conversions without temporary copies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "text.h"

namespace schemalift::text::platform {

std::optional<std::string> convert_gbk_to_utf8(std::string_view in, bool strict);
std::optional<Text> convert_utf8_to_gbk(std::string_view in, bool strict);
std::optional<std::u16string> convert_gbk_to_utf16(std::string_view in, bool strict);
std::optional<Text> convert_utf16_to_gbk(std::u16string_view in, bool strict);
bool secret_utf8_to_gbk(std::string_view in, Text& out);
bool secret_gbk_to_utf16(std::string_view in, std::u16string& out);

}  // namespace schemalift::text::platform
