#include "upgrade_run.h"

#include <algorithm>
#include <chrono>

#include "host/version.h"
#include "rebuild/package.h"
#include "rehearse.h"
#include "report.h"

namespace schemalift::cli {

namespace {

std::string u8(const Text& t) { return text::to_utf8(t); }

}  // namespace

std::string level_text(const Target& level) { return level ? u8(*level) : std::string("(unreadable)"); }

int exit_status(Verdict verdict) {
    switch (verdict) {
        case Verdict::clean: return kExitOk;
        case Verdict::failed: return kExitFailed;
        case Verdict::refused:
        case Verdict::not_run: return kExitRefused;
    }
    return kExitRefused;
}

std::string failure_reason(const RunOutcome& outcome) {
    using K = RunReason::Kind;
    if (outcome.verdict == Verdict::refused) {
        for (const RunReason& r : outcome.reasons)
            if (r.kind == K::refused) return u8(r.detail);
        return {};
    }
    if (outcome.verdict != Verdict::failed) return {};
    if (outcome.has(K::level_not_final)) return "a database did not reach level " + std::string(kFinalLevel);
    if (outcome.has(K::not_entered) || outcome.has(K::unknown_level) || outcome.has(K::package_not_applied) ||
        outcome.has(K::rebuild_incomplete))
        return "the package or the script directory was not applied completely";
    std::size_t unexpected = 0, differences = 0;
    for (const PassOutcome& pass : outcome.passes) {
        unexpected += pass.counts.unexpected_failures;
        differences += pass.differences.size();
    }
    if (unexpected) return std::to_string(unexpected) + " requests failed unexpectedly";
    return std::to_string(differences) + " differences from V10";
}

namespace {

// The package: present, readable, matching its digest file, every record readable.
void check_package(Host& host, const Text& runpath, SourceCheck& out) {
    const Text path = runpath + "db.dat";
    if (!host.file_exists(path)) {
        out.problems.push_back("the package " + u8(path) + " is missing");
        return;
    }
    Text content;
    if (!package::read_file(host, path, content)) {
        out.problems.push_back("the package " + u8(path) + " cannot be read");
        return;
    }
    out.package_digest = package::digest_line(content, "db.dat").substr(0, 64);
    const package::DigestCheck digest = package::check_digest(host, path, content);
    if (digest.outcome == package::DigestCheck::Outcome::Mismatch) {
        out.problems.push_back("the package " + u8(path) + " does not match its digest file db.dat.sha256");
        return;
    }
    out.package_verified = digest.outcome == package::DigestCheck::Outcome::Verified;
    package::ReadResult r = package::read(content);
    if (r.damage)
        out.problems.push_back("the package " + u8(path) + " is damaged: " + package::describe_en(*r.damage));
}

// The script directory: configured, listed, every script readable to its end and valid GBK.
void check_scripts(Host& host, SourceCheck& out) {
    Text dir;
    host.registry_get(kSuiteRegistryKey, "PATH", dir);
    if (text::trim_blanks(dir).empty()) {
        out.problems.push_back(
            "the script directory is not configured (the registry value PATH is empty): "
            "give --suite-path DIR, or --no-scripts to skip it");
        return;
    }
    dir += kPathSeparator;
    dir += "32k";
    dir += kPathSeparator;
    out.script_directory = dir;
    const Result<std::vector<Text>> listed = sorted_file_list(host, dir + "*.sql");
    if (!listed) {
        out.problems.push_back("the script directory " + u8(dir) + " cannot be read");
        return;
    }
    for (const Text& name : host.unspellable_names())
        out.problems.push_back("the script " + u8(name) + " of " + u8(dir) +
                               " has a name without a GBK spelling");
    for (const Text& name : *listed) {
        ++out.scripts;
        const int handle =
            host.file_open(dir + name, FileMode::Line, FileAccess::Read, FileLock::Write, WriteMode::Replace);
        if (handle < 0) {
            out.problems.push_back("the script " + u8(dir + name) + " cannot be opened" +
                                   (host.file_error().empty() ? "" : ": " + u8(host.file_error())));
            continue;
        }
        Text line;
        int n = 0, line_no = 0;
        std::string bad;
        while ((n = host.file_read(handle, line)) >= 0) {
            ++line_no;
            if (bad.empty())
                if (auto at = text::first_invalid_gbk(line))
                    bad = "line " + std::to_string(line_no) + " of the script " + u8(dir + name) +
                          " is not valid GBK (byte " + std::to_string(*at + 1) + ")";
        }
        host.file_close(handle);
        if (n == kFileError) bad = "the script " + u8(dir + name) + " cannot be read to its end";
        if (!bad.empty()) out.problems.push_back(bad);
    }
}

}  // namespace

SourceCheck check_sources(Host& host, const Text& runpath, bool with_scripts) {
    SourceCheck out;
    check_package(host, runpath, out);
    out.scripts_skipped = !with_scripts;
    if (with_scripts) check_scripts(host, out);
    return out;
}

std::string package_problem(Host& host, const Text& runpath) {
    SourceCheck c;
    check_package(host, runpath, c);
    return c.problems.empty() ? std::string{} : c.problems.front();
}

std::vector<std::string> outcome_reasons(const RunOutcome& outcome) {
    using K = RunReason::Kind;
    std::vector<std::string> out;
    for (const RunReason& r : outcome.reasons) {
        const std::string db = u8(r.database), d = u8(r.detail);
        switch (r.kind) {
            case K::not_entered: out.push_back("database " + db + " could not be entered"); break;
            case K::unknown_level:
                out.push_back("database " + db + " is at level " + d + ", which the upgrade does not know");
                break;
            case K::level_not_final:
                out.push_back("database " + db + " ended at level " + (d.empty() ? "(unreadable)" : d) +
                              ", not " + std::string(kFinalLevel));
                break;
            case K::package_not_applied:
                out.push_back("the package was not applied completely on " + db +
                              (d.empty() ? "" : " (stopped by " + d + ")"));
                break;
            case K::rebuild_incomplete:
                out.push_back("the script directory was not applied completely on " + db + " (" + d +
                              " batches failed)");
                break;
            case K::unexpected_failures: out.push_back(d + " requests failed unexpectedly on " + db); break;
            case K::differences: out.push_back(d + " differences from V10 on " + db); break;
            case K::check_incomplete: out.push_back("the check could not read everything on " + db); break;
            case K::refused: out.push_back(d); break;
        }
    }
    return out;
}

std::string unfinished_run_line(const Text& database, const JournalRecord& j) {
    std::string line = "the run on " + u8(database) + " started " + j.started +
                       (j.running ? " is going on now" : " did not end") + ": " + std::to_string(j.sent) +
                       " requests sent (" + std::to_string(j.counts.done) + " done, " +
                       std::to_string(j.counts.expected_failures) + " expected failures, " +
                       std::to_string(j.counts.unexpected_failures) + " unexpected failures), " +
                       std::to_string(j.commits) + " commits" +
                       (j.last_commit.empty() ? "" : " (the last after " + j.last_commit + ")");
    if (j.in_flight) line += "; in flight: " + *j.in_flight + ", sent " + j.in_flight_sent + ", no answer";
    return line + "; journal " + text::path_to_utf8(j.path);
}

json::Value unfinished_run_json(const JournalRecord& j) {
    return json::Object{
        {"journal", text::path_to_utf8(j.path)},
        {"started", j.started},
        {"run_id", j.run_id.empty() ? json::Value() : json::Value(j.run_id)},
        {"running", j.running},
        {"requests_sent", j.sent},
        {"done", j.counts.done},
        {"expected_failures", j.counts.expected_failures},
        {"unexpected_failures", j.counts.unexpected_failures},
        {"commits", j.commits},
        {"last_commit", j.last_commit.empty() ? json::Value() : json::Value(j.last_commit)},
        {"in_flight", j.in_flight ? json::Value(*j.in_flight) : json::Value()},
        {"in_flight_sent", j.in_flight ? json::Value(j.in_flight_sent) : json::Value()},
    };
}

std::vector<std::string> backup_warnings(const DatabaseState& state) {
    std::vector<std::string> out;
    const Preflight& p = state.preflight;
    const std::string db = u8(state.name);
    if (!p.backup_read)
        out.push_back("the backup history of " + db + " cannot be read");
    else if (!p.last_full_backup)
        out.push_back(db + " has no full backup");
    else if (!p.backup_recent)
        out.push_back("the last full backup of " + db + " (" + u8(*p.last_full_backup) + ") is older than " +
                      std::to_string(kRecentBackupHours) + " hours");
    return out;
}

std::vector<std::string> preflight_refusals(const DatabaseState& state, bool backup_in_hand) {
    std::vector<std::string> out;
    const Preflight& p = state.preflight;
    const std::string db = u8(state.name);
    if (!p.sessions_read) out.push_back("the sessions connected to " + db + " cannot be read");
    if (!p.other_sessions.empty()) {
        std::string who;
        for (const auto& s : p.other_sessions) who += (who.empty() ? "" : ", ") + u8(describe_session(s));
        out.push_back("other sessions are connected to " + db + ": " + who);
    }
    if (!backup_in_hand)
        for (std::string& w : backup_warnings(state)) out.push_back(std::move(w));
    return out;
}

OpenedStore open_store(Store& store) {
    OpenedStore o;
    const bool connected = store.connect();
    o.server_name = store.session().settings.server_name;
    o.database = store.session().settings.database;
    if (!connected) {
        o.refusal = store.refusal();
        return o;
    }
    for (const Text& db : store.databases()) o.states.push_back(store.read_state(db));
    for (const auto& s : o.states)
        if (!s.level_known()) {
            o.refusal = "unknown level " + level_text(s.level) + " of database " + u8(s.name);
            break;
        }
    return o;
}

std::vector<std::string> before_first_change(Store& store, const std::vector<DatabaseState>& states,
                                             const Options& options, SourceCheck& sources, bool take_lock) {
    std::vector<std::string> refusals;
    for (const auto& s : states)
        if (!s.level_known())
            refusals.push_back("unknown level " + level_text(s.level) + " of database " + u8(s.name));
    sources = check_sources(store.host(), store.runpath(), !options.no_scripts);
    refusals.insert(refusals.end(), sources.problems.begin(), sources.problems.end());
    if (!refusals.empty()) return refusals;

    if (take_lock)
        for (const auto& s : states) {
            RunLock lock = store.take_lock(s.name);
            if (lock.held) continue;
            std::string why = "an upgrade is already running on " + u8(s.name);
            std::string who;
            for (const auto& h : lock.holders) who += (who.empty() ? "" : ", ") + u8(describe_session(h));
            if (!who.empty()) why += " (" + who + ")";
            if (!lock.code) why += " (the server did not grant the run lock)";
            return {why};
        }
    if (!options.force) {
        for (const auto& s : states)
            for (const auto& f : preflight_refusals(s, !options.no_backup)) refusals.push_back(f);
        if (!refusals.empty()) refusals.back() += " (--force runs it anyway)";
    }
    return refusals;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
}

StoreResult upgrade_store(const StoreTarget& target, const Options& options, bool skip_when_done,
                          const UpgradeHooks& hooks) {
    StoreResult r;
    const auto started = std::chrono::steady_clock::now();
    Store store(target);
    if (hooks.message) store.host().on_message = hooks.message;
    if (hooks.stopped) store.stop_when(hooks.stopped);
    if (options.store_timeout)
        store.set_deadline(OdbcSession::Clock::now() + std::chrono::seconds(*options.store_timeout));
    // A store that ran into its time limit says so, whatever its requests' failures say.
    const std::string timed_out = options.store_timeout
                                      ? "the store did not finish within --store-timeout " +
                                            std::to_string(*options.store_timeout) + " seconds"
                                      : std::string();
    auto finish = [&] {
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return r;
    };
    auto refuse = [&](std::vector<std::string> why) {
        r.result = "refused";
        r.reasons = std::move(why);
        if (store.deadline_reached()) r.reasons.insert(r.reasons.begin(), timed_out);
        r.reason = joined(r.reasons);
        r.outcome = RunOutcome::refusal(r.database, text::from_utf8(r.reasons.front()));
        for (std::size_t i = 1; i < r.reasons.size(); ++i)
            r.outcome.reasons.push_back(
                {RunReason::Kind::refused, r.database, text::from_utf8(r.reasons[i])});
        r.exit = exit_status(r.outcome.verdict);
        store.disconnect();
        return finish();
    };
    if (hooks.stopped && hooks.stopped()) return refuse({"not started: the run was stopped"});
    if (!store.connect()) {
        r.server_name = store.session().settings.server_name;
        r.database = store.session().settings.database;
        return refuse({store.refusal()});
    }
    r.server_name = store.session().settings.server_name;
    r.database = store.session().settings.database;
    if (hooks.share_lakeside)
        if (std::optional<Text> lakeside = store.lakeside())
            if (std::string with = hooks.share_lakeside(r.server_name, *lakeside); !with.empty()) {
                store.leave_lakeside();
                r.note = u8(*lakeside) + " is upgraded with store " + with;
            }

    std::vector<DatabaseState> states;
    for (const Text& db : store.databases()) states.push_back(store.read_state(db));
    for (const auto& s : states) r.databases.push_back({s.name, s.level, std::nullopt});

    if (skip_when_done && std::all_of(states.begin(), states.end(), [](const DatabaseState& s) {
            return s.level && *s.level == kFinalLevel;
        })) {
        // At the final level: skipped, nothing sent, only when the last run of every database
        // ended clean (its newest report says so: an interrupted run writes none) and the check
        // finds no difference, the package's programs included, and every program of the
        // script directory is there. A rebuild rolled back by an interrupt leaves the level
        // final but the script directory's programs missing.
        const auto reports = report_directory();
        bool done = reports.has_value();
        for (const auto& s : states) {
            if (!done) break;
            V10Check c = store.verify(s.name);
            done = c.complete && c.differences.empty() && store.script_programs_present(s.name) &&
                   last_report_clean(store.host(), s.name, r.server_name, Text(kFinalLevel), *reports);
        }
        if (done) {
            for (auto& d : r.databases) d.after = d.before;
            r.result = "skipped";
            store.disconnect();
            return finish();
        }
    }

    // Everything that must hold before the first change, in one place. The tool's own verified
    // backup stands in for a recent one in msdb: that finding is a warning then, and the refusal
    // it always was only with --no-backup.
    SourceCheck sources;
    if (auto refusals = before_first_change(store, states, options, sources, true); !refusals.empty())
        return refuse(std::move(refusals));
    if (!options.no_backup)
        for (const auto& s : states)
            for (auto& w : backup_warnings(s)) r.warnings.push_back(std::move(w));
    if (hooks.message)
        for (const auto& w : r.warnings)
            hooks.message({"schemalift", text::from_utf8("warning: " + w +
                                                         " (the upgrade takes its own verified backup)")});
    // The last run on a database that did not end: said before this one starts, and kept in the
    // warnings (its journal stays where it is).
    for (const auto& st : states)
        for (const JournalRecord& j : st.unfinished) {
            r.warnings.push_back(unfinished_run_line(st.name, j));
            if (hooks.message)
                hooks.message({"schemalift", text::from_utf8("warning: " + r.warnings.back())});
        }

    const Plan plan = store.plan(states);
    r.planned = plan.count();
    if (options.require_rehearsal)
        if (std::string why = rehearsal_refusal(store, states, plan); !why.empty())
            return refuse({why + " (--require-rehearsal)"});
    if (hooks.confirm && !hooks.confirm(states, plan)) return refuse({"not confirmed"});

    // The backup step, the last thing before the first change: any failure refuses the run.
    Result<SafeStart> safety = store.start_safe(states, options.no_backup);
    if (!safety) return refuse({u8(safety.error())});
    r.run_id = safety->run_id;
    r.no_backup = options.no_backup;
    r.safety = safety->databases;

    RunOptions run;
    run.run_scripts = !options.no_scripts;
    run.tool_version = SCHEMALIFT_VERSION_TEXT;
    run.package_digest = sources.package_digest;
    run.safety = &*safety;
    r.outcome = store.upgrade(
        [&](const Text& sql) {
            ++r.sent;
            if (hooks.progress) hooks.progress(sql, r.sent, r.planned);
        },
        std::move(run));
    for (PassOutcome& pass : r.outcome.passes)
        for (SafetyRecord& rec : r.safety)
            if (text::lower_ascii(rec.database) == text::lower_ascii(pass.database) && pass.safety)
                rec = *pass.safety;
    for (const PassOutcome& pass : r.outcome.passes) {
        r.unexpected += pass.counts.unexpected_failures;
        r.differences += pass.differences.size();
        if (!pass.report_text.empty())
            r.report += (r.report.empty() ? "" : ";") + text::path_to_utf8(pass.report_text);
        else if (!pass.report_error.empty())
            r.report_error +=
                (r.report_error.empty() ? "" : "; ") + u8(pass.database) + ": " + u8(pass.report_error);
    }
    for (auto& d : r.databases) d.after = store.read_state(d.name).level;
    store.disconnect();

    r.result = r.outcome.verdict == Verdict::clean && !store.deadline_reached() ? "upgraded" : "failed";
    r.reason = failure_reason(r.outcome);
    r.reasons = outcome_reasons(r.outcome);
    if (options.no_scripts)
        r.note += std::string(r.note.empty() ? "" : "; ") + "the script directory was skipped (--no-scripts)";
    if (store.deadline_reached()) {
        r.reason = timed_out + ": " + r.reason;
        r.reasons.insert(r.reasons.begin(), timed_out);
        if (r.outcome.verdict == Verdict::clean) r.outcome.verdict = Verdict::failed;
    }
    r.exit = exit_status(r.outcome.verdict);
    // A report that could not be written is a failure of the command, as the window's list says
    // it: the run may be clean, but its record is missing.
    if (!r.report_error.empty()) {
        const std::string why = "the report was not written: " + r.report_error;
        r.reason += (r.reason.empty() ? "" : "; ") + why;
        r.reasons.push_back(why);
        r.exit = std::max(r.exit, kExitFailed);
    }
    return finish();
}

StoreResult status_store(const StoreTarget& target, const Options& options, const UpgradeHooks& hooks,
                         Plan* plan) {
    StoreResult r;
    const auto started = std::chrono::steady_clock::now();
    Store store(target);
    auto finish = [&] {
        store.disconnect();
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!r.reasons.empty()) r.reason = joined(r.reasons);
        r.exit = r.result == "refused" ? kExitRefused : kExitOk;
        return r;
    };
    if (hooks.stopped && hooks.stopped()) {
        r.result = "refused";
        r.reasons = {"not started: the run was stopped"};
        return finish();
    }
    if (!store.connect()) {
        r.server_name = store.session().settings.server_name;
        r.database = store.session().settings.database;
        r.result = "refused";
        r.reasons = {store.refusal()};
        return finish();
    }
    r.server_name = store.session().settings.server_name;
    r.database = store.session().settings.database;
    std::vector<DatabaseState> states;
    for (const Text& db : store.databases()) states.push_back(store.read_state(db));
    for (const auto& s : states) r.databases.push_back({s.name, s.level, s.level});
    SourceCheck sources;
    r.reasons = before_first_change(store, states, options, sources, false);
    if (!r.reasons.empty()) {
        r.result = "refused";
        return finish();
    }
    if (std::all_of(states.begin(), states.end(),
                    [](const DatabaseState& s) { return s.level && *s.level == kFinalLevel; })) {
        r.result = "skipped";
        r.note = "at " + std::string(kFinalLevel);
        return finish();
    }
    Plan p = store.plan(states);
    r.planned = p.count();
    r.result = "ready";
    for (const auto& s : states) {
        std::string steps;
        for (const auto& st : steps_from(s.level)) steps += (steps.empty() ? "" : " ") + st;
        r.note += (r.note.empty() ? "" : "; ") + u8(s.name) + " would run " + steps;
    }
    if (plan) *plan = std::move(p);
    return finish();
}

