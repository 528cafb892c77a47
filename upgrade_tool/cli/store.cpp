#include "store.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "engine/suite_collation.h"
#include "rebuild/rebuild.h"
#include "run/report.h"

namespace schemalift {

bool CliHost::registry_get(const Text& key, const Text& value_name, Text& target) {
    if (text::lower_ascii(key) == text::lower_ascii(kSuiteRegistryKey)) {
        const Text name = text::lower_ascii(value_name);
        if (name == "servername" && server_name) {
            target = *server_name;
            return true;
        }
        if (name == "database" && database) {
            target = *database;
            return true;
        }
        if (name == "path" && suite_path) {
            target = *suite_path;
            return true;
        }
    }
    return SystemHost::registry_get(key, value_name, target);
}

std::vector<std::string> steps_from(const Target& level) {
    const LevelGate* gate = level_gate(level);
    if (!gate) return {};
    std::vector<std::string> steps;
    for (char step : gate->steps) steps.emplace_back(1, step);
    steps.insert(steps.end(), {"package", "scripts"});
    return steps;
}

std::size_t Plan::count() const {
    std::size_t n = 0;
    for (const auto& s : sections) n += s.statements.size();
    return n;
}

Plan make_plan(const Text& runpath, const Text& suite, const Text& level,
               const std::optional<std::pair<Text, Text>>& lakeside,
               std::map<Text, std::vector<Rows>> collations) {
    std::map<Text, Text> levels{{text::lower_ascii(suite), level}};
    Target lakeside_name;
    if (lakeside) {
        levels.emplace(text::lower_ascii(lakeside->first), lakeside->second);
        lakeside_name = lakeside->first;
    }
    CliHost host;
    PlanSession session(levels, suite, lakeside_name, std::move(collations));
    session.settings.dbms = Text(kMssDbms);
    session.settings.database = suite;
    RunOptions options;
    options.runpath = runpath;
    options.lakeside = lakeside_name;
    options.write_reports = false;
    ListBoxSink sink(host);
    SinkObserver observer(sink);
    run_upgrade(host, session, options, observer);

    Plan plan;
    for (auto& st : session.statements) {
        if (plan.sections.empty() || plan.sections.back().database != st.database) {
            auto it = levels.find(text::lower_ascii(st.database));
            plan.sections.push_back({st.database, it == levels.end() ? Text{} : it->second, {}});
        }
        plan.sections.back().statements.push_back(std::move(st.sql));
    }
    return plan;
}

Text plan_script(const Plan& plan) {
    Text out;
    for (std::size_t i = 0; i < plan.sections.size(); ++i) {
        const auto& s = plan.sections[i];
        out += "-- database " + s.database + ", level " + s.level + ": " +
               std::to_string(s.statements.size()) + " statements\n";
        // The script may be run from any database: it starts in the suite database.
        if (i == 0 && (s.statements.empty() || !used_database(s.statements.front())))
            out += "use " + quote_identifier(s.database) + "\nGO\n";
        for (const Text& st : s.statements) {
            out += st;
            if (out.back() != '\n') out += '\n';
            out += "GO\n";
        }
    }
    return out;
}

namespace {

ToolSettings settings_for(const StoreTarget& target) {
    return target.settings_file ? read_tool_settings_file(*target.settings_file) : load_tool_settings();
}

Target singleton(Session& session, const Text& sql) {
    Target value;
    session.execute_statement(sql, {&value});
    if (session.sql_code() != 0) return std::nullopt;
    return value;
}

// A whole number of the settings, from 1 to most; nullopt when unset, and the settings'
// error when it is not one.
std::optional<int> number_setting(ToolSettings& settings, std::string_view key, const Text& value, int most) {
    if (text::trim_blanks(value).empty()) return std::nullopt;
    const std::string_view v = text::trim_blanks(value);
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc{} && end == v.data() + v.size() && n >= 1 && n <= most) return n;
    if (settings.error.empty())
        settings.error =
            gbk(u8"设置 ") + Text(key) + gbk(u8" 应为 1 到 ") + std::to_string(most) + gbk(u8" 之间的整数");
    return std::nullopt;
}

ToolSettings settings_checked(ToolSettings settings) {
    number_setting(settings, "login_timeout", settings.login_timeout, 3600);
    number_setting(settings, "lock_timeout_ms", settings.lock_timeout_ms, 3600000);
    return settings;
}

}  // namespace

Store::Store(const StoreTarget& target)
    : settings_(settings_checked(settings_for(target))),
      odbc_session_(settings_.odbc_driver,
                    number_setting(settings_, "login_timeout", settings_.login_timeout, 3600)
                        .value_or(kDefaultLoginTimeout),
                    transport_security(settings_)),
      session_(odbc_session_),
      runpath_(host_.current_directory() + kPathSeparator) {
    host_.server_name = target.server_name;
    host_.database = target.database;
    host_.suite_path = target.suite_path;
    odbc_session_.set_program_name(kProgramName);
}

bool Store::connect() {
    const std::size_t before = host_.messages.size();
    ListBoxSink sink(host_);
    const SuiteConnection found = connect_suite(host_, session_, settings_, sink);
    if (found.ib_lakeside) lakeside_ = found.is_lakeside;
    if (!found.connected) sink.notice(no_connection_notice());
    if (odbc_session_.connected()) {
        // Every statement of the upgrade waits at most this long for another session's lock,
        // then fails as the server's error 1222, which the ledger records.
        if (auto ms = number_setting(settings_, "lock_timeout_ms", settings_.lock_timeout_ms, 3600000)) {
            odbc_session_.execute_immediate("SET LOCK_TIMEOUT " + std::to_string(*ms));
            if (odbc_session_.sql_code() != 0) {
                server_error_ = odbc_session_.sql_err_text();
                error_ = server_error_;
                session_.disconnect();
                return false;
            }
        }
        return true;
    }
    if (odbc_session_.sql_code() != 0) server_error_ = odbc_session_.sql_err_text();
    error_ = host_.messages.size() > before ? host_.messages[before].text : no_connection_notice().text;
    return false;
}

