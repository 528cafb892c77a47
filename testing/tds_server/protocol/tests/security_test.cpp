// The tds_testserver program's protection of its connections: TLS inside TDS as SQL Server
// negotiates it (login only or the whole session), what a capture of the loopback traffic
// shows of the password, the real clients over TLS, and stalled or surplus connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "fake_backend.h"
#include "login.h"
#include "odbc_client.h"
#include "test_server.h"
#include "text_codec.h"

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libtdsodbc\nleak:libodbc\nleak:libltdl\n";
}

namespace tds_test {
namespace {

using testing_support::TestServer;
using testing_support::TestServerOptions;

constexpr char kSa[] = "Sa-Tls-Test-9";

TestServerOptions encrypted(const std::string& mode, std::vector<std::string> extra = {}) {
    TestServerOptions o;
    o.sa_password = kSa;
    o.encryption = mode;
    o.extra_args = std::move(extra);
    return o;
}

std::string odbc_at(int port, const std::string& encryption) {
    return "Driver=FreeTDS;Server=127.0.0.1;Port=" + std::to_string(port) +
           ";TDS_Version=7.4;ClientCharset=UTF-8;UID=sa;PWD={" + kSa + "};Encryption=" + encryption + ";";
}

// The value of "encryption" in the last prelogin record of the trace.
std::string last_prelogin(const std::string& trace_file) {
    std::ifstream in(trace_file);
    std::string found;
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"kind\":\"prelogin\"") == std::string::npos) continue;
        auto at = line.find("\"encryption\":\"");
        if (at != std::string::npos) found = line.substr(at + 14, line.find('"', at + 14) - at - 14);
    }
    return found;
}

// What the server does with each FreeTDS setting (off sends ENCRYPT_NOT_SUP, request
// ENCRYPT_OFF, require ENCRYPT_ON) in each of its modes.
TEST(TestServerTls, EncryptionIsNegotiatedAsSqlServerDoes) {
    struct Case {
        const char* server;
        const char* client;
        bool connects;
        const char* encryption;
    } cases[] = {
        {"off", "off", true, "none"},
        {"off", "request", true, "login"},
        {"off", "require", true, "session"},
        {"on", "off", true, "none"},
        {"on", "request", true, "session"},
        {"on", "require", true, "session"},
        {"required", "off", false, "refused"},
        {"required", "request", true, "session"},
        {"required", "require", true, "session"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        std::string trace = dir.path() + "/" + c.server + "-" + c.client + ".jsonl";
        TestServer server(encrypted(c.server, {"--trace", trace}));
        ASSERT_TRUE(server.ok()) << server.error();
        OdbcClient client;
        Outcome login = client.connect(odbc_at(server.port(), c.client));
        EXPECT_EQ(login.ok, c.connects) << c.server << "/" << c.client << ": " << login.diagnostics_text();
        if (login.ok) {
            Outcome o = client.exec("select N'中文', 1 + 1");
            ASSERT_TRUE(o.ok) << o.diagnostics_text();
            EXPECT_EQ(o.results.at(0), (Rows{{Cell{"中文"}, Cell{"2"}}}));
        }
        EXPECT_EQ(last_prelogin(trace), c.encryption) << c.server << "/" << c.client;
    }
}

// A TCP relay on loopback that records every byte in both directions.
class CapturingRelay {
public:
    explicit CapturingRelay(int target_port) : target_(target_port) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 8) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~CapturingRelay() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(listen_);
    }
    int port() const { return port_; }
    std::string captured() {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int client = ::accept(listen_, nullptr, nullptr);
            if (client < 0) continue;
            int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<std::uint16_t>(target_));
            if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) pump(client, server);
            ::close(client);
            ::close(server);
        }
    }
    void pump(int client, int server) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        char buf[16384];
        while (!stop_) {
            if (::poll(p, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                {
                    std::lock_guard lock(mutex_);
                    bytes_.append(buf, static_cast<std::size_t>(n));
                }
                if (::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
            }
        }
    }

    int target_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::string bytes_;
};

