#include "text_codec.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace tds {

// The wire's UTF-16 is little-endian, which is the byte order of the machines the server runs on.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the TDS wire text is UTF-16LE");

namespace {

// How many input bytes one character that iconv refuses takes, so that it is skipped whole and
// replaced by one '?'.
enum class Unit {
    Byte,   // code page 936: a rejected byte alone (the next one may start a good character)
    Utf8,   // a UTF-8 sequence as its lead byte announces, when its continuation bytes are there
    Utf16,  // a UTF-16LE unit, or a surrogate pair whole
};

std::size_t unit_length(Unit unit, const char* p, std::size_t left) {
    switch (unit) {
        case Unit::Byte: return 1;
        case Unit::Utf8: {
            const auto c = static_cast<unsigned char>(p[0]);
            std::size_t n = c >= 0xF0 && c <= 0xF4   ? 4
                            : c >= 0xE0 && c <= 0xEF ? 3
                            : c >= 0xC2 && c <= 0xDF ? 2
                                                     : 1;
            if (n > left) return 1;
            for (std::size_t i = 1; i < n; ++i)
                if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) return 1;
            return n;
        }
        case Unit::Utf16: {
            if (left < 4) return std::min<std::size_t>(2, left);
            const unsigned first = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8;
            const unsigned second = static_cast<unsigned char>(p[2]) | static_cast<unsigned char>(p[3]) << 8;
            const bool pair = first >= 0xD800 && first < 0xDC00 && second >= 0xDC00 && second <= 0xDFFF;
            return pair ? 4 : 2;
        }
    }
    return 1;
}

// One iconv descriptor, opened once per thread and direction (opening costs far more than a
// short conversion) and closed with the thread.
class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Iconv() {
        if (cd_ != invalid()) iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    std::string convert(std::string_view in, Unit unit, std::string_view replacement) {
        std::string out;
        if (in.empty() || cd_ == invalid()) return out;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        out.resize(in.size() * 2 + 8);
        char* src = const_cast<char*>(in.data());
        std::size_t src_left = in.size();
        std::size_t used = 0;
        while (src_left > 0) {
            char* dst = out.data() + used;
            std::size_t dst_left = out.size() - used;
            const std::size_t r = iconv(cd_, &src, &src_left, &dst, &dst_left);
            used = out.size() - dst_left;
            if (r != static_cast<std::size_t>(-1)) break;
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            // EILSEQ (invalid or not in the target set) or EINVAL (cut off at the end)
            if (out.size() - used < replacement.size()) out.resize(out.size() * 2 + replacement.size());
            std::memcpy(out.data() + used, replacement.data(), replacement.size());
            used += replacement.size();
            const std::size_t skip = std::max<std::size_t>(1, unit_length(unit, src, src_left));
            src += std::min(skip, src_left);
            src_left -= std::min(skip, src_left);
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        out.resize(used);
        return out;
    }

private:
    static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }
    iconv_t cd_;
};

constexpr std::string_view kQuestion = "?";
constexpr std::string_view kQuestion16{"?\0", 2};

}  // namespace

std::string utf8_to_utf16le(std::string_view utf8) {
    thread_local Iconv cd("UTF-16LE", "UTF-8");
    return cd.convert(utf8, Unit::Utf8, kQuestion16);
}

std::string utf16le_to_utf8(std::string_view utf16le) {
    thread_local Iconv cd("UTF-8", "UTF-16LE");
    return cd.convert(utf16le, Unit::Utf16, kQuestion);
}

std::string utf8_to_cp936(std::string_view utf8) {
    thread_local Iconv cd("CP936", "UTF-8");
    return cd.convert(utf8, Unit::Utf8, kQuestion);
}

std::string cp936_to_utf8(std::string_view cp936) {
    thread_local Iconv cd("UTF-8", "CP936");
    return cd.convert(cp936, Unit::Byte, kQuestion);
}

int collation_code_page(std::string_view collation) {
    auto starts = [&](std::string_view prefix) {
        if (collation.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(collation[i])) !=
                std::tolower(static_cast<unsigned char>(prefix[i])))
                return false;
        return true;
    };
    if (starts("Chinese_PRC_") || starts("Chinese_Simplified_")) return 936;
    if (starts("SQL_Latin1_General_CP1_") || starts("Latin1_General_")) return 1252;
    return 0;
}

std::string through_code_page(std::string_view utf8, int code_page) {
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(utf8);
    if (code_page == 1252) {
        thread_local Iconv to("CP1252", "UTF-8");
        thread_local Iconv from("UTF-8", "CP1252");
        return from.convert(to.convert(utf8, Unit::Utf8, kQuestion), Unit::Byte, kQuestion);
    }
    return cp936_to_utf8(utf8_to_cp936(utf8));
}

}  // namespace tds
