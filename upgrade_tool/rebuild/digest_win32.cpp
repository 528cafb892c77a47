// digest.h on Windows: the system's CNG (bcrypt.dll).
#include <algorithm>

#include "digest.h"
#include "host/win32.h"
#include <bcrypt.h>

namespace schemalift {

bool sha256(std::string_view bytes, std::array<unsigned char, kSha256Bytes>& digest) {
    // BCryptHash takes at most 4 GiB per call; a package is fed in pieces through a hash object.
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return false;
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
    return ok;
}

}  // namespace schemalift
