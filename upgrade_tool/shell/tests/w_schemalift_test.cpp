// The window's logic on the recording host, connecting through the real ODBC client to the
// test server: the open event, ue_postopen and wf_connect_db.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/odbc_session.h"
#include "host/test_host.h"
#include "request_trace.h"
#include "run_guard.h"
#include "temp_dir.h"
#include "test_server.h"
#include "w_schemalift.h"

namespace schemalift {
namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

constexpr char kPassword[] = "Open;Se{same";

// The server with the suite login and the databases named (UTF-8), the login's default
// database being the first; every request it receives goes into its trace file.
class Server {
public:
    explicit Server(const std::vector<std::string>& databases, std::string extra_sql = {},
                    std::string encryption = {}, std::vector<std::string> extra_args = {},
                    const std::string& password = kPassword) {
        std::string sql;
        for (const auto& db : databases) sql += "CREATE DATABASE " + bracket(db) + "\nGO\n";
        sql += "CREATE LOGIN qzposv9 WITH PASSWORD = '" + password +
               "', DEFAULT_DATABASE = " + bracket(databases.front()) + "\nGO\n";
        for (const auto& db : databases)
            sql += "USE " + bracket(db) +
                   "\nGO\nCREATE USER qzposv9 FOR LOGIN qzposv9\nGO\n"
                   "EXEC sp_addrolemember 'db_owner', 'qzposv9'\nGO\n";
        // dbcreator: the upgrade verifies its own backup, which needs CREATE DATABASE permission.
        sql += "EXEC sp_addsrvrolemember 'qzposv9', 'dbcreator'\nGO\n";
        sql += extra_sql;
        testing_support::TestServerOptions options;
        options.init_files = {dir_.write("init.sql", sql).string()};
        trace_ = dir_.path() / "trace.jsonl";
        options.extra_args = {"--trace", trace_.string()};
        options.extra_args.insert(options.extra_args.end(), extra_args.begin(), extra_args.end());
        options.encryption = std::move(encryption);
        server_ = std::make_unique<testing_support::TestServer>(options);
    }
    static std::string bracket(const std::string& name) {
        std::string out = "[";
        for (char c : name) out += c == ']' ? std::string("]]") : std::string(1, c);
        return out + "]";
    }
    const testing_support::TestServer& get() const { return *server_; }

    // The trace lines of one kind ("login", "batch", ...).
    std::vector<std::string> trace(const std::string& kind) const {
        std::vector<std::string> out;
        for (auto& line : testing_support::trace_lines(trace_))
            if (testing_support::trace_field(line, "kind") == kind) out.push_back(std::move(line));
        return out;
    }
    // The statement texts the server received, without the driver's own SET statements.
    std::vector<std::string> batches() const {
        std::vector<std::string> out;
        for (const auto& line : trace("batch")) {
            auto text = testing_support::trace_field(line, "text");
            if (!text) continue;
            if (text->rfind("SET ", 0) == 0 || text->rfind("set ", 0) == 0) continue;
            out.push_back(std::move(*text));
        }
        return out;
    }

private:
    TempDir dir_;
    fs::path trace_;
    std::unique_ptr<testing_support::TestServer> server_;
};

// The suite's registry values (UTF-8) in a configuration directory of this test.
class WindowLogic : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("XDG_CONFIG_DIRS")) saved_ = old;
        setenv("XDG_CONFIG_DIRS", config_.path().c_str(), 1);
        tool_.log_pass = kPassword;
    }
    void TearDown() override {
        if (saved_)
            setenv("XDG_CONFIG_DIRS", saved_->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_DIRS");
    }
    void registry(const std::optional<std::string>& database, const std::string& server_name) {
        std::string ini = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\qzposv9]\nServerName=" + server_name + "\n";
        if (database) ini += "DATABASE=" + *database + "\n";
        config_.write("qzposv9/registry.ini", ini);
    }
    // A password, as the tool's settings hand it over.
    ToolSettings& tool(const std::string& password = kPassword) {
        tool_.log_pass = password;
        return tool_;
    }

    TempDir config_;
    std::optional<std::string> saved_;
    ToolSettings tool_;
};

