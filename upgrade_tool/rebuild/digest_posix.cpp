// digest.h on Linux: OpenSSL's libcrypto.
#include <openssl/evp.h>

#include "digest.h"

namespace schemalift {

bool sha256(std::string_view bytes, std::array<unsigned char, kSha256Bytes>& digest) {
    unsigned int size = 0;
    return EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) == 1 &&
           size == kSha256Bytes;
}

}  // namespace schemalift
