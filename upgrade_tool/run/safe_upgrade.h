// The way back from an upgrade, on SQL Server's own statements: before the first change each
// database the run changes gets a verified copy-only backup (BACKUP DATABASE ... WITH COPY_ONLY,
// CHECKSUM, INIT, then RESTORE VERIFYONLY ... WITH CHECKSUM and the backup's msdb rows read
// back), where the server allows one a database snapshot (dropped when the pass ends clean), a
// fingerprint (row counts per table and a checksum of the catalogue) and the run record, a
// database-level extended property the suite never reads. `undo` reverts to the snapshot or
// restores the backup; `rehearse` restores the backup under another name. Every function here works on the
// Session it is given and leaves the suite database (settings.database) current.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/result.h"
#include "host/session.h"
#include "run_guard.h"

namespace schemalift {

// The database-level extended property that holds the run record.
inline constexpr char kRunRecordProperty[] = "schemalift_v10.last_run";

// Makes database current for the life of the object, and the suite database
// (session.settings.database) again after it; ok() is false when the switch failed.
class CurrentDatabase {
public:
    CurrentDatabase(Session& session, const Text& database);
    ~CurrentDatabase();
    CurrentDatabase(const CurrentDatabase&) = delete;
    CurrentDatabase& operator=(const CurrentDatabase&) = delete;
    bool ok() const { return ok_; }
    const Text& error() const { return error_; }

private:
    Session& session_;
    bool other_;
    bool ok_ = true;
    Text error_;
};

// A backup the tool took, checked and read back from msdb.
struct VerifiedBackup {
    Text database;
    Text path;              // as the server wrote it (the folder's separator kept)
    std::int64_t size = 0;  // backupset.backup_size, bytes
    Text backup_set_id;
    Text database_guid;
    Text family_guid;
    Text finished;            // backup_finish_date, "yyyy-mm-dd hh:mi:ss.mmm" (server time)
    bool compressed = false;  // taken WITH COMPRESSION
    bool verified = false;    // RESTORE VERIFYONLY ... WITH CHECKSUM said valid
};

// Where the tool's backups go: the setting backup_dir when it is not empty, else the instance's
// default backup folder (SERVERPROPERTY('InstanceDefaultBackupPath') from SQL Server 2019,
// else the registry value BackupDirectory the server reads, through xp_instance_regread). A
// failure says that no folder is known and what to set.
Result<Text> backup_folder(Session& session, const Text& backup_dir);

// The file name of a backup of database at level taken at `when` (UTC): "<database>_<level>_
// <yyyymmdd>T<hhmmss>Z.bak". The name is made of ASCII letters, digits, '_' and '-' only: a
// database name with any other character is spelled with those replaced by '_' and followed by
// the first 8 hexadecimal digits of its SHA-256, so two names never share a spelling. attempt
// 2 and above adds "-<attempt>" before the extension.
Text backup_file_name(const Text& database, const Text& level, std::chrono::system_clock::time_point when,
                      int attempt = 1);

// folder and file joined with the folder's own separator ('\' unless the folder uses '/').
Text join_server_path(const Text& folder, const Text& file);

// Whether the edition and version take BACKUP ... WITH COMPRESSION: Enterprise and Developer
// from SQL Server 2008, Standard from 2008 R2, never Express.
bool server_has_backup_compression(Session& session);

// Whether the edition and version have database snapshots: Enterprise and Developer (engine
// edition 3), and every edition from SQL Server 2016 SP1 (13.0.4001). Where it has none, why
// (GBK, naming the edition and version) in *why.
bool server_has_database_snapshots(Session& session, Text* why = nullptr);

// The name of the snapshot a pass takes of database at `when` (UTC):
// "<database>_pre_v10_<yyyymmdd>T<hhmmss>Z".
Text snapshot_name(const Text& database, std::chrono::system_clock::time_point when);

// Why database cannot have the pass's snapshot, before one is tried (GBK); empty when it can:
// the edition, another snapshot of it (a revert needs the only one), full-text catalogues (a
// revert drops them), FILESTREAM filegroups (a snapshot has none), or what cannot be read.
Text snapshot_obstacle(Session& session, const Text& database);

// CREATE DATABASE <snapshot_name> ON (NAME = <each data file>, FILENAME = '<the folder of that
// file>\<snapshot>_<file>.ss') ... AS SNAPSHOT OF database, outside a transaction. A failure
// with why (the obstacle, or the server's error and what it means: 262 the login's permission).
Result<Text> create_run_snapshot(
    Session& session, const Text& database,
    std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// DROP DATABASE of a snapshot the tool made (only a database that is a snapshot of another).
Status<> drop_run_snapshot(Session& session, const Text& snapshot);

// Takes the backup of database into folder, verifies it and reads its msdb rows back, requiring
// a full (type D), copy-only backup with checksums of this database at that path. A name that
// msdb already lists for another backup (two runs in one second) takes the next attempt. The
// session must be outside a transaction (auto-commit). A failure names the cause (the server's
// error number and text) and what to do.
Result<VerifiedBackup> take_verified_backup(
    Session& session, const Text& database, const Text& level, const Text& folder,
    std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// Reads the msdb rows of the newest backup of database at path (what take_verified_backup
// checks); verified stays false. nullopt when there is none.
std::optional<VerifiedBackup> read_backup_record(Session& session, const Text& database, const Text& path);

// A database's state as far as an undo must give it back: the rows of every user table and a
// SHA-256 over its catalogue (objects with their types and parents, columns with their types,
// lengths and nullability, and every program's text).
struct Fingerprint {
    bool complete = false;                                  // everything could be read
    std::vector<std::pair<Text, std::int64_t>> row_counts;  // by table name, in name order
    std::string catalogue_checksum;                         // 64 hexadecimal digits
    std::int64_t total_rows() const;
    bool operator==(const Fingerprint&) const = default;
    // "42 tables, 1234 rows, catalogue 3f2a9c01" (or "not read")
    std::string summary() const;
    // "tables=42;rows=1234;catalogue=<64 digits>;counts=t1:3,t2:0" for the run record and reports
    std::string serialized() const;
    static std::optional<Fingerprint> parse(std::string_view serialized);
};

Fingerprint read_fingerprint(Session& session, const Text& database);

// The SHA-256 of a fingerprint's serialized form, as the run record keeps it; empty when not complete.
Text fingerprint_digest(const Fingerprint& f);

// The tables whose row counts differ between two fingerprints ("t_sal_flow 100 -> 103").
std::vector<std::string> fingerprint_changes(const Fingerprint& before, const Fingerprint& after);

// The run record kept with the database (kRunRecordProperty).
struct RunRecord {
    Text run_id;
    Text started;             // UTC, "yyyy-mm-ddThh:mm:ssZ"
    Text state;               // running, clean, failed, undone
    Text backup_path;         // empty: no backup (--no-backup)
    Text snapshot;            // the snapshot database's name; empty: none
    Text fingerprint_before;  // SHA-256 of the fingerprint before the first change (serialized())
    Text fingerprint_after;   // the same after the pass; empty until the pass ended
    Text undo_backup;         // undo: the copy-only backup of the state it replaced
    // The value as stored: "run_id=...;started=...;state=...;backup=...;snapshot=...;before=...;
    // after=...;undo_backup=..." (a ';' or
    // '=' inside a value is written as '_': paths and names of the tool never need them)
    Text value() const;
    static std::optional<RunRecord> parse(const Text& value);
};

// A new run id: the UTC start time and 8 random hexadecimal digits ("20261219T052500Z-1a2b3c4d").
Text new_run_id(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());
// "yyyy-mm-ddThh:mm:ssZ"
Text utc_text(std::chrono::system_clock::time_point when);

// Writes the run record on database (sp_updateextendedproperty, or sp_addextendedproperty when
// the database has none yet). A failure with the server's text.
Status<> write_run_record(Session& session, const Text& database, const RunRecord& record);
// The run record of database; nullopt inside: none. A failure when it cannot be read.
Result<std::optional<RunRecord>> read_run_record(Session& session, const Text& database);

// What the run knows of one database's way back, as the faces hand it to the run and the run
// puts it into the ledger's report and the outcome.
struct SafetyRecord {
    Text database;
    std::optional<VerifiedBackup> backup;  // none: --no-backup
    Fingerprint before;                    // before the first change
    Text snapshot;                         // the snapshot the pass took; empty: none
    bool snapshot_dropped = false;         // dropped when the pass ended clean
    Text snapshot_note;                    // why there is none, or what became of it
};

// The backup step of a run, beside the pre-checks before the first change: for each database,
// the verified backup in the folder (unless no_backup), then the snapshot where the server and
// the database allow one (else the note says why not), the fingerprint and the run record with
// state running. Nothing else is changed; a failure names the database and the cause, and
// nothing has been changed then but the backups written (the snapshots taken are dropped).
struct SafeStart {
    Text run_id;
    bool no_backup = false;
    std::vector<SafetyRecord> databases;
};
Result<SafeStart> start_safe_run(Session& session,
                                 const std::vector<std::pair<Text, Text>>& databases_and_levels,
                                 const Text& backup_dir, bool no_backup);

// The backup step as the window takes it, the same step as start_safe_run with a backup: each
// database's level is read first (it names the backup file), the suite database staying current.
Result<SafeStart> back_up_before_first_change(Session& session, const std::vector<Text>& databases,
                                              const Text& backup_dir);

// What names a store in the command line that undoes its last run (UTF-8); unset: the registry's
// value, or the default settings file, as for the window.
struct UndoCommandTarget {
    std::optional<std::string> server_name;
    std::optional<std::string> database;
    std::optional<std::string> settings_file;
};
// "schemalift [--server S] [--database D] [--settings FILE] undo" (UTF-8), as the command line
// prints it after a run that did not end clean and the window's list shows it. A value that the
// platform's shell would read otherwise is quoted for it: POSIX '...' (a ' inside as '\''),
// Windows "..." (a " inside as \", the backslashes before it doubled).
std::string undo_command_line(const UndoCommandTarget& target);

// At the end of a pass, before its report: the pass's snapshot is dropped when it ended clean
// (snapshot_dropped) and kept when it did not, for undo; the note says which.
void settle_run_snapshot(Session& session, SafetyRecord& rec, bool clean);

// After the pass on rec's database: its record's state (clean or failed), the snapshot while it
// is kept, and its fingerprint after.
Status<> finish_safe_run(Session& session, const Text& run_id, const SafetyRecord& rec, bool clean,
                         const Fingerprint& after);

// Undo: brings database back to its state before the last run (its run record), on session
// (whose login needs the right to restore the database; the suite database is current after):
// from the run's snapshot when it is still there and the database's only one (RESTORE DATABASE
// ... FROM DATABASE_SNAPSHOT, then the snapshot is dropped: it stays after a revert), else from
// the run's verified backup. Another snapshot of the database refuses it (neither a revert nor a
// restore is possible while one exists; the tool drops only its own).
struct UndoOptions {
    bool kick = false;                   // end the other sessions (SINGLE_USER WITH ROLLBACK IMMEDIATE)
    bool discard_changes_since = false;  // even when the database changed after the run
    Text backup_dir;                     // for the copy-only backup of the current state
};
struct UndoOutcome {
    bool done = false;
    Text refusal;                // why nothing was restored (GBK); empty when done or failed after
    Text failure;                // the restore ran and failed (GBK)
    RunRecord record;            // the run it undid
    Text restored_from;          // the backup path or the snapshot
    bool from_snapshot = false;  // reverted to the run's snapshot (RESTORE ... FROM DATABASE_SNAPSHOT)
    Text note;                   // what is left to do after it (GBK): a snapshot that could not be dropped
    std::optional<VerifiedBackup> undo_backup;  // the state the undo replaced
    Target level_before, level_after;
    Fingerprint fingerprint_after;     // after the undo
    bool fingerprint_matches = false;  // equals the fingerprint before the run
    std::vector<OtherSession> kicked;
};
UndoOutcome undo_database(Session& session, const Text& database, const UndoOptions& options);

}  // namespace schemalift
