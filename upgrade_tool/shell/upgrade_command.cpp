#include "upgrade_command.h"

#include <chrono>
#include <deque>
#include <vector>

#include "engine/check_v10.h"
#include "engine/ledger.h"
#include "engine/upgrade.h"
#include "rebuild/rebuild.h"
#include "report.h"
#include "w_schemalift.h"

namespace schemalift {

namespace {

constexpr char kNeverUpgraded[] = "00000000";

// The UPGRADE_DATE row for a database that has none, in t_sys_system's column order.
Text level_row_insert() {
    return gbk(u8"insert t_sys_system values ( 'UPGRADE_DATE' , 'UPGRADE_DATE' , '00000000' , '是' , '' , '' , null , null , null )");
}

// How many unexpected failures and differences of each database the list shows below its
// summary line; the report holds them all.
constexpr std::size_t kListedDetails = 10;

// The report of one pass: its requests are in the ledger; the check reads the database after
// the pass, on the tool's own Session, so that its reads are not part of the run, and the
// report is written at once.
struct Pass {
    Ledger ledger;
    RunReport report;
    WrittenReport written;
    bool check_complete = true;
};

// checked false: the pass could not enter its database, so the database that stayed current is
// not checked in its name; the report holds the requests alone.
void finish_pass(WSchemalift& w, Pass& pass, const Text& database, bool checked = true) {
    if (checked) {
        const V10Check check = verify_v10(w.session, package_programs(w.host, w.session, w.is_runpath));
        pass.report.database = check.database ? *check.database : database;
        pass.report.level_after = check.level;
        pass.report.differences = check.differences;
        pass.check_complete = check.complete;
    } else {
        pass.report.database = database;
        pass.check_complete = false;
    }
    pass.report.ended = std::chrono::system_clock::now();
    pass.report.server = w.session.settings.server_name;
    pass.report.ledger = &pass.ledger;
    if (w.write_reports) pass.written = write_report(pass.report);
}

// One pass of the upgrade over the current database, under the busy pointer. Every request
// goes through the pass's ledger unchanged; the check and the report follow.
void upgrade_pass(WSchemalift& w, Target& ls_upgrade_date, Pass& pass, const Text& database) {
    Host& host = w.host;
    BusyPointer busy(host);
    LedgerSession session(w.session, pass.ledger);
    w.command_session = &session;
    session.set_context(RequestKind::Statement, {});

    // A failed select leaves the level as it was.
    session.name_request({"level", "select UPGRADE_DATE"});
    session.execute_statement(kLevelSelect, {&ls_upgrade_date});
    pass.report.level_before = session.sql_code() == 0 ? ls_upgrade_date : Target{};
    if (ls_upgrade_date && *ls_upgrade_date == kNeverUpgraded) {
        session.name_request({"level row", "insert UPGRADE_DATE", expected::kRowExists});
        session.execute_statement(level_row_insert());
        session.commit();
    }

    wf_dbupgrade_2007(host, session);

    // The package is applied with every statement committing itself.
    session.set_auto_commit(true);
    session.set_context(RequestKind::Program, "db.dat");
    if (w.cbx_proc.checked()) w.cb_put.trigger_event("clicked");
    // The rebuild from the script directory runs in one transaction, which it commits before
    // its closing box says what was rebuilt.
    session.set_context(RequestKind::Statement, {});
    session.set_auto_commit(false);
    session.commit();
    session.set_context(RequestKind::Batch, "32k");
    wf_exec_sql(host, session, w.lb_1, w.lb_2);
    w.command_session = nullptr;

    finish_pass(w, pass, database);
}

// After the last box: per database one summary line with the report's path, and below it the
// first unexpected failures and differences; lb_2 shows its newest lines at the top.
void show_summaries(WSchemalift& w, std::deque<Pass>& passes) {
    std::vector<Text> lines;
    w.last_upgrade.clear();
    for (Pass& pass : passes) {
        const LedgerCounts counts = pass.ledger.counts();
        w.last_upgrade.push_back({pass.report.database, pass.report.level_before, pass.report.level_after,
                                  counts.done, counts.expected_failures, counts.unexpected_failures,
                                  pass.report.differences.size(), pass.check_complete,
                                  pass.written.ok ? pass.written.text_path : std::filesystem::path()});
        if (!w.write_reports) continue;
        lines.push_back(summary_line(pass.report, pass.written));
        for (Text& line : detail_lines(pass.report, kListedDetails)) lines.push_back(std::move(line));
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) w.lb_2.insert_item(*it, 1);
}

}  // namespace

void upgrade_command(WSchemalift& w) {
    Target ls_upgrade_date = Text{};  // not reset between the two passes
    bool lb_too = false;
    std::deque<Pass> passes;  // a pass's report points into its ledger: the passes stay where they are
    Text database = w.session.settings.database;

    for (;;) {
        Pass& pass = passes.emplace_back();
        pass.report.started = std::chrono::system_clock::now();
        bool entered = true;
        if (lb_too) {
            // The switch to the lakeside database is the first request of its pass. A failed
            // switch would run the pass on the first pass's database again: it ends there.
            LedgerSession session(w.session, pass.ledger);
            session.set_context(RequestKind::Switch, "use", "use " + quote_identifier(*w.is_lakeside));
            database = *w.is_lakeside;
            entered = w.wf_use_database(session, database);
        }
        if (entered) upgrade_pass(w, ls_upgrade_date, pass, database);
        else finish_pass(w, pass, database, false);

        if (entered && !lb_too && w.ib_lakeside && w.is_lakeside) {
            lb_too = true;
            continue;
        }
        show_summaries(w, passes);
        w.cb_1.set_enabled(false);
        return;
    }
}

}  // namespace schemalift