// The window created on the recording host, opened, and ue_postopen run.
struct OpenedWindow {
    // The session as the program makes it from the tool's settings.
    explicit OpenedWindow(ToolSettings& tool, bool developer = false)
        : session(tool.odbc_driver, 10, transport_security(tool)), w(host, session, tool, developer) {
        w.open();
        host.run_posted();
    }
    // Beeps and boxes in order, boxes as "title|text" in UTF-8.
    std::vector<std::string> seen() const {
        std::vector<std::string> out;
        for (const auto& e : host.events) {
            if (e.kind == "beep") out.push_back("beep");
            if (e.kind == "box") out.push_back(text::to_utf8(e.title) + "|" + text::to_utf8(e.text));
        }
        return out;
    }
    bool shows(const std::string& secret) const {
        for (const auto& b : host.boxes)
            if (b.text.find(secret) != std::string::npos || b.title.find(secret) != std::string::npos)
                return true;
        return false;
    }
    Target current_database() {
        Target db;
        session.execute_statement("select db_name()", {&db});
        return db;
    }

    TestHost host;
    OdbcSession session;
    WSchemalift w;
};

const std::string kFailed = "云杉管理软件V10|不能连接到数据库";
std::string failed_with(const std::string& why) {
    return "云杉管理软件V10|不能连接到数据库！(错误信息：" + why + ")";
}

TEST_F(WindowLogic, ConnectsFindsNoLakesideAndLeavesTheSuiteDatabaseCurrent) {
    Server server({"pos"});
    ASSERT_TRUE(server.get().ok()) << server.get().error();
    registry("pos", server.get().server_name());
    OpenedWindow o(tool());
    EXPECT_EQ(o.seen(), std::vector<std::string>{});
    EXPECT_TRUE(o.w.cb_1.enabled());
    EXPECT_FALSE(o.w.ib_lakeside);
    EXPECT_EQ(o.w.is_lakeside, Target(Text{}));
    EXPECT_TRUE(o.session.auto_commit());
    EXPECT_EQ(o.current_database(), Target(Text("pos")));
    EXPECT_EQ(server.batches(),
              (std::vector<std::string>{"use master",
                                        "SELECT Name FROM sysdatabases WHERE Lower ( Name ) ='lakeside'",
                                        "use [pos]", "select db_name()"}));
    // The busy pointer is up while connecting, and back before anything else is shown.
    ASSERT_GE(o.host.pointers.size(), 2u);
    EXPECT_EQ(o.host.pointers.front(), Pointer::HourGlass);
    EXPECT_EQ(o.host.pointer(), Pointer::Arrow);
    EXPECT_TRUE(o.session.settings.log_pass.empty());
    EXPECT_TRUE(tool_.log_pass.empty());
}

TEST_F(WindowLogic, LakesideIsFoundInTheCaseTheServerStores) {
    struct Case {
        std::vector<std::string> databases;
        const char* suite;
        const char* lakeside;
    } cases[] = {
        {{"pos", "LakeSide"}, "pos", "LakeSide"},
        {{"lakeside"}, "lakeside", "lakeside"},  // the suite database itself
    };
    for (const auto& c : cases) {
        Server server(c.databases);
        ASSERT_TRUE(server.get().ok()) << server.get().error();
        registry(c.suite, server.get().server_name());
        OpenedWindow o(tool());
        EXPECT_TRUE(o.host.boxes.empty()) << c.suite;
        EXPECT_TRUE(o.w.ib_lakeside) << c.suite;
        EXPECT_EQ(o.w.is_lakeside, Target(Text(c.lakeside))) << c.suite;
        EXPECT_EQ(o.current_database(), Target(Text(c.suite)));
    }
}

