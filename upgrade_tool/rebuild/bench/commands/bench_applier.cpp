// The package applier on packages of 5,000 and 10,000 records of about 10 kB each, against
// the test server over the ODBC session: wall time and this process's peak memory per run.
// Goals: twice the records take at most 2.2 times as long, and the peak memory the run adds
// stays within 3 times the package's size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "package.h"
#include "rebuild.h"
#include "support.h"

namespace {

using namespace rebuild_test;

// /proc/self/status "Key:   N kB", in bytes.
long long status_bytes(const std::string& key) {
    std::istringstream in(read_file("/proc/self/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1) * 1024;
    return -1;
}
// Writing 5 to clear_refs resets the peak resident size (VmHWM) to the current one.
void reset_peak() { write_file("/proc/self/clear_refs", "5"); }

constexpr std::size_t kRecordBytes = 10000;

std::string program_script(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "up_bench_%05d_MS", i);
    // The object_id form of the drop: the test server answers it by name, where a select on
    // sysobjects would scan its whole catalogue for every record.
    std::string s = std::string("if object_id('") + name + "') is not null drop procedure " + name +
                    "\r\ngo\r\ncreate procedure " + name + " @branch varchar(6) as\r\nbegin\r\n";
    while (s.size() + 60 < kRecordBytes)
        s += "  select item_no, item_name from t_bd_item_info where branch_no = @branch\r\n";
    return s + "end\r\n";
}

// CPU time of this process (the tool's own share of a run; the server is another process).
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Figures {
    double seconds = 0;
    double cpu = 0;
    long long package_bytes = 0;
    long long peak_added = 0;
};
std::map<int, Figures> figures;

void BM_Applier(benchmark::State& state) {
    const int records = static_cast<int>(state.range(0));
    Login login;
    login.trace = false;
    Database db(login);
    if (!db.ok()) {
        state.SkipWithError(("test server: " + db.error()).c_str());
        return;
    }
    TempDir run;
    {
        std::vector<schemalift::package::Record> list;
        for (int i = 0; i < records; ++i)
            list.push_back({"up_bench_" + std::to_string(i) + "_MS.sql", program_script(i)});
        write_file(run.path() / "db.dat", schemalift::package::write(list));
    }
    Figures f;
    f.package_bytes = static_cast<long long>(fs::file_size(run.path() / "db.dat"));

    for (auto _ : state) {
        schemalift::TestHost host;
        reset_peak();
        const long long before = status_bytes("VmRSS");
        const double cpu_start = cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        schemalift::ListBoxSink sink(host);
        const schemalift::PackageOutcome outcome =
            schemalift::cb_put_clicked(host, db.session, run.dir(), appname(), sink);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        f.seconds = took.count();
        f.cpu = cpu_seconds() - cpu_start;
        f.peak_added = status_bytes("VmHWM") - before;
        state.SetIterationTime(f.seconds);
        if (!outcome.applied() || host.boxes.size() != 1) {
            state.SkipWithError("the applier did not report success");
            return;
        }
    }
    state.counters["tool_cpu_s"] = f.cpu;
    state.counters["package_MB"] = static_cast<double>(f.package_bytes) / 1e6;
    state.counters["peak_added_MB"] = static_cast<double>(f.peak_added) / 1e6;
    state.counters["peak_per_package"] =
        static_cast<double>(f.peak_added) / static_cast<double>(f.package_bytes);
    figures[records] = f;
}
BENCHMARK(BM_Applier)->Arg(5000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (figures.count(5000) && figures.count(10000)) {
        const Figures& a = figures[5000];
        const Figures& b = figures[10000];
        const double time_ratio = b.seconds / a.seconds;
        const double mem = std::max(static_cast<double>(a.peak_added) / static_cast<double>(a.package_bytes),
                                    static_cast<double>(b.peak_added) / static_cast<double>(b.package_bytes));
        std::printf("applier: %.1f MB in %.2f s, %.1f MB in %.2f s: time ratio %.2f (goal <= 2.2) %s\n",
                    static_cast<double>(a.package_bytes) / 1e6, a.seconds,
                    static_cast<double>(b.package_bytes) / 1e6, b.seconds, time_ratio,
                    time_ratio <= 2.2 ? "met" : "MISSED");
        std::printf("applier: the tool's own CPU time %.2f s and %.2f s: ratio %.2f\n", a.cpu, b.cpu,
                    b.cpu / a.cpu);
        std::printf("applier: peak memory added at most %.2f x the package (goal <= 3) %s\n", mem,
                    mem <= 3.0 ? "met" : "MISSED");
    }
    return 0;
}
