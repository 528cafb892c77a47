// The upgrade run, below the faces (no window, no toolkit): on the connected suite database,
// and then on lakeside when the server has one, one pass each of the schema steps, the package
// db.dat, the rebuild from the suite's script directory, the check against V10 and the report.
//
// How a face uses it: connect with connect_suite, make an observer and call run_upgrade with the
// run directory and the lakeside the connection found (both upgrade_databases). The observer
// is told each notice, listing and line at the point where it happens: the window shows the
// notices as its message boxes (beep first when asked) and the lines in lb_1 and lb_2
// (SinkObserver over its ListBoxSink); the command line prints the notices and draws its
// progress. What the run did comes back as a RunOutcome, and a face decides by it alone (the
// command line's result, JSON and exit status): never by the wording of a notice.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "engine/check_v10.h"
#include "engine/ledger.h"
#include "host/host.h"
#include "host/line_sink.h"
#include "host/session.h"
#include "host/tool_settings.h"
#include "rebuild/rebuild.h"
#include "safe_upgrade.h"

namespace schemalift {

// The application name: the default title of the tool's message boxes.
Text app_name();

// A SQL Server identifier quoted for a statement text: [name] with every ']' doubled. The name
// is GBK: a ']' byte that is the second byte of a double-byte character is left alone.
Text quote_identifier(const Text& name);

// Makes database current with "use [database]", sent through via (the Session, or a layer over
// it). On failure the sink gets the notice (with a beep) that says which database could not be
// entered, and false comes back: the caller then sends nothing more, so no work lands in the
// database that stayed current.
bool enter_database(Session& via, const Text& database, LineSink& sink);

// The suite's connection as the tool makes it, and what it found.
struct SuiteConnection {
    bool connected = false;       // connected, with the suite database current
    bool ib_lakeside = false;     // the server holds a database named lakeside (any case)
    Target is_lakeside = Text{};  // its name as the server stores it; empty when none
};

// Fills the Session's settings from the suite's registry values DATABASE and ServerName and the
// password of tool_settings (moved into the Session and wiped there once used), connects, looks
// for lakeside and makes the suite database current. Refuses without a suite database, with
// the settings' error, or when the connection fails, each told to sink as a notice with a beep;
// a suite database that cannot be entered is told by enter_database.
SuiteConnection connect_suite(Host& host, Session& session, ToolSettings& tool_settings, LineSink& sink);

// The notice a face gives after connect_suite's own when the connection was not made.
Notice no_connection_notice();

// The databases one run changes: the suite database, and lakeside when the connection found one
// that is another database.
std::vector<Text> upgrade_databases(const Text& suite, const Target& lakeside);

struct RunOptions {
    Text runpath;               // the run directory, where db.dat is; ends in a separator
    Target lakeside;            // the second database the run upgrades; none when the server has none
    bool apply_package = true;  // the window's cbx_proc
    bool run_scripts = true;    // off: the script directory is skipped on purpose (--no-scripts)
    // Said at the top of each pass's report: the tool's version and db.dat's SHA-256 (hex).
    std::string tool_version;
    std::string package_digest;
    bool write_reports = true;  // off while a plan is made over a Session that sends nothing
    // The backup step's result (start_safe_run), taken before the run by the face: each pass's
    // report records its database's backup, snapshot and fingerprints, and the pass ends by
    // setting the run record to clean or failed. None: no backup step ran (plan).
    const SafeStart* safety = nullptr;
    // The Session those reads and the run record go through, on the same connection: the
    // command line's real session, so that its progress counts only the upgrade's statements.
    // None: the run's own.
    Session* safety_session = nullptr;
    // The command line that undoes this run (undo_command_line, GBK), for the list: when a pass
    // did not end clean, each database's backup and this line are said below the summaries.
    // Empty: neither is said (the command line prints its own).
    Text undo_command;
};

enum class Verdict {
    clean,    // every pass ran to the end, at the final level, no unexpected failure, no difference
    failed,   // the run changed the databases but did not end clean: see the reasons
    refused,  // refused before the first change (by the face's own checks)
    not_run,  // no run
};
std::string_view verdict_name(Verdict verdict);  // "clean", "failed", "refused", "not_run"

struct RunReason {
    enum class Kind {
        not_entered,          // the pass could not make its database current
        unknown_level,        // the driver does not know the level: no schema step ran
        level_not_final,      // the level after the pass is not the final level
        package_not_applied,  // db.dat missing or damaged, or a program's CREATE stopped it
        rebuild_incomplete,   // the script directory not run, a batch failed or the commit failed
        unexpected_failures,  // requests of the pass failed unexpectedly (see the ledger)
        differences,          // the check found differences from V10
        check_incomplete,     // the check could not read everything
        refused,              // the face refused the run before it began (detail says why)
    };
    Kind kind;
    Text database;
    Text detail;  // the level, the record, a count or the face's reason, as the kind needs
};

// The reason's name as the JSON and the report give it ("not_entered", ...).
std::string_view reason_name(RunReason::Kind kind);
// What the reason says of its database, as the report's text (GBK, Chinese).
Text reason_text(const RunReason& reason);

// One commit the pass sent, as the ledger recorded it.
struct CommitOutcome {
    Text item;  // the item it followed ("A12", "存储过程重建提交", ...)
    bool ok = true;
    Text error;
};

struct PassOutcome {
    Text database;
    bool entered = true;       // false: the switch to the database failed and nothing more was sent
    Target level_before;       // as the pass read it; nullopt when the read failed
    Target level_after;        // as the check read it after the pass
    std::string_view steps;    // the schema steps run ("ABC", "BC", "C"; empty: none)
    bool package_run = false;  // the package applier ran (apply_package)
    PackageOutcome package;
    bool rebuild_run = false;  // false with run_scripts off: skipped on purpose
    RebuildOutcome rebuild;
    std::vector<CommitOutcome> commits;
    LedgerCounts counts;
    std::vector<Difference> differences;  // from V10 after the pass
    bool check_complete = true;           // the check could read everything
    std::filesystem::path report_text;    // empty when no report was written
    std::filesystem::path report_json;
    Text report_error;              // why the report could not be written
    std::filesystem::path journal;  // the pass's journal, kept when its report could not be written
    Text journal_error;             // why the journal could not be created or written (the report says so)
    Verdict verdict = Verdict::not_run;  // this pass's own: clean, or failed with a reason of the run
    std::optional<SafetyRecord> safety;  // its backup, snapshot and fingerprint before the first change
    Fingerprint fingerprint_after;       // after the pass (read when safety is there)
    Text run_record_error;               // why the run record could not be set at the end
};

struct RunOutcome {
    std::vector<PassOutcome> passes;
    Verdict verdict = Verdict::not_run;
    std::vector<RunReason> reasons;  // every reason the verdict is not clean, pass by pass

    bool has(RunReason::Kind kind) const;
    // The outcome of a run a face refused before it began.
    static RunOutcome refusal(Text database, Text why);
};

// Told what the run does, in its order. Notices, listings and lines come at the points where
// the window shows its boxes and writes its list lines.
class RunObserver : public LineSink {
public:
    virtual void pass_started(const Text& /*database*/) {}
    virtual void pass_finished(const PassOutcome& /*pass*/) {}
};

// An observer that hands the notices, listings and lines to a sink (the window's ListBoxSink).
class SinkObserver : public RunObserver {
public:
    explicit SinkObserver(LineSink& sink) : sink_(sink) {}
    void notice(const Notice& n) override { sink_.notice(n); }
    void listing(const std::vector<Text>& names) override { sink_.listing(names); }
    void line(const Text& text) override { sink_.line(text); }

private:
    LineSink& sink_;
};

// Runs the upgrade on the Session, whose current database is the suite database. Every request
// of a pass goes through that pass's ledger unchanged; after the passes, each database's
// summary line and its first unexpected failures and differences are told as lines (when
// reports are written).
RunOutcome run_upgrade(Host& host, Session& session, const RunOptions& options, RunObserver& observer);

}  // namespace schemalift
