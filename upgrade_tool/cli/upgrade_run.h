// One store's upgrade from the command line, the same for a single store and for each store of
// a chain: connect, refuse what must be refused before the first change (unknown level, a
// damaged or missing package, the run lock, the pre-flight), run the upgrade (run/run.h), read
// the levels after it and close the connection. The result and the exit status come from the
// run's outcome alone.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli.h"
#include "host/json.h"
#include "store.h"

namespace schemalift::cli {

struct DatabaseLevels {
    Text name;
    Target before;
    Target after;
};

struct StoreResult {
    std::string store;  // the chain file's name for the store; empty for a single store
    Text server_name;
    Text database;
    std::vector<DatabaseLevels> databases;
    std::size_t planned = 0;  // statements the plan holds
    std::size_t sent = 0;     // statements sent
    std::size_t differences = 0;  // differences from V10 after the run (or found by the skip check)
    std::size_t unexpected = 0;   // requests of the run that failed unexpectedly
    std::string result;       // "upgraded", "skipped", "refused", "failed"
    std::string reason;       // why, when not upgraded (UTF-8)
    std::string report;       // the report's path, when one was written
    std::string report_error; // why a database's report was not written (UTF-8); counts as a failure
    int exit = kExitOk;
    RunOutcome outcome;       // what the run did; refused before it began, not_run when skipped
};

struct UpgradeHooks {
    // Asked once everything is checked, before the first change; false stops the run (refused).
    std::function<bool(const std::vector<DatabaseState>&, const Plan&)> confirm;
    // Every statement before it is sent, with its number and the plan's count.
    std::function<void(const Text&, std::size_t, std::size_t)> progress;
    // Every message the shared code shows.
    std::function<void(const CliHost::Message&)> message;
};

// Refuses an upgrade whose package is missing or damaged: the reason (UTF-8), or empty.
std::string package_problem(Host& host, const Text& runpath);

// The pre-flight refusals of one database (UTF-8), empty when it is clear.
std::vector<std::string> preflight_refusals(const DatabaseState& state);

// A level as the command prints it.
std::string level_text(const Target& level);

// The exit status of a run's verdict: 0 clean, 1 failed, 2 refused or not run.
int exit_status(Verdict verdict);

// Why a run failed, as the command prints it (UTF-8): the first of these that holds: a database
// did not reach the final level; the package or the script directory was not applied
// completely; requests failed unexpectedly; differences from V10. A refused run: the face's
// reason. Empty when clean or not run.
std::string failure_reason(const RunOutcome& outcome);

StoreResult upgrade_store(const StoreTarget& target, const Options& options, bool skip_when_done,
                          const UpgradeHooks& hooks);

json::Value to_json(const StoreResult& r);

}  // namespace schemalift::cli
