// The front end with real clients (FreeTDS ODBC through unixODBC, tsql, isql) over loopback,
// against the fake backend: types, texts in both code pages, parameters, transactions,
// packet splitting, several connections, faults and the trace.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_backend.h"
#include "odbc_client.h"
#include "text_codec.h"

// FreeTDS and unixODBC keep process-wide caches that LeakSanitizer would report.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libtdsodbc\nleak:libodbc\nleak:libltdl\n";
}

namespace tds_test {
namespace {

class Clients : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(server.error(), ""); }
    InProcessServer server;
};

// A server that writes its trace into a temporary directory.
struct TracedServer {
    TempDir dir;
    InProcessServer server{dir.path() + "/trace.jsonl"};
    std::string odbc(const std::string& charset) const { return server.odbc(charset); }
    std::string trace() const { return read_text_file(dir.path() + "/trace.jsonl"); }
};

Outcome connect(OdbcClient& c, const std::string& cs) {
    Outcome o = c.connect(cs);
    EXPECT_TRUE(o.ok) << o.diagnostics_text();
    return o;
}

TEST_F(Clients, OdbcRunsABatchReadsAResultAndAnError) {
    OdbcClient c;
    connect(c, server.odbc("GBK"));
    Outcome one = c.exec("select 1");
    ASSERT_TRUE(one.ok) << one.diagnostics_text();
    ASSERT_EQ(one.results.size(), 1u);
    EXPECT_EQ(one.results[0], Rows{{Cell{"1"}}});

    Outcome bad = c.exec("select * from nosuch");
    EXPECT_FALSE(bad.ok);
    ASSERT_TRUE(bad.has_error(208)) << bad.diagnostics_text();
    EXPECT_NE(bad.diagnostics_text().find("Invalid object name 'nosuch'."), std::string::npos);

    // The connection goes on after an error; an INFO message does not fail the statement.
    Outcome info = c.exec("print hello");
    EXPECT_TRUE(info.ok);
    EXPECT_NE(info.diagnostics_text().find("hello"), std::string::npos);
    EXPECT_EQ(c.exec("insert").row_counts, std::vector<long>{1});
}

TEST_F(Clients, OdbcDecodesEveryColumnTypeAndNull) {
    OdbcClient c;
    connect(c, server.odbc("UTF-8"));
    Outcome o = c.exec("select types");
    ASSERT_TRUE(o.ok) << o.diagnostics_text();
    ASSERT_EQ(o.results.size(), 1u);
    const Rows& rows = o.results[0];
    ASSERT_EQ(rows.size(), 2u);
    const std::vector<std::string> expected{"中a   ",
                                            "门店",
                                            "长文本",
                                            "中   ",
                                            "收银员",
                                            "备注",
                                            "-2147483648",
                                            "-32768",
                                            "255",
                                            "9007199254740993",
                                            "1",
                                            "-123456.789",
                                            "-92233720368.5477",
                                            "2026-12-18 13:45:30.500",
                                            "2026-12-18 13:46:00",
                                            "0.25",
                                            std::string(9000, 'x')};
    ASSERT_EQ(rows[0].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(rows[0][i]) << o.column_names[0][i];
        std::string got = *rows[0][i];
        if (o.column_names[0][i] == "c_smalldatetime") got = got.substr(0, 19);
        EXPECT_EQ(got, expected[i]) << o.column_names[0][i];
    }
    for (std::size_t i = 0; i < rows[1].size(); ++i) EXPECT_FALSE(rows[1][i]) << o.column_names[0][i];
    EXPECT_EQ(o.column_names[0][0], "c_char");
}

TEST_F(Clients, OdbcTextTravelsInCodePage936AndUtf16) {
    // With a GBK client, both varchar (sent as code page 936) and nvarchar (sent as UTF-16)
    // arrive as the GBK bytes of the text.
    OdbcClient gbk;
    connect(gbk, server.odbc("GBK"));
    Outcome o = gbk.exec("select types");
    ASSERT_TRUE(o.ok) << o.diagnostics_text();
    EXPECT_EQ(hex(*o.results[0][0][1]), "C3C5B5EA");      // 门店
    EXPECT_EQ(hex(*o.results[0][0][4]), "CAD5D2F8D4B1");  // 收银员

    // A batch in GBK reaches the engine as UTF-8 and comes back as sent.
    std::string batch = tds::utf8_to_cp936("select N'中文', '测试' -- 注释");
    Outcome echo = gbk.exec(batch);
    ASSERT_TRUE(echo.ok) << echo.diagnostics_text();
    EXPECT_EQ(hex(*echo.results[0][0][0]), hex(batch));

    OdbcClient utf8;
    connect(utf8, server.odbc("UTF-8"));
    Outcome e2 = utf8.exec("select N'中文' -- 𠀋");
    ASSERT_TRUE(e2.ok) << e2.diagnostics_text();
    EXPECT_EQ(*e2.results[0][0][0], "select N'中文' -- 𠀋");
}

