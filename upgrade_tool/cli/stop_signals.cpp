#include "stop_signals.h"

#include <atomic>
#include <csignal>

namespace schemalift::cli {

namespace {

std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

extern "C" void on_stop_signal(int signal) {
    g_stop.store(signal);
    std::signal(signal, SIG_DFL);  // a second one ends the program
}

}  // namespace

void catch_stop_signals() {
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
}

int stop_signal() { return g_stop.load(); }

}  // namespace schemalift::cli
