#include "digest.h"

namespace schemalift {

namespace {

std::string hex(const std::array<unsigned char, kSha256Bytes>& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * digest.size());
    for (unsigned char b : digest) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

}  // namespace

std::optional<std::string> sha256_hex(std::string_view bytes) {
    std::array<unsigned char, kSha256Bytes> digest{};
    if (!sha256(bytes, digest)) return std::nullopt;
    return hex(digest);
}

}  // namespace schemalift
