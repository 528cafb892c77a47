// A full upgrade from level 00000000 against the test server, beside the round trip of a bare
// "select 1" on the same connection in the same run. Reports the statements sent, the round
// trips (statements and commits), the wall time of the upgrade, and the ratio of that time to
// statements x round trip (goal: at most 1.2), and to round trips x round trip. Argument 1:
// the session in autocommit, as the window connects it (the first pass); 0: in transaction
// mode, where every commit is a request of its own (the second pass). client_ms is the wall time
// spent outside the Session's calls, what the tool itself adds. The second argument, writes_run
// 0, starts the test server with --run-selects-only: every statement but the level select is
// sent, traced and answered, but not run, which times the tool's requests apart from the
// server's work on them. The third, encrypted 1, starts it with --encryption required: the whole
// session travels in TLS (0: the login only, the server's default).
// BM_LargeStoreUpgrade does the upgrade of a store of a million sales flows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "upgrade.h"
#include "upgrade_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void BM_FullUpgrade(benchmark::State& state) {
    double upgrade_s = 0, select_s = 0, commit_s = 0, statements = 0, round_trips = 0, calls_s = 0;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> server_args;
        if (state.range(1) == 0) server_args.push_back("--run-selects-only");
        if (state.range(2) != 0) server_args.insert(server_args.end(), {"--encryption", "required"});
        engine_tests::SuiteDatabase db({}, server_args);
        if (!db.problem().empty()) {
            state.SkipWithError(db.problem().c_str());
            return;
        }
        db.session().set_auto_commit(state.range(0) != 0);
        // The round trip of a bare select, on the tool's own connection.
        schemalift::Target one;
        constexpr int kSelects = 200;
        auto t0 = Clock::now();
        for (int i = 0; i < kSelects; ++i) db.session().execute_statement("select 1", {&one});
        select_s += seconds_since(t0) / kSelects;
        auto tc = Clock::now();
        for (int i = 0; i < kSelects; ++i) db.session().commit();
        commit_s += seconds_since(tc) / kSelects;
        state.ResumeTiming();

        engine_tests::RecordingSession recording(db.session());
        auto t1 = Clock::now();
        {
            schemalift::ListBoxSink boxes(db.host);
            schemalift::wf_dbupgrade_2007(recording, boxes);
        }
        upgrade_s += seconds_since(t1);

        state.PauseTiming();
        if (std::getenv("BENCH_UPGRADE_SLOWEST")) {
            auto calls = recording.calls;
            std::sort(calls.begin(), calls.end(),
                      [](const auto& a, const auto& b) { return a.seconds > b.seconds; });
            for (std::size_t i = 0; i < 12 && i < calls.size(); ++i)
                std::fprintf(stderr, "%.3f ms %c %d %.90s\n", calls[i].seconds * 1000, calls[i].kind,
                             calls[i].sql_code, calls[i].sql.c_str());
            double sum = 0;
            for (const auto& c : calls) sum += c.seconds;
            std::fprintf(stderr, "sum of calls %.3f ms over %zu calls\n", sum * 1000, calls.size());
        }
        for (const auto& c : recording.calls) {
            if (c.kind != 'c') statements += 1;
            round_trips += 1;
            calls_s += c.seconds;
        }
        ++runs;
        state.ResumeTiming();
    }
    if (runs == 0) return;
    double rt = select_s / runs;
    double stmts = statements / runs;
    state.counters["statements"] = stmts;
    state.counters["round_trips"] = round_trips / runs;
    state.counters["upgrade_ms"] = 1000 * upgrade_s / runs;
    state.counters["select1_ms"] = 1000 * rt;
    state.counters["ratio_to_statements_x_rt"] = (upgrade_s / runs) / (stmts * rt);
    // Commits are requests of their own; this ratio counts every request.
    state.counters["ratio_to_round_trips_x_rt"] = (upgrade_s / runs) / ((round_trips / runs) * rt);
    // Each statement at the select's round trip and each commit at a bare commit's.
    double ct = commit_s / runs;
    state.counters["commit_ms"] = 1000 * ct;
    state.counters["ratio_to_bare_requests"] =
        (upgrade_s / runs) / (stmts * rt + (round_trips / runs - stmts) * ct);
    // What the tool adds beside its requests: the wall time outside the Session's calls.
    state.counters["client_ms"] = 1000 * (upgrade_s - calls_s) / runs;
}
BENCHMARK(BM_FullUpgrade)
    ->ArgNames({"autocommit", "writes_run", "encrypted"})
    ->Args({1, 1, 0})
    ->Args({0, 1, 0})
    ->Args({1, 0, 0})
    ->Args({1, 1, 1})
    ->Args({0, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The large store (variants/large_store.sql: 1,000,000 sales flows and 100,000 items): the
// time the test server takes to generate and load it, the upgrade in autocommit as the window
// runs it, and whether anything was lost (rows and the checksum of every original column of
// both tables, before and after; the benchmark fails when they differ).
void BM_LargeStoreUpgrade(benchmark::State& state) {
    for (auto _ : state) {
        auto t0 = Clock::now();
        engine_tests::SuiteDatabase db({"large_store.sql"});
        double load_s = seconds_since(t0);
        if (!db.problem().empty()) {
            state.SkipWithError(db.problem().c_str());
            return;
        }
        state.PauseTiming();
        using engine_tests::table_sum;
        auto flows = table_sum(db.sql(), "t_rm_saleflow", engine_tests::kSaleflowColumns);
        auto items = table_sum(db.sql(), "t_bd_item_info", engine_tests::kItemInfoColumns);
        state.ResumeTiming();
        auto t1 = Clock::now();
        auto calls = db.upgrade();
        double upgrade_s = seconds_since(t1);
        state.PauseTiming();
        int failed = 0;
        for (const auto& c : calls) failed += c.sql_code == -1;
        bool kept = table_sum(db.sql(), "t_rm_saleflow", engine_tests::kSaleflowColumns) == flows &&
                    table_sum(db.sql(), "t_bd_item_info", engine_tests::kItemInfoColumns) == items;
        state.counters["load_ms"] = 1000 * load_s;
        state.counters["upgrade_ms"] = 1000 * upgrade_s;
        state.counters["saleflow_rows"] = static_cast<double>(flows.rows);
        state.counters["item_rows"] = static_cast<double>(items.rows);
        state.counters["failed_statements"] = failed;
        state.counters["rows_and_checksums_kept"] = kept ? 1 : 0;
        if (!kept) state.SkipWithError("rows or checksums differ after the upgrade");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LargeStoreUpgrade)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