// The calls the upgrade tool's session makes: GBK client charset, wide statements and wide
// reads, read-uncommitted isolation, autocommit switched off and on.
TEST_F(Clients, OdbcWideCallsAsTheToolMakesThem) {
    TracedServer traced;
    OdbcClient c;
    connect(c, traced.odbc("GBK"));
    EXPECT_TRUE(c.set_isolation(SQL_TXN_READ_UNCOMMITTED));
    Outcome o = c.exec_wide("select types");
    ASSERT_TRUE(o.ok) << o.diagnostics_text();
    EXPECT_EQ(*o.results[0][0][1], "门店");
    EXPECT_EQ(*o.results[0][0][4], "收银员");
    EXPECT_EQ(*o.results[0][0][12], "-92233720368.5477");
    Outcome echo = c.exec_wide("select '云杉管理软件V10'");
    ASSERT_TRUE(echo.ok) << echo.diagnostics_text();
    EXPECT_EQ(*echo.results[0][0][0], "select '云杉管理软件V10'");
    ASSERT_TRUE(c.set_autocommit(false));
    EXPECT_TRUE(c.exec_wide("insert").ok);
    EXPECT_TRUE(c.end_transaction(true).ok);
    ASSERT_TRUE(c.set_autocommit(true));
    std::string trace = traced.trace();
    EXPECT_NE(trace.find("\"text\":\"select '云杉管理软件V10'\""), std::string::npos) << trace;
    EXPECT_NE(trace.find("READ UNCOMMITTED"), std::string::npos) << trace;
}

TEST_F(Clients, OdbcParametersArriveAsRpcWithTheirValues) {
    TracedServer traced;
    OdbcClient c;
    connect(c, traced.odbc("UTF-8"));
    Outcome o = c.exec_with_params("select ?, ?, ?", {Cell{"42"}, Cell{"中文"}, Cell{}});
    ASSERT_TRUE(o.ok) << o.diagnostics_text();
    ASSERT_EQ(o.results.size(), 1u);
    ASSERT_EQ(o.results[0].size(), 1u);
    EXPECT_EQ(o.results[0][0], (std::vector<Cell>{Cell{"42"}, Cell{"中文"}, Cell{}}));
    std::string trace = traced.trace();
    EXPECT_NE(trace.find("\"kind\":\"rpc\""), std::string::npos) << trace;
    EXPECT_NE(trace.find("\"value\":\"中文\""), std::string::npos) << trace;
}

TEST_F(Clients, OdbcManualCommitUsesTransactionRequests) {
    TracedServer traced;
    OdbcClient c;
    connect(c, traced.odbc("UTF-8"));
    ASSERT_TRUE(c.set_autocommit(false));
    Outcome in_tran = c.exec("select @@trancount");
    ASSERT_TRUE(in_tran.ok) << in_tran.diagnostics_text();
    EXPECT_EQ(in_tran.results[0], Rows{{Cell{"1"}}});
    EXPECT_TRUE(c.end_transaction(true).ok);
    EXPECT_TRUE(c.end_transaction(false).ok);
    ASSERT_TRUE(c.set_autocommit(true));
    EXPECT_EQ(c.exec("select @@trancount").results[0], Rows{{Cell{"0"}}});
    std::string trace = traced.trace();
    EXPECT_NE(trace.find("\"kind\":\"tm\",\"request\":\"begin\""), std::string::npos) << trace;
    EXPECT_NE(trace.find("\"kind\":\"tm\",\"request\":\"commit\""), std::string::npos) << trace;
    EXPECT_NE(trace.find("\"kind\":\"tm\",\"request\":\"rollback\""), std::string::npos) << trace;
}

TEST_F(Clients, LargeResultsAndLongBatchesSpanManyPackets) {
    OdbcClient c;
    connect(c, server.odbc("UTF-8"));
    Outcome big = c.exec("select rows 20000");
    ASSERT_TRUE(big.ok) << big.diagnostics_text();
    ASSERT_EQ(big.results[0].size(), 20000u);
    EXPECT_EQ(big.results[0][19999], (std::vector<Cell>{Cell{"19999"}, Cell{"第19999行"}}));

    std::string batch = "select '";
    while (batch.size() < 200000) batch += "长批处理 long batch ";
    batch += "'";
    Outcome echo = c.exec(batch);
    ASSERT_TRUE(echo.ok) << echo.diagnostics_text();
    EXPECT_TRUE(*echo.results[0][0][0] == batch);
}