bool holds(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// The password as LOGIN7 carries it (UTF-16, obfuscated) and as plain UTF-16, and a statement.
TEST(TestServerTls, LoopbackCaptureHoldsNoPasswordOnceTheLoginIsEncrypted) {
    const std::string utf16_password = tds::utf8_to_utf16le(kSa);
    const std::string obfuscated = tds::obfuscate_password(utf16_password);
    const std::string statement = tds::utf8_to_utf16le("select 'capture marker'");
    struct Case {
        const char* server;
        const char* client;
        bool password_seen;   // obfuscated password in the capture
        bool statement_seen;  // the statement in the capture
    } cases[] = {
        {"off", "off", true, true},             // no TLS: the control, the capture sees the login
        {"off", "request", false, true},        // SQL Server's default: the login only
        {"required", "request", false, false},  // the whole session
    };
    for (const auto& c : cases) {
        TestServer server(encrypted(c.server));
        ASSERT_TRUE(server.ok()) << server.error();
        CapturingRelay relay(server.port());
        ASSERT_GT(relay.port(), 0);
        {
            OdbcClient client;
            Outcome login = client.connect(odbc_at(relay.port(), c.client));
            ASSERT_TRUE(login.ok) << login.diagnostics_text();
            ASSERT_TRUE(client.exec("select 'capture marker'").ok);
        }
        std::string bytes = relay.captured();
        EXPECT_GT(bytes.size(), 100u);
        EXPECT_EQ(holds(bytes, obfuscated), c.password_seen) << c.server << "/" << c.client;
        EXPECT_FALSE(holds(bytes, utf16_password)) << c.server << "/" << c.client;
        EXPECT_FALSE(holds(bytes, kSa)) << c.server << "/" << c.client;
        EXPECT_EQ(holds(bytes, statement), c.statement_seen) << c.server << "/" << c.client;
    }
}

// tsql (through a freetds.conf of the test) and tedious verify the server's certificate
// against the authority that issued it, and refuse one from another authority.
TEST(TestServerTls, TsqlAndTediousConnectOverTlsAndVerifyTheCertificate) {
    TestServer server(encrypted("required"));
    ASSERT_TRUE(server.ok()) << server.error();
    const auto& certs = *server.certificates();
    TempDir dir;
    for (const auto* ca : {&certs.ca_file(), &certs.other_ca_file()}) {
        const bool trusted = ca == &certs.ca_file();
        std::ofstream(dir.path() + "/freetds.conf")
            << "[tls]\n\thost = 127.0.0.1\n\tport = " << server.port()
            << "\n\ttds version = 7.4\n\tencryption = require\n\tca file = " << *ca << "\n";
        // Without a terminal (setsid) tsql reads the password from its input.
        auto tsql = run_command(
            {"env", "FREETDSCONF=" + dir.path() + "/freetds.conf", "setsid", "tsql", "-S", "tls", "-U", "sa"},
            std::string(kSa) + "\nselect 40 + 2\ngo\nexit\n");
        EXPECT_EQ(tsql.output.find("42") != std::string::npos, trusted) << tsql.output;

        std::string job = "{\"port\":" + std::to_string(server.port()) + ",\"user\":\"sa\",\"caFile\":\"" +
                          *ca + "\",\"steps\":[{\"sql\":\"select N'加密' as a\",\"batch\":true}]}";
        // The password reaches tedious through the inherited environment, not an argument.
        setenv("TDS_TEST_PASSWORD", kSa, 1);
        auto node = run_command({"env", "NODE_PATH=" TEDIOUS_NODE_PATH, "node", TEDIOUS_CLIENT_JS, job}, "");
        unsetenv("TDS_TEST_PASSWORD");
        EXPECT_EQ(node.output.find(R"({"rows":[["加密"]],"rowCount":1})") != std::string::npos, trusted)
            << node.output;
        if (!trusted) EXPECT_NE(node.output.find("login_error"), std::string::npos) << node.output;
    }
}

int raw_connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the server closes fd within `ms`.
bool closed_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, ms) == 1 && ::recv(fd, &c, 1, 0) <= 0;
}

