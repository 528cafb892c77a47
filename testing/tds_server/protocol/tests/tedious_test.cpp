// The front end with Node's tedious (installed from npm into the build directory by the
// tedious_install fixture), against the fake backend.
#include <gtest/gtest.h>

#include "fake_backend.h"
#include "odbc_client.h"

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libtdsodbc\nleak:libodbc\nleak:libltdl\n";
}

namespace tds_test {
namespace {

// Runs the JS client with a job (see tedious_client.js); the password goes through the environment.
std::string tedious(int port, const std::string& steps, const std::string& password = kSaPassword,
                    const std::string& extra = {}) {
    std::string job =
        "{\"port\":" + std::to_string(port) + ",\"user\":\"sa\"" + extra + ",\"steps\":" + steps + "}";
    auto r = run_command({"env", "NODE_PATH=" TEDIOUS_NODE_PATH, "TDS_TEST_PASSWORD=" + password, "node",
                          TEDIOUS_CLIENT_JS, job},
                         "");
    return r.output;
}

TEST(Tedious, RunsABatchReadsAResultAnErrorAndParameters) {
    InProcessServer server;
    ASSERT_EQ(server.error(), "");
    std::string out = tedious(server.port(), R"([
        {"sql": "select 1", "batch": true},
        {"sql": "select * from nosuch", "batch": true},
        {"sql": "select @a, @b", "params": [{"name": "a", "type": "Int", "value": 7}, {"name": "b", "type": "NVarChar", "value": "中文"}]},
        {"sql": "select types", "batch": true},
        {"sql": "select 1", "batch": true}])");
    EXPECT_NE(out.find(R"({"rows":[[1]],"rowCount":1})"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("number":208,"class":16,"message":"Invalid object name 'nosuch'.")"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(R"({"rows":[[7,"中文"]])"), std::string::npos) << out;
    EXPECT_NE(
        out.find(
            R"(["中a   ","门店","长文本","中   ","收银员","备注",-2147483648,-32768,255,"9007199254740993",true,-123456.789,-92233720368.5477,"2026-12-18T13:45:30.500Z","2026-12-18T13:46:00.000Z",0.25,)"),
        std::string::npos)
        << out;
    EXPECT_NE(
        out.find(R"([null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])"),
        std::string::npos)
        << out;
}

TEST(Tedious, PreparedStatementsRunByHandle) {
    InProcessServer server;
    ASSERT_EQ(server.error(), "");
    std::string out = tedious(server.port(), R"([
        {"sql": "select @a", "prepare": [{"name": "a", "type": "Int"}], "executions": [{"a": 1}, {"a": 2}]}])");
    EXPECT_NE(out.find(R"({"prepared":1})"), std::string::npos) << out;
    EXPECT_NE(out.find(R"({"rows":[[1]],"rowCount":1})"), std::string::npos) << out;
    EXPECT_NE(out.find(R"({"rows":[[2]],"rowCount":1})"), std::string::npos) << out;
    EXPECT_NE(out.find(R"({"unprepared":true})"), std::string::npos) << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
}

TEST(Tedious, SmallPacketsCarryALargeResult) {
    InProcessServer server;
    ASSERT_EQ(server.error(), "");
    std::string out = tedious(server.port(), R"([{"sql": "select rows 5000", "batch": true}])", kSaPassword,
                              ",\"packetSize\":512");
    EXPECT_NE(out.find(R"([4999,"第4999行"]],"rowCount":5000})"), std::string::npos) << out.substr(0, 300);
}

TEST(Tedious, CancelIsAnsweredAndTheConnectionGoesOn) {
    InProcessServer server;
    ASSERT_EQ(server.error(), "");
    OdbcClient admin;
    ASSERT_TRUE(admin.connect(server.odbc()).ok);
    ASSERT_TRUE(admin.exec("EXEC sp_testserver_fault 'delay_ms', 1500").ok);
    std::string out = tedious(server.port(), R"([
        {"sql": "select 1", "batch": true, "cancelAfterMs": 200},
        {"sql": "select 1", "batch": true}])");
    EXPECT_NE(out.find(R"("code":"ECANCEL")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"({"rows":[[1]],"rowCount":1})"), std::string::npos) << out;
}

TEST(Tedious, CancelDuringALargeResultEndsItEarly) {
    InProcessServer server;
    ASSERT_EQ(server.error(), "");
    std::string out = tedious(server.port(), R"([
        {"sql": "select rows 400000", "batch": true, "cancelAfterMs": 100},
        {"sql": "select 1", "batch": true}])",
                              kSaPassword, ",\"packetSize\":512");
    EXPECT_NE(out.find(R"("code":"ECANCEL")"), std::string::npos) << out.substr(0, 300);
    EXPECT_EQ(out.find(R"("rowCount":400000)"), std::string::npos) << out.substr(0, 300);
    EXPECT_NE(out.find(R"({"rows":[[1]],"rowCount":1})"), std::string::npos) << out.substr(0, 300);
}

TEST(Tedious, WrongPasswordFailsTheLogin) {
    InProcessServer server;
    ASSERT_EQ(server.error(), "");
    std::string out = tedious(server.port(), "[]", "wrong");
    EXPECT_NE(out.find("Login failed for user 'sa'."), std::string::npos) << out;
}

}  // namespace
}  // namespace tds_test
