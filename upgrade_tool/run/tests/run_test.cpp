// The run below the faces against the test server through the real ODBC client: what a run
// tells its observer and the outcome it gives back, pass by pass, and that the outcome (and so
// the command line's exit status) does not depend on the wording of a single box.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/levels.h"
#include "host/odbc_session.h"
#include "host/test_host.h"
#include "rebuild/package.h"
#include "run.h"
#include "suite_fixtures.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "test_server.h"
#include "upgrade_run.h"

namespace schemalift {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace fs = std::filesystem;

// A recording host whose boxes say something else than the tool's texts: every box's text is
// replaced, as a change of wording would do.
class RewordingHost : public TestHost {
public:
    void message_box(const Text& title, const Text& text) override {
        TestHost::message_box(title, "reworded: " + std::to_string(text.size()));
    }
};

// The observer the window makes (boxes on the host, lines in lb_1 and lb_2), with the passes it
// is told of.
struct WindowObserver : SinkObserver {
    explicit WindowObserver(Host& host)
        : SinkObserver(sink), lb_1(host, true), lb_2(host, false), sink(host, &lb_1, &lb_2) {}
    void pass_started(const Text& database) override { started.push_back(database); }
    void pass_finished(const PassOutcome& pass) override { finished.push_back(pass.database); }
    ListBox lb_1, lb_2;
    ListBoxSink sink;
    std::vector<Text> started, finished;
};

// One installation: the server with the suite database (and LakeSide as an earlier upgrade left
// it), the package packed from the fixture programs in the run directory, the registry naming
// a script directory whose batches all run, and the suite's Session connected.
struct Installation {
    Installation(bool with_lakeside, bool with_package)
        : server([&] {
              testing_support::TestServerOptions o;
              o.init_files = {suite_fixtures::path("suite_pre_v10.sql")};
              if (with_lakeside)
                  o.init_files.insert(o.init_files.end(), {suite_fixtures::lakeside_script(),
                                                           suite_fixtures::lakeside_after_step_a_script()});
              return o;
          }()),
          config_env("XDG_CONFIG_DIRS", config.path().string()),
          state_env("XDG_STATE_HOME", state.path().string()) {
        if (with_package) {
            TestHost packing;
            run_dir.write("db.dat", package::pack_directory(
                                        packing, text::from_utf8(suite_fixtures::path("programs") + "/"))
                                        .package);
        }
        options.runpath = text::from_utf8(run_dir.path().string() + "/");
        if (with_lakeside) options.lakeside = Text(suite_fixtures::kLakeside);
        // The suite's script directory without the script that holds a bad batch.
        fs::create_directories(suite_dir.path() / "32k");
        for (const auto& e : fs::directory_iterator(suite_fixtures::path("suite_path") + "/32k"))
            if (e.path().filename() != "03_with_bad_batch.sql")
                fs::copy_file(e.path(), suite_dir.path() / "32k" / e.path().filename());
        config.write("qzposv9/registry.ini",
                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\qzposv9]\nPATH=" + suite_dir.path().string() + "\n");
        SessionSettings& s = session.settings;
        s.dbms = Text(kMssDbms);
        s.database = Text(suite_fixtures::kDatabase);
        s.server_name = server.server_name();
        s.log_id = Text(suite_fixtures::kLogin);
        s.log_pass = suite_fixtures::qzposv9_password();
        session.set_auto_commit(true);
        session.connect();
    }
    bool ready() const { return server.ok() && session.connected(); }

    RunOutcome run(Host& host, RunObserver& observer) {
        return run_upgrade(host, session, options, observer);
    }

