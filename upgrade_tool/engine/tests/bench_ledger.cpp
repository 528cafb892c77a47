// What the ledger and the check against V10 add to a full upgrade from level 00000000 against
// the test server: each iteration upgrades two fresh suite databases, one through the plain
// Session and one through the ledger's recording layer followed by verify_v10 (its catalogue
// and seed-table reads included). Reports the medians of both and the overhead
// (ledger + check - plain) / plain, whose goal is at most 10%. Argument: autocommit as the
// window's first pass (1) or transaction mode as its second (0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "check_v10.h"
#include "ledger.h"
#include "upgrade.h"
#include "upgrade_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_LedgerAndCheck(benchmark::State& state) {
    std::vector<double> plain, ledgered, check, entries, differences;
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
        schemalift::wf_dbupgrade_2007(a.host, a.session());
        plain.push_back(ms_since(t0));

        schemalift::Ledger ledger;
        auto t1 = Clock::now();
        {
            schemalift::LedgerSession recording(b.session(), ledger);
            schemalift::wf_dbupgrade_2007(b.host, recording);
        }
        ledgered.push_back(ms_since(t1));
        auto t2 = Clock::now();
        const auto result = schemalift::verify_v10(b.session());
        check.push_back(ms_since(t2));
        entries.push_back(static_cast<double>(ledger.entries().size()));
        differences.push_back(static_cast<double>(result.differences.size()));
    }
    const double p = median(plain), l = median(ledgered), c = median(check);
    state.counters["plain_ms"] = p;
    state.counters["ledger_ms"] = l;
    state.counters["check_ms"] = c;
    state.counters["overhead_pct"] = p > 0 ? 100 * (l + c - p) / p : 0;
    state.counters["ledger_entries"] = median(entries);
    state.counters["differences"] = median(differences);
}
BENCHMARK(BM_LedgerAndCheck)->ArgNames({"autocommit"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
