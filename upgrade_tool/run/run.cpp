#include "run.h"

#include <chrono>
#include <deque>
#include <memory>

#include "engine/levels.h"
#include "engine/upgrade.h"
#include "host/suite.h"
#include "journal.h"
#include "report.h"

namespace schemalift {

Text app_name() { return gbk(u8"云杉管理软件V10"); }

Text quote_identifier(const Text& name) {
    Text out;
    out.reserve(name.size() + 2);
    out += '[';
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto byte = static_cast<unsigned char>(name[i]);
        out += name[i];
        if (byte >= 0x81 && byte <= 0xFE && i + 1 < name.size()) {
            out += name[++i];  // second byte of a double-byte character, whatever its value
        } else if (name[i] == ']') {
            out += ']';
        }
    }
    out += ']';
    return out;
}

bool enter_database(Session& via, const Text& database, LineSink& sink) {
    via.execute_immediate("use " + quote_identifier(database));
    if (via.sql_code() == 0) return true;
    const Text why = via.sql_err_text();
    sink.notice({app_name(),
                 gbk(u8"不能进入数据库 ") + database + gbk(u8"，升级未在其中进行。(错误信息：") + why + ")",
                 true});
    return false;
}

SuiteConnection connect_suite(Host& host, Session& session, ToolSettings& tool_settings, LineSink& sink) {
    SuiteConnection found;
    SessionSettings& s = session.settings;
    s.dbms = "MSS Microsoft SQL Server";
    host.registry_get(kSuiteRegistryKey, "DATABASE", s.database);
    const Text registry_error = host.registry_error();
    // Moved, not copied: the password stays in the one buffer it was read into.
    s.log_pass = std::move(tool_settings.log_pass);
    wipe_secret(tool_settings.log_pass);
    host.registry_get(kSuiteRegistryKey, "ServerName", s.server_name);
    s.log_id = kSuiteLogin;
    s.db_parm.clear();
    s.lock = "RU";
    session.set_auto_commit(true);

    auto refuse = [&](const Text& why) {
        wipe_secret(s.log_pass);
        sink.notice({app_name(), gbk(u8"不能连接到数据库！(错误信息：") + why + ")", true});
        return found;
    };
    // Without a database the login would land in master and the upgrade would run there.
    if (text::trim_blanks(s.database).empty() && !registry_error.empty()) return refuse(registry_error);
    if (text::trim_blanks(s.database).empty())
        return refuse(gbk(u8"未配置套件数据库（注册表值 DATABASE 为空）"));
    if (!tool_settings.error.empty()) return refuse(tool_settings.error);

    bool connected = false;
    Text ls_database;
    {
        BusyPointer busy(host);  // back before a failure is shown
        session.connect();
        connected = session.sql_code() == 0;
        if (connected) {
            ls_database = s.database;
            session.execute_immediate("use master");
            session.execute_statement("SELECT Name FROM sysdatabases WHERE Lower ( Name ) ='lakeside'",
                                      {&found.is_lakeside});
            found.ib_lakeside = found.is_lakeside && !text::trim_blanks(*found.is_lakeside).empty();
        }
    }
    if (!connected) return refuse(session.sql_err_text());
    found.connected = enter_database(session, ls_database, sink);
    return found;
}

Notice no_connection_notice() { return {app_name(), gbk(u8"不能连接到数据库")}; }

std::vector<Text> upgrade_databases(const Text& suite, const Target& lakeside) {
    std::vector<Text> dbs{suite};
    if (lakeside && text::lower_ascii(*lakeside) != text::lower_ascii(suite)) dbs.push_back(*lakeside);
    return dbs;
}

std::string_view verdict_name(Verdict verdict) {
    switch (verdict) {
        case Verdict::clean: return "clean";
        case Verdict::failed: return "failed";
        case Verdict::refused: return "refused";
        case Verdict::not_run: return "not_run";
    }
    return "not_run";
}

bool RunOutcome::has(RunReason::Kind kind) const {
    for (const RunReason& r : reasons)
        if (r.kind == kind) return true;
    return false;
}

std::string_view reason_name(RunReason::Kind kind) {
    using K = RunReason::Kind;
    switch (kind) {
        case K::not_entered: return "not_entered";
        case K::unknown_level: return "unknown_level";
        case K::level_not_final: return "level_not_final";
        case K::package_not_applied: return "package_not_applied";
        case K::rebuild_incomplete: return "rebuild_incomplete";
        case K::unexpected_failures: return "unexpected_failures";
        case K::differences: return "differences";
        case K::check_incomplete: return "check_incomplete";
        case K::refused: return "refused";
    }
    return "refused";
}

