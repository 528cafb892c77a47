#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "login.h"
#include "text_codec.h"

namespace tds_test {

namespace {
std::string u16(std::string_view utf8) { return tds::utf8_to_utf16le(utf8); }
}  // namespace

std::string login7(std::uint32_t version, std::string_view user, std::string_view password,
                   std::string_view database) {
    struct Field {
        std::size_t at;
        std::string data;  // UTF-16LE
    };
    std::vector<Field> fields{
        {36, u16("host1")}, {40, u16(user)},  {44, tds::obfuscate_password(u16(password))},
        {48, u16("app1")},  {52, u16("srv")}, {56, ""},
        {60, u16("lib")},   {64, u16("")},    {68, u16(database)}};
    std::string msg(94, '\0');
    auto put16 = [&](std::size_t at, std::size_t v) {
        msg[at] = static_cast<char>(v);
        msg[at + 1] = static_cast<char>(v >> 8);
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) msg[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    };
    for (auto& f : fields) {
        put16(f.at, msg.size());
        put16(f.at + 2, f.data.size() / 2);
        msg += f.data;
    }
    put32(0, static_cast<std::uint32_t>(msg.size()));
    put32(4, version);
    put32(8, 8192);
    return msg;
}

std::string all_headers() {
    tds::Writer w;
    w.u32(22);
    w.u32(18);
    w.u16(2);
    w.u64(0);
    w.u32(1);
    return {reinterpret_cast<const char*>(w.data().data()), w.size()};
}

std::string sql_batch(std::string_view utf8) { return all_headers() + u16(utf8); }

RawClient::RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::login(std::string_view user, std::string_view password) {
    if (!send(tds::PacketType::Login7, login7(tds::kTds74, user, password, ""))) return false;
    Response r = read();
    return r.ok && r.payload.find('\xAD') != std::string::npos && !r.has_error(18456);
}

bool RawClient::send(tds::PacketType type, std::string_view payload, bool end) {
    auto packets = tds::split_message(type, payload, 4096);
    if (!end) packets.back()[1] = 0;
    for (const auto& p : packets) {
        std::string_view left = p;
        while (!left.empty()) {
            ssize_t n = ::send(fd_, left.data(), left.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            left.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    return true;
}

RawClient::Response RawClient::read(int timeout_ms) {
    Response r;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        while (pending_.size() >= tds::kHeaderSize) {
            std::size_t len = (std::size_t{static_cast<unsigned char>(pending_[2])} << 8) |
                              static_cast<unsigned char>(pending_[3]);
            if (len < tds::kHeaderSize || pending_.size() < len) break;
            r.spid = static_cast<std::uint16_t>((static_cast<unsigned char>(pending_[4]) << 8) |
                                                static_cast<unsigned char>(pending_[5]));
            bool last = (pending_[1] & tds::kStatusEom) != 0;
            r.payload.append(pending_, tds::kHeaderSize, len - tds::kHeaderSize);
            pending_.erase(0, len);
            if (last) {
                r.ok = true;
                return r;
            }
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return r;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return r;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

bool RawClient::closed_within(int ms) {
    pollfd p{fd_, POLLIN, 0};
    char c;
    return ::poll(&p, 1, ms) == 1 && ::recv(fd_, &c, 1, 0) <= 0;
}

bool RawClient::Response::has_error(int number) const {
    // An ERROR token: 0xAA, its length (2 bytes), then the number (4 bytes, little-endian).
    std::string n(4, '\0');
    for (int i = 0; i < 4; ++i) n[static_cast<std::size_t>(i)] = static_cast<char>(number >> (8 * i));
    for (std::size_t at = payload.find('\xAA'); at != std::string::npos; at = payload.find('\xAA', at + 1))
        if (payload.compare(at + 3, 4, n) == 0) return true;
    return false;
}

std::uint16_t RawClient::Response::final_done_status() const {
    // DONE: 0xFD, status (2), current command (2), row count (8 from TDS 7.2).
    if (payload.size() < 13 || static_cast<unsigned char>(payload[payload.size() - 13]) != 0xFD) return 0;
    return static_cast<std::uint16_t>(static_cast<unsigned char>(payload[payload.size() - 12]) |
                                      (static_cast<unsigned char>(payload[payload.size() - 11]) << 8));
}

}  // namespace tds_test
