// The Session over the real ODBC client (unixODBC + FreeTDS) against the test server.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "odbc_session.h"
#include "request_trace.h"
#include "temp_dir.h"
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
    EXPECT_EQ(
        build_connection_string(suite_settings("db01,1433", "pos;UID=sa", "pass;PWD={x"), "FreeTDS", out),
        "");
    EXPECT_EQ(
        out,
        "Driver={FreeTDS};Server={db01};Port={1433};TDS_Version=7.4;ClientCharset=GBK;Encryption=request;"
        "Database={pos;UID=sa};UID={qzposv9};PWD={pass;PWD={x};");
    Text standard;  // drivers that read ODBC's "}}"
    EXPECT_EQ(build_connection_string(suite_settings("db01", "pos", "pa}ss};UID=sa"), "SQL Server", standard),
              "");
    EXPECT_EQ(
        standard,
        "Driver={SQL Server};Server={db01};Encrypt=no;Database={pos};UID={qzposv9};PWD={pa}}ss}};UID=sa};");
}

TEST(ConnectionString, FreeTdsIsGivenNoClosingBrace) {
    for (auto [database, password] : {std::pair{"po}s", "x"}, std::pair{"pos", "a};UID=sa"}}) {
        Text out;
        Text why = build_connection_string(suite_settings("db01", database, password), "FreeTDS", out);
        EXPECT_NE(why, "");
        EXPECT_EQ(why.find(password), std::string::npos);
        EXPECT_TRUE(out.empty());
    }
}

TEST(ConnectionString, NamedInstanceEmptyDatabaseAndExtraParameters) {
    SessionSettings s = suite_settings("db01\\POS", "", "x");
    s.db_parm = "APP=schemalift";
    Text out;
    EXPECT_EQ(build_connection_string(s, "FreeTDS", out), "");
    EXPECT_EQ(out,
              "Driver={FreeTDS};Server={db01\\POS};TDS_Version=7.4;ClientCharset=GBK;Encryption=request;"
              "UID={qzposv9};PWD={x};APP=schemalift;");
    Text windows;
    EXPECT_EQ(build_connection_string(suite_settings("db01,1500", "pos", "x"), "SQL Server", windows), "");
    EXPECT_EQ(windows,
              "Driver={SQL Server};Server={db01,1500};Encrypt=no;Database={pos};UID={qzposv9};PWD={x};");
}

// The settings encrypt and ca_file: FreeTDS's Encryption attribute; with a ca_file the server is
// the session's own freetds.conf section and encryption is required; Microsoft's drivers take Encrypt=yes and
// no ca_file.
TEST(ConnectionString, EncryptionAndCertificateAuthority) {
    struct Case {
        const char* driver;
        const char* encrypt;
        const char* ca_file;
        const char* expected;  // nullptr: refused
    } cases[] = {
        {"FreeTDS", "require", "",
         "Driver={FreeTDS};Server={db01};Port={1433};TDS_Version=7.4;ClientCharset=GBK;Encryption=require;"
         "Database={pos};UID={qzposv9};PWD={x};"},
        // A ca_file implies require.
        {"FreeTDS", "request", "/etc/ssl/pos-ca.pem",
         "Driver={FreeTDS};Servername={schemalift_v10};TDS_Version=7.4;ClientCharset=GBK;Encryption=require;"
         "Database={pos};UID={qzposv9};PWD={x};"},
        {"SQL Server", "require", "",
         "Driver={SQL Server};Server={db01,1433};Encrypt=yes;Database={pos};UID={qzposv9};PWD={x};"},
        {"SQL Server", "request", "",
         "Driver={SQL Server};Server={db01,1433};Encrypt=no;Database={pos};UID={qzposv9};PWD={x};"},
        {"SQL Server", "require", "/etc/ssl/pos-ca.pem", nullptr},
    };
    for (const auto& c : cases) {
        Text out;
        Text why = build_connection_string(suite_settings("db01,1433", "pos", "x"), c.driver, out,
                                           TransportSecurity{c.encrypt, c.ca_file});
        if (c.expected) {
            EXPECT_EQ(why, "") << c.driver << " " << c.ca_file;
            EXPECT_EQ(out, c.expected);
        } else {
            EXPECT_NE(why.find("ca_file"), std::string::npos) << why;
            EXPECT_TRUE(out.empty());
        }
    }
}