TEST_F(WindowLogic, FailedConnectBeepsShowsTheServersTextThenDisablesTheUpgrade) {
    Server server({"pos"});
    ASSERT_TRUE(server.get().ok()) << server.get().error();
    struct Case {
        const char* why;
        std::string database;
        std::string server_name;
        std::string password;
        std::string message;
    } cases[] = {
        {"wrong password", "pos", server.get().server_name(), "wrong", "Login failed for user 'qzposv9'."},
        {"missing database", "nosuch", server.get().server_name(), kPassword,
         "Cannot open database \"nosuch\" requested by the login. The login failed."},
        {"unreachable server", "pos", "127.0.0.1,1", kPassword,
         "Unable to connect: Adaptive Server is unavailable or does not exist"},
    };
    for (const auto& c : cases) {
        registry(c.database, c.server_name);
        OpenedWindow o(tool(c.password));
        EXPECT_EQ(o.seen(), (std::vector<std::string>{"beep", failed_with(c.message), kFailed})) << c.why;
        for (const auto& e : o.host.events)
            if (e.kind != "pointer") EXPECT_EQ(e.pointer, Pointer::Arrow) << c.why;
        EXPECT_FALSE(o.w.cb_1.enabled()) << c.why;
        EXPECT_FALSE(o.session.connected());
        EXPECT_FALSE(o.shows(c.password)) << c.why;
    }
    EXPECT_TRUE(server.batches().empty());
}

// encrypt=require with the authority of the server's certificate in ca_file: connected over
// TLS; a certificate from another authority: the connect failure boxes say why, and no login
// reaches the server.
TEST_F(WindowLogic, ConnectsOverTlsAndRefusesACertificateTheAuthorityDidNotIssue) {
    Server server({"pos"}, {}, "required");
    ASSERT_TRUE(server.get().ok()) << server.get().error();
    registry("pos", server.get().server_name());
    const auto& certs = *server.get().certificates();
    tool_.encrypt = "require";
    tool_.ca_file = certs.ca_file();
    {
        OpenedWindow o(tool());
        EXPECT_EQ(o.seen(), std::vector<std::string>{});
        EXPECT_TRUE(o.w.cb_1.enabled());
        EXPECT_EQ(o.current_database(), Target(Text("pos")));
    }
    tool_.ca_file = certs.other_ca_file();
    OpenedWindow refused(tool());
    EXPECT_EQ(refused.seen(),
              (std::vector<std::string>{
                  "beep",
                  failed_with("the server's certificate was not accepted: it must be issued by an "
                              "authority of " +
                              certs.other_ca_file() + " and name the server " + server.get().server_name() +
                              " (or the server refused the encryption)"),
                  kFailed}));
    EXPECT_FALSE(refused.w.cb_1.enabled());
    EXPECT_FALSE(refused.shows(kPassword));
    EXPECT_EQ(server.trace("login").size(), 1u);
    for (const auto& p : server.trace("prelogin"))
        EXPECT_NE(p.find("\"encryption\":\"session\""), std::string::npos) << p;
}

TEST_F(WindowLogic, WithoutASuiteDatabaseNothingIsSent) {
    Server server({"pos"});
    ASSERT_TRUE(server.get().ok()) << server.get().error();
    for (std::optional<std::string> database :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"  "}}) {
        registry(database, server.get().server_name());
        OpenedWindow o(tool());
        EXPECT_EQ(o.seen(), (std::vector<std::string>{
                                "beep", failed_with("未配置套件数据库（注册表值 DATABASE 为空）"), kFailed}));
        EXPECT_FALSE(o.w.cb_1.enabled());
        EXPECT_FALSE(o.shows(kPassword));
        EXPECT_TRUE(o.session.settings.log_pass.empty());
    }
    EXPECT_TRUE(server.trace("login").empty());
}

