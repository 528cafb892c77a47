// Requests no real client sends on demand, made by hand against the front end over the fake
// backend: transaction-manager requests with a name, requests that cannot be parsed (answered,
// never a silent close), the session id in the packet headers, and half-sent large requests
// held within the server's memory for unfinished messages.
#include <gtest/gtest.h>

#include "fake_backend.h"
#include "raw_client.h"
#include "text_codec.h"

namespace tds_test {
namespace {

using tds::PacketType;

constexpr std::uint16_t kDoneError = 0x02;

std::string tm_request(std::uint16_t type, std::string_view name_utf8,
                       std::optional<std::uint8_t> name_length = {}) {
    std::string name = tds::utf8_to_utf16le(name_utf8);
    std::string p = all_headers();
    p += static_cast<char>(type);
    p += static_cast<char>(type >> 8);
    if (type == 5) p += '\0';  // isolation level: unchanged
    p += static_cast<char>(name_length.value_or(static_cast<std::uint8_t>(name.size())));
    p += name;
    if (type == 7 || type == 8) p += '\0';  // no new transaction after it
    return p;
}

class Requests : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(server.error(), "");
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.login("sa", kSaPassword));
    }
    // The session goes on: a batch after the request is answered with its row.
    void expect_usable() {
        ASSERT_TRUE(client.send(PacketType::SqlBatch, sql_batch("select 1")));
        auto r = client.read();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.final_done_status() & kDoneError, 0);
        EXPECT_EQ(r.payload[0], '\x81');  // COLMETADATA: the result
    }
    InProcessServer server;
    RawClient client{server.port()};
};

// The name's length byte counts bytes, as SqlClient and tedious send it.
TEST_F(Requests, NamedTransactionRequestsAreAnswered) {
    ASSERT_TRUE(client.send(PacketType::TransactionManager, tm_request(5, "upgrade_tran")));
    auto begun = client.read();
    ASSERT_TRUE(begun.ok) << "the connection was closed";
    EXPECT_EQ(begun.final_done_status() & kDoneError, 0);
    EXPECT_NE(begun.payload.find('\xE3'), std::string::npos);  // ENVCHANGE: the transaction began
    ASSERT_TRUE(client.send(PacketType::TransactionManager, tm_request(7, "upgrade_tran")));
    auto committed = client.read();
    ASSERT_TRUE(committed.ok);
    EXPECT_EQ(committed.final_done_status() & kDoneError, 0);
    expect_usable();
}

TEST_F(Requests, UnparsableRequestsGetAnErrorAndTheSessionGoesOn) {
    std::string long_headers = all_headers();
    long_headers[0] = '\x7F';  // ALL_HEADERS longer than the message
    const struct {
        const char* what;
        PacketType type;
        std::string payload;
    } cases[] = {
        {"batch with broken headers", PacketType::SqlBatch, long_headers + tds::utf8_to_utf16le("select 1")},
        {"transaction request cut short", PacketType::TransactionManager,
         all_headers() + std::string("\x05", 1)},
        {"transaction name of an odd length", PacketType::TransactionManager, tm_request(5, "t", 3)},
        {"transaction name past the end", PacketType::TransactionManager, tm_request(5, "t", 40)},
        {"bulk load data without INSERT BULK", static_cast<PacketType>(0x07), std::string(16, 'x')},
        {"a second LOGIN7", PacketType::Login7, login7(tds::kTds74, "sa", kSaPassword, "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(client.send(c.type, c.payload));
        auto r = client.read();
        ASSERT_TRUE(r.ok) << "the connection was closed";
        EXPECT_TRUE(r.has_error(4002));
        EXPECT_NE(r.final_done_status() & kDoneError, 0);
        expect_usable();
    }
}

TEST_F(Requests, EveryPacketCarriesTheSessionId) {
    RawClient other(server.port());
    ASSERT_TRUE(other.send(PacketType::Login7, login7(tds::kTds74, "sa", kSaPassword, "")));
    EXPECT_EQ(other.read().spid, 51);  // the login's acknowledgement already
    ASSERT_TRUE(client.send(PacketType::SqlBatch, sql_batch("select rows 2000")));
    auto r = client.read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.spid, 51);
}

// Six clients that each stop in the middle of a 60 MiB request held 100 MiB each: what
// unfinished requests hold together now comes out of one budget (16 MiB here), and a request it
// cannot hold is read to its end, dropped and answered with SQL Server's error 701.
TEST(RequestMemory, HalfSentRequestsHoldNoMoreThanTheServersBudget) {
    tds::ServerOptions options;
    options.message_memory = std::size_t{16} << 20;
    InProcessServer server(options);
    ASSERT_EQ(server.error(), "");
    RawClient first(server.port()), second(server.port());
    ASSERT_TRUE(first.login("sa", kSaPassword));
    ASSERT_TRUE(second.login("sa", kSaPassword));
    const std::string big = sql_batch("select '" + std::string(5u << 20, 'x') + "'");  // 10 MiB
    ASSERT_TRUE(first.send(PacketType::SqlBatch, big, false));
    ASSERT_TRUE(second.send(PacketType::SqlBatch, big));
    auto refused = second.read();
    ASSERT_TRUE(refused.ok) << "the connection was closed";
    EXPECT_TRUE(refused.has_error(701));
    EXPECT_NE(refused.final_done_status() & kDoneError, 0);
    // The refused client goes on; the first one's request, finished, runs.
    ASSERT_TRUE(second.send(PacketType::SqlBatch, sql_batch("select 1")));
    auto one = second.read();
    ASSERT_TRUE(one.ok);
    EXPECT_EQ(one.final_done_status() & kDoneError, 0);
    ASSERT_TRUE(first.send(PacketType::SqlBatch, ""));
    auto echoed = first.read();
    ASSERT_TRUE(echoed.ok);
    EXPECT_FALSE(echoed.has_error(701));
    EXPECT_GT(echoed.payload.size(), std::size_t{5} << 20);
    // Once it has gone, the budget holds a request of that size again.
    ASSERT_TRUE(second.send(PacketType::SqlBatch, big));
    auto later = second.read();
    ASSERT_TRUE(later.ok);
    EXPECT_FALSE(later.has_error(701));
}

}  // namespace
}  // namespace tds_test