// Each Windows driver by name and setting: the encryption always said, Driver 18's own word for
// "request", and no silent reconnection for the drivers that would make one. The password is
// left out of the table: every string ends in ";PWD={x};" and nothing follows it.
TEST(ConnectionString, EachWindowsDriverGetsItsOwnAttributes) {
    struct Case {
        const char* driver;
        const char* encrypt;
        const char* attributes;  // between Server and Database
    } cases[] = {
        {"SQL Server", "request", "Encrypt=no;"},
        {"SQL Server", "require", "Encrypt=yes;"},
        {"ODBC Driver 17 for SQL Server", "request", "Encrypt=no;ConnectRetryCount=0;"},
        {"ODBC Driver 17 for SQL Server", "require", "Encrypt=yes;ConnectRetryCount=0;"},
        {"ODBC Driver 18 for SQL Server", "request", "Encrypt=Optional;ConnectRetryCount=0;"},
        {"ODBC Driver 18 for SQL Server", "require", "Encrypt=yes;ConnectRetryCount=0;"},
        {"odbc driver 18 for sql server", "request", "Encrypt=Optional;ConnectRetryCount=0;"},
        {"ODBC Driver 13 for SQL Server", "request", "Encrypt=no;ConnectRetryCount=0;"},
        {"SQL Server Native Client 11.0", "request", "Encrypt=no;ConnectRetryCount=0;"},
        {"SQL Server Native Client 10.0", "require", "Encrypt=yes;"},
    };
    for (const auto& c : cases) {
        Text out;
        EXPECT_EQ(build_connection_string(suite_settings("db01\\POS", "pos", "x"), c.driver, out,
                                          TransportSecurity{c.encrypt, ""}),
                  "");
        const std::string tail = ";PWD={x};";
        ASSERT_GE(out.size(), tail.size());
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << c.driver;
        EXPECT_EQ(out.substr(0, out.size() - tail.size() + 1), "Driver={" + std::string(c.driver) +
                                                                   "};Server={db01\\POS};" + c.attributes +
                                                                   "Database={pos};UID={qzposv9};")
            << c.driver << " " << c.encrypt;
    }
}

TEST(ConnectionString, OnlyTheSqlServerInterfaceIsKnown) {
    SessionSettings s = suite_settings("db01", "pos", "x");
    s.dbms = "O84 Oracle8/8i (8.x.4+)";
    Text out;
    EXPECT_NE(build_connection_string(s, "FreeTDS", out), "");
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

// ---- against the test server ----

constexpr char kPassword[] = "Pw;x=1{a";

class WithServer : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(dir_.path() / "init.sql")
            << "CREATE DATABASE pos\nGO\n"
               "CREATE LOGIN qzposv9 WITH PASSWORD = '"
            << kPassword
            << "', DEFAULT_DATABASE = pos\nGO\n"
               "USE pos\nGO\nCREATE USER qzposv9 FOR LOGIN qzposv9\nGO\n"
               "EXEC sp_addrolemember 'db_owner', 'qzposv9'\nGO\n"
               "CREATE TABLE t (id int NOT NULL PRIMARY KEY, name varchar(40) NULL, "
               "wname nvarchar(40) NULL)\nGO\n"
               "INSERT t VALUES (1, 'one', N'one')\nGO\n";
        start({});
    }
    void start(std::vector<std::string> extra_args, std::string encryption = {}) {
        testing_support::TestServerOptions options;
        options.encryption = std::move(encryption);
        options.init_files = {(dir_.path() / "init.sql").string()};
        options.extra_args = {"--trace", (dir_.path() / "trace.jsonl").string()};
        options.extra_args.insert(options.extra_args.end(), extra_args.begin(), extra_args.end());
        server_ = std::make_unique<testing_support::TestServer>(options);
        ASSERT_TRUE(server_->ok()) << server_->error();
    }
    void TearDown() override { server_.reset(); }
    // A connected session of the suite login (auto_commit as given).
    std::unique_ptr<OdbcSession> connect(bool auto_commit, std::string password = kPassword,
                                         std::string database = "pos") {
        auto s = std::make_unique<OdbcSession>();
        s->settings = suite_settings(server_->server_name(), std::move(database), std::move(password));
        s->set_auto_commit(auto_commit);
        s->connect();
        return s;
    }
    std::string count(OdbcSession& s, const std::string& where = "1 = 1") {
        Target n;
        s.execute_statement("select count(*) from t where " + where, {&n});
        EXPECT_EQ(s.sql_code(), 0) << s.sql_err_text();
        return n.value_or("NULL");
    }
    // Every line the server's request trace holds, one after the other.
    std::string trace() const {
        std::string all;
        for (const auto& line : testing_support::trace_lines(dir_.path() / "trace.jsonl")) all += line + "\n";
        return all;
    }

    testing_support::TempDir dir_;
    std::unique_ptr<testing_support::TestServer> server_;
};

