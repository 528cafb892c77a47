// The way back on the million-row store (variants/large_store.sql: 1,000,000 sales flows and
// 100,000 items, with lakeside as an earlier tool left it): the real `schemalift` process against
// a test server process, for each of
//   upgrade            backup + verify + upgrade + check, what `schemalift upgrade` does by default
//   upgrade_alone      the upgrade alone (`--no-backup`; msdb lists a recent full backup, as at a
//                      store with a nightly backup, so the pre-flight does not refuse)
//   rehearse           backup + verify + restore as a copy + upgrade of the copy + drop
//   undo               after an upgrade: the pre-undo backup + restore of the run's backup
// on a store loaded afresh for each. Counters: wall_s (the command, start to exit), tool_cpu_s
// (user + system time of the schemalift process: its own work, FreeTDS's included),
// server_cpu_s (the test server's over the same time), tool_share (tool_cpu_s / wall_s; the
// goal: at most 0.05), and, sent beforehand on the same server by a minimal client (the sa
// login over ODBC), the floor: the bare statements the command cannot do without, for both
// databases: BACKUP ... WITH COPY_ONLY, CHECKSUM, INIT (backup_s), RESTORE VERIFYONLY ... WITH
// CHECKSUM (verify_s), RESTORE ... WITH MOVE as a copy (restore_copy_s) and RESTORE ... WITH
// REPLACE over that copy (restore_replace_s; then it is dropped); backup_file_MB is the size of
// both files. floor_s is the sum of those the command sends (upgrade: backup + verify;
// rehearse: backup + verify + restore_copy; undo: backup + restore_replace) and over_floor_s =
// wall_s - floor_s, what the command spends beyond them (the upgrade itself, fingerprints, msdb
// reads, reports). vs_upgrade_alone is wall_s over the upgrade_alone run's in the same process.
// BENCH_WAY_BACK_SMALL=1 takes the large store at the tests' size (20,000 flows) instead;
// BENCH_WAY_BACK_WRAP runs the timed command under a profiler (see Store::schemalift).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sql_reader.h"
#include "temp_dir.h"
#include "test_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

