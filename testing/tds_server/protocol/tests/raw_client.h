// A client that speaks TDS by hand, for the requests no real client sends on demand (malformed,
// half-sent, a transaction-manager request with a name): it logs in without encryption, sends
// messages in packets and reads whole responses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wire.h"

namespace tds_test {

// A LOGIN7 message as a client builds it: fixed part, then the variable fields.
std::string login7(std::uint32_t version, std::string_view user, std::string_view password,
                   std::string_view database);
// ALL_HEADERS with a transaction descriptor (no transaction), as TDS 7.2 and later requests begin.
std::string all_headers();
// A SQL batch's payload: ALL_HEADERS and the text in UTF-16LE.
std::string sql_batch(std::string_view utf8);

class RawClient {
public:
    explicit RawClient(int port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    bool connected() const { return fd_ >= 0; }

    // LOGIN7 (TDS 7.4) without a PRELOGIN; true when the server acknowledged the login.
    bool login(std::string_view user, std::string_view password);
    // One message in packets of 4096 bytes; with end == false its last packet lacks EOM, so the
    // message stays unfinished. False when the server closed the connection.
    bool send(tds::PacketType type, std::string_view payload, bool end = true);

    struct Response {
        bool ok = false;  // a whole message arrived
        std::string payload;
        std::uint16_t spid = 0;  // from the packet headers
        bool has_error(int number) const;
        // The status of the message's last token, a DONE (0 when it ends otherwise).
        std::uint16_t final_done_status() const;
    };
    Response read(int timeout_ms = 30000);
    // True when the server closes the connection within ms.
    bool closed_within(int ms);

private:
    int fd_ = -1;
    std::string pending_;
};

}  // namespace tds_test