    testing_support::TestServer server;
    TempDir config, state, run_dir, suite_dir;
    ScopedEnv config_env, state_env;
    OdbcSession session;
    RunOptions options;
};

std::vector<RunReason::Kind> kinds(const RunOutcome& o) {
    std::vector<RunReason::Kind> out;
    for (const RunReason& r : o.reasons) out.push_back(r.kind);
    return out;
}

TEST(Run, ACleanTwoPassRunSaysWhatEachPassDid) {
    Installation i(true, true);
    ASSERT_TRUE(i.ready()) << i.server.error() << i.session.sql_err_text();
    TestHost host;
    WindowObserver observer(host);
    const RunOutcome o = i.run(host, observer);

    EXPECT_EQ(o.verdict, Verdict::clean) << o.reasons.size() << " reasons";
    EXPECT_TRUE(o.reasons.empty());
    EXPECT_EQ(cli::exit_status(o.verdict), cli::kExitOk);
    EXPECT_EQ(cli::failure_reason(o), "");
    EXPECT_EQ(observer.started, (std::vector<Text>{"qzpos", "LakeSide"}));
    EXPECT_EQ(observer.finished, (std::vector<Text>{"qzpos", "LakeSide"}));
    ASSERT_EQ(o.passes.size(), 2u);
    struct Want {
        const char* database;
        const char* before;
        std::string_view steps;
    };
    const Want want[] = {{"qzpos", "00000000", "ABC"}, {"LakeSide", "20200405", "BC"}};
    for (std::size_t n = 0; n < 2; ++n) {
        const PassOutcome& p = o.passes[n];
        SCOPED_TRACE(p.database);
        EXPECT_EQ(p.database, want[n].database);
        EXPECT_TRUE(p.entered);
        EXPECT_EQ(p.level_before, Target(want[n].before));
        EXPECT_EQ(p.level_after, Target(Text(kFinalLevel)));
        EXPECT_EQ(p.steps, want[n].steps);
        EXPECT_TRUE(p.package_run);
        EXPECT_EQ(p.package.result, PackageOutcome::Result::Applied);
        EXPECT_FALSE(p.package.verified);  // no db.dat.sha256 beside it
        EXPECT_GT(p.package.installed, 0u);
        EXPECT_EQ(p.rebuild.result, RebuildOutcome::Result::Committed);
        EXPECT_FALSE(p.rebuild.files.empty());
        for (const FailedBatch& f : p.rebuild.failed)
            ADD_FAILURE() << text::to_utf8(f.file) << "#" << f.batch << ": " << text::to_utf8(f.reason);
        ASSERT_FALSE(p.commits.empty());
        for (const CommitOutcome& c : p.commits) EXPECT_TRUE(c.ok) << c.item;
        EXPECT_EQ(p.counts.unexpected_failures, 0u);
        EXPECT_GT(p.counts.done, 0u);
        EXPECT_TRUE(p.differences.empty());
        EXPECT_TRUE(p.check_complete);
        EXPECT_TRUE(fs::exists(p.report_text));
        EXPECT_TRUE(fs::exists(p.report_json));
    }
    // The window's boxes, in order: per pass the package's and the rebuild's.
    std::vector<Text> boxes;
    for (const auto& b : host.boxes) boxes.push_back(b.text);
    const Text put = gbk(u8"更新成功！"), rebuilt = gbk(u8"存储过程重建成功");
    EXPECT_EQ(boxes, (std::vector<Text>{put, rebuilt, put, rebuilt}));
    // lb_2 begins with each database's summary line.
    ASSERT_GE(observer.lb_2.total_items(), 2);
    EXPECT_EQ(observer.lb_2.item_text(1).rfind(gbk(u8"数据库 qzpos：完成 "), 0), 0u)
        << text::to_utf8(observer.lb_2.item_text(1));
    EXPECT_EQ(observer.lb_1.items(), o.passes[1].rebuild.files);
}

TEST(Run, TheWordingOfABoxCannotChangeTheOutcomeNorTheExitStatus) {
    // The same run on two identical installations, one after the other.
    auto run_on = [](TestHost& host) {
        Installation i(false, true);
        EXPECT_TRUE(i.ready());
        WindowObserver observer(host);
        return i.run(host, observer);
    };
    TestHost host;
    RewordingHost other;
    const RunOutcome x = run_on(host);
    const RunOutcome y = run_on(other);

    ASSERT_EQ(host.boxes.size(), other.boxes.size());
    EXPECT_NE(host.boxes.front().text, other.boxes.front().text);
    EXPECT_EQ(x.verdict, Verdict::clean);
    EXPECT_EQ(y.verdict, x.verdict);
    EXPECT_EQ(kinds(y), kinds(x));
    EXPECT_EQ(cli::exit_status(y.verdict), cli::exit_status(x.verdict));
    EXPECT_EQ(cli::failure_reason(y), cli::failure_reason(x));
    ASSERT_EQ(y.passes.size(), x.passes.size());
    EXPECT_EQ(y.passes[0].package.result, x.passes[0].package.result);
    EXPECT_EQ(y.passes[0].rebuild.result, x.passes[0].rebuild.result);
}

TEST(Run, EveryReasonOfAFailedRunIsGiven) {
    // No package in the run directory and a lakeside that is not there: the first pass runs
    // its steps and the rebuild but no package; the second cannot enter its database.
    Installation i(false, false);
    ASSERT_TRUE(i.ready());
    i.options.lakeside = Text("NoSuchLakeside");
    TestHost host;
    WindowObserver observer(host);
    const RunOutcome o = i.run(host, observer);

    using K = RunReason::Kind;
    EXPECT_EQ(o.verdict, Verdict::failed);
    ASSERT_EQ(o.passes.size(), 2u);
    EXPECT_EQ(o.passes[0].package.result, PackageOutcome::Result::Missing);
    EXPECT_EQ(o.passes[0].level_after, Target(Text(kFinalLevel)));
    EXPECT_FALSE(o.passes[1].entered);
    EXPECT_TRUE(o.passes[1].steps.empty());
    EXPECT_FALSE(o.passes[1].rebuild_run);
    std::vector<std::pair<Text, K>> reasons;
    for (const RunReason& r : o.reasons) reasons.emplace_back(r.database, r.kind);
    // The failed switch is an unexpected failure of the second pass's ledger.
    EXPECT_EQ(reasons, (std::vector<std::pair<Text, K>>{{"qzpos", K::package_not_applied},
                                                        {"NoSuchLakeside", K::not_entered},
                                                        {"NoSuchLakeside", K::level_not_final},
                                                        {"NoSuchLakeside", K::unexpected_failures}}));
    EXPECT_EQ(cli::exit_status(o.verdict), cli::kExitFailed);
    EXPECT_EQ(cli::failure_reason(o), "a database did not reach level 20200702");
    // The boxes the window shows for it: the missing package, the rebuild, the failed switch.
    ASSERT_EQ(host.boxes.size(), 3u);
    EXPECT_EQ(host.boxes[0].text, gbk(u8"数据库升级程序不全，升级操作被中断。"));
    EXPECT_EQ(host.boxes[2].text.rfind(gbk(u8"不能进入数据库 NoSuchLakeside，升级未在其中进行。"), 0), 0u);
    EXPECT_EQ(host.beeps, 1);
}

TEST(Run, AnUnknownLevelRunsNoStepAndIsAReason) {
    Installation i(false, true);
    ASSERT_TRUE(i.ready());
    i.session.execute_immediate(
        "update t_sys_system set sys_var_value = '20210130' where sys_var_id = 'UPGRADE_DATE'");
    ASSERT_EQ(i.session.sql_code(), 0) << i.session.sql_err_text();
    TestHost host;
    WindowObserver observer(host);
    const RunOutcome o = i.run(host, observer);

    ASSERT_EQ(o.passes.size(), 1u);
    EXPECT_EQ(o.passes[0].level_before, Target("20210130"));
    EXPECT_TRUE(o.passes[0].steps.empty());
    EXPECT_TRUE(o.has(RunReason::Kind::unknown_level));
    EXPECT_TRUE(o.has(RunReason::Kind::level_not_final));
    EXPECT_EQ(o.verdict, Verdict::failed);
    ASSERT_FALSE(host.boxes.empty());
    EXPECT_EQ(host.boxes[0].text, gbk(u8"数据库升级程序不全，升级操作被中断。") + "20210130");
}

// The command line's result of an outcome: its exit status and the one reason it prints, the
// first that holds in a fixed order, whatever else the outcome lists.
TEST(CommandLineResult, ExitStatusAndReasonComeFromTheVerdictAndItsReasons) {
    using K = RunReason::Kind;
    struct Case {
        Verdict verdict;
        std::vector<K> reasons;
        int exit;
        std::string reason;
    };
    const std::string not_final = "a database did not reach level 20200702";
    const std::string incomplete = "the package or the script directory was not applied completely";
    const Case cases[] = {
        {Verdict::clean, {}, cli::kExitOk, ""},
        {Verdict::failed,
         {K::differences, K::level_not_final, K::rebuild_incomplete},
         cli::kExitFailed,
         not_final},
        {Verdict::failed, {K::unexpected_failures, K::package_not_applied}, cli::kExitFailed, incomplete},
        {Verdict::failed, {K::not_entered}, cli::kExitFailed, incomplete},
        {Verdict::failed, {K::unknown_level}, cli::kExitFailed, incomplete},
        {Verdict::failed,
         {K::differences, K::unexpected_failures},
         cli::kExitFailed,
         "2 requests failed unexpectedly"},
        {Verdict::failed, {K::differences, K::check_incomplete}, cli::kExitFailed, "3 differences from V10"},
        {Verdict::refused, {K::refused}, cli::kExitRefused, "not confirmed"},
        {Verdict::not_run, {}, cli::kExitRefused, ""},
    };
    for (const Case& c : cases) {
        RunOutcome o;
        o.verdict = c.verdict;
        for (K k : c.reasons) o.reasons.push_back({k, "qzpos", k == K::refused ? "not confirmed" : ""});
        PassOutcome pass;
        pass.counts.unexpected_failures = o.has(K::unexpected_failures) ? 2 : 0;
        pass.differences.resize(3);
        o.passes.push_back(pass);
        SCOPED_TRACE(std::string(verdict_name(c.verdict)) + " " + c.reason);
        EXPECT_EQ(cli::exit_status(o.verdict), c.exit);
        EXPECT_EQ(cli::failure_reason(o), c.reason);
    }
}

}  // namespace
}  // namespace schemalift
