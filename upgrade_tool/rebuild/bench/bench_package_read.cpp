// Reading a 64 MiB db.dat of 20,000 records, beside a plain memcpy of the same bytes.
// Goal: package::read takes at most 3 times as long as the copy.
//
// read() hands back 64 MiB of new script strings. With the allocator's defaults the freed
// records go back to the system after every iteration, so each read pays the page faults of
// fresh memory (as the tool's one read per run does); the WarmHeap variants keep freed memory
// in the process and show the reader's own work. The copy is measured both into a reused
// buffer and into a fresh one.
#include <chrono>
#include <cstring>
#include <malloc.h>
#include <memory>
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

void BM_MemcpyFreshDestination(benchmark::State& state) {
    const Text& pkg = sample_package();
    for (auto _ : state) {
        std::unique_ptr<char[]> dst(new char[pkg.size()]);
        std::memcpy(dst.get(), pkg.data(), pkg.size());
        benchmark::DoNotOptimize(dst.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pkg.size()));
}

// Keeps freed memory in the process while it lives (glibc: no trimming, no mmap for large
// blocks), restoring the defaults' behaviour for the next benchmark.
class WarmHeap {
public:
    WarmHeap() {
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        mallopt(M_MMAP_THRESHOLD, 1 << 30);
    }
    ~WarmHeap() {
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    }
};

void BM_PackageReadWarmHeap(benchmark::State& state) {
    WarmHeap warm;
    BM_PackageRead(state);
}

// Both in one loop, so the ratio compares the same machine state: counter read_over_memcpy.
void BM_ReadOverMemcpy(benchmark::State& state) {
    const Text& pkg = sample_package();
    std::string dst(pkg.size(), '\0');
    using clock = std::chrono::steady_clock;
    clock::duration copy{}, fresh_copy{}, read{};
    for (auto _ : state) {
        auto t0 = clock::now();
        std::memcpy(dst.data(), pkg.data(), pkg.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        auto t1 = clock::now();
        {
            std::unique_ptr<char[]> fresh(new char[pkg.size()]);
            std::memcpy(fresh.get(), pkg.data(), pkg.size());
            benchmark::DoNotOptimize(fresh.get());
            benchmark::ClobberMemory();
        }
        auto t2 = clock::now();
        {
            package::ReadResult r = package::read(pkg);
            benchmark::DoNotOptimize(r.records.data());
        }
        auto t3 = clock::now();
        copy += t1 - t0;
        fresh_copy += t2 - t1;
        read += t3 - t2;
    }
    auto secs = [](clock::duration d) { return std::chrono::duration<double>(d).count(); };
    state.counters["read_over_memcpy"] = secs(read) / secs(copy);
    state.counters["read_over_fresh_memcpy"] = secs(read) / secs(fresh_copy);
}

void BM_ReadOverMemcpyWarmHeap(benchmark::State& state) {
    WarmHeap warm;
    BM_ReadOverMemcpy(state);
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyFreshDestination)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageReadWarmHeap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOverMemcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOverMemcpyWarmHeap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
