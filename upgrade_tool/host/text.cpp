// GBK (code page 936) <-> UTF-8 / UTF-16 conversion, ASCII case folding and blank trimming.
//
// Linux converts through glibc's iconv ("CP936", which maps 0x80 to the euro sign as
// Windows does); Windows through MultiByteToWideChar / WideCharToMultiByte with code page 936.
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include "win32.h"
#else
#include <iconv.h>
#endif

namespace schemalift {
namespace text {
namespace {

#ifdef _WIN32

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

#else  // iconv

// One conversion descriptor, closed on destruction.
class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (ok()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts in; a byte sequence that cannot be converted makes the strict form fail and the
    // lenient form write `replacement` and skip the input character that unit_size measures.
    template <class UnitSize>
    std::optional<std::string> run(std::string_view in, bool strict, std::string_view replacement,
                                   UnitSize unit_size) {
        if (!ok()) return std::nullopt;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // reset shift state
        std::string out;
        out.resize(in.size() * 2 + 16);
        char* src = const_cast<char*>(in.data());
        std::size_t src_left = in.size();
        std::size_t done = 0;
        while (src_left > 0) {
            char* dst = out.data() + done;
            std::size_t dst_left = out.size() - done;
            std::size_t r = iconv(cd_, &src, &src_left, &dst, &dst_left);
            done = out.size() - dst_left;
            if (r != static_cast<std::size_t>(-1)) break;
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            // EILSEQ (invalid or unmappable) or EINVAL (incomplete at the end)
            if (strict) return std::nullopt;
            out.resize(std::max(out.size(), done + replacement.size() + 16));
            std::memcpy(out.data() + done, replacement.data(), replacement.size());
            done += replacement.size();
            std::size_t skip =
                std::clamp<std::size_t>(unit_size(std::string_view(src, src_left)), 1, src_left);
            src += skip;
            src_left -= skip;
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        out.resize(done);
        return out;
    }

    // Converts all of in strictly into dst (room bytes); the bytes written, or nullopt. Then
    // the descriptor's own working storage, which held the text on the way, is overwritten by
    // converting as many blanks.
    std::optional<std::size_t> run_into(std::string_view in, char* dst, std::size_t room) {
        if (!ok()) return std::nullopt;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char* src = const_cast<char*>(in.data());
        std::size_t src_left = in.size();
        char* out = dst;
        std::size_t out_left = room;
        const bool done = iconv(cd_, &src, &src_left, &out, &out_left) != static_cast<std::size_t>(-1) &&
                          iconv(cd_, nullptr, nullptr, &out, &out_left) != static_cast<std::size_t>(-1);
        const std::size_t written = room - out_left;
        std::string blanks(in.size(), ' ');
        std::string scratch(2 * in.size() + 16, '\0');
        char* b = blanks.data();
        std::size_t b_left = blanks.size();
        char* sdst = scratch.data();
        std::size_t s_left = scratch.size();
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        iconv(cd_, &b, &b_left, &sdst, &s_left);
        if (!done || src_left != 0) return std::nullopt;
        return written;
    }

private:
    iconv_t cd_;
};

// UTF-16 in the machine's own byte order.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr const char* kUtf16 = "UTF-16LE";
constexpr std::string_view kUtf16Replacement{"?\0", 2};
#else
constexpr const char* kUtf16 = "UTF-16BE";
constexpr std::string_view kUtf16Replacement{"\0?", 2};
#endif
constexpr const char* kGbk = "CP936";

// Descriptors are reused per thread: iconv_open costs far more than a short conversion.
Converter& converter(int which) {
    thread_local Converter gbk_to_utf8("UTF-8", kGbk);
    thread_local Converter utf8_to_gbk(kGbk, "UTF-8");
    thread_local Converter gbk_to_utf16(kUtf16, kGbk);
    thread_local Converter utf16_to_gbk(kGbk, kUtf16);
    switch (which) {
        case 0: return gbk_to_utf8;
        case 1: return utf8_to_gbk;
        case 2: return gbk_to_utf16;
        default: return utf16_to_gbk;
    }
}

// How many input bytes one unconvertible character takes: a GBK byte that iconv rejects is
// skipped alone (its neighbour may start a good character); a UTF-8 sequence whole, as its lead
// byte announces; a UTF-16 surrogate pair whole.
std::size_t one_byte(std::string_view) { return 1; }
std::size_t utf8_sequence(std::string_view s) {
    const auto c = static_cast<unsigned char>(s[0]);
    std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
    if (n > s.size()) return 1;
    for (std::size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
    return n;
}
std::size_t utf16_unit(std::string_view s) {
    if (s.size() < 4) return 2;
    char16_t u, v;
    std::memcpy(&u, s.data(), 2);
    std::memcpy(&v, s.data() + 2, 2);
    // a high surrogate takes its low one along; a lone surrogate goes by itself
    return (u >= 0xD800 && u < 0xDC00 && v >= 0xDC00 && v <= 0xDFFF) ? 4 : 2;
}

std::optional<std::string> convert_gbk_to_utf8(std::string_view in, bool strict) {
    return converter(0).run(in, strict, "?", one_byte);
}
std::optional<Text> convert_utf8_to_gbk(std::string_view in, bool strict) {
    return converter(1).run(in, strict, "?", utf8_sequence);
}
std::optional<std::u16string> convert_gbk_to_utf16(std::string_view in, bool strict) {
    auto bytes = converter(2).run(in, strict, kUtf16Replacement, one_byte);
    if (!bytes) return std::nullopt;
    std::u16string out(bytes->size() / 2, u'\0');
    std::memcpy(out.data(), bytes->data(), out.size() * 2);
    return out;
}
std::optional<Text> convert_utf16_to_gbk(std::u16string_view in, bool strict) {
    std::string_view bytes(reinterpret_cast<const char*>(in.data()), in.size() * 2);
    return converter(3).run(bytes, strict, "?", utf16_unit);
}
bool secret_utf8_to_gbk(std::string_view in, Text& out) {
    out.assign(in.size(), '\0');
    auto written = converter(1).run_into(in, out.data(), out.size());
    if (!written) return false;
    out.resize(*written);
    return true;
}

bool secret_gbk_to_utf16(std::string_view in, std::u16string& out) {
    out.assign(in.size(), u'\0');
    auto written = converter(2).run_into(in, reinterpret_cast<char*>(out.data()), out.size() * 2);
    if (!written) return false;
    out.resize(*written / 2);
    return true;
}

#endif

}  // namespace

std::string to_utf8(std::string_view gbk) { return convert_gbk_to_utf8(gbk, false).value_or(std::string{}); }
Text from_utf8(std::string_view utf8) { return convert_utf8_to_gbk(utf8, false).value_or(Text{}); }
std::u16string to_utf16(std::string_view gbk) {
    return convert_gbk_to_utf16(gbk, false).value_or(std::u16string{});
}
Text from_utf16(std::u16string_view utf16) { return convert_utf16_to_gbk(utf16, false).value_or(Text{}); }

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
