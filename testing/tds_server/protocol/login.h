// PRELOGIN and LOGIN7: what the client asks for and what the server answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire.h"

namespace tds {

// The PRELOGIN answer: server version 15.0, the given encryption value (ENCRYPT_NOT_SUP
// unless the server negotiated TLS), no instance, no MARS.
std::string prelogin_response(std::uint8_t encryption = 0x02);
// The encryption option a client sent in its PRELOGIN (0 off, 1 on, 2 not supported, 3 required).
std::optional<std::uint8_t> prelogin_encryption(std::string_view payload);

struct Login7 {
    std::uint32_t tds_version = 0;
    std::uint32_t packet_size = 0;
    std::string host;
    std::string user;
    std::string password;
    std::string app_name;
    std::string server;
    std::string library;
    std::string language;
    std::string database;
};

// Parses a LOGIN7 message (the password is de-obfuscated); nullopt when it is malformed.
std::optional<Login7> parse_login7(std::string_view payload);

// LOGIN7 password obfuscation: every byte has its nibbles swapped, then is XORed with 0xA5.
std::string obfuscate_password(std::string_view utf16le);
std::string deobfuscate_password(std::string_view obfuscated);

// The version the server speaks to a client that asked for `requested`; nullopt when the client
// asks for something older than TDS 7.0.
std::optional<std::uint32_t> negotiate_version(std::uint32_t requested);

}  // namespace tds