TEST_F(WindowLogic, PasswordFromAFileOthersMayReadIsRefusedAndNothingIsSent) {
    Server server({"pos"});
    ASSERT_TRUE(server.get().ok()) << server.get().error();
    registry("pos", server.get().server_name());
    auto file = config_.write(std::string(kToolSettingsFile), std::string("log_pass=") + kPassword + "\n");
    chmod(file.c_str(), 0644);
    ToolSettings refused = load_tool_settings();
    ASSERT_FALSE(refused.error.empty());
    OpenedWindow o(refused);
    ASSERT_EQ(o.host.boxes.size(), 2u);
    EXPECT_NE(text::to_utf8(o.host.boxes[0].text).find(file.string()), std::string::npos);
    EXPECT_FALSE(o.shows(kPassword));
    EXPECT_EQ(o.host.beeps, 1);
    EXPECT_FALSE(o.w.cb_1.enabled());
    EXPECT_TRUE(server.trace("login").empty());
}

TEST_F(WindowLogic, HostileDatabaseNamesAreSwitchedToAsIdentifiers) {
    // ']' doubled; a quote and a semicolon are just characters of the name; the last name has
    // a double-byte character whose second byte is ']' (0x5D), which stays as it is.
    const std::string names[] = {"a]b", "o'neil", "x;drop database pos--", "库匽"};
    for (const auto& name : names) {
        Server server({name, "pos"});
        ASSERT_TRUE(server.get().ok()) << server.get().error();
        registry(name, server.get().server_name());
        OpenedWindow o(tool());
        EXPECT_TRUE(o.host.boxes.empty())
            << name << (o.host.boxes.empty() ? "" : text::to_utf8(o.host.boxes[0].text));
        EXPECT_EQ(o.current_database(), Target(text::from_utf8(name))) << name;
        std::vector<std::string> sent = server.batches();
        ASSERT_EQ(sent.size(), 4u) << name;
        EXPECT_EQ(sent[2], "use " + Server::bracket(name));
        Target count;
        o.session.execute_statement("select count(*) from master..sysdatabases where name = 'pos'", {&count});
        EXPECT_EQ(count, Target(Text("1"))) << "nothing else ran";
    }
}

TEST_F(WindowLogic, HostileNameOfAMissingDatabaseFailsCleanly) {
    Server server({"pos"});
    ASSERT_TRUE(server.get().ok()) << server.get().error();
    registry("pos]; drop database pos; --", server.get().server_name());
    OpenedWindow o(tool());
    ASSERT_EQ(o.host.boxes.size(), 2u);
    EXPECT_FALSE(o.w.cb_1.enabled());
    EXPECT_TRUE(server.batches().empty());
    registry("pos", server.get().server_name());
    OpenedWindow again(tool());
    EXPECT_TRUE(again.host.boxes.empty()) << "pos is still there";
}

TEST_F(WindowLogic, NamesAndPortsBeyondSqlServersLimitsAreRefusedBeforeConnecting) {
    // The driver would cut a longer database name and log in to another database (master), and
    // a port beyond 65535 would wrap to another port.
    const std::string db128(128, 'd');
    Server server({"pos", db128});
    ASSERT_TRUE(server.get().ok()) << server.get().error();
    const std::string port = std::to_string(server.get().port());
    struct Case {
        std::string database, server_name, password, says;  // says: the refusal, empty: connects
    } cases[] = {
        {std::string(129, 'd'), server.get().server_name(), kPassword,
         "数据库名（注册表值 DATABASE）有 129 个字符，长于 SQL Server 允许的 128 个，未连接"},
        {std::string(129, 'd').replace(0, 1, "库"), server.get().server_name(), kPassword,
         "数据库名（注册表值 DATABASE）有 129 个字符，长于 SQL Server 允许的 128 个，未连接"},
        {"pos", server.get().server_name(), std::string(129, 'p'),
         "登录密码长于 SQL Server 允许的 128 个字符，未连接"},
        {"pos", "127.0.0.1," + std::to_string(server.get().port() + 65536), kPassword,
         "服务器名 127.0.0.1," + std::to_string(server.get().port() + 65536) + " 中的端口 " +
             std::to_string(server.get().port() + 65536) + " 不在 1 到 65535 之间，未连接"},
        {"pos", "127.0.0.1,0", kPassword, "服务器名 127.0.0.1,0 中的端口 0 不在 1 到 65535 之间，未连接"},
        {"pos", "127.0.0.1,-1", kPassword, "服务器名 127.0.0.1,-1 中的端口 -1 不在 1 到 65535 之间，未连接"},
        {"pos", "127.0.0.1,14x", kPassword,
         "服务器名 127.0.0.1,14x 中的端口 14x 不在 1 到 65535 之间，未连接"},
        {db128, server.get().server_name(), kPassword, ""},
    };
    for (const auto& c : cases) {
        const std::size_t logins = server.trace("login").size();
        registry(c.database, c.server_name);
        OpenedWindow o(tool(c.password));
        if (c.says.empty()) {
            EXPECT_EQ(o.seen(), std::vector<std::string>{}) << c.database;
            EXPECT_EQ(o.current_database(), Target(Text(c.database)));
            continue;
        }
        EXPECT_EQ(o.seen(), (std::vector<std::string>{"beep", failed_with(c.says), kFailed}))
            << c.server_name;
        EXPECT_EQ(server.trace("login").size(), logins) << "nothing was sent: " << c.server_name;
        EXPECT_FALSE(o.w.cb_1.enabled());
        EXPECT_TRUE(o.session.settings.log_pass.empty());
    }
}