Text reason_text(const RunReason& r) {
    using K = RunReason::Kind;
    const Text& d = r.detail;
    switch (r.kind) {
        case K::not_entered: return gbk(u8"不能进入数据库 ") + r.database;
        case K::unknown_level: return gbk(u8"级别 ") + d + gbk(u8" 不是升级程序认识的级别，架构步骤未执行");
        case K::level_not_final:
            return gbk(u8"升级后级别为 ") + (d.empty() ? gbk(u8"（无）") : d) + gbk(u8"，不是 ") +
                   Text(kFinalLevel);
        case K::package_not_applied:
            return gbk(u8"升级包 db.dat 未完整执行") +
                   (d.empty() ? Text{} : gbk(u8"（停在 ") + d + gbk(u8"）"));
        case K::rebuild_incomplete: return gbk(u8"脚本目录未完整执行（") + d + gbk(u8" 个批处理失败）");
        case K::unexpected_failures: return d + gbk(u8" 个请求意外失败");
        case K::differences: return gbk(u8"与 V10 有 ") + d + gbk(u8" 处差异");
        case K::check_incomplete: return gbk(u8"检查未能读取全部内容");
        case K::refused: return gbk(u8"升级被拒绝：") + d;
    }
    return d;
}

RunOutcome RunOutcome::refusal(Text database, Text why) {
    RunOutcome outcome;
    outcome.verdict = Verdict::refused;
    outcome.reasons.push_back({RunReason::Kind::refused, std::move(database), std::move(why)});
    return outcome;
}

namespace {

// The UPGRADE_DATE row for a database that has none, in t_sys_system's column order. Text
// that is not ASCII goes as N'...': a non-Unicode literal would be converted through the code
// page of the database's default collation, and a database whose default collation is not
// Chinese would store '?'.
Text level_row_insert() {
    return gbk(u8"insert t_sys_system values ( 'UPGRADE_DATE' , 'UPGRADE_DATE' , '") + Text(kNeverUpgraded) +
           gbk(u8"' , N'是' , '' , '' , null , null , null )");
}

// How many unexpected failures and differences of each database the list shows below its
// summary line; the report holds them all.
constexpr std::size_t kListedDetails = 10;

// One pass: its requests are in the ledger; the check reads the database after the pass, on the
// run's own Session, so that its reads are not part of the pass, and the report is written at once.
struct Pass {
    Ledger ledger;
    std::unique_ptr<RunJournal> journal;  // the ledger as the pass goes, until its report is written
    RunReport report;
    WrittenReport written;
    PassOutcome outcome;
};

class Run {
public:
    Run(Host& host, Session& session, const RunOptions& options, RunObserver& observer)
        : host_(host), session_(session), options_(options), observer_(observer) {}

    RunOutcome run();

private:
    void open_journal(Pass& pass, const Text& database);
    void upgrade_pass(Pass& pass);
    void finish_pass(Pass& pass, const Text& database, bool checked);
    void show_summaries();
    static std::vector<RunReason> reasons_of(const PassOutcome& pass, const RunOptions& options);
    Session& safety_session() { return options_.safety_session ? *options_.safety_session : session_; }

