// The Session over the real ODBC client (unixODBC + FreeTDS) against the test server.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "odbc_session.h"
#include "test_server.h"

namespace schemalift {
namespace {

TEST(ServerName, IsSplitAsSqlServerUsersWriteIt) {
    struct Case {
        const char* written;
        const char* host;
        const char* port;
        const char* instance;
    } cases[] = {
        {"db01", "db01", "", ""},
        {"10.0.0.5,1433", "10.0.0.5", "1433", ""},
        {" db01 , 1500 ", "db01", "1500", ""},
        {"db01\\SQLEXPRESS", "db01", "", "SQLEXPRESS"},
        {"(local)", "localhost", "", ""},
        {".\\SQL2008", "localhost", "", "SQL2008"},
    };
    for (const auto& c : cases) {
        ServerAddress a = parse_server_name(c.written);
        EXPECT_EQ(a.host, c.host) << c.written;
        EXPECT_EQ(a.port, c.port) << c.written;
        EXPECT_EQ(a.instance, c.instance) << c.written;
    }
}

SessionSettings suite_settings(std::string server, std::string database, std::string password) {
    SessionSettings s;
    s.dbms = "MSS Microsoft SQL Server";
    s.database = std::move(database);
    s.server_name = std::move(server);
    s.log_id = "qzposv9";
    s.log_pass = std::move(password);
    s.lock = "RU";
    return s;
}

TEST(ConnectionString, QuotesEveryValueSoNoneCanAddAttributes) {
    Text out;
    ASSERT_TRUE(build_connection_string(suite_settings("db01,1433", "pos;UID=sa", "pa}ss;PWD={x}"), "FreeTDS", out));
    EXPECT_EQ(out,
              "Driver={FreeTDS};Server={db01};Port={1433};TDS_Version=7.4;ClientCharset=GBK;"
              "Database={pos;UID=sa};UID={qzposv9};PWD={pa}}ss;PWD={x}}};");
}

TEST(ConnectionString, NamedInstanceEmptyDatabaseAndExtraParameters) {
    SessionSettings s = suite_settings("db01\\POS", "", "x");
    s.db_parm = "APP=schemalift";
    Text out;
    ASSERT_TRUE(build_connection_string(s, "FreeTDS", out));
    EXPECT_EQ(out,
              "Driver={FreeTDS};Server={db01\\POS};TDS_Version=7.4;ClientCharset=GBK;"
              "UID={qzposv9};PWD={x};APP=schemalift;");
    Text windows;
    ASSERT_TRUE(build_connection_string(suite_settings("db01,1500", "pos", "x"), "SQL Server", windows));
    EXPECT_EQ(windows, "Driver={SQL Server};Server={db01,1500};Database={pos};UID={qzposv9};PWD={x};");
}

TEST(ConnectionString, OnlyTheSqlServerInterfaceIsKnown) {
    SessionSettings s = suite_settings("db01", "pos", "x");
    s.dbms = "O84 Oracle8/8i (8.x.4+)";
    Text out;
    EXPECT_FALSE(build_connection_string(s, "FreeTDS", out));
    EXPECT_TRUE(out.empty());
}

TEST(DriverPrefixes, AreRemovedFromMessages) {
    struct Case {
        const char* raw;
        const char* text;
    } cases[] = {
        {"[FreeTDS][SQL Server]Invalid object name 'x'.", "Invalid object name 'x'."},
        {"[unixODBC][Driver Manager]Data source name not found", "Data source name not found"},
        {"[Microsoft][ODBC SQL Server Driver][SQL Server]Login failed for user 'qzposv9'.",
         "Login failed for user 'qzposv9'."},
        {"[Microsoft][ODBC SQL Server Driver][DBNETLIB]SQL Server does not exist or access denied.",
         "SQL Server does not exist or access denied."},
        {"[FreeTDS][SQL Server][tag] kept", "[tag] kept"},
        {"[tag] no vendor", "[tag] no vendor"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_driver_prefixes(c.raw), c.text) << c.raw;
}

// A loopback port that nothing listens on.
int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    close(fd);
    return port;
}

TEST(OdbcSession, UnreachableServerFailsWithTheDriversTextAndWipesThePassword) {
    OdbcSession session;
    session.settings = suite_settings("127.0.0.1," + std::to_string(closed_port()), "pos", "secretpw");
    session.set_auto_commit(true);
    session.connect();
    EXPECT_EQ(session.sql_code(), -1);
    EXPECT_FALSE(session.connected());
    EXPECT_FALSE(session.sql_err_text().empty());
    EXPECT_EQ(session.sql_err_text().find("[FreeTDS]"), std::string::npos) << session.sql_err_text();
    EXPECT_EQ(session.sql_err_text().find("secretpw"), std::string::npos);
    EXPECT_TRUE(session.settings.log_pass.empty());
}

TEST(OdbcSession, EveryOperationFailsCleanlyWhenNotConnected) {
    OdbcSession session;
    Target t = Text("kept");
    session.execute_statement("select 1", {&t});
    EXPECT_EQ(session.sql_code(), -1);
    EXPECT_EQ(*t, "kept");
    session.execute_immediate("select 1");
    EXPECT_EQ(session.sql_code(), -1);
    session.commit();
    EXPECT_EQ(session.sql_code(), -1);
    session.disconnect();
    EXPECT_EQ(session.sql_code(), -1);
    EXPECT_FALSE(session.sql_err_text().empty());
}

}  // namespace
}  // namespace schemalift
