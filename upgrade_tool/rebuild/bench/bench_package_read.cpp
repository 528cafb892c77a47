// Reading a 64 MiB db.dat of 20,000 records, beside a plain memcpy of the same bytes.
// Goal: package::read takes at most 3 times as long as the copy.
#include <chrono>
#include <cstring>
#include <random>

#include <benchmark/benchmark.h>

#include "package.h"

namespace {

using schemalift::Text;
namespace package = schemalift::package;

constexpr std::size_t kRecords = 20000;
constexpr std::size_t kPackageBytes = 64u << 20;

// Script-like text (GBK bytes, CR LF lines) for 20,000 records that fill 64 MiB.
const Text& sample_package() {
    static const Text pkg = [] {
        const std::size_t overhead = package::write({{"up_00000_MS.sql", ""}}).size() - 4;
        const std::size_t script_bytes = (kPackageBytes - 4) / kRecords - overhead;
        std::mt19937 rng(7);
        const std::string alphabet = "abcdefghijklmnopqrstuvwxyz _@()=,'\r\n\xb1\xed\xcc\xe1\xca\xbe";
        Text out;
        out.reserve(kPackageBytes);
        for (std::size_t i = 0; i < kRecords; ++i) {
            std::string script(script_bytes, ' ');
            for (char& c : script) c = alphabet[rng() % alphabet.size()];
            char name[32];
            std::snprintf(name, sizeof name, "up_%05zu_MS.sql", i);
            package::append_record(out, name, script);
        }
        out += package::kTerminator;
        return out;
    }();
    return pkg;
}

void BM_PackageRead(benchmark::State& state) {
    const Text& pkg = sample_package();
    for (auto _ : state) {
        package::ReadResult r = package::read(pkg);
        benchmark::DoNotOptimize(r.records.data());
        if (r.damage || r.records.size() != kRecords) state.SkipWithError("package misread");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pkg.size()));
}

void BM_Memcpy(benchmark::State& state) {
    const Text& pkg = sample_package();
    std::string dst(pkg.size(), '\0');
    for (auto _ : state) {
        std::memcpy(dst.data(), pkg.data(), pkg.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pkg.size()));
}

// Both in one loop, so the ratio compares the same machine state: counter read_over_memcpy.
void BM_ReadOverMemcpy(benchmark::State& state) {
    const Text& pkg = sample_package();
    std::string dst(pkg.size(), '\0');
    using clock = std::chrono::steady_clock;
    clock::duration copy{}, read{};
    for (auto _ : state) {
        auto t0 = clock::now();
        std::memcpy(dst.data(), pkg.data(), pkg.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        auto t1 = clock::now();
        package::ReadResult r = package::read(pkg);
        benchmark::DoNotOptimize(r.records.data());
        auto t2 = clock::now();
        copy += t1 - t0;
        read += t2 - t1;
    }
    state.counters["read_over_memcpy"] =
        std::chrono::duration<double>(read).count() / std::chrono::duration<double>(copy).count();
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOverMemcpy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