TEST_F(Clients, LoginFailuresCarryTheEnginesMessage) {
    OdbcClient wrong;
    Outcome o = wrong.connect(server.odbc("UTF-8", "sa", "not-the-password"));
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(o.has_error(18456)) << o.diagnostics_text();
    EXPECT_NE(o.diagnostics_text().find("Login failed for user 'sa'."), std::string::npos);

    OdbcClient nodb;
    Outcome d = nodb.connect(server.odbc("UTF-8", "sa", kSaPassword, "Database=nosuchdb;"));
    EXPECT_FALSE(d.ok);
    EXPECT_TRUE(d.has_error(4060)) << d.diagnostics_text();
}

TEST_F(Clients, InitialDatabaseAndUseChangeTheCurrentDatabase) {
    OdbcClient c;
    connect(c, server.odbc("UTF-8", "sa", kSaPassword, "Database=shop;"));
    EXPECT_EQ(c.current_catalog(), "shop");
    Outcome u = c.exec("use master");
    EXPECT_TRUE(u.ok) << u.diagnostics_text();
    EXPECT_EQ(c.current_catalog(), "master");
}

TEST_F(Clients, SeveralConnectionsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            OdbcClient c;
            if (!c.connect(server.odbc("UTF-8")).ok) return;
            bool all = true;
            for (int i = 0; i < 5; ++i) {
                Outcome o = c.exec("select rows 500");
                all = all && o.ok && o.results.size() == 1 && o.results[0].size() == 500;
            }
            if (all) ++good;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 8);
}

