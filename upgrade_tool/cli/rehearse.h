// The rehearsal: one store's upgrade run on copies of its databases. Each database gets a
// fresh verified backup (safe_upgrade.h), restored WITH MOVE into the server's data folder as
// "<database>_rehearsal_<UTC time>"; the run sends to the copies exactly the statements the
// upgrade would send to the databases (the `use` lines name the copies), with the ledger, the
// check and the reports; then the copies are dropped (--keep keeps them). The databases
// themselves are only read: their fingerprints before and after are compared.
//
// A rehearsal that ended is recorded in the report directory (one file per server and suite
// database), and `upgrade --require-rehearsal` takes it: the same plan (the package, the
// script directory and the levels make it) rehearsed clean, and every database's fingerprint
// still the one of the rehearsal's backup.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "upgrade_run.h"

namespace schemalift::cli {

struct RehearsedDatabase {
    Text database;
    Text copy;                             // the copy's name
    std::optional<VerifiedBackup> backup;  // the backup it was restored from
    bool restored = false;
    bool dropped = false;                    // dropped after the run (false with --keep)
    Text drop_error;                         // why the copy could not be dropped
    std::optional<std::int64_t> log_growth;  // bytes the copy's log grew; none when not known
    Fingerprint before, after;               // the database's own, before and after the rehearsal
};

struct RehearsalResult {
    std::string store;  // the chain file's name for the store; empty for a single store
    Text server_name;
    Text database;
    std::vector<RehearsedDatabase> databases;
    RunOutcome outcome;  // the run on the copies
    std::size_t planned = 0, sent = 0;
    std::chrono::milliseconds restore_time{0}, upgrade_time{0};
    // The free space of the data volume (the least of the databases' volumes) and the bytes the
    // copies take; none when the server does not tell, with why in free_space_note.
    std::optional<std::int64_t> free_bytes;
    std::int64_t needed_bytes = 0;
    std::string free_space_note;
    std::string result;                // "clean", "failed", "refused"
    std::string reason;                // why, when not clean (UTF-8)
    std::vector<std::string> reports;  // the run's report files on the copies
    std::string record_error;          // why the rehearsal could not be recorded
    int exit = kExitOk;
    bool unchanged() const;  // every database's fingerprint after equals the one before
};

// The statements of plan that name one of databases in a three-part name ("qzpos.dbo.t",
// "[qzpos].dbo.t", "qzpos..t"): they would change the database itself, not its copy. Each as
// the first line of the statement that holds it (GBK).
std::vector<Text> three_part_references(const Plan& plan, const std::vector<Text>& databases);

// A rehearsal of one store; progress sees every statement sent to the copies.
RehearsalResult rehearse_store(const StoreTarget& target, const Options& options,
                               const std::function<void(const Text&, std::size_t, std::size_t)>& progress);

json::Value to_json(const RehearsalResult& r);
// The lines a single store's rehearsal prints (UTF-8).
std::string rehearsal_text(const RehearsalResult& r);
// The chain's table as rows of cells: a header and one row per store; wide adds the copies
// and the rehearsal's report.
std::vector<std::vector<std::string>> rehearsal_rows(const std::vector<RehearsalResult>& results, bool wide);

// `upgrade --require-rehearsal`: why the upgrade of these databases with this plan is refused
// (UTF-8), or empty when a clean rehearsal of the same plan stands and no database changed
// since its backup.
std::string rehearsal_refusal(Store& store, const std::vector<DatabaseState>& states, const Plan& plan);

}  // namespace schemalift::cli
