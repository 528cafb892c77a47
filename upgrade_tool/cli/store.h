// One store's suite database as the command line works on it: the connection the window makes
// (same settings, same registry values unless the command line names the server or the
// database), the levels and stamps of the suite database and lakeside, the pre-flight, the run
// lock, the plan and the upgrade itself, which is the run (run/run.h) the window makes too.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli_host.h"
#include "engine/check_v10.h"
#include "engine/levels.h"
#include "host/odbc_session.h"
#include "host/tool_settings.h"
#include "run/journal.h"
#include "run/run.h"
#include "run/safe_upgrade.h"
#include "run_guard.h"
#include "sessions.h"

namespace schemalift {

// The program name the command's sessions show on the server.
inline constexpr char kProgramName[] = "schemalift";

// Where one store's database is and how to log in: unset parts come from the registry values
// and the tool's settings file, as for the window.
struct StoreTarget {
    std::optional<Text> server_name;
    std::optional<Text> database;
    std::optional<std::filesystem::path> settings_file;
    std::optional<Text> suite_path;  // the script directory in place of the registry value PATH
};

// The steps an upgrade runs from a level (A, B, C of the driver as its level gate names them,
// then the package and the script directory); empty when the level is not one the upgrade knows.
std::vector<std::string> steps_from(const Target& level);

struct DatabaseState {
    Text name;
    Target level;        // UPGRADE_DATE as the upgrade reads it; nullopt when it cannot be read
    Target version;      // DataBase_Version
    Target version_pos;  // DataBase_Version_Pos
    Preflight preflight;
    std::optional<RunRecord> last_run;  // the run record kept with the database; none: no run yet
    Text last_run_error;                // why it could not be read
    // The runs on it whose journals say they did not end (killed, or going on now), oldest first.
    std::vector<JournalRecord> unfinished;
    std::vector<Rows> collations;  // the answer to the collation query, for the plan
    bool level_known() const { return !steps_from(level).empty(); }
};

// What a plan holds: each database's statements in the order the upgrade sends them.
struct Plan {
    struct Section {
        Text database;
        Text level;
        std::vector<Text> statements;
    };
    std::vector<Section> sections;
    std::size_t count() const;
};

// The plan for the suite database `suite` at `level` (and lakeside at its own level when
// given), from the package and the script directory this host sees; nothing is sent anywhere.
// collations: each database's answer to the collation query by its name folded to lower case;
// a database without one is planned with the statements as the step lists write them.
Plan make_plan(const Text& runpath, const Text& suite, const Text& level,
               const std::optional<std::pair<Text, Text>>& lakeside,
               std::map<Text, std::vector<Rows>> collations = {});

// The plan as a script for sqlcmd or bsqldb: each batch followed by a line GO (GBK text).
Text plan_script(const Plan& plan);

class Store {
public:
    explicit Store(const StoreTarget& target);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Connects as the window does (connect_suite); false with the reason in error() when it
    // could not.
    bool connect();
    const Text& error() const { return error_; }
    // Why there is no connection, as one line of one language (UTF-8): "no connection: " and
    // the server's or the driver's text, or else the tool's own message alone.
    std::string refusal() const;

    // The suite database and lakeside (when it is another database), after connect.
    std::vector<Text> databases() const { return upgrade_databases(session_.settings.database, lakeside_); }
    // Reads one database's level, stamps and pre-flight; the suite database is current after.
    DatabaseState read_state(const Text& database);
    RunLock take_lock(const Text& database) { return take_run_lock(odbc_session_, database); }

    Plan plan(const std::vector<DatabaseState>& states) const;

    // Runs the upgrade (which keeps the ledger, checks each database and writes the reports);
    // on_statement sees every statement before it is sent, and the run's notices go to the
    // host's messages. What the run did comes back.
    // options: the run's own choices (run_scripts, tool_version, package_digest, and safety:
    // the backup step's start); the run directory and lakeside are the store's.
    RunOutcome upgrade(std::function<void(const Text&)> on_statement, RunOptions options = {});

    // The lakeside database the connection found; leave_lakeside: another store's run upgrades it.
    Target lakeside() const { return lakeside_; }
    void leave_lakeside() { lakeside_.reset(); }

    // Once stopped() is true, no statement of the upgrade is sent: each fails at once, saying
    // so, and the run ends its passes, checks and reports as for any failure.
    void stop_when(std::function<bool()> stopped) { stopped_ = std::move(stopped); }

    // A rehearsal's run goes to copies: suite_copy becomes the suite database (current after;
    // false when it cannot be entered) and lakeside_copy the second pass's database, until
    // leave_copies makes the store's own databases its databases again (the suite current).
    bool enter_copies(const Text& suite_copy, const Target& lakeside_copy);
    void leave_copies();

    // The backup step before the first change (start_safe_run) on the store's own connection,
    // into the setting backup_dir or the instance's default backup folder.
    Result<SafeStart> start_safe(const std::vector<DatabaseState>& states, bool no_backup);

    // The check of one database against V10 (only reads); the suite database is current after.
    V10Check verify(const Text& database);
    // Whether every program the script directory creates is in database (only reads); false
    // when the script directory cannot be read. The suite database is current after.
    bool script_programs_present(const Text& database);

    // Nothing is sent after deadline, and no answer is waited for beyond it (OdbcSession).
    void set_deadline(OdbcSession::Clock::time_point deadline) { odbc_session_.set_deadline(deadline); }
    bool deadline_reached() const { return odbc_session_.deadline_reached(); }

    // Messages the shared code showed, in order.
    const std::vector<CliHost::Message>& messages() const { return host_.messages; }
    CliHost& host() { return host_; }
    Session& session() { return odbc_session_; }
    const Text& runpath() const { return runpath_; }
    const Text& backup_dir() const { return settings_.backup_dir; }

    // Commits what the last rebuild left open and closes the connection (the run lock goes
    // with it), as the window does when it closes.
    void disconnect();

private:
    CliHost host_;
    ToolSettings settings_;
    OdbcSession odbc_session_;
    ObservedSession session_;
    Text runpath_;                                // the start directory and one separator: db.dat is there
    Target lakeside_;                             // the lakeside database the connection found
    std::optional<std::pair<Text, Target>> own_;  // the suite and lakeside while copies stand in
    Text error_;
    Text server_error_;  // the server's or the driver's text of a failed connection
    std::function<bool()> stopped_;
};

}  // namespace schemalift