TEST_F(Clients, TsqlRunsABatchAndShowsAnError) {
    auto r = run_command({"env", "TDSVER=7.4", "tsql", "-H", "127.0.0.1", "-p", std::to_string(server.port()),
                          "-U", "sa", "-P", kSaPassword},
                         "select 1\ngo\nselect * from nosuch\ngo\nselect rows 3\ngo\nexit\n");
    EXPECT_NE(r.output.find("Invalid object name 'nosuch'."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Msg 208"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("(1 row affected)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("第2行"), std::string::npos) << r.output;
}

TEST_F(Clients, IsqlRunsABatchAndShowsAnError) {
    std::string cs = "DRIVER=FreeTDS;SERVER=127.0.0.1;PORT=" + std::to_string(server.port()) +
                     ";UID=sa;PWD=" + kSaPassword + ";TDS_Version=7.4;ClientCharset=UTF-8";
    auto r = run_command({"isql", "-k", cs, "-b", "-v"}, "select 1\nselect * from nosuch\nselect rows 2\n");
    EXPECT_NE(r.output.find("Invalid object name 'nosuch'."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("第1行"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("| 1"), std::string::npos) << r.output;
}

TEST_F(Clients, OlderProtocolVersionsWork) {
    for (const char* version : {"7.0", "7.1", "7.2", "7.3"}) {
        OdbcClient c;
        std::string cs = "Driver=FreeTDS;Server=127.0.0.1;Port=" + std::to_string(server.port()) +
                         ";TDS_Version=" + version + ";ClientCharset=UTF-8;UID=sa;PWD={" + kSaPassword + "};";
        Outcome login = c.connect(cs);
        ASSERT_TRUE(login.ok) << version << ": " << login.diagnostics_text();
        Outcome o = c.exec("select types");
        ASSERT_TRUE(o.ok) << version << ": " << o.diagnostics_text();
        EXPECT_EQ(*o.results[0][0][1], "门店") << version;
        EXPECT_EQ(o.results[0][0][16]->size(), 9000u) << version;
        EXPECT_FALSE(o.results[0][1][5]) << version;
        Outcome bad = c.exec("select * from nosuch");
        EXPECT_TRUE(bad.has_error(208)) << version;
    }
}

// ---- faults ----

TEST_F(Clients, DropOnDropsTheMatchingRequestsConnectionOnly) {
    OdbcClient admin;
    connect(admin, server.odbc("UTF-8"));
    ASSERT_TRUE(admin.exec("EXEC sp_testserver_fault 'drop_on', N't_sys_qzpay'").ok);

    OdbcClient victim;
    connect(victim, server.odbc("UTF-8"));
    EXPECT_TRUE(victim.exec("select 1").ok);
    Outcome dropped = victim.exec("create table t_sys_qzpay (a int)");
    EXPECT_FALSE(dropped.ok);
    EXPECT_FALSE(dropped.diagnostics.empty());
    EXPECT_FALSE(victim.exec("select 1").ok);  // the connection is gone

    OdbcClient other;
    connect(other, server.odbc("UTF-8"));
    EXPECT_TRUE(other.exec("select 1").ok);
    EXPECT_TRUE(admin.exec("EXEC sp_testserver_fault 'clear'").ok);
    EXPECT_TRUE(other.exec("select 't_sys_qzpay'").ok);
}

TEST_F(Clients, DropOnACommitRequest) {
    OdbcClient admin;
    connect(admin, server.odbc("UTF-8"));
    ASSERT_TRUE(admin.exec("EXEC sp_testserver_fault 'drop_on', 'transaction commit'").ok);
    OdbcClient c;
    connect(c, server.odbc("UTF-8"));
    ASSERT_TRUE(c.set_autocommit(false));
    EXPECT_TRUE(c.exec("insert").ok);
    EXPECT_FALSE(c.end_transaction(true).ok);
    EXPECT_TRUE(admin.exec("select 1").ok);
}

TEST_F(Clients, DropAfterCountsFurtherRequestsThenDropsOnce) {
    OdbcClient admin;
    connect(admin, server.odbc("UTF-8"));
    ASSERT_TRUE(admin.exec("EXEC sp_testserver_fault 'drop_after', 2").ok);
    OdbcClient c;
    connect(c, server.odbc("UTF-8"));
    EXPECT_TRUE(c.exec("select 1").ok);
    EXPECT_TRUE(c.exec("select 1").ok);
    EXPECT_FALSE(c.exec("select 1").ok);
    EXPECT_TRUE(admin.exec("select 1").ok);  // one-shot: the next connection's requests run
}

TEST_F(Clients, DelayHoldsEveryResponse) {
    OdbcClient admin;
    connect(admin, server.odbc("UTF-8"));
    ASSERT_TRUE(admin.exec("EXEC sp_testserver_fault 'delay_ms', 300").ok);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(admin.exec("select 1").ok);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    ASSERT_TRUE(admin.exec("EXEC sp_testserver_fault 'clear'").ok);
}

TEST_F(Clients, OnlyTheAdministratorSetsFaults) {
    OdbcClient clerk;
    connect(clerk, server.odbc("UTF-8", "clerk", "clerk-pw"));
    Outcome o = clerk.exec("EXEC sp_testserver_fault 'drop_after', 0");
    EXPECT_TRUE(o.has_error(229)) << o.diagnostics_text();
    EXPECT_TRUE(clerk.exec("select 1").ok);  // not armed

    OdbcClient admin;
    connect(admin, server.odbc("UTF-8"));
    Outcome bad = admin.exec("EXEC sp_testserver_fault 'explode'");
    EXPECT_TRUE(bad.has_error(50000)) << bad.diagnostics_text();
}

TEST_F(Clients, CancelDuringADelayIsAnsweredWithAttention) {
    OdbcClient admin;
    connect(admin, server.odbc("UTF-8"));
    ASSERT_TRUE(admin.exec("EXEC sp_testserver_fault 'delay_ms', 2000").ok);
    OdbcClient c;
    connect(c, server.odbc("UTF-8"));
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        c.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    Outcome o = c.exec("select 1");
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    EXPECT_FALSE(o.ok);
    ASSERT_TRUE(admin.exec("EXEC sp_testserver_fault 'clear'").ok);
    Outcome after = c.exec("select 1");
    EXPECT_TRUE(after.ok) << after.diagnostics_text();
}

TEST(Trace, RecordsLoginsAndBatchesButNeverThePassword) {
    TempDir dir;
    std::string path = dir.path() + "/trace.jsonl";
    {
        InProcessServer server(path);
        OdbcClient c;
        ASSERT_TRUE(c.connect(server.odbc("UTF-8", "sa", kSaPassword, "APP=upgrade;")).ok);
        ASSERT_TRUE(c.exec("select N'门店' \"q\"\t\\").ok);
        OdbcClient wrong;
        EXPECT_FALSE(wrong.connect(server.odbc("UTF-8", "sa", "Wrong-Secret-9")).ok);
    }
    std::string trace = read_text_file(path);
    EXPECT_EQ(trace.find(kSaPassword), std::string::npos);
    EXPECT_EQ(trace.find("Wrong-Secret-9"), std::string::npos);
    EXPECT_NE(trace.find("\"kind\":\"login\",\"user\":\"sa\",\"database\":\"\",\"app\":\"upgrade\""),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("\"ok\":false"), std::string::npos) << trace;
    EXPECT_NE(trace.find("\"kind\":\"batch\",\"text\":\"select N'门店' \\\"q\\\"\\t\\\\\""),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("\"kind\":\"disconnect\""), std::string::npos) << trace;
    // One JSON object per line, numbered in order.
    EXPECT_EQ(trace.rfind("{\"seq\":1,", 0), 0u) << trace;
}

}  // namespace
}  // namespace tds_test