json::Value to_json(const StoreResult& r) {
    auto opt = [](const Target& t) { return t ? json::Value(u8(*t)) : json::Value(); };
    // Each database's own verdict: its pass's, or the store's when no pass ran on it (refused,
    // not_run).
    auto pass_of = [&](const Text& database) -> const PassOutcome* {
        for (const PassOutcome& pass : r.outcome.passes)
            if (text::lower_ascii(pass.database) == text::lower_ascii(database)) return &pass;
        return nullptr;
    };
    json::Array dbs;
    for (const auto& d : r.databases) {
        const PassOutcome* pass = pass_of(d.name);
        json::Object db{
            {"database", u8(d.name)},
            {"level_before", opt(d.before)},
            {"level_after", opt(d.after)},
            {"verdict", verdict_name(pass                                    ? pass->verdict
                                     : r.outcome.verdict == Verdict::refused ? Verdict::refused
                                                                             : Verdict::not_run)}};
        if (pass && !pass->journal.empty()) db.emplace_back("journal", text::path_to_utf8(pass->journal));
        if (pass && !pass->journal_error.empty()) db.emplace_back("journal_error", u8(pass->journal_error));
        dbs.push_back(std::move(db));
    }
    json::Object o;
    if (!r.store.empty()) o.emplace_back("store", r.store);
    o.emplace_back("server", u8(r.server_name));
    o.emplace_back("database", u8(r.database));
    o.emplace_back("databases", std::move(dbs));
    o.emplace_back("statements_planned", r.planned);
    o.emplace_back("statements_sent", r.sent);
    o.emplace_back("unexpected_failures", r.unexpected);
    o.emplace_back("differences", r.differences);
    o.emplace_back("result", r.result);
    o.emplace_back("verdict", verdict_name(r.outcome.verdict));
    o.emplace_back("reason", r.reason.empty() ? json::Value() : json::Value(r.reason));
    json::Array reasons;
    for (const auto& why : r.reasons) reasons.push_back(why);
    o.emplace_back("reasons", std::move(reasons));
    o.emplace_back("note", r.note.empty() ? json::Value() : json::Value(r.note));
    o.emplace_back("seconds", r.seconds);
    o.emplace_back("report", r.report.empty() ? json::Value() : json::Value(r.report));
    o.emplace_back("report_error", r.report_error.empty() ? json::Value() : json::Value(r.report_error));
    o.emplace_back("run_id", r.run_id.empty() ? json::Value() : json::Value(u8(r.run_id)));
    o.emplace_back("no_backup", r.no_backup);
    json::Array backups;
    for (const SafetyRecord& s : r.safety) {
        json::Object b{{"database", u8(s.database)}};
        if (s.backup) {
            b.emplace_back("path", u8(s.backup->path));
            b.emplace_back("size", static_cast<long long>(s.backup->size));
            b.emplace_back("backup_set_id", u8(s.backup->backup_set_id));
            b.emplace_back("database_guid", u8(s.backup->database_guid));
            b.emplace_back("family_guid", u8(s.backup->family_guid));
            b.emplace_back("finished", u8(s.backup->finished));
            b.emplace_back("verified", s.backup->verified);
        } else {
            b.emplace_back("path", json::Value());
        }
        b.emplace_back("snapshot", s.snapshot.empty() ? json::Value() : json::Value(u8(s.snapshot)));
        b.emplace_back("fingerprint_before",
                       s.before.complete ? json::Value(s.before.serialized()) : json::Value());
        for (const PassOutcome& pass : r.outcome.passes)
            if (text::lower_ascii(pass.database) == text::lower_ascii(s.database) &&
                pass.fingerprint_after.complete)
                b.emplace_back("fingerprint_after", pass.fingerprint_after.serialized());
        backups.push_back(std::move(b));
    }
    o.emplace_back("backups", std::move(backups));
    json::Array warnings;
    for (const auto& w : r.warnings) warnings.push_back(w);
    o.emplace_back("warnings", std::move(warnings));
    o.emplace_back("exit", r.exit);
    return o;
}

}  // namespace schemalift::cli