TEST(TestServerLimits, ConnectionsThatNeverLogInAreClosedAfterTheLoginTimeout) {
    TestServer server(encrypted("off", {"--login-timeout-ms", "300"}));
    ASSERT_TRUE(server.ok()) << server.error();
    // One says nothing, one stops in the middle of its PRELOGIN.
    int silent = raw_connect(server.port());
    int halfway = raw_connect(server.port());
    ASSERT_GE(silent, 0);
    ASSERT_GE(halfway, 0);
    std::string prelogin = tds::split_message(tds::PacketType::PreLogin, std::string(40, '\0'), 4096).front();
    ASSERT_EQ(::send(halfway, prelogin.data(), 20, 0), 20);
    EXPECT_TRUE(closed_within(silent, 10000));
    EXPECT_TRUE(closed_within(halfway, 10000));
    ::close(silent);
    ::close(halfway);
    // A connection that logged in is not held to that limit.
    OdbcClient c;
    ASSERT_TRUE(c.connect(odbc_at(server.port(), "request")).ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(c.exec("select 1").ok);
}

// Before the login a message may not grow beyond 1 MiB: the connection is closed at once, long
// before the login timeout (30 s here).
TEST(TestServerLimits, MessagesBeforeTheLoginAreBoundedInSize) {
    TestServer server(encrypted("off"));
    ASSERT_TRUE(server.ok()) << server.error();
    int fd = raw_connect(server.port());
    ASSERT_GE(fd, 0);
    std::string packet(4096, 'x');
    packet[0] = static_cast<char>(tds::PacketType::PreLogin);
    packet[1] = 0;  // never the end of the message
    packet[2] = 0x10;
    packet[3] = 0x00;
    for (int i = 0; i < 400; ++i)  // 1.6 MiB
        if (::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) <= 0) break;
    EXPECT_TRUE(closed_within(fd, 5000));
    ::close(fd);
    OdbcClient c;
    EXPECT_TRUE(c.connect(odbc_at(server.port(), "request")).ok);
}

TEST(TestServerLimits, ConnectionsOverTheCapAreRefusedWithSqlServersError) {
    TestServer server(encrypted("off", {"--max-connections", "2"}));
    ASSERT_TRUE(server.ok()) << server.error();
    auto first = std::make_unique<OdbcClient>();
    OdbcClient second, third, later;
    ASSERT_TRUE(first->connect(odbc_at(server.port(), "request")).ok);
    ASSERT_TRUE(second.connect(odbc_at(server.port(), "request")).ok);
    Outcome refused = third.connect(odbc_at(server.port(), "request"));
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.has_error(17809)) << refused.diagnostics_text();
    EXPECT_NE(
        refused.diagnostics_text().find(
            "Could not connect because the maximum number of '2' user connections has already been reached."),
        std::string::npos)
        << refused.diagnostics_text();
    EXPECT_TRUE(first->exec("select 1").ok);
    first.reset();
    // The place is free again once the first has gone.
    bool in = false;
    for (int i = 0; i < 50 && !in; ++i) {
        in = later.connect(odbc_at(server.port(), "request")).ok;
        if (!in) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(in);
}

// A flat chain far deeper than the engine evaluates, from a login that is not sa: refused with
// 8631, and the server goes on serving.
TEST(TestServerLimits, FlatChainIsRefusedAndTheServerGoesOn) {
    TestServer server(encrypted("off"));
    ASSERT_TRUE(server.ok()) << server.error();
    OdbcClient sa;
    ASSERT_TRUE(sa.connect(odbc_at(server.port(), "request")).ok);
    ASSERT_TRUE(sa.exec("create login pos_user with password = 'Pos-User-3'").ok);
    OdbcClient user;
    Outcome login = user.connect("Driver=FreeTDS;Server=127.0.0.1;Port=" + std::to_string(server.port()) +
                                 ";TDS_Version=7.4;ClientCharset=UTF-8;UID=pos_user;PWD={Pos-User-3};");
    ASSERT_TRUE(login.ok) << login.diagnostics_text();
    std::string chain = "select 1";
    for (int i = 1; i < 200000; ++i) chain += "+1";
    Outcome refused = user.exec(chain);
    EXPECT_TRUE(refused.has_error(8631)) << refused.diagnostics_text();
    EXPECT_TRUE(user.exec("select 1").ok);
    EXPECT_TRUE(sa.exec("select 1").ok);
}

}  // namespace
}  // namespace tds_test
