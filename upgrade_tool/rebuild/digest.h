// SHA-256 of the package, for the digest file written beside it (db.dat.sha256).
//
// The one place the tool computes a digest: OpenSSL's libcrypto on Linux, the system's CNG
// (bcrypt.dll) on Windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace schemalift {

// The SHA-256 of bytes as 64 lower-case hexadecimal digits; nullopt when the library fails.
std::optional<std::string> sha256_hex(std::string_view bytes);

}  // namespace schemalift
