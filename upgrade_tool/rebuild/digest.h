// SHA-256 of the package, for the digest file written beside it (db.dat.sha256).
//
// The one place the tool computes a digest: OpenSSL's libcrypto on Linux, the system's CNG
// (bcrypt.dll) on Windows.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace schemalift {

// The SHA-256 of bytes as 64 lower-case hexadecimal digits; nullopt when the library fails.
std::optional<std::string> sha256_hex(std::string_view bytes);

// The platform's half (digest_posix.cpp, digest_win32.cpp): the SHA-256 of bytes into digest;
// false when the library fails.
inline constexpr std::size_t kSha256Bytes = 32;
bool sha256(std::string_view bytes, std::array<unsigned char, kSha256Bytes>& digest);

}  // namespace schemalift
