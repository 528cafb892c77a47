// Certificates made for a test run: the test server's own when none is given, and the
// authorities and server certificates the tests verify against. Never stored in the tree.
#pragma once

#include <optional>
#include <string>

namespace tds {

// A certificate and its private key, both PEM.
struct PemCredentials {
    std::string certificate;
    std::string private_key;
};

// Issues a certificate for `name` (its common name and its subject alternative name, an IP
// address or a DNS name) with a fresh P-256 key, valid for a day: signed by `issuer`, or
// self-signed when there is none; `authority` makes it a CA certificate. nullopt with a reason
// on failure.
std::optional<PemCredentials> issue_certificate(const std::string& name, const PemCredentials* issuer,
                                                bool authority, std::string& error);

}  // namespace tds