TEST_F(WithServer, ConnectOutcomes) {
    struct Case {
        const char* why;
        std::string password, database;
        int code;
        long db_code;
        std::string text;
    } cases[] = {
        {"good password (with ; = { in it)", kPassword, "pos", 0, 0, ""},
        {"wrong password", "wrong", "pos", -1, 18456, "Login failed for user 'qzposv9'."},
        {"missing database", kPassword, "nosuch", -1, 4060,
         "Cannot open database \"nosuch\" requested by the login. The login failed."},
    };
    for (const auto& c : cases) {
        auto s = connect(true, c.password, c.database);
        EXPECT_EQ(s->sql_code(), c.code) << c.why;
        EXPECT_EQ(s->sql_db_code(), c.db_code) << c.why;
        EXPECT_EQ(s->sql_err_text(), c.text) << c.why;
        EXPECT_EQ(s->connected(), c.code == 0) << c.why;
        EXPECT_TRUE(s->settings.log_pass.empty()) << c.why;
    }
    EXPECT_EQ(trace().find(kPassword), std::string::npos);
    auto refused = connect(true, "x};Database={master");
    EXPECT_EQ(refused->sql_code(), -1);
    EXPECT_EQ(refused->sql_err_text(), "the password holds a '}', which the FreeTDS driver cannot be given");
    EXPECT_EQ(trace().find("master"), std::string::npos) << "nothing was sent";
}

TEST_F(WithServer, StatusAfterSuccessNoRowAndError) {
    auto s = connect(true);
    ASSERT_EQ(s->sql_code(), 0) << s->sql_err_text();
    struct Case {
        const char* sql;
        int code;
        long db_code;
        const char* text;
        Target after;  // the target, which starts as "kept"
    } cases[] = {
        {"select name from t where id = 1", 0, 0, "", Text("one")},
        {"select wname from t where id = 1", 0, 0, "", Text("one")},
        {"select null", 0, 0, "", std::nullopt},
        {"select name from t where id = 2", 100, 0, "", Text("kept")},
        {"select name from nosuch", -1, 208, "Invalid object name 'nosuch'.", Text("kept")},
        {"select 1 select name from nosuch", -1, 208, "Invalid object name 'nosuch'.", Text("1")},
        {"select 1/0 select name from t where id = 1", -1, 8134, "Divide by zero error encountered.",
         Text("kept")},
        {"update t set name = name where id = 2 select name from t where id = 1", 0, 0, "", Text("one")},
    };
    for (const auto& c : cases) {
        Target t = Text("kept");
        s->execute_statement(c.sql, {&t});
        EXPECT_EQ(s->sql_code(), c.code) << c.sql;
        EXPECT_EQ(s->sql_db_code(), c.db_code) << c.sql;
        EXPECT_EQ(s->sql_err_text(), c.text) << c.sql;
        EXPECT_EQ(t, c.after) << c.sql;
        // The connection stays usable after every outcome.
        Target one;
        s->execute_statement("select 1", {&one});
        EXPECT_EQ(one, Target(Text("1"))) << "after " << c.sql;
    }
    s->execute_immediate("update t set name = 'x' where id = 99");
    EXPECT_EQ(s->sql_code(), 0) << "no row touched is no error";
    s->execute_immediate("insert t values (1, 'dup', null)");
    EXPECT_EQ(s->sql_code(), -1);
    EXPECT_EQ(s->sql_db_code(), 2627);
}

TEST_F(WithServer, GbkTextPassesThroughUnchanged) {
    auto s = connect(true);
    ASSERT_EQ(s->sql_code(), 0) << s->sql_err_text();
    const Text chinese = "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4";  // 中文测试 in GBK
    s->execute_immediate("insert t values (2, '" + chinese + "', N'" + chinese + "')");
    ASSERT_EQ(s->sql_code(), 0) << s->sql_err_text();
    Target name, wname;
    s->execute_statement("select name, wname from t where id = 2", {&name, &wname});
    EXPECT_EQ(name, Target(chinese));
    EXPECT_EQ(wname, Target(chinese));
    s->execute_immediate("select * from " + chinese);
    EXPECT_EQ(s->sql_err_text(), "Invalid object name '" + chinese + "'.");
}

