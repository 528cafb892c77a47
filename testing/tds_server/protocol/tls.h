// TLS as SQL Server speaks it inside TDS 7.x, on OpenSSL with memory BIOs: the socket code
// moves the bytes, these classes only turn them into records and back. During the handshake
// the records travel as the payload of PRELOGIN (0x12) messages; once it is done they are sent
// on the socket as they are, each carrying TDS packets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "certificates.h"

namespace tds {

// What the server does with a client's PRELOGIN encryption byte (--encryption).
enum class EncryptionMode {
    Off,       // SQL Server's default: the login only, or the whole session when the client asks
    On,        // the whole session for every client that can encrypt; plain for those that cannot
    Required,  // the whole session; a client that cannot encrypt is refused
};

// The PRELOGIN encryption values.
namespace encrypt {
constexpr std::uint8_t Off = 0x00;
constexpr std::uint8_t On = 0x01;
constexpr std::uint8_t NotSupported = 0x02;
constexpr std::uint8_t Required = 0x03;
}  // namespace encrypt

// The outcome of the PRELOGIN encryption negotiation.
struct EncryptionChoice {
    std::uint8_t answer = encrypt::NotSupported;  // the value the server sends back
    bool handshake = false;                       // a TLS handshake follows the answer
    bool login_only = false;                      // TLS ends after the LOGIN7 message
    bool refuse = false;                          // the connection closes after the answer
};

// client: the client's value (nullopt when it sent none); tls_available: the server has a
// certificate. Without one the server answers ENCRYPT_NOT_SUP and a client that requires
// encryption gives up itself.
EncryptionChoice negotiate_encryption(EncryptionMode mode, std::optional<std::uint8_t> client,
                                      bool tls_available);

// The server's certificate and key, shared by every connection.
class TlsContext {
public:
    // From PEM texts; nullptr with a reason on failure.
    static std::unique_ptr<TlsContext> create(const PemCredentials& credentials, std::string& error);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

private:
    friend class TlsChannel;
    struct Impl;
    explicit TlsContext(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// One connection's TLS session (server side).
class TlsChannel {
public:
    explicit TlsChannel(const TlsContext& context);
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    // Handshake: takes the client's records and returns the records to send back (possibly
    // none). False when the handshake failed.
    bool handshake(std::string_view from_client, std::string& to_client);
    bool established() const;

    // After the handshake: records in, plain bytes appended to `plain`; false on a broken or
    // closed stream.
    bool decrypt(std::string_view records, std::string& plain);
    // Plain bytes in, records out; false when the session cannot write.
    bool encrypt(std::string_view plain, std::string& records);

    // The last error OpenSSL reported, for the server's own diagnostics.
    std::string last_error() const { return error_; }

private:
    bool drain(std::string& out);
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string error_;
};

}  // namespace tds
