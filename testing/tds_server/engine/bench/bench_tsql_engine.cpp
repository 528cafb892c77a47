// Statements per second of the engine itself (no network): "select 1" batches, single-row
// inserts in autocommit mode, and a keyed lookup in a table of 10 000 rows.
#include <benchmark/benchmark.h>

#include <string>

#include "engine.h"

namespace {

struct NullSink final : tsql::Sink {
    void result_set(const tsql::ResultSet&) override {}
    void message(const tsql::Message&) override {}
    void done(const tsql::Done&) override {}
    void env_change(const tsql::EnvChange&) override {}
};

void BM_SelectOne(benchmark::State& state) {
    tsql::Engine engine;
    auto c = engine.admin_connection();
    NullSink sink;
    for (auto _ : state) c->execute_batch("select 1", sink);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectOne);

void BM_SingleRowInsert(benchmark::State& state) {
    tsql::Engine engine;
    std::string error;
    engine.run_script("create database b\ngo\nuse b\ncreate table t (k int not null primary key, v varchar(20) null)\n", error);
    auto c = engine.admin_connection();
    NullSink sink;
    c->execute_batch("use b", sink);
    int k = 0;
    for (auto _ : state) {
        std::string sql = "insert t values (" + std::to_string(k++) + ", 'value')";
        c->execute_batch(sql, sink);
    }
    state.SetItemsProcessed(state.iterations());
}
// The table grows with the iterations: the cost of an insert grows with the table's rows
// (copy-on-write of the row list, key check by scanning).
BENCHMARK(BM_SingleRowInsert)->Iterations(1000);
BENCHMARK(BM_SingleRowInsert)->Iterations(20000);

void BM_KeyedSelect(benchmark::State& state) {
    tsql::Engine engine;
    std::string script = "create database b\ngo\nuse b\ncreate table t (k int not null primary key, v varchar(20) null)\n";
    for (int i = 0; i < 10000; i += 500) {
        script += "insert t values ";
        for (int j = i; j < i + 500; ++j) script += (j > i ? ",(" : "(") + std::to_string(j) + ", 'v')";
        script += "\n";
    }
    std::string error;
    engine.run_script(script, error);
    auto c = engine.admin_connection();
    NullSink sink;
    c->execute_batch("use b", sink);
    for (auto _ : state) c->execute_batch("select v from t where k = 4711", sink);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyedSelect);

}  // namespace

BENCHMARK_MAIN();
