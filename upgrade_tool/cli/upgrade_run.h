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
    std::size_t planned = 0;           // statements the plan holds
    std::size_t sent = 0;              // statements sent
    std::size_t differences = 0;       // differences from V10 after the run (or found by the skip check)
    std::size_t unexpected = 0;        // requests of the run that failed unexpectedly
    std::string result;                // "upgraded", "skipped", "refused", "failed"
    std::string reason;                // why, when not upgraded (UTF-8): the first reason
    std::vector<std::string> reasons;  // every reason, in the run's order (UTF-8, English)
    std::string note;          // what the row should know besides (lakeside upgraded with another store)
    double seconds = 0;        // the store's elapsed time
    std::string report;        // the report's path, when one was written
    std::string report_error;  // why a database's report was not written (UTF-8); counts as a failure
    int exit = kExitOk;
    RunOutcome outcome;  // what the run did; refused before it began, not_run when skipped
    // The way back: the run id and each database's verified backup (none with --no-backup).
    Text run_id;
    bool no_backup = false;
    std::vector<SafetyRecord> safety;
    std::vector<std::string> warnings;  // pre-flight findings that did not refuse (UTF-8)
};

struct UpgradeHooks {
    // Asked once everything is checked, before the first change; false stops the run (refused).
    std::function<bool(const std::vector<DatabaseState>&, const Plan&)> confirm;
    // Every statement before it is sent, with its number and the plan's count.
    std::function<void(const Text&, std::size_t, std::size_t)> progress;
    // Every message the shared code shows.
    std::function<void(const CliHost::Message&)> message;
    // True once the run is to stop: no statement is sent after it (a signal arrived).
    std::function<bool()> stopped;
    // A chain's stores on one server share its lakeside: given the server and lakeside's name,
    // empty when this store upgrades it, else the store that does.
    std::function<std::string(const Text& server, const Text& lakeside)> share_lakeside;
};

// What a run takes from this machine, checked whole before the first change by status, plan
// and upgrade alike: the package db.dat of the run directory (present, readable, its digest
// file when there is one, every record) and the script directory (configured, listed, every
// script readable and valid GBK), unless the scripts are skipped on purpose.
struct SourceCheck {
    std::vector<std::string> problems;  // each one a refusal (UTF-8); empty: both can be applied whole
    std::string package_digest;         // the SHA-256 of db.dat in hex, when it could be read
    bool package_verified = false;      // db.dat.sha256 is there and matches
    bool scripts_skipped = false;       // --no-scripts
    Text script_directory;              // the directory of the scripts (PATH + "32k"), when configured
    std::size_t scripts = 0;            // the scripts found there
};
SourceCheck check_sources(Host& host, const Text& runpath, bool with_scripts);

// Refuses an upgrade whose package is missing or damaged: the reason (UTF-8), or empty.
std::string package_problem(Host& host, const Text& runpath);

// The pre-flight refusals of one database (UTF-8), empty when it is clear. With the tool's own
// verified backup in hand (backup_in_hand) the want of a recent full backup in msdb is no
// refusal: backup_warnings names it.
std::vector<std::string> preflight_refusals(const DatabaseState& state, bool backup_in_hand = false);
std::vector<std::string> backup_warnings(const DatabaseState& state);

// A run of database that did not end, as its journal tells it, in one line (UTF-8): when it
// started, what it sent and how that ended, its last commit, the request in flight, the journal.
std::string unfinished_run_line(const Text& database, const JournalRecord& run);
json::Value unfinished_run_json(const JournalRecord& run);

// A level as the command prints it.
std::string level_text(const Target& level);

// The exit status of a run's verdict: 0 clean, 1 failed, 2 refused or not run.
int exit_status(Verdict verdict);

// Why a run failed, as the command prints it (UTF-8): the first of these that holds: a database
// did not reach the final level; the package or the script directory was not applied
// completely; requests failed unexpectedly; differences from V10. A refused run: the face's
// reason. Empty when clean or not run.
std::string failure_reason(const RunOutcome& outcome);

// Connects the store and reads the state of each of its databases (the suite database first).
// refusal: why it cannot go on (no connection, a level the upgrade does not know), else empty.
struct OpenedStore {
    Text server_name;
    Text database;
    std::vector<DatabaseState> states;
    std::string refusal;
};
OpenedStore open_store(Store& store);

// Every reason of the outcome, one line each (UTF-8), in the run's order.
std::vector<std::string> outcome_reasons(const RunOutcome& outcome);

// Everything checked before the first change, in one place for status and upgrade: the levels,
// the package and the script directory (sources; --force does not pass over these), then,
// with take_lock, the run lock, and the pre-flight unless --force. Every refusal, or none.
std::vector<std::string> before_first_change(Store& store, const std::vector<DatabaseState>& states,
                                             const Options& options, SourceCheck& sources, bool take_lock);

std::string joined(const std::vector<std::string>& parts);  // "a; b; c"

StoreResult upgrade_store(const StoreTarget& target, const Options& options, bool skip_when_done,
                          const UpgradeHooks& hooks);

// What status --stores reads of one store, changing nothing: "refused" with every reason when
// the upgrade would be refused before its first change (the run lock is not taken), "skipped"
// when every database is at the final level, else "ready" with the steps each database would
// run and the statements planned (the plan itself into plan, when given).
StoreResult status_store(const StoreTarget& target, const Options& options, const UpgradeHooks& hooks,
                         Plan* plan = nullptr);

json::Value to_json(const StoreResult& r);

}  // namespace schemalift::cli