    Host& host_;
    Session& session_;
    const RunOptions& options_;
    RunObserver& observer_;
    Target ls_upgrade_date_ = Text{};  // not reset between the two passes
    std::deque<Pass> passes_;  // a pass's report points into its ledger: the passes stay where they are
};

RunOutcome Run::run() {
    bool lb_too = false;
    Text database = session_.settings.database;
    for (;;) {
        Pass& pass = passes_.emplace_back();
        pass.report.started = std::chrono::system_clock::now();
        if (lb_too) database = *options_.lakeside;
        if (options_.write_reports) open_journal(pass, database);
        observer_.pass_started(database);
        bool entered = true;
        if (lb_too) {
            // The switch to the lakeside database is the first request of its pass. A failed
            // switch would run the pass on the first pass's database again: it ends there.
            LedgerSession session(session_, pass.ledger);
            session.set_context(RequestKind::Switch, "use", "use " + quote_identifier(database));
            entered = enter_database(session, database, observer_);
        }
        pass.outcome.entered = entered;
        if (entered) upgrade_pass(pass);
        finish_pass(pass, database, entered);
        observer_.pass_finished(pass.outcome);

        if (entered && !lb_too && options_.lakeside) {
            lb_too = true;
            continue;
        }
        break;
    }
    show_summaries();

    RunOutcome outcome;
    for (Pass& pass : passes_) {
        for (RunReason& r : reasons_of(pass.outcome, options_)) outcome.reasons.push_back(std::move(r));
        outcome.passes.push_back(std::move(pass.outcome));
    }
    outcome.verdict = outcome.reasons.empty() ? Verdict::clean : Verdict::failed;
    return outcome;
}

// The pass's journal beside its reports, before its first request. A journal that cannot be
// created is said in the report; the pass runs without it (its report is the record then).
void Run::open_journal(Pass& pass, const Text& database) {
    const auto dir = report_directory();
    if (!dir) return;  // the report says there is no reports directory
    auto journal = RunJournal::create(*dir, session_.settings.server_name, database, pass.report.started,
                                      options_.safety ? options_.safety->run_id : Text{});
    if (!journal) {
        pass.outcome.journal_error = journal.error();
        return;
    }
    pass.journal = std::move(*journal);
    pass.ledger.set_journal(pass.journal.get());
}

// The pass over the current database, under the busy pointer.
void Run::upgrade_pass(Pass& pass) {
    BusyPointer busy(host_);
    // The collations the schema statements keep, read once, as the check reads, on the run's
    // own Session: a read outside the ledger that changes nothing.
    const SuiteCollations collations = read_suite_collations(session_);
    LedgerSession session(session_, pass.ledger);
    session.set_context(RequestKind::Statement, {});

    // A failed select leaves the level as it was.
    session.name_request({"level", "select UPGRADE_DATE"});
    session.execute_statement(kLevelSelect, {&ls_upgrade_date_});
    pass.report.level_before = session.sql_code() == 0 ? ls_upgrade_date_ : Target{};
    if (ls_upgrade_date_ && *ls_upgrade_date_ == kNeverUpgraded) {
        session.name_request({"level row", "insert UPGRADE_DATE", expected::kRowExists});
        session.execute_statement(level_row_insert());
        session.commit();
    }

    pass.outcome.steps = wf_dbupgrade_2007(session, observer_, collations).steps;

    // The package is applied with every statement committing itself.
    session.set_auto_commit(true);
    session.set_context(RequestKind::Program, "db.dat");
    if (options_.apply_package) {
        pass.outcome.package_run = true;
        pass.outcome.package = cb_put_clicked(host_, session, options_.runpath, app_name(), observer_);
    }
    // The rebuild from the script directory runs in one transaction, which it commits before
    // its closing notice says what was rebuilt.
    session.set_context(RequestKind::Statement, {});
    session.set_auto_commit(false);
    session.commit();
    if (!options_.run_scripts) return;
    session.set_context(RequestKind::Batch, "32k");
    pass.outcome.rebuild_run = true;
    pass.outcome.rebuild = wf_exec_sql(host_, session, observer_);
}

// checked false: the pass could not enter its database, so the database that stayed current is
// not checked in its name; the report holds the requests alone.
void Run::finish_pass(Pass& pass, const Text& database, bool checked) {
    if (checked) {
        const V10Check check = verify_v10(session_, package_programs(host_, session_, options_.runpath));
        pass.report.database = check.database ? *check.database : database;
        pass.report.level_after = check.level;
        pass.report.differences = check.differences;
        pass.outcome.check_complete = check.complete;
    } else {
        pass.report.database = database;
        pass.outcome.check_complete = false;
    }
    pass.report.server = session_.settings.server_name;
    pass.report.ledger = &pass.ledger;
    pass.report.ended = std::chrono::system_clock::now();
    PassOutcome& out = pass.outcome;
    if (options_.safety) {
        pass.report.run_id = options_.safety->run_id;
        pass.report.no_backup = options_.safety->no_backup;
        for (const SafetyRecord& rec : options_.safety->databases)
            if (text::lower_ascii(rec.database) == text::lower_ascii(database)) out.safety = rec;
        if (out.safety) pass.report.safety = &*out.safety;
        if (checked) out.fingerprint_after = read_fingerprint(safety_session(), database);
        pass.report.fingerprint_after = out.fingerprint_after;
    }

    out.database = pass.report.database;
    out.level_before = pass.report.level_before;
    out.level_after = pass.report.level_after;
    out.differences = pass.report.differences;
    out.counts = pass.ledger.counts();
    for (const LedgerEntry& e : pass.ledger.entries())
        if (e.kind == RequestKind::Transaction && e.object == "commit")
            out.commits.push_back({e.item, e.outcome == Outcome::Done, e.message});

    // The report opens with this pass's verdict and every reason of it.
    const std::vector<RunReason> reasons = reasons_of(out, options_);
    out.verdict = reasons.empty() ? Verdict::clean : Verdict::failed;
    pass.report.verdict = verdict_name(out.verdict);
    for (const RunReason& r : reasons)
        pass.report.reasons.push_back({std::string(reason_name(r.kind)), text::to_utf8(reason_text(r))});
    pass.report.tool_version = options_.tool_version;
    pass.report.package_digest = options_.package_digest;
    pass.report.scripts_skipped = !options_.run_scripts;
    if (pass.journal && !pass.journal->error().empty()) out.journal_error = pass.journal->error();
    if (!out.journal_error.empty())
        pass.report.notes.push_back(text::to_utf8(gbk(u8"运行日志未能写入：") + out.journal_error));
    if (options_.write_reports) pass.written = write_report(pass.report);
    // The report holds everything the journal does: the journal goes once the report is there,
    // and stays, with its end line, as the pass's record when the report could not be written.
    if (pass.journal) {
        pass.ledger.set_journal(nullptr);
        pass.journal->finish(pass.report.verdict, !pass.written.ok);
        if (!pass.written.ok) out.journal = pass.journal->path();
    }
    if (pass.written.ok) {
        out.report_text = pass.written.text_path;
        out.report_json = pass.written.json_path;
    } else if (options_.write_reports) {
        out.report_error = pass.written.error;
    }
    // The run record says how the pass ended: clean only when the run has no reason against it.
    if (options_.safety && out.safety) {
        const bool clean = reasons_of(out, options_).empty();
        if (Status<> w =
                finish_safe_run(safety_session(), *options_.safety, database, clean, out.fingerprint_after);
            !w)
            out.run_record_error = w.error();
    }
}

// After the last notice: per database one summary line with the report's path, and below it
// the first unexpected failures and differences; each line goes above the older ones, so they
// are told last line first.
void Run::show_summaries() {
    if (!options_.write_reports) return;
    std::vector<Text> lines;
    for (Pass& pass : passes_) {
        lines.push_back(summary_line(pass.report, pass.written));
        for (Text& line : detail_lines(pass.report, kListedDetails)) lines.push_back(std::move(line));
    }
    // After a run that did not end clean, below them: what was backed up before the first change
    // and the command line that brings every database back to where it was. A clean run's list
    // holds its summaries alone.
    bool clean = true;
    for (const Pass& pass : passes_) clean = clean && reasons_of(pass.outcome, options_).empty();
    if (!clean && options_.safety && !options_.undo_command.empty()) {
        bool backed_up = false;
        for (const SafetyRecord& rec : options_.safety->databases)
            if (Text line = backup_line(rec); !line.empty()) {
                lines.push_back(std::move(line));
                backed_up = true;
            }
        if (backed_up) lines.push_back(gbk(u8"撤销本次升级：") + options_.undo_command);
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) observer_.line(*it);
}

std::vector<RunReason> Run::reasons_of(const PassOutcome& p, const RunOptions& options) {
    using K = RunReason::Kind;
    std::vector<RunReason> out;
    auto add = [&](K kind, Text detail = {}) { out.push_back({kind, p.database, std::move(detail)}); };
    if (!p.entered) add(K::not_entered);
    if (p.entered && p.steps.empty()) add(K::unknown_level, p.level_before.value_or(Text{}));
    if (!p.level_after || *p.level_after != kFinalLevel)
        add(K::level_not_final, p.level_after.value_or(Text{}));
    if (p.entered && options.apply_package && !p.package.applied())
        add(K::package_not_applied, p.package.stopped_by);
    if (p.entered && options.run_scripts && !p.rebuild.clean())
        add(K::rebuild_incomplete, std::to_string(p.rebuild.failed.size()));
    if (p.counts.unexpected_failures)
        add(K::unexpected_failures, std::to_string(p.counts.unexpected_failures));
    if (!p.differences.empty()) add(K::differences, std::to_string(p.differences.size()));
    if (p.entered && !p.check_complete) add(K::check_incomplete);
    return out;
}

}  // namespace

RunOutcome run_upgrade(Host& host, Session& session, const RunOptions& options, RunObserver& observer) {
    return Run(host, session, options, observer).run();
}

}  // namespace schemalift
