// What the ledger and the check against V10 add to a full upgrade from level 00000000 against
// the test server: each iteration upgrades two fresh suite databases, one through the plain
// Session and one through the ledger's recording layer followed by verify_v10 (its catalogue
// and seed-table reads included). Reports the medians of both and the overhead
// (ledger + check - plain) / plain, whose goal is at most 10%, and ledger_pct, the ledger alone.
// catalogue_floor_ms is what the server spends building the catalogue views the check reads
// (each counted, no row sent), select1_ms a bare round trip. Argument: autocommit as the
// window's first pass (1) or transaction mode as its second (0). BENCH_LEDGER_CHECK_READS=1
// lists the time of each of the check's reads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "check_v10.h"
#include "ledger.h"
#include "upgrade.h"
#include "upgrade_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_LedgerAndCheck(benchmark::State& state) {
    std::vector<double> plain, ledgered, check, floor, select1, preparation, entries, differences;
    for (auto _ : state) {
        state.PauseTiming();
        engine_tests::SuiteDatabase a;
        engine_tests::SuiteDatabase b;
        if (!a.problem().empty() || !b.problem().empty()) {
            state.SkipWithError((a.problem() + b.problem()).c_str());
            return;
        }
        a.session().set_auto_commit(state.range(0) != 0);
        b.session().set_auto_commit(state.range(0) != 0);
        state.ResumeTiming();

        auto t0 = Clock::now();
        {
            schemalift::ListBoxSink boxes(a.host);
            schemalift::wf_dbupgrade_2007(a.session(), boxes);
        }
        plain.push_back(ms_since(t0));

        schemalift::Ledger ledger;
        auto t1 = Clock::now();
        {
            schemalift::LedgerSession recording(b.session(), ledger);
            {
                schemalift::ListBoxSink boxes(b.host);
                schemalift::wf_dbupgrade_2007(recording, boxes);
            }
        }
        ledgered.push_back(ms_since(t1));
        schemalift::Ledger reads;
        schemalift::LedgerSession reading(b.session(), reads);
        auto t2 = Clock::now();
        const auto result = schemalift::verify_v10(reading);
        check.push_back(ms_since(t2));
        if (std::getenv("BENCH_LEDGER_CHECK_READS"))
            for (const auto& e : reads.entries())
                std::fprintf(stderr, "%.3f ms read (timed check)\n", e.milliseconds);
        // The floor the check cannot go below on this server: building the catalogue views it
        // reads, each counted without sending a row.
        std::vector<schemalift::Rows> counted;
        auto t3 = Clock::now();
        b.session().execute_query(
            "select count ( * ) from sys.columns select count ( * ) from sys.types select count ( * ) from "
            "sys.default_constraints select count ( * ) from sys.indexes select count ( * ) from "
            "sys.index_columns "
            "select count ( * ) from sys.tables",
            counted);
        floor.push_back(ms_since(t3));
        schemalift::Target one;
        auto t4 = Clock::now();
        for (int i = 0; i < 20; ++i) b.session().execute_statement("select 1", {&one});
        select1.push_back(ms_since(t4) / 20);
        // The check's own work before its first read: on a Session that is not connected.
        schemalift::OdbcSession unconnected;
        auto t5 = Clock::now();
        (void)schemalift::verify_v10(unconnected);
        preparation.push_back(ms_since(t5));
        entries.push_back(static_cast<double>(ledger.entries().size()));
        differences.push_back(static_cast<double>(result.differences.size()));
    }
    const double p = median(plain), l = median(ledgered), c = median(check);
    state.counters["plain_ms"] = p;
    state.counters["ledger_ms"] = l;
    state.counters["check_ms"] = c;
    state.counters["overhead_pct"] = p > 0 ? 100 * (l + c - p) / p : 0;
    state.counters["ledger_pct"] = p > 0 ? 100 * (l - p) / p : 0;
    state.counters["catalogue_floor_ms"] = median(floor);
    state.counters["select1_ms"] = median(select1);
    state.counters["check_preparation_ms"] = median(preparation);
    state.counters["ledger_entries"] = median(entries);
    state.counters["differences"] = median(differences);
}
// A Session that sends nothing and succeeds at once, reading the level "00000000": the tool's
// own work on a whole run, without the server.
class SilentSession : public schemalift::Session {
public:
    void connect() override {}
    void disconnect() override {}
    void commit() override { status_ = {}; }
    bool auto_commit() const override { return true; }
    void set_auto_commit(bool) override {}
    void execute_immediate(const schemalift::Text&) override { status_ = {}; }
    void execute_statement(const schemalift::Text&, const schemalift::Targets& targets = {}) override {
        status_ = {};
        if (!targets.empty() && targets[0]) *targets[0] = schemalift::Text("00000000");
    }
};

// What the ledger itself costs: the same run over the silent Session, plain and recorded.
void BM_LedgerOwnWork(benchmark::State& state) {
    schemalift::TestHost host;
    SilentSession silent;
    for (auto _ : state) {
        if (state.range(0) == 0) {
            {
                schemalift::ListBoxSink boxes(host);
                schemalift::wf_dbupgrade_2007(silent, boxes);
            }
        } else {
            schemalift::Ledger ledger;
            schemalift::LedgerSession recording(silent, ledger);
            {
                schemalift::ListBoxSink boxes(host);
                schemalift::wf_dbupgrade_2007(recording, boxes);
            }
            benchmark::DoNotOptimize(ledger.entries().data());
        }
    }
}
BENCHMARK(BM_LedgerOwnWork)->ArgNames({"ledger"})->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_LedgerAndCheck)
    ->ArgNames({"autocommit"})
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

}  // namespace

BENCHMARK_MAIN();
