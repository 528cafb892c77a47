// BACKUP DATABASE and RESTORE DATABASE ... WITH REPLACE of the million-row store
// (variants/large_store.sql over suite_pre_v10.sql), timed against the database's size in the
// server's memory (the growth of the process's resident memory while the fixture loads). The
// counters: db_MB (that size), file_MB (the backup file), load_s (loading the fixture) and
// peak_ratio (the process's peak resident memory during the operation, less what it held before
// the fixture loaded, over db_MB; the goal is at most 1.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "engine.h"

namespace {

namespace fs = std::filesystem;

struct NullSink final : tsql::Sink {
    void result_set(const tsql::ResultSet&) override {}
    void message(const tsql::Message& m) override {
        if (m.severity > 10) error = m.text;
    }
    void done(const tsql::Done&) override {}
    void env_change(const tsql::EnvChange&) override {}
    std::string error;
};

// A line of /proc/self/status in bytes (VmRSS, VmHWM).
double status_bytes(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) * 1024.0;
    return 0;
}
// Starts the peak resident memory (VmHWM) again from the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string file_text(const char* path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Store {
    fs::path dir;
    std::unique_ptr<tsql::Engine> engine;
    std::unique_ptr<tsql::Connection> conn;
    double before = 0, db_bytes = 0, load_seconds = 0;

    Store() {
        std::string pattern = (fs::temp_directory_path() / "bench_backup_XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        tsql::EngineOptions options;
        options.data_dir = dir.string();
        engine = std::make_unique<tsql::Engine>(options);
        std::string suite = file_text(SUITE_SCRIPT), large = file_text(LARGE_STORE_SCRIPT);
        before = status_bytes("VmRSS");
        auto t0 = std::chrono::steady_clock::now();
        std::string error;
        if (!engine->run_script(suite, error) || !engine->run_script(large, error))
            throw std::runtime_error(error);
        load_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        db_bytes = status_bytes("VmRSS") - before;
        conn = engine->admin_connection();
    }
    ~Store() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void run(const std::string& sql) {
        NullSink sink;
        conn->execute_batch(sql, sink);
        if (!sink.error.empty()) throw std::runtime_error(sink.error);
    }
};

Store& store() {
    static Store s;
    return s;
}

void report(benchmark::State& state, Store& s, double peak) {
    state.SetBytesProcessed(static_cast<std::int64_t>(s.db_bytes) * state.iterations());
    state.counters["db_MB"] = s.db_bytes / 1048576.0;
    state.counters["file_MB"] = static_cast<double>(fs::file_size(s.dir / "qzpos.bak")) / 1048576.0;
    state.counters["load_s"] = s.load_seconds;
    state.counters["peak_ratio"] = (peak - s.before) / s.db_bytes;
}

void BM_BackupLargeStore(benchmark::State& state) {
    Store& s = store();
    double peak = 0;
    for (auto _ : state) {
        reset_peak();
        s.run("backup database qzpos to disk = 'qzpos.bak' with init, checksum");
        peak = std::max(peak, status_bytes("VmHWM"));
    }
    report(state, s, peak);
}
BENCHMARK(BM_BackupLargeStore)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RestoreLargeStore(benchmark::State& state) {
    Store& s = store();
    s.run("backup database qzpos to disk = 'qzpos.bak' with init, checksum");
    double peak = 0;
    for (auto _ : state) {
        reset_peak();
        s.run("restore database qzpos from disk = 'qzpos.bak' with replace, checksum");
        peak = std::max(peak, status_bytes("VmHWM"));
    }
    report(state, s, peak);
}
BENCHMARK(BM_RestoreLargeStore)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
