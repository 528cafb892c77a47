// text_platform.h on Windows: MultiByteToWideChar / WideCharToMultiByte with code page 936.
#include <algorithm>
#include <cstring>

#include "text_platform.h"
#include "win32.h"

namespace schemalift::text::platform {
namespace {

constexpr char kReplacement = '?';

constexpr UINT kCodePage = 936;

// MultiByteToWideChar with strict = MB_ERR_INVALID_CHARS fails on any invalid byte; the lenient
// form lets Windows substitute its default character, which is then mapped to '?'.
std::optional<std::wstring> multi_to_wide(UINT cp, std::string_view in, bool strict);

// Lenient code page 936 decoding character by character: a byte that does not start a valid
// character becomes '?' and is skipped alone, as iconv does on Linux (Windows itself would map
// 0xFF and some lone bytes into the private use area instead).
std::wstring gbk_to_wide_replacing(std::string_view in) {
    std::wstring out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            out += static_cast<wchar_t>(c);
            ++i;
            continue;
        }
        const std::size_t n = (is_lead_byte(c) && i + 1 < in.size()) ? 2 : 1;
        if (auto w = multi_to_wide(kCodePage, in.substr(i, n), true)) {
            out += *w;
            i += n;
        } else {
            out += static_cast<wchar_t>(kReplacement);
            ++i;
        }
    }
    return out;
}

std::optional<std::wstring> multi_to_wide(UINT cp, std::string_view in, bool strict) {
    if (in.empty()) return std::wstring{};
    if (cp == kCodePage && !strict) {
        if (auto exact = multi_to_wide(cp, in, true)) return exact;
        return gbk_to_wide_replacing(in);
    }
    const DWORD flags = strict ? MB_ERR_INVALID_CHARS : 0;
    int n = MultiByteToWideChar(cp, flags, in.data(), static_cast<int>(in.size()), nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(cp, flags, in.data(), static_cast<int>(in.size()), out.data(), n);
    return out;
}

// Code page 936 has no characters outside the Basic Multilingual Plane: a surrogate pair (or a
// lone surrogate) becomes one '?', as iconv gives on Linux.
std::wstring without_surrogates(std::wstring_view in) {
    std::wstring out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const wchar_t c = in[i];
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (c < 0xDC00 && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) ++i;
            out += static_cast<wchar_t>(kReplacement);
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> wide_to_multi(UINT cp, std::wstring_view in, bool strict) {
    if (in.empty()) return std::string{};
    std::wstring bmp;
    if (cp != CP_UTF8) {
        bmp = without_surrogates(in);
        if (strict && bmp != in) return std::nullopt;
        in = bmp;
    }
    BOOL used_default = FALSE;
    // CP_UTF8 accepts neither a default character nor the used-default flag.
    const bool utf8 = cp == CP_UTF8;
    const char def[] = {kReplacement, '\0'};
    const DWORD flags = (utf8 && strict) ? WC_ERR_INVALID_CHARS : 0;
    int n = WideCharToMultiByte(cp, flags, in.data(), static_cast<int>(in.size()), nullptr, 0,
                                utf8 ? nullptr : def, utf8 ? nullptr : &used_default);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(cp, flags, in.data(), static_cast<int>(in.size()), out.data(), n,
                        utf8 ? nullptr : def, utf8 ? nullptr : &used_default);
    if (strict && used_default) return std::nullopt;
    return out;
}

std::wstring as_wide(std::u16string_view s) { return {s.begin(), s.end()}; }
std::u16string as_u16(const std::wstring& s) { return {s.begin(), s.end()}; }

}  // namespace

std::optional<std::string> convert_gbk_to_utf8(std::string_view in, bool strict) {
    auto w = multi_to_wide(kCodePage, in, strict);
    if (!w) return strict ? std::nullopt : std::optional<std::string>(std::string(in.size(), kReplacement));
    return wide_to_multi(CP_UTF8, *w, strict);
}
std::optional<Text> convert_utf8_to_gbk(std::string_view in, bool strict) {
    auto w = multi_to_wide(CP_UTF8, in, strict);
    if (!w) return strict ? std::nullopt : std::optional<Text>(Text(in.size(), kReplacement));
    return wide_to_multi(kCodePage, *w, strict);
}
std::optional<std::u16string> convert_gbk_to_utf16(std::string_view in, bool strict) {
    auto w = multi_to_wide(kCodePage, in, strict);
    if (!w) return strict ? std::nullopt : std::optional<std::u16string>(std::u16string(in.size(), u'?'));
    return as_u16(*w);
}
std::optional<Text> convert_utf16_to_gbk(std::u16string_view in, bool strict) {
    return wide_to_multi(kCodePage, as_wide(in), strict);
}
bool secret_utf8_to_gbk(std::string_view in, Text& out) {
    out.assign(in.size(), '\0');
    if (in.empty()) return true;
    // Through UTF-16, in a buffer of its own that is overwritten before it goes.
    std::wstring wide(in.size(), L'\0');
    const int units =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()),
                            wide.data(), static_cast<int>(wide.size()));
    BOOL used_default = FALSE;
    const char def[] = {kReplacement, '\0'};
    const int n = units <= 0 ? 0
                             : WideCharToMultiByte(kCodePage, 0, wide.data(), units, out.data(),
                                                   static_cast<int>(out.size()), def, &used_default);
    SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
    if (n <= 0 || used_default) return false;
    out.resize(static_cast<std::size_t>(n));
    return true;
}

bool secret_gbk_to_utf16(std::string_view in, std::u16string& out) {
    out.assign(in.size(), u'\0');
    if (in.empty()) return true;
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    const int n = MultiByteToWideChar(kCodePage, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()),
                                      reinterpret_cast<wchar_t*>(out.data()), static_cast<int>(out.size()));
    if (n <= 0) return false;
    out.resize(static_cast<std::size_t>(n));
    return true;
}

}  // namespace schemalift::text::platform
