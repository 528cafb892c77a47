#include "digest.h"

#include <array>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace schemalift {

namespace {

constexpr std::size_t kSha256Bytes = 32;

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
#if defined(_WIN32)
    // BCryptHash takes at most 4 GiB per call; a package is fed in pieces through a hash object.
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        return std::nullopt;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
    for (std::string_view rest = bytes; ok && !rest.empty();) {
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(rest.size(), 1u << 30));
        ok = BCRYPT_SUCCESS(
            BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(rest.data())), piece, 0));
        rest.remove_prefix(piece);
    }
    ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
    if (hash) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(alg, 0);
    if (!ok) return std::nullopt;
#else
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != kSha256Bytes)
        return std::nullopt;
#endif
    return hex(digest);
}

}  // namespace schemalift
