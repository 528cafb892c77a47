// The rebuild from the script directory: 2,000 script files holding 10,000 batches, run by the
// tool (over the ODBC session, in one transaction as the upgrade command runs it) and by
// FreeTDS's batch runner bsqldb, the same batches against the same test server in the same run.
// Goal: the tool takes no longer than bsqldb (ratio at most 1.0).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "rebuild.h"
#include "support.h"

namespace {

using namespace rebuild_test;

constexpr int kFiles = 2000;

// One script file: two programs, each dropped and created, and a closing query: 5 batches.
std::string script_file(int f) {
    std::string s;
    for (const char* part : {"a", "b"}) {
        char name[32];
        std::snprintf(name, sizeof name, "up_f%04d_%s", f, part);
        s += std::string("if exists (select 1 from sysobjects where name = '") + name + "') drop procedure " +
             name + "\r\nGO\r\ncreate procedure " + name + " @branch varchar(6)\r\nas\r\nbegin\r\n" +
             "  select item_no, item_name from t_bd_item_info where branch_no = @branch\r\nend\r\nGO\r\n";
    }
    return s + "select 1\r\nGO\r\n";
}

// The server and the script tree, made once for both runners.
struct Setup {
    Setup() : db(make_login()) {
        fs::create_directory(suite.path() / "32k");
        std::string all;
        for (int f = 0; f < kFiles; ++f) {
            char name[32];
            std::snprintf(name, sizeof name, "s%04d.sql", f);
            const std::string text = script_file(f);
            write_file(suite.path() / "32k" / name, text);
            all += text;
        }
        write_file(runner.path() / "all.sql", all);
        write_file(runner.path() / "freetds.conf",
                   "[bench]\n\thost = 127.0.0.1\n\tport = " + std::to_string(db.server().port()) +
                       "\n\ttds version = 7.4\n");
        set_registry({{"PATH", suite.path().string()}});
    }
    static Login make_login() {
        Login l;
        l.trace = false;
        return l;
    }
    Database db;
    TempDir suite;
    TempDir runner;
};
std::optional<Setup> setup;
double tool_best = 0;
double bsqldb_best = 0;

Setup& the_setup() {
    if (!setup) setup.emplace();
    return *setup;
}

void keep_best(double& best, double seconds) {
    if (best == 0 || seconds < best) best = seconds;
}

void BM_RebuildTool(benchmark::State& state) {
    Setup& s = the_setup();
    if (!s.db.ok()) {
        state.SkipWithError(("test server: " + s.db.error()).c_str());
        return;
    }
    for (auto _ : state) {
        schemalift::TestHost host;
        schemalift::ListBox lb_1(host, true);
        schemalift::ListBox lb_2(host, false);
        const auto start = std::chrono::steady_clock::now();
        s.db.session.set_auto_commit(false);
        schemalift::ListBoxSink sink(host, &lb_1, &lb_2);
        const schemalift::RebuildOutcome outcome = schemalift::wf_exec_sql(host, s.db.session, sink);
        s.db.session.commit();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        s.db.session.set_auto_commit(true);
        state.SetIterationTime(took.count());
        keep_best(tool_best, took.count());
        if (!outcome.clean() || outcome.files.size() != static_cast<std::size_t>(kFiles) ||
            lb_1.total_items() != kFiles || lb_2.total_items() != 2 * kFiles || host.boxes.size() != 1) {
            state.SkipWithError("the rebuild did not run every batch successfully");
            return;
        }
    }
    state.counters["batches_per_s"] =
        benchmark::Counter(5.0 * kFiles, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Bsqldb(benchmark::State& state) {
    Setup& s = the_setup();
    if (!s.db.ok()) {
        state.SkipWithError(("test server: " + s.db.error()).c_str());
        return;
    }
    const std::string conf = (s.runner.path() / "freetds.conf").string();
    const std::string input = (s.runner.path() / "all.sql").string();
    const std::string errors = (s.runner.path() / "errors.txt").string();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("FREETDSCONF", conf.c_str(), 1);
            execlp("bsqldb", "bsqldb", "-q", "-S", "bench", "-U", "sa", "-P",
                   s.db.server().sa_password().c_str(), "-D", "suite", "-i", input.c_str(), "-o", "/dev/null",
                   "-e", errors.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        keep_best(bsqldb_best, took.count());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError(("bsqldb failed, see " + errors).c_str());
            return;
        }
    }
    state.counters["batches_per_s"] =
        benchmark::Counter(5.0 * kFiles, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_RebuildTool)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bsqldb)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The system host reads the suite's registry values from XDG_CONFIG_DIRS: set it before
    // any thread starts.
    TempDir registry;
    fs::create_directory(registry.path() / "qzposv9");
    setenv("XDG_CONFIG_DIRS", registry.path().c_str(), 1);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (tool_best > 0 && bsqldb_best > 0) {
        const double ratio = tool_best / bsqldb_best;
        std::printf(
            "rebuild: %d files, %d batches: tool %.2f s, bsqldb %.2f s (best of 3): ratio %.2f (goal <= 1.0) "
            "%s\n",
            kFiles, 5 * kFiles, tool_best, bsqldb_best, ratio, ratio <= 1.0 ? "met" : "MISSED");
    }
    setup.reset();
    return 0;
}
