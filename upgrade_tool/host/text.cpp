// GBK (code page 936) <-> UTF-8 / UTF-16 conversion, ASCII case folding and blank trimming.
//
// The conversions themselves are the platform's (text_platform.h): glibc's iconv on Linux,
// MultiByteToWideChar / WideCharToMultiByte with code page 936 on Windows.
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "text_platform.h"

namespace schemalift {
namespace text {

using platform::convert_gbk_to_utf16;
using platform::convert_gbk_to_utf8;
using platform::convert_utf16_to_gbk;
using platform::convert_utf8_to_gbk;
using platform::secret_gbk_to_utf16;
using platform::secret_utf8_to_gbk;

std::string to_utf8(std::string_view gbk) { return convert_gbk_to_utf8(gbk, false).value_or(std::string{}); }
Text from_utf8(std::string_view utf8) { return convert_utf8_to_gbk(utf8, false).value_or(Text{}); }
std::u16string to_utf16(std::string_view gbk) {
    return convert_gbk_to_utf16(gbk, false).value_or(std::u16string{});
}
Text from_utf16(std::u16string_view utf16) { return convert_utf16_to_gbk(utf16, false).value_or(Text{}); }

std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string u = path.u8string();
    return std::string(u.begin(), u.end());
}

std::optional<std::size_t> first_control_character(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) < 0x20 || s[i] == 0x7F) return i;
    return std::nullopt;
}

std::optional<std::size_t> first_invalid_gbk(std::string_view s) {
    if (convert_gbk_to_utf16(s, true)) return std::nullopt;
    // Only a text that holds a fault gets here: its characters are tried one at a time.
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = (is_lead_byte(c) && i + 1 < s.size()) ? 2 : 1;
        if (c >= 0x80 && !convert_gbk_to_utf16(s.substr(i, n), true)) return i;
        i += n;
    }
    return s.size();  // not reached: every character converted one at a time
}

bool secret_from_utf8(std::string_view utf8, Text& out) {
    if (secret_utf8_to_gbk(utf8, out)) return true;
    out.assign(out.size(), '\0');
    out.clear();
    return false;
}

bool secret_to_utf16(std::string_view gbk, std::u16string& out) {
    if (secret_gbk_to_utf16(gbk, out)) return true;
    out.assign(out.size(), u'\0');
    out.clear();
    return false;
}

std::optional<std::string> to_utf8_exact(std::string_view gbk) { return convert_gbk_to_utf8(gbk, true); }
std::optional<Text> from_utf8_exact(std::string_view utf8) { return convert_utf8_to_gbk(utf8, true); }
std::optional<std::u16string> to_utf16_exact(std::string_view gbk) { return convert_gbk_to_utf16(gbk, true); }
std::optional<Text> from_utf16_exact(std::u16string_view utf16) { return convert_utf16_to_gbk(utf16, true); }

Text lower_ascii(std::string_view s) {
    Text out(s);
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        if (is_lead_byte(c) && i + 1 < out.size()) {
            ++i;  // the trail byte of a double-byte character may be an ASCII letter
        } else if (c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c + ('a' - 'A'));
        }
    }
    return out;
}

Text upper_ascii(std::string_view s) {
    Text out(s);
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        if (is_lead_byte(c) && i + 1 < out.size()) {
            ++i;
        } else if (c >= 'a' && c <= 'z') {
            out[i] = static_cast<char>(c - ('a' - 'A'));
        }
    }
    return out;
}

std::string_view trim(std::string_view s, std::string_view chars) {
    auto first = s.find_first_not_of(chars);
    if (first == std::string_view::npos) return s.substr(s.size());
    auto last = s.find_last_not_of(chars);
    return s.substr(first, last - first + 1);
}

bool equal_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto fold = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (is_lead_byte(x) && i + 1 < a.size()) {
            // a double-byte character: both bytes as they are (the trail byte may be a letter)
            if (x != y || a[i + 1] != b[i + 1]) return false;
            ++i;
        } else if (fold(x) != fold(y)) {
            return false;
        }
    }
    return true;
}

bool contains_ignore_case(std::string_view hay, std::string_view needle) {
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
        if (equal_ignore_case(hay.substr(i, needle.size()), needle)) return true;
    return false;
}

int compare_ignore_case(std::string_view a, std::string_view b) {
    const Text la = lower_ascii(a);
    const Text lb = lower_ascii(b);
    if (int c = la.compare(lb); c != 0) return c < 0 ? -1 : 1;
    if (int c = a.compare(b); c != 0) return c < 0 ? -1 : 1;
    return 0;
}

}  // namespace text

Text gbk(std::u8string_view utf8) {
    return text::from_utf8(std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()));
}
Text gbk(std::string_view utf8) { return text::from_utf8(utf8); }

}  // namespace schemalift
