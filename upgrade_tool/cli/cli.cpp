#include "cli.h"

#include <cstdio>
#include <iostream>
#include <mutex>

#include "chain.h"
#include "host/console.h"
#include "rebuild/rebuild.h"
#include "upgrade_run.h"

namespace schemalift::cli {

namespace {

std::string u8(const Text& t) { return text::to_utf8(t); }
// Text from outside (names, the server's and the system's messages) as a terminal line shows it.
std::string shown(std::string_view utf8) { return console::printable(utf8); }
std::string shown(const Text& t) { return console::printable(text::to_utf8(t)); }
json::Value opt(const Target& t) { return t ? json::Value(u8(*t)) : json::Value(); }

StoreTarget target_of(const Options& o) { return {o.server_name, o.database, o.settings_file}; }

void print_json(const json::Value& v) { std::cout << v.dump() << '\n' << std::flush; }

// A statement as the progress display names it: its first line that holds anything, cut short.
std::string item_name(const Text& sql) {
    std::string_view s = sql;
    while (!s.empty()) {
        auto end = s.find('\n');
        std::string_view line = text::trim_blanks(s.substr(0, end));
        while (!line.empty() && (line.back() == '\r' || line.back() == '\t')) line.remove_suffix(1);
        if (!line.empty()) {
            std::size_t cut = 0;
            while (cut < line.size() && cut < 60) cut += text::is_lead_byte(static_cast<unsigned char>(line[cut])) ? 2 : 1;
            return shown(Text(line.substr(0, std::min(cut, line.size())))) + (cut < line.size() ? "..." : "");
        }
        if (end == std::string_view::npos) break;
        s.remove_prefix(end + 1);
    }
    return {};
}

// Progress on standard error: a bar redrawn in place on a terminal, plain lines otherwise or
// with --verbose, nothing with --quiet.
class ProgressDisplay {
public:
    explicit ProgressDisplay(const Options& o)
        : terminal_(console::stderr_is_terminal() && !o.verbose), quiet_(o.quiet) {}
    void step(const Text& sql, std::size_t n, std::size_t total) {
        if (quiet_) return;
        std::lock_guard lock(mutex_);
        const std::string item = item_name(sql);
        if (!terminal_) {
            std::fprintf(stderr, "[%zu/%zu] %s\n", n, total, item.c_str());
            return;
        }
        constexpr std::size_t width = 30;
        const std::size_t filled = total ? std::min(width, n * width / total) : width;
        std::string bar(filled, '#');
        bar.append(width - filled, '.');
        std::fprintf(stderr, "\r\033[K[%s] %zu/%zu %s", bar.c_str(), n, total, item.c_str());
        open_ = true;
    }
    void line(const std::string& s) {
        std::lock_guard lock(mutex_);
        end_bar();
        std::fprintf(stderr, "%s\n", s.c_str());
    }
    void finish() {
        std::lock_guard lock(mutex_);
        end_bar();
    }

private:
    void end_bar() {
        if (open_) std::fputs("\r\033[K", stderr);
        open_ = false;
    }
    bool terminal_;
    bool quiet_;
    bool open_ = false;
    std::mutex mutex_;
};

std::string message_line(const CliHost::Message& m) { return shown(m.title) + ": " + shown(m.text); }

// Asks on the terminal; anything but y or yes is no.
bool ask(const std::string& question) {
    std::fprintf(stderr, "%s [y/N] ", question.c_str());
    std::fflush(stderr);
    auto answer = console::read_line();
    if (!answer) return false;
    std::string a = text::lower_ascii(text::trim_blanks(*answer));
    return a == "y" || a == "yes";
}

void print_state_text(const DatabaseState& s) {
    std::cout << "database " << shown(s.name) << ": level " << shown(level_text(s.level))
              << ", DataBase_Version " << (s.version ? shown(*s.version) : "-") << ", DataBase_Version_Pos "
              << (s.version_pos ? shown(*s.version_pos) : "-") << '\n';
    const auto steps = steps_from(s.level);
    std::cout << "  upgrade would run: ";
    if (steps.empty()) std::cout << "nothing (the level is not one the upgrade knows)";
    for (std::size_t i = 0; i < steps.size(); ++i) std::cout << (i ? " " : "") << steps[i];
    std::cout << '\n';
    const Preflight& p = s.preflight;
    std::cout << "  other sessions: ";
    if (!p.sessions_read) std::cout << "(cannot be read)";
    else if (p.other_sessions.empty()) std::cout << "none";
    for (std::size_t i = 0; i < p.other_sessions.size(); ++i)
        std::cout << (i ? ", " : "") << shown(describe_session(p.other_sessions[i]));
    std::cout << "\n  last full backup: ";
    if (!p.backup_read) std::cout << "(cannot be read)";
    else if (!p.last_full_backup) std::cout << "none";
    else std::cout << shown(*p.last_full_backup) << (p.backup_recent ? "" : " (older than 24 hours)");
    std::cout << '\n';
}

json::Value state_json(const DatabaseState& s) {
    json::Array steps;
    for (const auto& st : steps_from(s.level)) steps.push_back(st);
    json::Array sessions;
    for (const auto& o : s.preflight.other_sessions)
        sessions.push_back(json::Object{{"session_id", o.session_id}, {"host", opt(o.host_name)}, {"program", opt(o.program_name)}});
    json::Array refusals;
    for (const auto& r : preflight_refusals(s)) refusals.push_back(r);
    return json::Object{
        {"database", u8(s.name)},
        {"level", opt(s.level)},
        {"level_known", s.level_known()},
        {"DataBase_Version", opt(s.version)},
        {"DataBase_Version_Pos", opt(s.version_pos)},
        {"steps", std::move(steps)},
        {"other_sessions", s.preflight.sessions_read ? json::Value(std::move(sessions)) : json::Value()},
        {"last_full_backup", opt(s.preflight.last_full_backup)},
        {"backup_recent", s.preflight.backup_recent},
        {"preflight_refusals", std::move(refusals)},
    };
}

// Reports a refusal before anything was done: one line on standard error, or the document.
int refused(const Options& o, const char* command, const std::string& why, json::Object extra = {}) {
    if (o.json) {
        json::Object doc{{"command", command}, {"result", "refused"}, {"reason", why}};
        for (auto& e : extra) doc.push_back(std::move(e));
        doc.emplace_back("exit", kExitRefused);
        print_json(doc);
    } else {
        std::cerr << "schemalift " << command << ": " << shown(why) << '\n';
    }
    return kExitRefused;
}

int run_status(const Options& o) {
    Store store(target_of(o));
    if (!store.connect()) return refused(o, "status", "no connection: " + u8(store.error()));
    std::vector<DatabaseState> states;
    for (const Text& db : store.databases()) states.push_back(store.read_state(db));
    store.disconnect();
    const Text server = store.session().settings.server_name;
    if (o.json) {
        json::Array dbs;
        for (const auto& s : states) dbs.push_back(state_json(s));
        print_json(json::Object{{"command", "status"}, {"server", u8(server)}, {"databases", std::move(dbs)}, {"exit", kExitOk}});
    } else {
        std::cout << "server " << shown(server) << '\n';
        for (const auto& s : states) print_state_text(s);
    }
    return kExitOk;
}

void print_plan(const Options& o, const Plan& plan) {
    if (!o.json) {
        std::cout << u8(plan_script(plan)) << std::flush;
        return;
    }
    json::Array sections;
    for (const auto& s : plan.sections) {
        json::Array st;
        for (const auto& t : s.statements) st.push_back(u8(t));
        sections.push_back(json::Object{{"database", u8(s.database)}, {"level", u8(s.level)}, {"statements", std::move(st)}});
    }
    print_json(json::Object{{"command", "plan"}, {"databases", std::move(sections)}, {"statements", plan.count()},
                            {"exit", kExitOk}});
}

int run_plan(const Options& o) {
    if (o.level) {
        // Without a connection: the suite database named on the command line or in the registry.
        CliHost host;
        host.database = o.database;
        Text database;
        host.registry_get(kSuiteRegistryKey, "DATABASE", database);
        if (text::trim_blanks(database).empty())
            return refused(o, "plan", "no suite database: give --database or the registry value DATABASE" +
                                          (host.registry_error().empty() ? "" : " (" + u8(host.registry_error()) + ")"));
        if (text::first_control_character(database))
            return refused(o, "plan", "the suite database's name (registry value DATABASE) holds a control character");
        if (steps_from(o.level).empty()) return refused(o, "plan", "unknown level " + u8(*o.level));
        const Text runpath = host.current_directory() + Text(1, kPathSeparator);
        if (auto p = package_problem(host, runpath); !p.empty()) return refused(o, "plan", p);
        print_plan(o, make_plan(runpath, database, *o.level, std::nullopt));
        return kExitOk;
    }
    Store store(target_of(o));
    if (!store.connect()) return refused(o, "plan", "no connection: " + u8(store.error()));
    std::vector<DatabaseState> states;
    for (const Text& db : store.databases()) states.push_back(store.read_state(db));
    store.disconnect();
    for (const auto& s : states)
        if (!s.level_known()) return refused(o, "plan", "unknown level " + level_text(s.level) + " of database " + u8(s.name));
    if (auto p = package_problem(store.host(), store.runpath()); !p.empty()) return refused(o, "plan", p);
    print_plan(o, store.plan(states));
    return kExitOk;
}

int run_single_upgrade(const Options& o) {
    ProgressDisplay display(o);
    UpgradeHooks hooks;
    hooks.progress = [&](const Text& sql, std::size_t n, std::size_t total) { display.step(sql, n, total); };
    hooks.message = [&](const CliHost::Message& m) {
        if (!o.quiet) display.line(message_line(m));
    };
    if (!o.yes && console::stdin_is_terminal()) {
        hooks.confirm = [&](const std::vector<DatabaseState>& states, const Plan& plan) {
            for (const auto& s : states) {
                std::string steps;
                for (const auto& st : steps_from(s.level)) steps += " " + st;
                display.line("database " + shown(s.name) + " at level " + shown(level_text(s.level)) + ": runs" + steps);
            }
            return ask("Send " + std::to_string(plan.count()) + " statements to upgrade " +
                       std::to_string(states.size()) + " database(s)?");
        };
    }
    StoreResult r = upgrade_store(target_of(o), o, false, hooks);
    display.finish();
    if (o.json) {
        print_json(json::Object{{"command", "upgrade"}, {"store", to_json(r)}, {"exit", r.exit}});
        return r.exit;
    }
    if (r.result == "refused") {
        std::cerr << "schemalift upgrade: " << shown(r.reason) << '\n';
        return r.exit;
    }
    for (const auto& d : r.databases)
        std::cout << "database " << shown(d.name) << ": " << shown(level_text(d.before)) << " -> "
                  << shown(level_text(d.after)) << '\n';
    std::cout << "statements sent: " << r.sent << " of " << r.planned << " planned; unexpected failures: "
              << r.unexpected << "; differences from V10: " << r.differences << '\n';
    if (!r.report.empty()) std::cout << "report: " << shown(r.report) << '\n';
    if (!r.report_error.empty()) std::cout << "report not written: " << shown(r.report_error) << '\n';
    std::cout << "result: " << r.result << (r.reason.empty() ? "" : " (" + shown(r.reason) + ")") << '\n';
    return r.exit;
}

int run_chain_upgrade(const Options& o) {
    ChainFile chain = read_chain_file(*o.stores_file);
    if (!chain.error.empty()) return refused(o, "upgrade", chain.error);
    // --settings serves every row that names no settings file of its own.
    if (o.settings_file)
        for (ChainStore& s : chain.stores)
            if (!s.target.settings_file) s.target.settings_file = o.settings_file;
    if (!o.yes && console::stdin_is_terminal() &&
        !ask("Upgrade " + std::to_string(chain.stores.size()) + " stores, " + std::to_string(o.jobs) + " at a time?"))
        return refused(o, "upgrade", "not confirmed");
    auto results = run_chain(chain.stores, o, [&](const StoreResult& r) {
        if (!o.quiet)
            std::fprintf(stderr, "store %s: %s%s\n", shown(r.store).c_str(), r.result.c_str(),
                         r.reason.empty() ? "" : (": " + shown(r.reason)).c_str());
    });
    int worst = kExitOk;
    for (const auto& r : results) worst = std::max(worst, r.exit);
    if (o.json) {
        json::Array stores;
        for (const auto& r : results) stores.push_back(to_json(r));
        print_json(json::Object{{"command", "upgrade"}, {"stores", std::move(stores)}, {"jobs", o.jobs}, {"exit", worst}});
    } else {
        std::cout << chain_table(results);
    }
    return worst;
}

int run_verify(const Options& o) {
    Store store(target_of(o));
    if (!store.connect()) return refused(o, "verify", "no connection: " + u8(store.error()));
    json::Array dbs;
    int status = kExitOk;
    for (const Text& db : store.databases()) {
        V10Check c = store.verify(db);
        if (!c.complete || !c.differences.empty()) status = kExitFailed;
        json::Array diffs;
        for (const auto& d : c.differences) {
            diffs.push_back(json::Object{{"object", u8(d.object)}, {"expected", u8(d.expected)}, {"found", u8(d.found)}});
            if (!o.json) std::cout << shown(db) << ": " << shown(difference_line(d)) << '\n';
        }
        if (!o.json)
            std::cout << "database " << shown(db) << ": level " << shown(level_text(c.level)) << ", " << c.differences.size()
                      << " differences from V10" << (c.complete ? "" : " (the check could not read everything)") << '\n';
        dbs.push_back(json::Object{{"database", u8(db)}, {"level", opt(c.level)}, {"complete", c.complete},
                                   {"differences", std::move(diffs)}});
    }
    store.disconnect();
    if (o.json) print_json(json::Object{{"command", "verify"}, {"databases", std::move(dbs)}, {"exit", status}});
    return status;
}

int run_set_password(const Options& o) {
    const std::filesystem::path file = o.settings_file ? *o.settings_file : default_tool_settings_file();
    std::optional<std::string> password = console::stdin_is_terminal()
                                              ? console::read_line_without_echo("Password of the login qzposv9: ")
                                              : console::read_line();
    if (!password) return refused(o, "config set-password", "no password was given");
    Text error = store_log_pass(file, *password);
    wipe_secret(*password);
    const std::string where = file.string();
    if (!error.empty()) return refused(o, "config set-password", u8(error), {{"settings", where}});
    if (o.json) print_json(json::Object{{"command", "config set-password"}, {"result", "stored"}, {"settings", where}, {"exit", kExitOk}});
    else std::cout << "the password is stored in " << shown(where) << " (readable by its owner only)\n";
    return kExitOk;
}

int run_upgrade(const Options& o) { return o.stores_file ? run_chain_upgrade(o) : run_single_upgrade(o); }

std::string check_upgrade(const Options& o) {
    if (o.jobs_given && !o.stores_file) return "--jobs belongs to upgrade --stores";
    if (o.stores_file && (o.server_name || o.database))
        return "--server and --database name one store; the chain file names each store's";
    return {};
}

}  // namespace

// The subcommands: a new one is a row here and its handler above.
const std::vector<Subcommand>& subcommands() {
    static const std::vector<Subcommand> rows = {
        {"status",
         {{"status", "levels, stamps, steps to run and pre-flight findings"}},
         {},
         nullptr,
         run_status},
        {"plan",
         {{"plan [--level LEVEL]", "the statements the upgrade would send, as a script"}},
         {"--level"},
         nullptr,
         run_plan},
        {"upgrade",
         {{"upgrade [--yes] [--force]", "upgrade the suite database (and lakeside)"},
          {"upgrade --stores FILE [--jobs N] [--force] [--yes]",
           "upgrade every store of a chain file, N at a time\n(--settings serves the rows without a settings column)"},
          {"upgrade ... --store-timeout S", "end a store that has not finished after S seconds"}},
         {"--yes", "--force", "--stores", "--jobs", "--store-timeout"},
         check_upgrade,
         run_upgrade},
        {"verify", {{"verify", "the check against V10"}}, {}, nullptr, run_verify},
        {"config set-password",
         {{"config set-password",
           "store the login's password (read from the terminal\nwithout echo, or from standard input)"}},
         {},
         nullptr,
         run_set_password},
    };
    return rows;
}

int run(const Options& o) { return o.command ? o.command->handler(o) : kExitUsage; }

int main(const std::vector<std::string>& args) {
    Parsed p = parse(args);
    if (!p.options) {
        if (p.error.empty()) {
            std::cout << p.output;
            return kExitOk;
        }
        std::cerr << "schemalift: " << shown(p.error) << '\n' << usage();
        return kExitUsage;
    }
    return run(*p.options);
}

}  // namespace schemalift::cli
