// The run report and the window's summary lines: the upgrade command run on the recording host
// through the real ODBC client against the test server with the suite fixture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "host/odbc_session.h"
#include "host/test_host.h"
#include "report.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "test_server.h"
#include "w_schemalift.h"

namespace schemalift {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace fs = std::filesystem;

std::string password() {
    std::string pw = TempDir::read(testing_support::fixtures_dir() + "/qzposv9.password");
    while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
    return pw;
}

// The suite database on a server of its own (with a recent full backup, so that the pre-flight
// adds no warning), the registry naming it, and the window run once through its upgrade
// button; reports go below state_home.
struct UpgradedWindow {
    explicit UpgradedWindow(std::vector<std::string> server_args = {},
                            std::optional<fs::path> state_home = {})
        : server([&] {
              testing_support::TestServerOptions o;
              // qzposv9 in dbcreator: the window's own backup is verified, which needs CREATE
              // DATABASE permission.
              o.init_files = {testing_support::fixtures_dir() + "/suite_pre_v10.sql",
                              testing_support::fixtures_dir() + "/variants/recent_full_backup.sql",
                              testing_support::fixtures_dir() + "/variants/qzposv9_dbcreator.sql"};
              o.extra_args = std::move(server_args);
              return o;
          }()),
          config_env("XDG_CONFIG_DIRS", config.path().string()),
          state_env("XDG_STATE_HOME", (state_home ? *state_home : state.path()).string()),
          w(host, session, tool, false) {
        // An empty script directory: the rebuild runs and finds nothing to run.
        fs::create_directories(config.path() / "suite" / "32k");
        config.write("qzposv9/registry.ini",
                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\qzposv9]\nDATABASE=qzpos\nServerName=" +
                         server.server_name() + "\nPATH=" + (config.path() / "suite").string() + "\n");
        tool.log_pass = password();
        w.open();
        host.run_posted();
        // No db.dat here: with Proc&&Trigger checked the window would refuse before anything runs.
        w.cbx_proc.set_checked(false);
        w.cb_1.trigger_event("clicked");
    }
    std::vector<std::string> list() const {
        std::vector<std::string> out;
        for (const auto& item : w.lb_2.items()) out.push_back(text::to_utf8(item));
        return out;
    }
    std::vector<fs::path> reports(const std::string& extension) const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(state.path(), ec))
            if (e.path().extension() == extension) out.push_back(e.path());
        return out;
    }

    testing_support::TestServer server;
    TempDir config;
    TempDir state;
    ScopedEnv config_env;
    ScopedEnv state_env;
    TestHost host;
    OdbcSession session;
    ToolSettings tool;
    WSchemalift w;
};

// The lines of the text report under the heading that starts with `heading`, up to the next
// empty line.
std::vector<std::string> section(const std::string& report, const std::string& heading) {
    std::vector<std::string> out;
    bool in = false;
    std::size_t at = 0;
    while (at < report.size()) {
        std::size_t end = report.find("\r\n", at);
        if (end == std::string::npos) end = report.size();
        std::string line = report.substr(at, end - at);
        at = end + 2;
        if (in && line.empty()) break;
        if (in) out.push_back(line);
        if (line.rfind(heading, 0) == 0) in = true;
    }
    return out;
}

void expect_counts_match_text(const fs::path& json_path, const fs::path& text_path) {
    const nlohmann::json j = nlohmann::json::parse(TempDir::read(json_path));
    const std::string text = TempDir::read(text_path);
    ASSERT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u) << "byte-order mark";
    EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1) << "CR LF line ends";
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') ASSERT_EQ(text[i - 1], '\r') << "a bare LF at byte " << i;
    EXPECT_EQ(j["counts"]["unexpected_failures"].get<std::size_t>(), section(text, "意外失败（").size());
    EXPECT_EQ(j["counts"]["differences"].get<std::size_t>(), section(text, "与 V10 的差异（").size());
    EXPECT_EQ(j["differences"].size(), section(text, "与 V10 的差异（").size());
    EXPECT_EQ(j["statements"].size(), section(text, "全部请求（").size());
    std::size_t done = 0, expected = 0, unexpected = 0;
    for (const auto& s : j["statements"]) {
        const std::string outcome = s["outcome"];
        done += outcome == "done";
        expected += outcome == "expected_failure";
        unexpected += outcome == "unexpected_failure";
        EXPECT_TRUE(s.contains("item") && s.contains("error") && s.contains("message"));
    }
    EXPECT_EQ(j["counts"]["done"].get<std::size_t>(), done);
    EXPECT_EQ(j["counts"]["expected_failures"].get<std::size_t>(), expected);
    EXPECT_EQ(j["counts"]["unexpected_failures"].get<std::size_t>(), unexpected);
    for (const auto& d : j["differences"])
        EXPECT_TRUE(d.contains("object") && d.contains("expected") && d.contains("found"));
    // Never the password nor the connection string.
    EXPECT_EQ(text.find(password()), std::string::npos);
    EXPECT_EQ(TempDir::read(json_path).find(password()), std::string::npos);
    EXPECT_EQ(text.find("PWD="), std::string::npos);
}

