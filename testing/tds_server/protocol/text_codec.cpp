#include "text_codec.h"

#include <cerrno>
#include <iconv.h>

namespace tds {
namespace {

// One conversion with its own iconv descriptor (descriptors are not thread-safe, and a
// connection thread converts while others do too).
std::string convert(const char* to, const char* from, std::string_view in, std::string_view replacement,
                    std::size_t unit) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    std::string out;
    out.resize(in.size() * 2 + 16);
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    std::size_t done = 0;
    while (src_left > 0) {
        char* dst = out.data() + done;
        std::size_t dst_left = out.size() - done;
        std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
        done = out.size() - dst_left;
        if (r != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
        } else {
            // EILSEQ or EINVAL: skip one input character and put a replacement in its place.
            // A unit of 0 means UTF-8: the lead byte and its continuation bytes.
            std::size_t skip = unit;
            if (unit == 0) {
                skip = 1;
                while (skip < src_left && (static_cast<unsigned char>(src[skip]) & 0xC0) == 0x80) ++skip;
            }
            if (skip > src_left) skip = src_left;
            src += skip;
            src_left -= skip;
            if (out.size() - done < replacement.size()) out.resize(out.size() * 2 + replacement.size());
            out.replace(done, replacement.size(), replacement);
            done += replacement.size();
        }
    }
    // Flush any shift state.
    char* dst = out.data() + done;
    std::size_t dst_left = out.size() - done;
    iconv(cd, nullptr, nullptr, &dst, &dst_left);
    done = out.size() - dst_left;
    iconv_close(cd);
    out.resize(done);
    return out;
}

constexpr std::string_view kQuestion16{"?\0", 2};

}  // namespace

std::string utf8_to_utf16le(std::string_view utf8) { return convert("UTF-16LE", "UTF-8", utf8, kQuestion16, 0); }
std::string utf16le_to_utf8(std::string_view u16) { return convert("UTF-8", "UTF-16LE", u16, "?", 2); }
std::string utf8_to_cp936(std::string_view utf8) { return convert("CP936", "UTF-8", utf8, "?", 0); }
std::string cp936_to_utf8(std::string_view gbk) { return convert("UTF-8", "CP936", gbk, "?", 1); }

}  // namespace tds
