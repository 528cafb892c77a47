#include "upgrade_run.h"

#include <algorithm>
#include <chrono>

#include "rebuild/package.h"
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

std::string package_problem(Host& host, const Text& runpath) {
    const Text path = runpath + "db.dat";
    if (!host.file_exists(path)) return "the package " + u8(path) + " is missing";
    Text content;
    if (!package::read_file(host, path, content)) return "the package " + u8(path) + " cannot be read";
    package::ReadResult r = package::read(content);
    if (r.damage) return "the package " + u8(path) + " is damaged: " + package::describe_en(*r.damage);
    return {};
}

std::vector<std::string> preflight_refusals(const DatabaseState& state) {
    std::vector<std::string> out;
    const Preflight& p = state.preflight;
    const std::string db = u8(state.name);
    if (!p.sessions_read) out.push_back("the sessions connected to " + db + " cannot be read");
    if (!p.other_sessions.empty()) {
        std::string who;
        for (const auto& s : p.other_sessions) who += (who.empty() ? "" : ", ") + u8(describe_session(s));
        out.push_back("other sessions are connected to " + db + ": " + who);
    }
    if (!p.backup_read) out.push_back("the backup history of " + db + " cannot be read");
    else if (!p.last_full_backup) out.push_back(db + " has no full backup");
    else if (!p.backup_recent)
        out.push_back("the last full backup of " + db + " (" + u8(*p.last_full_backup) + ") is older than " +
                      std::to_string(kRecentBackupHours) + " hours");
    return out;
}

StoreResult upgrade_store(const StoreTarget& target, const Options& options, bool skip_when_done,
                          const UpgradeHooks& hooks) {
    StoreResult r;
    Store store(target);
    if (hooks.message) store.host().on_message = hooks.message;
    if (options.store_timeout)
        store.set_deadline(OdbcSession::Clock::now() + std::chrono::seconds(*options.store_timeout));
    // A store that ran into its time limit says so, whatever its requests' failures say.
    auto timed_out = [&] {
        return store.deadline_reached() ? "the store did not finish within --store-timeout " +
                                              std::to_string(*options.store_timeout) + " seconds: "
                                        : std::string();
    };
    auto refuse = [&](std::string why) {
        r.result = "refused";
        r.reason = timed_out() + why;
        r.outcome = RunOutcome::refusal(r.database, text::from_utf8(r.reason));
        r.exit = exit_status(r.outcome.verdict);
        store.disconnect();
        return r;
    };
    if (!store.connect()) {
        r.server_name = store.session().settings.server_name;
        r.database = store.session().settings.database;
        return refuse("no connection: " + u8(store.error()));
    }
    r.server_name = store.session().settings.server_name;
    r.database = store.session().settings.database;

    std::vector<DatabaseState> states;
    for (const Text& db : store.databases()) states.push_back(store.read_state(db));
    for (const auto& s : states) r.databases.push_back({s.name, s.level, std::nullopt});
    for (const auto& s : states)
        if (!s.level_known()) return refuse("unknown level " + level_text(s.level) + " of database " + u8(s.name));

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
            return r;
        }
    }

    if (std::string p = package_problem(store.host(), store.runpath()); !p.empty()) return refuse(p);

    for (const auto& s : states) {
        RunLock lock = store.take_lock(s.name);
        if (lock.held) continue;
        std::string why = "an upgrade is already running on " + u8(s.name);
        std::string who;
        for (const auto& h : lock.holders) who += (who.empty() ? "" : ", ") + u8(describe_session(h));
        if (!who.empty()) why += " (" + who + ")";
        if (!lock.code) why += " (the server did not grant the run lock)";
        return refuse(why);
    }
    if (!options.force) {
        std::string why;
        for (const auto& s : states)
            for (const auto& f : preflight_refusals(s)) why += (why.empty() ? "" : "; ") + f;
        if (!why.empty()) return refuse(why + " (--force runs it anyway)");
    }

    const Plan plan = store.plan(states);
    r.planned = plan.count();
    if (hooks.confirm && !hooks.confirm(states, plan)) return refuse("not confirmed");

    r.outcome = store.upgrade([&](const Text& sql) {
        ++r.sent;
        if (hooks.progress) hooks.progress(sql, r.sent, r.planned);
    });
    for (const PassOutcome& pass : r.outcome.passes) {
        r.unexpected += pass.counts.unexpected_failures;
        r.differences += pass.differences.size();
        if (!pass.report_text.empty()) r.report += (r.report.empty() ? "" : ";") + pass.report_text.string();
        else if (!pass.report_error.empty())
            r.report_error += (r.report_error.empty() ? "" : "; ") + u8(pass.database) + ": " + u8(pass.report_error);
    }
    for (auto& d : r.databases) d.after = store.read_state(d.name).level;
    store.disconnect();

    r.result = r.outcome.verdict == Verdict::clean && !store.deadline_reached() ? "upgraded" : "failed";
    r.reason = failure_reason(r.outcome);
    if (store.deadline_reached()) {
        r.reason = timed_out() + r.reason;
        if (r.outcome.verdict == Verdict::clean) r.outcome.verdict = Verdict::failed;
    }
    r.exit = exit_status(r.outcome.verdict);
    // A report that could not be written is a failure of the command, as the window's list says
    // it: the run may be clean, but its record is missing.
    if (!r.report_error.empty()) {
        r.reason += (r.reason.empty() ? "" : "; ") + std::string("the report was not written: ") + r.report_error;
        r.exit = std::max(r.exit, kExitFailed);
    }
    return r;
}

json::Value to_json(const StoreResult& r) {
    auto opt = [](const Target& t) { return t ? json::Value(u8(*t)) : json::Value(); };
    json::Array dbs;
    for (const auto& d : r.databases)
        dbs.push_back(json::Object{{"database", u8(d.name)}, {"level_before", opt(d.before)}, {"level_after", opt(d.after)}});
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
    o.emplace_back("reason", r.reason.empty() ? json::Value() : json::Value(r.reason));
    o.emplace_back("report", r.report.empty() ? json::Value() : json::Value(r.report));
    o.emplace_back("report_error", r.report_error.empty() ? json::Value() : json::Value(r.report_error));
    o.emplace_back("exit", r.exit);
    return o;
}

}  // namespace schemalift::cli