TEST(RunReport, ACleanUpgradeShowsOneSummaryLineAndWritesBothFiles) {
    UpgradedWindow run;
    const auto boxes = run.host.boxes.size();
    EXPECT_GT(boxes, 0u);
    const auto texts = run.reports(".txt");
    const auto jsons = run.reports(".json");
    ASSERT_EQ(texts.size(), 1u);
    ASSERT_EQ(jsons.size(), 1u);
    EXPECT_EQ(texts[0].parent_path(), run.state.path() / "schemalift_v10" / "reports");
    EXPECT_EQ(texts[0].stem(), jsons[0].stem());
    EXPECT_EQ(texts[0].stem().string().rfind("qzpos_", 0), 0u);
    const auto list = run.list();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].rfind("数据库 qzpos：完成 ", 0), 0u) << list[0];
    EXPECT_NE(list[0].find("，意外失败 0，与 V10 的差异 0；报告 " + texts[0].string()), std::string::npos)
        << list[0];
    // Nothing else is new: the rebuild's own box says the script directory is not configured,
    // and the list holds the summary alone.
    EXPECT_EQ(list.size(), 1u) << ::testing::PrintToString(list);
    expect_counts_match_text(jsons[0], texts[0]);
    const nlohmann::json j = nlohmann::json::parse(TempDir::read(jsons[0]));
    EXPECT_EQ(j["database"], "qzpos");
    EXPECT_EQ(j["level_before"], "00000000");
    EXPECT_EQ(j["level_after"], "20200702");
    EXPECT_EQ(j["counts"]["unexpected_failures"], 0);
}

TEST(RunReport, ADroppedConnectionIsListedAndTheReportIsStillWritten) {
    UpgradedWindow run({"--drop-on", "t_cn_history"});
    const auto texts = run.reports(".txt");
    const auto jsons = run.reports(".json");
    ASSERT_EQ(texts.size(), 1u);
    ASSERT_EQ(jsons.size(), 1u);
    expect_counts_match_text(jsons[0], texts[0]);
    const nlohmann::json j = nlohmann::json::parse(TempDir::read(jsons[0]));
    EXPECT_GT(j["counts"]["unexpected_failures"].get<int>(), 0);
    EXPECT_GT(j["counts"]["differences"].get<int>(), 0);
    const auto list = run.list();
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[0].rfind("数据库 qzpos：完成 ", 0), 0u) << list[0];
    EXPECT_EQ(list[1].rfind("意外失败 A44 create table t_cn_history：", 0), 0u) << list[1];
}

TEST(RunReport, AReportThatCannotBeWrittenIsSaidInTheListAndTheUpgradeGoesOn) {
    TempDir blocked;
    // A file where the state directory should be: nothing can be created below it.
    const fs::path state_home = blocked.write("state", "not a directory");
    UpgradedWindow run({}, state_home);
    const auto list = run.list();
    ASSERT_FALSE(list.empty());
    EXPECT_NE(list[0].find("；报告未能写入："), std::string::npos) << list[0];
    EXPECT_NE(list[0].find("意外失败 0"), std::string::npos) << list[0];
    Target level;
    run.session.execute_statement("select sys_var_value from t_sys_system where sys_var_id = 'UPGRADE_DATE'",
                                  {&level});
    EXPECT_EQ(level.value_or("?"), "20200702");
    EXPECT_FALSE(run.w.cb_1.enabled());
}

// Reports written at the same moment never meet: eight stores whose database is qzpos, on
// eight servers and twice on one, in one second, each get files of their own, named by the
// server too; a file already there is never replaced; a name too long for a file name is cut
// with a digest, so two long names that share their start still get two names.
TEST(RunReport, ReportsWrittenTogetherEachGetFilesOfTheirOwn) {
    TempDir dir;
    const auto started = std::chrono::system_clock::now();
    const std::string long_a(300, 'a');
    std::vector<std::pair<Text, Text>> stores;  // database, server
    for (int i = 0; i < 8; ++i) stores.emplace_back("qzpos", "127.0.0.1," + std::to_string(1400 + i));
    stores.emplace_back("qzpos", "127.0.0.1,1400");
    stores.emplace_back(long_a + "x", "db01");
    stores.emplace_back(long_a + "y", "db01");
    // A stranger's file where the first name would go stays as it is.
    const fs::path planted =
        dir.write(report_file_stem("qzpos", "127.0.0.1,1401", started) + ".txt", "planted");
    std::vector<WrittenReport> written(stores.size());
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < stores.size(); ++i)
            threads.emplace_back([&, i] {
                RunReport r;
                r.database = stores[i].first;
                r.server = stores[i].second;
                r.started = r.ended = started;
                written[i] = write_report(r, dir.path());
            });
    }
    std::set<fs::path> names;
    for (std::size_t i = 0; i < stores.size(); ++i) {
        ASSERT_TRUE(written[i].ok) << text::to_utf8(written[i].error);
        EXPECT_LE(written[i].json_path.filename().string().size(), 255u);
        names.insert(written[i].text_path);
        names.insert(written[i].json_path);
        const nlohmann::json j = nlohmann::json::parse(TempDir::read(written[i].json_path));
        EXPECT_EQ(j["server"], text::to_utf8(stores[i].second)) << written[i].json_path;
        EXPECT_EQ(j["database"], text::to_utf8(stores[i].first));
    }
    EXPECT_EQ(names.size(), 2 * stores.size());
    EXPECT_EQ(TempDir::read(planted), "planted");
    EXPECT_NE(written[1].text_path, planted);
    EXPECT_NE(written[0].text_path.filename().string().find("qzpos_127_0_0_1_1400_"), std::string::npos);
    // Nothing but the reports and the planted file: no temporary file is left.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 2 * stores.size() + 1);
}

}  // namespace
}  // namespace schemalift