const char* const kDatabases[] = {"qzpos", "LakeSide"};

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A file only its owner may read: the settings hold the suite login's password.
void write_private(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// User + system seconds a process has used so far (/proc/PID/stat, fields 14 and 15).
double process_cpu(pid_t pid) {
    std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i >= 14) ticks += std::stol(field);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Run {
    int status = -1;
    double wall_s = 0, cpu_s = 0, server_cpu_s = 0;
    std::string output;
};

// A suite installation on a server of its own: the registry file and the tool's settings in a
// configuration directory, db.dat in the run directory, the script directory without the script
// whose batch fails on purpose, and the data folder that the upgrade's backups go to.
class Store {
public:
    Store() {
        for (const char* d : {"xdg/qzposv9", "xdg/schemalift_v10", "run", "suite/32k", "data", "state"})
            fs::create_directories(dir_.path() / d);
        const fs::path fixtures = testing_support::fixtures_dir(), built = SUITE_FIXTURES_BINARY_DIR;
        testing_support::TestServerOptions options;
        options.init_files = {
            (fixtures / "suite_pre_v10.sql").string(),
            std::getenv("BENCH_WAY_BACK_SMALL") ? (built / "large_store_test.sql").string()
                                                : (fixtures / "variants/large_store.sql").string(),
            (built / "lakeside_20200405.sql").string(), (built / "lakeside_after_step_a.sql").string()};
        options.extra_args = {"--data-dir", (dir_.path() / "data").string()};
        auto t0 = Clock::now();
        server_ = std::make_unique<testing_support::TestServer>(options);
        load_s = seconds_since(t0);
        if (!server_->ok()) {
            problem = server_->error();
            return;
        }
        // The suite's login may back up, restore and create databases, as an administrator
        // sets it up for the upgrade.
        if (!sa().exec("exec sp_addsrvrolemember 'qzposv9' , 'dbcreator'"))
            problem = "sp_addsrvrolemember failed";

        std::ofstream(dir_.path() / "xdg/qzposv9/registry.ini")
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\qzposv9]\nDATABASE=qzpos\nServerName="
            << server_->server_name() << "\nPATH=" << (dir_.path() / "suite").string() << "\n";
        std::string password = file_text(fixtures / "qzposv9.password");
        password.erase(password.find_last_not_of(" \r\n") + 1);
        write_private(dir_.path() / "xdg/schemalift_v10/schemalift_v10.ini",
                      "[General]\nlog_pass=" + password + "\nodbc_driver=FreeTDS\nbackup_dir=.\n");
        for (const auto& e : fs::directory_iterator(fixtures / "suite_path/32k"))
            if (e.path().filename() != "03_with_bad_batch.sql")
                fs::copy_file(e.path(), dir_.path() / "suite/32k" / e.path().filename());
        Run pack = run(
            {DBDAT_PATH, "pack", (fixtures / "programs").string(), (dir_.path() / "run/db.dat").string()});
        if (problem.empty() && pack.status != 0) problem = "dbdat pack failed: " + pack.output;
    }

    engine_tests::SqlReader sa() const {
        return engine_tests::SqlReader(server_->odbc_connection_string("sa", server_->sa_password()));
    }

    // Runs a program to its end in the run directory with the installation's environment; its
    // CPU time from wait4, the server's over the same time from /proc.
    Run run(const std::vector<std::string>& args) const {
        Run r;
        fs::path out = dir_.path() / "output.txt";
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "XDG_CONFIG_DIRS=", 16) != 0 && std::strncmp(*e, "XDG_STATE_HOME=", 15) != 0)
                env_text.emplace_back(*e);
        env_text.push_back("XDG_CONFIG_DIRS=" + (dir_.path() / "xdg").string());
        env_text.push_back("XDG_STATE_HOME=" + (dir_.path() / "state").string());
        std::vector<char*> argv, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string run_dir = (dir_.path() / "run").string(), out_path = out.string();

        double server0 = process_cpu(server_->pid());
        auto t0 = Clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int null = ::open("/dev/null", O_RDONLY);
            if (fd < 0 || null < 0 || chdir(run_dir.c_str()) != 0) _exit(126);
            dup2(null, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            execvpe(argv[0], argv.data(), envp.data());  // a wrapper's name is looked up in PATH
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return r;
        r.wall_s = seconds_since(t0);
        r.server_cpu_s = process_cpu(server_->pid()) - server0;
        r.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.output = file_text(out);
        return r;
    }

    // wrap: words put before the program (BENCH_WAY_BACK_WRAP, e.g. "/usr/bin/perf record -g
    // -o tool.data --" to profile the timed command; its times are then the wrapper's too).
    Run schemalift(std::vector<std::string> args, bool wrap = false) const {
        args.insert(args.begin(), SCHEMALIFT_PATH);
        if (const char* w = std::getenv("BENCH_WAY_BACK_WRAP"); wrap && w) {
            std::istringstream words(w);
            std::vector<std::string> prefix{std::istream_iterator<std::string>(words), {}};
            args.insert(args.begin(), prefix.begin(), prefix.end());
        }
        return run(args);
    }

    fs::path data_dir() const { return dir_.path() / "data"; }

    std::string problem;
    double load_s = 0;

private:
    testing_support::TempDir dir_;
    std::unique_ptr<testing_support::TestServer> server_;
};

// The bare statements, timed one by one for both databases, on a connection of their own.
struct Floor {
    double backup_s = 0, verify_s = 0, restore_copy_s = 0, restore_replace_s = 0;
    double file_bytes = 0;  // the backup files' size
    std::string problem;
};

Floor measure_floor(const Store& store) {
    Floor f;
    engine_tests::SqlReader sa = store.sa();
    auto timed = [&](const std::string& sql, double& into) {
        auto t0 = Clock::now();
        if (!sa.exec(sql) && f.problem.empty()) f.problem = sql + ": " + sa.error();
        into += seconds_since(t0);
    };
    for (const std::string db : kDatabases) {
        const std::string file = "N'floor_" + db + ".bak'";
        timed("backup database [" + db + "] to disk = " + file + " with copy_only , checksum , init",
              f.backup_s);
        timed("restore verifyonly from disk = " + file + " with file = 1 , checksum", f.verify_s);
        std::string moves;
        for (const auto& row : sa.rows("restore filelistonly from disk = " + file))
            moves +=
                " , move N'" + row.at(0).value_or("") + "' to N'floor_copy_" + row.at(0).value_or("") + "'";
        const std::string restore =
            "restore database [" + db + "_floor] from disk = " + file + " with file = 1" + moves;
        timed(restore + " , checksum , recovery", f.restore_copy_s);
        // Over a database of the same size, as undo does; the copy's, so that the database
        // keeps its owner (a RESTORE makes the login that restores the owner).
        timed(restore + " , replace , checksum , recovery", f.restore_replace_s);
        sa.exec("drop database [" + db + "_floor]");
        std::error_code ec;
        auto size = fs::file_size(store.data_dir() / ("floor_" + db + ".bak"), ec);
        if (!ec) f.file_bytes += static_cast<double>(size);
    }
    return f;
}