std::string Store::refusal() const {
    if (!server_error_.empty()) return "no connection: " + text::to_utf8(server_error_);
    return text::to_utf8(error_);
}

namespace {

// Makes database current for the life of the object, and the suite database again after it.
class InDatabase {
public:
    InDatabase(Session& session, const Text& database)
        : session_(session),
          suite_(session.settings.database),
          other_(text::lower_ascii(database) != text::lower_ascii(suite_)) {
        if (other_) session_.execute_immediate("use " + quote_identifier(database));
    }
    ~InDatabase() {
        if (other_) session_.execute_immediate("use " + quote_identifier(suite_));
    }
    InDatabase(const InDatabase&) = delete;
    InDatabase& operator=(const InDatabase&) = delete;

private:
    Session& session_;
    Text suite_;
    bool other_;
};

}  // namespace

V10Check Store::verify(const Text& database) {
    InDatabase in(session_, database);
    return verify_v10(session_, package_programs(host_, session_, runpath_));
}

bool Store::script_programs_present(const Text& database) {
    const std::optional<std::vector<Text>> names = script_directory_programs(host_);
    if (!names) return false;
    if (names->empty()) return true;
    std::set<Text> wanted(names->begin(), names->end());
    Text list;
    for (const Text& n : wanted) {
        if (!list.empty()) list += " , ";
        list += "'";
        for (char c : n) list += c == '\'' ? Text("''") : Text(1, c);
        list += "'";
    }
    InDatabase in(session_, database);
    const Target found =
        singleton(session_, "select count ( distinct name ) from sysobjects where name in ( " + list + " )");
    return found && *found == std::to_string(wanted.size());
}

DatabaseState Store::read_state(const Text& database) {
    DatabaseState st;
    st.name = database;
    InDatabase in(session_, database);
    st.level = singleton(session_, kLevelSelect);
    auto stamp = [&](const char* id) {
        return singleton(session_,
                         Text("select sys_var_value from t_sys_system where sys_var_id = '") + id + "'");
    };
    st.version = stamp("DataBase_Version");
    st.version_pos = stamp("DataBase_Version_Pos");
    st.preflight = read_preflight(session_, database);
    Result<std::optional<RunRecord>> record = read_run_record(odbc_session_, database);
    if (record)
        st.last_run = *record;
    else
        st.last_run_error = record.error();
    if (const auto reports = report_directory())
        st.unfinished = unfinished_runs(database, session_.settings.server_name, *reports);
    session_.execute_query(suite_collation_query(), st.collations);
    if (session_.sql_code() != 0) st.collations.clear();
    return st;
}

Plan Store::plan(const std::vector<DatabaseState>& states) const {
    std::optional<std::pair<Text, Text>> lakeside;
    if (lakeside_) {
        // The second pass runs on lakeside, which may be the suite database itself.
        const Text name = *lakeside_;
        auto it = std::find_if(states.begin(), states.end(), [&](const DatabaseState& s) {
            return text::lower_ascii(s.name) == text::lower_ascii(name);
        });
        lakeside = std::pair{name, it != states.end() && it->level ? *it->level : Text{}};
    }
    std::map<Text, std::vector<Rows>> collations;
    for (const DatabaseState& s : states)
        if (!s.collations.empty()) collations.emplace(text::lower_ascii(s.name), s.collations);
    const DatabaseState& suite = states.front();
    return make_plan(runpath_, suite.name, suite.level.value_or(Text{}), lakeside, std::move(collations));
}

Result<SafeStart> Store::start_safe(const std::vector<DatabaseState>& states, bool no_backup) {
    std::vector<std::pair<Text, Text>> databases;
    for (const DatabaseState& s : states) databases.emplace_back(s.name, s.level.value_or(Text{}));
    return start_safe_run(odbc_session_, databases, settings_.backup_dir, no_backup);
}

RunOutcome Store::upgrade(std::function<void(const Text&)> on_statement, RunOptions options) {
    session_.on_statement = std::move(on_statement);
    session_.stopped = stopped_;
    ListBoxSink sink(host_);
    SinkObserver observer(sink);
    options.runpath = runpath_;
    options.lakeside = lakeside_;
    options.safety_session = &odbc_session_;
    RunOutcome outcome = run_upgrade(host_, session_, options, observer);
    session_.on_statement = nullptr;
    session_.stopped = nullptr;
    return outcome;
}

bool Store::enter_copies(const Text& suite_copy, const Target& lakeside_copy) {
    odbc_session_.execute_immediate("use " + quote_identifier(suite_copy));
    if (odbc_session_.sql_code() != 0) return false;
    own_ = std::pair{session_.settings.database, lakeside_};
    session_.settings.database = odbc_session_.settings.database = suite_copy;
    // lakeside that is the suite database itself (in another case) stays so: its copy.
    const bool lakeside_is_suite =
        lakeside_ && text::lower_ascii(*lakeside_) == text::lower_ascii(own_->first);
    lakeside_ = lakeside_copy ? lakeside_copy : lakeside_is_suite ? Target(suite_copy) : Target{};
    return true;
}

void Store::leave_copies() {
    if (!own_) return;
    session_.settings.database = odbc_session_.settings.database = own_->first;
    lakeside_ = own_->second;
    own_.reset();
    odbc_session_.execute_immediate("use " + quote_identifier(session_.settings.database));
}

void Store::disconnect() {
    if (odbc_session_.connected()) session_.disconnect();
}

}  // namespace schemalift