TEST_F(WindowLogic, ARegistryFileThatIsAFifoIsNamedInsteadOfHangingTheTool) {
    Server server({"pos"});
    ASSERT_TRUE(server.get().ok()) << server.get().error();
    const fs::path file = config_.path() / "qzposv9" / "registry.ini";
    fs::create_directories(file.parent_path());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    ::alarm(20);  // a read that blocks ends the test
    OpenedWindow o(tool());
    ::alarm(0);
    EXPECT_EQ(
        o.seen(),
        (std::vector<std::string>{
            "beep", failed_with("不能读取注册表文件 " + file.string() + "：不是普通文件（管道、设备或目录）"),
            kFailed}));
    EXPECT_TRUE(server.trace("login").empty());
}

TEST_F(WindowLogic, ASuiteDatabaseThatCannotBeEnteredStopsTheToolAndIsNamed) {
    // The switch back to the suite database is lost: master would stay current.
    Server server({"pos"}, {}, {}, {"--drop-on", "use [pos]"});
    ASSERT_TRUE(server.get().ok()) << server.get().error();
    registry("pos", server.get().server_name());
    OpenedWindow o(tool());
    const auto seen = o.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "beep");
    EXPECT_EQ(seen[1].find("云杉管理软件V10|不能进入数据库 pos，升级未在其中进行。(错误信息："), 0u)
        << seen[1];
    EXPECT_EQ(seen[2], kFailed);
    EXPECT_FALSE(o.w.cb_1.enabled());
    EXPECT_EQ(o.host.pointer(), Pointer::Arrow);
}

