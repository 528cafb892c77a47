// Statements per second on one ODBC connection (FreeTDS via unixODBC) over loopback:
// "select 1" batches and single-row inserts. The *_FrontEnd cases run the TDS front end over
// the fixed fake backend in this process (what the protocol layer costs); the *_Server cases,
// when the engine is built, run against the tds_testserver program.
#include <benchmark/benchmark.h>

#include <memory>

#include "fake_backend.h"
#include "odbc_client.h"
#ifdef HAVE_TDS_TESTSERVER
#include "test_server.h"
#endif

namespace {

using tds_test::OdbcClient;

void run(benchmark::State& state, OdbcClient& c, const std::string& sql) {
    for (auto _ : state) {
        auto o = c.exec(sql);
        if (!o.ok) {
            state.SkipWithError(("statement failed: " + o.diagnostics_text()).c_str());
            break;
        }
    }
    state.counters["statements_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SelectOne_FrontEnd(benchmark::State& state) {
    tds_test::InProcessServer server;
    OdbcClient c;
    if (!c.connect(server.odbc()).ok) return state.SkipWithError("login failed");
    run(state, c, "select 1");
}
BENCHMARK(BM_SelectOne_FrontEnd)->UseRealTime()->MinTime(2.0);

void BM_Insert_FrontEnd(benchmark::State& state) {
    tds_test::InProcessServer server;
    OdbcClient c;
    if (!c.connect(server.odbc()).ok) return state.SkipWithError("login failed");
    run(state, c, "insert");
}
BENCHMARK(BM_Insert_FrontEnd)->UseRealTime()->MinTime(2.0);

#ifdef HAVE_TDS_TESTSERVER
struct Served {
    testing_support::TestServer server;
    OdbcClient client;
    bool ok = false;
    Served() {
        ok = server.ok() && client.connect(server.odbc_connection_string("sa", server.sa_password())).ok;
    }
};

void BM_SelectOne_Server(benchmark::State& state) {
    Served s;
    if (!s.ok) return state.SkipWithError("server or login failed");
    run(state, s.client, "select 1");
}
BENCHMARK(BM_SelectOne_Server)->UseRealTime()->MinTime(2.0);

void BM_Insert_Server(benchmark::State& state) {
    Served s;
    if (!s.ok ||
        !s.client
             .exec("create table t_bench (id int identity(1,1) primary key, name varchar(40), amount money)")
             .ok)
        return state.SkipWithError("server, login or create table failed");
    run(state, s.client, "insert into t_bench (name, amount) values ('门店 1001', 12.50)");
}
BENCHMARK(BM_Insert_Server)->UseRealTime()->MinTime(2.0);
#endif

}  // namespace

BENCHMARK_MAIN();