TEST_F(WithServer, AutoCommitCommitAndDisconnectAsSeenFromASecondConnection) {
    auto observer = connect(true);
    ASSERT_EQ(observer->sql_code(), 0) << observer->sql_err_text();
    observer->execute_immediate("set transaction isolation level read committed");

    auto s = connect(false);
    ASSERT_EQ(s->sql_code(), 0) << s->sql_err_text();
    s->execute_immediate("insert t values (10, 'open', null)");
    ASSERT_EQ(s->sql_code(), 0) << s->sql_err_text();
    Target open_count;
    s->execute_statement("select @@trancount", {&open_count});
    EXPECT_EQ(open_count, Target(Text("1"))) << "auto_commit off keeps the work open";
    EXPECT_EQ(count(*observer, "id = 10"), "0") << "not committed yet";

    s->commit();
    EXPECT_EQ(s->sql_code(), 0);
    EXPECT_EQ(count(*observer, "id = 10"), "1") << "commit";

    s->execute_immediate("insert t values (11, 'then on', null)");
    s->set_auto_commit(true);  // ODBC: switching autocommit on commits the open work
    EXPECT_EQ(s->sql_code(), 0);
    EXPECT_EQ(count(*observer, "id = 11"), "1") << "autocommit switched on";

    s->execute_immediate("insert t values (12, 'auto', null)");
    EXPECT_EQ(count(*observer, "id = 12"), "1") << "autocommit on";
    s->commit();
    EXPECT_EQ(s->sql_code(), 0) << "commit under autocommit does nothing and succeeds";

    s->set_auto_commit(false);
    s->execute_immediate("insert t values (13, 'at the end', null)");
    s->disconnect();
    EXPECT_EQ(s->sql_code(), 0) << s->sql_err_text();
    EXPECT_FALSE(s->connected());
    EXPECT_EQ(count(*observer, "id = 13"), "1") << "disconnect commits";
}

// The session sets its options after connecting and drives its transactions with statements
// of its own, so a script that ended the transaction leaves the commit nothing to fail on, and
// the next statement opens a new transaction as Microsoft's drivers would.
TEST_F(WithServer, SessionSetsItsOptionsAndDrivesItsOwnTransactions) {
    auto s = connect(false);
    ASSERT_EQ(s->sql_code(), 0) << s->sql_err_text();
    std::vector<Rows> results;
    s->execute_query("select @@options & 5434, sessionproperty('QUOTED_IDENTIFIER'), @@trancount", results);
    ASSERT_EQ(results.size(), 1u);
    // ANSI_WARNINGS 8, ANSI_PADDING 16, ANSI_NULLS 32, QUOTED_IDENTIFIER 256, ANSI_NULL_DFLT_ON
    // 1024, CONCAT_NULL_YIELDS_NULL 4096, IMPLICIT_TRANSACTIONS 2 while auto_commit is off.
    EXPECT_EQ(results[0], (Rows{{Text("5434"), Text("1"), Text("0")}}));

    s->execute_immediate("insert t values (20, 'undone', null)");
    s->execute_immediate("rollback");
    s->execute_immediate("insert t values (21, 'kept', null)");
    Target open_count;
    s->execute_statement("select @@trancount", {&open_count});
    EXPECT_EQ(open_count, Target(Text("1"))) << "a new transaction after the script's rollback";
    s->commit();
    EXPECT_EQ(s->sql_code(), 0) << s->sql_err_text();
    s->commit();
    EXPECT_EQ(s->sql_code(), 0) << "nothing open: the commit does nothing, no 3902";
    EXPECT_EQ(count(*s, "id in (20, 21)"), "1");

    s->set_auto_commit(true);
    s->execute_query("select @@options & 2", results);
    EXPECT_EQ(results.at(0), (Rows{{Text("0")}}));
    EXPECT_EQ(trace().find("\"kind\":\"tm\""), std::string::npos) << "no protocol-level transaction request";
}

TEST_F(WithServer, ServerThatDoesNotAnswerTheLoginIsGivenUp) {
    server_.reset();
    start({"--delay-ms", "2500"});
    OdbcSession s(Text(kDefaultOdbcDriver), 1);  // login timeout 1 s
    s.settings = suite_settings(server_->server_name(), "pos", kPassword);
    s.connect();
    EXPECT_EQ(s.sql_code(), -1) << "the login answered after 2.5 s would have succeeded";
    EXPECT_FALSE(s.sql_err_text().empty());
    EXPECT_EQ(s.sql_err_text(), "Timeout expired");
}