// How often each spelling of a secret occurs in the readable memory of process pid.
struct SecretCopies {
    int narrow = 0;  // GBK / ASCII bytes
    int utf16 = 0;   // UTF-16LE
    int ucs4 = 0;    // UCS-4LE, as converters hold text on the way
    int total() const { return narrow + utf16 + ucs4; }
};
std::string spelled(const std::string& ascii, std::size_t unit) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out.append(unit - 1, '\0');
    }
    return out;
}
SecretCopies copies_in_memory(pid_t pid, const std::string& secret) {
    SecretCopies found;
    const std::string needles[] = {secret, spelled(secret, 2), spelled(secret, 4)};
    int* counts[] = {&found.narrow, &found.utf16, &found.ucs4};
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    EXPECT_GE(mem, 0);
    std::string region;
    for (std::string line; std::getline(maps, line);) {
        unsigned long from = 0, to = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
        if (line.find("[vvar]") != std::string::npos || to - from > (std::size_t{1} << 34)) continue;
        region.resize(to - from);
        std::size_t got = 0;
        while (got < region.size()) {
            const ssize_t n =
                ::pread(mem, region.data() + got, region.size() - got, static_cast<off_t>(from + got));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        const std::string_view seen(region.data(), got);
        for (std::size_t k = 0; k < 3; ++k)
            for (auto at = seen.find(needles[k]); at != std::string_view::npos;
                 at = seen.find(needles[k], at + 1))
                ++*counts[k];
    }
    ::close(mem);
    return found;
}

// The probe connected with the settings of config, and the copies of secret in its memory.
SecretCopies connected_probe_copies(const fs::path& config, const std::string& secret,
                                    const std::vector<std::string>& args) {
    int to_child[2], from_child[2];
    EXPECT_EQ(::pipe(to_child), 0);
    EXPECT_EQ(::pipe(from_child), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::close(to_child[1]);
        ::close(from_child[0]);
        setenv("XDG_CONFIG_DIRS", config.c_str(), 1);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        std::vector<std::string> all{PASSWORD_PROBE};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    std::string said;
    char c;
    while (::read(from_child[0], &c, 1) == 1 && c != '\n') said += c;
    EXPECT_EQ(said, "connected") << args.size();
    const SecretCopies copies = copies_in_memory(pid, secret);
    ::close(to_child[1]);
    ::close(from_child[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return copies;
}

TEST_F(WindowLogic, AfterConnectingTheProcessHoldsNoCopyOfThePasswordThatTheToolMade) {
    // A password that nothing else in the process can hold by chance, known only to the files.
    std::string secret = "Pw";
    {
        std::ifstream random("/dev/urandom", std::ios::binary);
        for (int i = 0; i < 14; ++i)
            secret += "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"[random.get() % 56];
    }
    Server server({"pos"}, {}, {}, {}, secret);
    ASSERT_TRUE(server.get().ok()) << server.get().error();
    registry("pos", server.get().server_name());
    auto settings = config_.write(std::string(kToolSettingsFile), "log_pass=" + secret + "\n");
    chmod(settings.c_str(), 0600);

    // What the ODBC driver manager and driver keep when handed the password once and nothing else.
    const SecretCopies driver = connected_probe_copies(
        config_.path(), secret, {"--bare", "127.0.0.1", std::to_string(server.get().port()), "pos"});
    const SecretCopies tool = connected_probe_copies(config_.path(), secret, {});
    EXPECT_LE(tool.narrow, driver.narrow);
    EXPECT_LE(tool.utf16, driver.utf16);
    EXPECT_LE(tool.ucs4, driver.ucs4);
    std::printf(
        "copies of the password after connecting: driver alone %d (narrow %d, UTF-16 %d, UCS-4 %d); "
        "the tool %d (narrow %d, UTF-16 %d, UCS-4 %d)\n",
        driver.total(), driver.narrow, driver.utf16, driver.ucs4, tool.total(), tool.narrow, tool.utf16,
        tool.ucs4);
}

// Without db.dat and with Proc&&Trigger checked, the window says the upgrade is incomplete before
// anything runs: one box, nothing of the upgrade sent.
TEST_F(WindowLogic, AMissingPackageIsSaidBeforeAnythingRuns) {
    Server server({"pos"});
    ASSERT_TRUE(server.get().ok()) << server.get().error();
    registry("pos", server.get().server_name());
    TestHost host;
    OdbcSession session;
    WSchemalift w(host, session, tool(), false);
    w.open();
    host.run_posted();
    ASSERT_TRUE(w.cbx_proc.checked());
    host.boxes.clear();
    const std::size_t before = server.batches().size();
    w.cb_1.trigger_event("clicked");
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(text::to_utf8(host.boxes[0].text), "数据库升级程序不全，升级操作被中断。");
    const auto sent = server.batches();
    for (std::size_t i = before; i < sent.size(); ++i)
        EXPECT_EQ(sent[i].find("UPGRADE_DATE"), std::string::npos) << sent[i];
}

// The run lock between the window and another tool on one database: the window refuses to
// upgrade while the other holds it (naming its program) and sends nothing of the upgrade; once
// it is free the window takes it, lists the pre-flight findings as warnings and holds the lock
// until it disconnects.
TEST_F(WindowLogic, RunLockSharedWithTheCommandLineAndPreflightWarnings) {
    Server server({"pos"});
    ASSERT_TRUE(server.get().ok()) << server.get().error();
    registry("pos", server.get().server_name());
    auto other = std::make_unique<OdbcSession>();
    other->set_program_name("schemalift");
    other->settings = {Text(kMssDbms), "pos", server.get().server_name(), kSuiteLogin, kPassword, "RU", {}};
    other->set_auto_commit(true);
    other->connect();
    ASSERT_EQ(other->sql_code(), 0) << other->sql_err_text();
    ASSERT_TRUE(take_run_lock(*other, "pos").held);

    TestHost host;
    OdbcSession session;
    session.set_program_name("schemalift_v10");
    WSchemalift w(host, session, tool(), false);
    w.open();
    host.run_posted();
    // No db.dat here: with Proc&&Trigger checked the window would refuse before the lock.
    w.cbx_proc.set_checked(false);
    const std::size_t before = server.batches().size();
    w.cb_1.trigger_event("clicked");
    ASSERT_EQ(host.boxes.size(), 1u);
    const std::string box = text::to_utf8(host.boxes[0].text);
    EXPECT_EQ(box.rfind("数据库 pos 上已有升级正在运行（", 0), 0u) << box;
    EXPECT_NE(box.find("/schemalift），本次升级没有进行。"), std::string::npos) << box;
    EXPECT_TRUE(w.cb_1.enabled());
    const auto sent = server.batches();
    for (std::size_t i = before; i < sent.size(); ++i)
        EXPECT_EQ(sent[i].find("UPGRADE_DATE"), std::string::npos) << sent[i];

    other.reset();  // the lock goes with the session, once the server has seen it end
    for (int i = 0; i < 500; ++i) {
        Target left;
        session.execute_statement(
            "select count(*) from sys.dm_exec_sessions where program_name = 'schemalift'", {&left});
        if (left && *left == "0") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    host.boxes.clear();
    w.cb_1.trigger_event("clicked");
    EXPECT_FALSE(w.cb_1.enabled());
    const auto& items = w.lb_2.items();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(text::to_utf8(items.back()), "警告：数据库 pos 没有完整备份");

    // The window holds the lock now: another tool is told who has it.
    OdbcSession third;
    third.set_program_name("schemalift");
    third.settings = {Text(kMssDbms), "pos", server.get().server_name(), kSuiteLogin, kPassword, "RU", {}};
    third.connect();
    RunLock lock = take_run_lock(third, "pos");
    EXPECT_FALSE(lock.held);
    ASSERT_EQ(lock.holders.size(), 1u);
    const std::string holder = text::to_utf8(describe_session(lock.holders[0]));
    EXPECT_EQ(holder.substr(holder.find('/')), "/schemalift_v10");
}

// The window's verified backup before the first change, the command line's own step. One that
// fails (a folder the server does not hold: 3201) is one box naming the cause and what to do,
// and nothing is sent after the failed BACKUP; one that succeeds is verified and recorded before
// the run, and the list says below the summary what was backed up and, the run not ending
// clean (no level to upgrade from), the command line that undoes it.
TEST_F(WindowLogic, BacksUpBeforeTheFirstChangeOrRefusesInOneBox) {
    Server server({"pos"});
    ASSERT_TRUE(server.get().ok()) << server.get().error();
    registry("pos", server.get().server_name());
    for (const bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "fails" : "succeeds");
        ToolSettings& settings = tool();
        settings.backup_dir = fails ? "no_such_folder" : "";
        TestHost host;
        OdbcSession session;
        WSchemalift w(host, session, settings, false);
        w.open();
        host.run_posted();
        w.cbx_proc.set_checked(false);  // no db.dat here
        const std::size_t before = server.batches().size();
        host.boxes.clear();
        w.cb_1.trigger_event("clicked");
        auto sent = server.batches();
        sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
        auto first = [&](const std::string& start) {
            for (std::size_t i = 0; i < sent.size(); ++i)
                if (sent[i].rfind(start, 0) == 0) return i;
            return sent.size();
        };
        if (fails) {
            ASSERT_EQ(host.boxes.size(), 1u);
            const std::string box = text::to_utf8(host.boxes[0].text);
            EXPECT_EQ(box.rfind("数据库 pos 的备份失败，升级未开始（error 3201: ", 0), 0u) << box;
            EXPECT_NE(box.find("backup_dir"), std::string::npos) << box;
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(first("BACKUP DATABASE [pos]"), sent.size() - 1) << sent.back();
            EXPECT_TRUE(w.cb_1.enabled());
            continue;
        }
        const std::size_t backup = first("BACKUP DATABASE [pos]"), verify = first("RESTORE VERIFYONLY"),
                          record = first("exec sys.sp_addextendedproperty");
        ASSERT_LT(backup, verify);
        ASSERT_LT(verify, record);
        ASSERT_LT(record, sent.size());
        EXPECT_FALSE(w.cb_1.enabled());
        std::vector<std::string> items;
        for (const Text& item : w.lb_2.items()) items.push_back(text::to_utf8(item));
        ASSERT_GE(items.size(), 3u);
        EXPECT_EQ(items[0].rfind("数据库 pos：", 0), 0u) << items[0];
        std::size_t at = 1;
        while (at < items.size() && items[at].rfind("备份 pos：", 0) != 0) ++at;
        ASSERT_LT(at + 1, items.size());
        EXPECT_NE(items[at].find(" 字节，已校验 (verified)"), std::string::npos) << items[at];
        EXPECT_EQ(items[at + 1],
                  "撤销本次升级：schemalift --server " + server.get().server_name() + " --database pos undo");
    }
}

TEST(WindowOpen, DeveloperControlsRunPathAndQueuedPostOpen) {
    for (bool developer : {false, true}) {
        TestHost host;
        OdbcSession session;
        ToolSettings tool;
        WSchemalift w(host, session, tool, developer);
        w.open();
        for (Control* c : {&w.cb_get, &w.cb_put, &w.lb_1_control, &w.cbx_proc})
            EXPECT_EQ(c->visible(), developer);
        EXPECT_TRUE(w.cbx_proc.checked());
        EXPECT_EQ(w.is_runpath, text::from_utf8(fs::current_path().string()) + "/");
        EXPECT_EQ(host.posted.size(), 1u) << "ue_postopen waits for the window";
        EXPECT_TRUE(host.events.empty());
        for (Control* c : {&w.cb_1, &w.cb_2, &w.cb_put, &w.cb_get}) EXPECT_TRUE(c->events.count("clicked"));
    }
}

TEST(WindowOpen, RunPathHasNoLengthLimitAndAlwaysGainsOneSeparator) {
    TempDir dir;
    fs::path deep = dir.path();
    while (deep.string().size() < 300) deep /= "directory_of_some_length";
    fs::create_directories(deep);
    auto old = fs::current_path();
    for (const fs::path& start : {deep, fs::path("/")}) {
        fs::current_path(start);
        TestHost host;
        OdbcSession session;
        ToolSettings tool;
        WSchemalift w(host, session, tool, false);
        w.open();
        EXPECT_EQ(w.is_runpath, start.string() + "/");
    }
    fs::current_path(old);
}

TEST(QuoteIdentifier, DoublesClosingBracketsOnly) {
    struct Case {
        Text name, quoted;
    } cases[] = {
        {"pos", "[pos]"},     {"a]b]]", "[a]]b]]]]]"},       {"[x", "[[x]"},
        {"o'n;x", "[o'n;x]"}, {"\x85\x5D]", "[\x85\x5D]]]"},  // GBK character 0x855D, then a real ']'
        {"", "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_identifier(c.name), c.quoted) << c.name;
}

}  // namespace
}  // namespace schemalift
