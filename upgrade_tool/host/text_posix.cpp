// text_platform.h on Linux: glibc's iconv ("CP936", which maps 0x80 to the euro sign as Windows
// does).
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "text_platform.h"

namespace schemalift::text::platform {
namespace {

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

}  // namespace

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

}  // namespace schemalift::text::platform