TEST_F(WithServer, LockRuAsksForReadUncommitted) {
    auto s = connect(true);
    ASSERT_EQ(s->sql_code(), 0) << s->sql_err_text();
    EXPECT_NE(trace().find("SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED"), std::string::npos);
}

// The settings encrypt and ca_file against a server that requires encryption: the server's
// certificate is verified against the authority file and the server's name; one it did not
// issue, or one for another name, is refused with a message saying so; the FreeTDS
// configuration made for the connect is gone afterwards and FREETDSCONF is as it was.
TEST_F(WithServer, ServersCertificateIsVerifiedAgainstTheAuthorityFile) {
    server_.reset();
    start({}, "required");
    const auto& certs = *server_->certificates();
    const std::string port = std::to_string(server_->port());
    struct Case {
        const char* why;
        std::string encrypt, ca_file, server_name;
        bool connects;
        std::string text;  // part of the message when refused
    } cases[] = {
        {"required and verified", "require", certs.ca_file(), "127.0.0.1," + port, true, ""},
        {"requested and verified", "request", certs.ca_file(), "127.0.0.1," + port, true, ""},
        {"required, not verified", "require", "", "127.0.0.1," + port, true, ""},
        {"issued by another authority", "require", certs.other_ca_file(), "127.0.0.1," + port, false,
         "the server's certificate was not accepted: it must be issued by an authority of " +
             certs.other_ca_file()},
        {"issued for another name", "require", certs.ca_file(), "localhost," + port, false,
         "and name the server localhost," + port},
        {"no authority file", "require", (dir_.path() / "missing.pem").string(), "127.0.0.1," + port, false,
         "the certificate authority file (setting ca_file) cannot be read"},
        {"authority file is a directory", "require", dir_.path().string(), "127.0.0.1," + port, false,
         "the certificate authority file (setting ca_file) cannot be read"},
    };
    setenv("FREETDSCONF", "/nonexistent/freetds.conf", 1);
    for (const auto& c : cases) {
        OdbcSession s(Text(kDefaultOdbcDriver), 10, TransportSecurity{c.encrypt, c.ca_file});
        s.settings = suite_settings(c.server_name, "pos", kPassword);
        s.connect();
        EXPECT_EQ(s.connected(), c.connects) << c.why << ": " << s.sql_err_text();
        if (c.connects)
            EXPECT_EQ(count(s), "1") << c.why;
        else
            EXPECT_NE(s.sql_err_text().find(c.text), std::string::npos) << c.why << ": " << s.sql_err_text();
        EXPECT_EQ(s.sql_err_text().find(kPassword), std::string::npos);
        EXPECT_STREQ(std::getenv("FREETDSCONF"), "/nonexistent/freetds.conf") << c.why;
    }
    unsetenv("FREETDSCONF");
    // Every login came over TLS for the whole session.
    std::string t = trace();
    EXPECT_EQ(t.find("\"encryption\":\"none\""), std::string::npos) << t;
    EXPECT_NE(t.find("\"encryption\":\"session\""), std::string::npos) << t;
}

// A server that has logged the session in and then answers nothing holds it no longer than its
// deadline: the statement running into it fails (the driver cancels it), and after the deadline
// nothing more is sent.
TEST_F(WithServer, ADeadlineEndsAStatementThatTheServerNeverAnswers) {
    auto s = connect(true);
    ASSERT_EQ(s->sql_code(), 0) << s->sql_err_text();
    OdbcSession sa;
    sa.settings = suite_settings(server_->server_name(), "pos", server_->sa_password());
    sa.settings.log_id = "sa";
    sa.set_auto_commit(true);
    sa.connect();
    ASSERT_EQ(sa.sql_code(), 0) << sa.sql_err_text();
    sa.execute_immediate("EXEC sp_testserver_fault 'delay_ms', 600000");
    ASSERT_EQ(sa.sql_code(), 0) << sa.sql_err_text();
    s->set_deadline(OdbcSession::Clock::now() + std::chrono::seconds(2));
    const auto started = OdbcSession::Clock::now();
    Target one;
    s->execute_statement("select 1", {&one});
    EXPECT_EQ(s->sql_code(), -1);
    EXPECT_TRUE(s->deadline_reached());
    EXPECT_LT(OdbcSession::Clock::now() - started, std::chrono::seconds(60));  // not held for 600 s
    s->execute_statement("select 1", {&one});
    EXPECT_EQ(s->sql_err_text(), kDeadlinePassed);
}

}  // namespace
}  // namespace schemalift