enum Command { kUpgrade, kUpgradeNoBackup, kRehearse, kUndo };
double upgrade_alone_s = 0;  // the --no-backup run's wall time in this process

void BM_WayBack(benchmark::State& state, Command command) {
    for (auto _ : state) {
        Store store;
        if (!store.problem.empty()) {
            state.SkipWithError(store.problem.c_str());
            return;
        }
        Floor floor = measure_floor(store);
        if (!floor.problem.empty()) {
            state.SkipWithError(floor.problem.c_str());
            return;
        }
        if (command == kUpgradeNoBackup) {
            // A full backup of both databases an hour ago in msdb, as the nightly job leaves it.
            auto sa = store.sa();
            for (const std::string db : kDatabases)
                sa.exec(
                    "insert msdb.dbo.backupset ( database_name , type , backup_start_date , "
                    "backup_finish_date ) "
                    "values ( N'" +
                    db +
                    "' , 'D' , dateadd ( hour , -1 , getdate ( ) ) , "
                    "dateadd ( hour , -1 , getdate ( ) ) )");
        }
        if (command == kUndo) {
            Run before = store.schemalift({"-q", "upgrade", "--yes"});
            if (before.status != 0) {
                state.SkipWithError(("the upgrade before undo failed: " + before.output).c_str());
                return;
            }
        }
        std::vector<std::string> args;
        switch (command) {
            case kUpgrade: args = {"-q", "upgrade", "--yes"}; break;
            case kUpgradeNoBackup: args = {"-q", "upgrade", "--yes", "--no-backup"}; break;
            case kRehearse: args = {"-q", "rehearse"}; break;
            case kUndo: args = {"-q", "undo"}; break;
        }
        Run r = store.schemalift(args, true);
        state.SetIterationTime(r.wall_s);
        if (r.status != 0) {
            state.SkipWithError(("schemalift exit " + std::to_string(r.status) + ": " + r.output).c_str());
            return;
        }
        double floor_s = 0;
        switch (command) {
            case kUpgrade: floor_s = floor.backup_s + floor.verify_s; break;
            case kUpgradeNoBackup: floor_s = 0; break;
            case kRehearse: floor_s = floor.backup_s + floor.verify_s + floor.restore_copy_s; break;
            case kUndo: floor_s = floor.backup_s + floor.restore_replace_s; break;
        }
        if (command == kUpgradeNoBackup) upgrade_alone_s = r.wall_s;
        state.counters["load_s"] = store.load_s;
        state.counters["wall_s"] = r.wall_s;
        state.counters["tool_cpu_s"] = r.cpu_s;
        state.counters["server_cpu_s"] = r.server_cpu_s;
        state.counters["tool_share"] = r.cpu_s / r.wall_s;
        state.counters["backup_s"] = floor.backup_s;
        state.counters["verify_s"] = floor.verify_s;
        state.counters["restore_copy_s"] = floor.restore_copy_s;
        state.counters["restore_replace_s"] = floor.restore_replace_s;
        state.counters["backup_file_MB"] = floor.file_bytes / 1048576.0;
        state.counters["floor_s"] = floor_s;
        state.counters["over_floor_s"] = r.wall_s - floor_s;
        if (upgrade_alone_s > 0) state.counters["vs_upgrade_alone"] = r.wall_s / upgrade_alone_s;
    }
}
// The upgrade alone first, so that the others stand beside it.
BENCHMARK_CAPTURE(BM_WayBack, upgrade_alone, kUpgradeNoBackup)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_WayBack, upgrade, kUpgrade)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_WayBack, rehearse, kRehearse)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_WayBack, undo, kUndo)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
