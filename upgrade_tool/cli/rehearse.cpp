#include "rehearse.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "host/console.h"
#include "rebuild/digest.h"
#include "report.h"

namespace schemalift::cli {

namespace {

std::string u8(const Text& t) { return text::to_utf8(t); }

Text trimmed(const Target& t) { return t ? Text(text::trim_blanks(*t)) : Text{}; }

std::optional<std::int64_t> to_int64(const Text& s) {
    if (s.empty()) return std::nullopt;
    std::int64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

bool identifier_byte(unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '@' || c == '#' || c == '$' || c >= 0x80;
}

// The copy's name: "<database>_rehearsal_<yyyymmdd>T<hhmmss>Z".
Text copy_name(const Text& database, std::chrono::system_clock::time_point when) {
    Text stamp;
    for (char c : utc_text(when))
        if (c != '-' && c != ':') stamp += c;
    return database + "_rehearsal_" + stamp;
}

// The first line of a statement that holds anything (GBK).
Text first_line(const Text& sql) {
    std::size_t start = 0;
    while (start < sql.size()) {
        std::size_t end = sql.find('\n', start);
        Text line(text::trim_blanks(
            std::string_view(sql).substr(start, end == Text::npos ? Text::npos : end - start)));
        while (!line.empty() && (line.back() == '\r' || line.back() == '\t')) line.pop_back();
        if (!line.empty()) return line;
        if (end == Text::npos) break;
        start = end + 1;
    }
    return {};
}

// After a name that ends at pos: blanks, then a '.', then either another '.' or a part of a
// name followed by '.': the name is then the first of three parts.
bool three_part_after(const Text& s, std::size_t pos) {
    auto blanks = [&](std::size_t p) {
        while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\r' || s[p] == '\n')) ++p;
        return p;
    };
    std::size_t p = blanks(pos);
    if (p >= s.size() || s[p] != '.') return false;
    p = blanks(p + 1);
    if (p < s.size() && s[p] == '.') return true;
    if (p < s.size() && s[p] == '[') {
        p = s.find(']', p);
        if (p == Text::npos) return false;
        ++p;
    } else {
        const std::size_t start = p;
        while (p < s.size() && identifier_byte(static_cast<unsigned char>(s[p]))) ++p;
        if (p == start) return false;
    }
    p = blanks(p);
    return p < s.size() && s[p] == '.';
}

bool names_in_three_parts(const Text& sql, const Text& database) {
    const Text s = text::lower_ascii(sql);
    const Text name = text::lower_ascii(database);
    for (std::size_t at = s.find(name); at != Text::npos; at = s.find(name, at + 1)) {
        const std::size_t end = at + name.size();
        const bool bracketed = at > 0 && s[at - 1] == '[' && end < s.size() && s[end] == ']';
        if (bracketed) {
            if (three_part_after(s, end + 1)) return true;
            continue;
        }
        if (at > 0 && (identifier_byte(static_cast<unsigned char>(s[at - 1])) || s[at - 1] == '.')) continue;
        if (three_part_after(s, end)) return true;
    }
    return false;
}

// A whole number the server gives back for sql; none when the request failed or gave nothing.
std::optional<std::int64_t> number(Session& session, const Text& sql) {
    Target value;
    session.execute_statement(sql, {&value});
    if (session.sql_code() != 0) return std::nullopt;
    return to_int64(trimmed(value));
}

Text server_error(Session& session) { return session.sql_err_text(); }

// The bytes of a database's log file(s), as sys.master_files lists them.
std::optional<std::int64_t> log_bytes(Session& session, const Text& database) {
    auto pages = number(session,
                        "select convert ( varchar ( 20 ) , sum ( size ) ) from master.sys.master_files "
                        "where database_id = db_id ( " +
                            quote_string(database) + " ) and type = 1");
    if (!pages) return std::nullopt;
    return *pages * 8192;
}

// The folder of the database's first data file: where the server keeps its data.
Text data_folder(Session& session, const Text& database) {
    Target path;
    session.execute_statement(
        "select top 1 physical_name from master.sys.master_files where database_id = db_id ( " +
            quote_string(database) + " ) and type = 0 order by file_id",
        {&path});
    if (session.sql_code() != 0) return {};
    const Text p = trimmed(path);
    const std::size_t cut = p.find_last_of("\\/");
    return cut == Text::npos ? Text{} : p.substr(0, cut);
}

struct BackupFile {
    Text logical;
    char type = 'D';
    std::int64_t size = 0;
};

// The files of the backup's first set (RESTORE FILELISTONLY); empty with why in error.
std::vector<BackupFile> backup_files(Session& session, const Text& path, Text& error) {
    std::vector<Rows> results;
    session.execute_query("RESTORE FILELISTONLY FROM DISK = " + quote_string(path) + " WITH FILE = 1",
                          results);
    std::vector<BackupFile> files;
    if (session.sql_code() != 0) {
        error = server_error(session);
        return files;
    }
    for (const Rows& rows : results)
        for (const Row& row : rows) {
            if (row.size() < 5) continue;
            BackupFile f;
            f.logical = trimmed(row[0]);
            f.type = trimmed(row[2]) == "L" ? 'L' : 'D';
            f.size = to_int64(trimmed(row[4])).value_or(0);
            files.push_back(std::move(f));
        }
    if (files.empty()) error = "RESTORE FILELISTONLY listed no file";
    return files;
}

// RESTORE DATABASE [copy] FROM DISK = ... WITH MOVE each file into folder, CHECKSUM, RECOVERY.
Text restore_statement(const Text& copy, const Text& path, const std::vector<BackupFile>& files,
                       const Text& folder) {
    Text sql = "RESTORE DATABASE " + quote_identifier(copy) + " FROM DISK = " + quote_string(path) +
               " WITH FILE = 1";
    int data = 0, log = 0;
    for (const BackupFile& f : files) {
        Text file = copy;
        if (f.type == 'L')
            file += (log++ ? "_log" + std::to_string(log) : Text("_log")) + ".ldf";
        else
            file += data++ ? "_" + std::to_string(data) + ".ndf" : Text(".mdf");
        sql += " , MOVE " + quote_string(f.logical) + " TO " + quote_string(join_server_path(folder, file));
    }
    return sql + " , CHECKSUM , RECOVERY";
}

// Free bytes of the volume that holds the database's data file (sys.dm_os_volume_stats, from
// SQL Server 2008 R2 SP1); none with why in `why` when the server does not tell (an earlier
// version, or a login without VIEW SERVER STATE).
std::optional<std::int64_t> free_bytes(Session& session, const Text& database, std::string& why) {
    Target value;
    session.execute_statement(
        "select convert ( varchar ( 20 ) , available_bytes ) from sys.dm_os_volume_stats ( db_id ( " +
            quote_string(database) + " ) , 1 )",
        {&value});
    if (session.sql_code() == 100)
        why = "it lists no volume for " + u8(database);
    else if (session.sql_code() != 0)
        why = u8(server_error(session));
    else if (auto n = to_int64(trimmed(value)))
        return n;
    else
        why = "its answer is no number";
    return std::nullopt;
}

// What the rehearsal says of the free space: the figures, or why they were not checked.
std::string free_space_text(const RehearsalResult& r) {
    if (!r.free_bytes) return "not checked (" + r.free_space_note + ")";
    return std::to_string(*r.free_bytes) + " bytes free on the data volume, the copies need " +
           std::to_string(r.needed_bytes);
}

// The rehearsal record of a server's suite database, in the report directory.
std::optional<std::filesystem::path> record_path(const Text& server, const Text& database) {
    auto dir = report_directory();
    if (!dir) return std::nullopt;
    const auto digest = sha256_hex(text::lower_ascii(server) + "\n" + text::lower_ascii(database));
    if (!digest) return std::nullopt;
    return *dir / ("rehearsal_" + digest->substr(0, 16) + ".txt");
}

std::string plan_digest(const Plan& plan) { return sha256_hex(plan_script(plan)).value_or(std::string()); }

struct RehearsalRecord {
    std::string plan;
    std::string result;
    std::vector<std::pair<Text, Text>> fingerprints;  // database (lower case), digest
};

std::string write_record(const Text& server, const Text& database, const RehearsalRecord& rec) {
    const auto path = record_path(server, database);
    if (!path) return "no report directory is known";
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    const std::filesystem::path temp = std::filesystem::path(*path) += ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << "plan=" << rec.plan << "\nresult=" << rec.result << '\n';
        for (const auto& [db, digest] : rec.fingerprints)
            out << "database=" << db << "\nfingerprint=" << digest << '\n';
        if (!out) return "the rehearsal record " + text::path_to_utf8(temp) + " cannot be written";
    }
    std::filesystem::rename(temp, *path, ec);
    if (ec)
        return "the rehearsal record " + text::path_to_utf8(*path) + " cannot be written: " + ec.message();
    return {};
}

std::optional<RehearsalRecord> read_record(const Text& server, const Text& database) {
    const auto path = record_path(server, database);
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    RehearsalRecord rec;
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "plan")
            rec.plan = value;
        else if (key == "result")
            rec.result = value;
        else if (key == "database")
            rec.fingerprints.emplace_back(value, Text{});
        else if (key == "fingerprint" && !rec.fingerprints.empty())
            rec.fingerprints.back().second = value;
    }
    return rec;
}

std::string millis(std::chrono::milliseconds d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s", static_cast<double>(d.count()) / 1000.0);
    return buf;
}

std::string growth_text(const std::optional<std::int64_t>& g) {
    if (!g) return "unknown (the server does not list the copy's log file)";
    if (*g == 0)
        return "0 bytes (the log file's size did not change; a server that does not model log growth shows "
               "0)";
    return std::to_string(*g) + " bytes";
}

// The rehearsal's own report beside the run's reports on the copies: its verdict, each copy's
// failures and differences, the times and the log's growth. Named by the suite database's copy,
// so that it is never taken for a report of the database itself.
void write_rehearsal_report(RehearsalResult& r, std::chrono::system_clock::time_point started) {
    RunReport report;
    report.title = "schemalift_v10 预演报告 (rehearsal)";
    report.server = r.server_name;
    report.database = r.databases.front().copy;
    report.started = started;
    report.ended = std::chrono::system_clock::now();
    for (const PassOutcome& p : r.outcome.passes)
        if (text::lower_ascii(p.database) == text::lower_ascii(report.database)) {
            report.level_before = p.level_before;
            report.level_after = p.level_after;
        }
    report.notes.push_back("预演结果 (verdict): " + r.result +
                           (r.reason.empty() ? "" : " (" + r.reason + ")"));
    report.notes.push_back("可用空间 (free space): " + free_space_text(r));
    report.notes.push_back("还原用时 (restore): " + millis(r.restore_time) +
                           "，升级用时 (upgrade): " + millis(r.upgrade_time));
    for (const RehearsedDatabase& d : r.databases) {
        report.notes.push_back("数据库 " + u8(d.database) + " 的副本 " + u8(d.copy) + "，备份 " +
                               (d.backup ? u8(d.backup->path) : std::string("-")) +
                               (d.dropped ? "，已删除" : "，保留"));
        for (const PassOutcome& p : r.outcome.passes)
            if (text::lower_ascii(p.database) == text::lower_ascii(d.copy)) {
                report.notes.push_back(
                    "  意外失败 (unexpected failures): " + std::to_string(p.counts.unexpected_failures) +
                    "，与 V10 的差异 (differences): " + std::to_string(p.differences.size()));
                for (const Difference& x : p.differences)
                    report.notes.push_back("  " + u8(difference_line(x)));
            }
        report.notes.push_back("  日志增长 (log growth): " + growth_text(d.log_growth));
        report.notes.push_back(
            std::string("  数据库本身 (the database itself): ") +
            (d.before.complete && d.before == d.after ? "未改变 (unchanged)" : "已改变 (CHANGED)"));
    }
    WrittenReport w = write_report(report);
    if (w.ok)
        r.reports.insert(r.reports.begin(), text::path_to_utf8(w.text_path));
    else
        r.record_error = u8(w.error);
}

}  // namespace

bool RehearsalResult::unchanged() const {
    for (const RehearsedDatabase& d : databases)
        if (!d.before.complete || !(d.before == d.after)) return false;
    return true;
}

std::vector<Text> three_part_references(const Plan& plan, const std::vector<Text>& databases) {
    std::vector<Text> out;
    for (const Plan::Section& s : plan.sections)
        for (const Text& st : s.statements)
            for (const Text& db : databases)
                if (names_in_three_parts(st, db)) {
                    out.push_back(first_line(st));
                    break;
                }
    return out;
}

RehearsalResult rehearse_store(const StoreTarget& target, const Options& options,
                               const std::function<void(const Text&, std::size_t, std::size_t)>& progress) {
    RehearsalResult r;
    const auto started = std::chrono::system_clock::now();
    Store store(target);
    auto refuse = [&](std::string why) {
        r.result = "refused";
        r.reason = std::move(why);
        r.outcome = RunOutcome::refusal(r.database, text::from_utf8(r.reason));
        r.exit = kExitRefused;
        store.disconnect();
        return r;
    };
    OpenedStore opened = open_store(store);
    r.server_name = opened.server_name;
    r.database = opened.database;
    if (!opened.refusal.empty()) return refuse(opened.refusal);
    Session& session = store.session();
    const std::vector<DatabaseState>& states = opened.states;
    if (std::string p = package_problem(store.host(), store.runpath()); !p.empty()) return refuse(p);

    // Everything that refuses comes before the first backup or restore.
    const Plan plan = store.plan(states);
    r.planned = plan.count();
    std::vector<Text> names;
    for (const auto& s : states) names.push_back(s.name);
    if (auto refs = three_part_references(plan, names); !refs.empty()) {
        std::string list;
        for (const Text& t : refs) list += (list.empty() ? "" : "; ") + u8(t);
        return refuse(
            std::to_string(refs.size()) +
            " statements of the package or the script directory name the database itself in a three-part "
            "name and would change it, not the copy: " +
            list);
    }
    const auto now = std::chrono::system_clock::now();
    std::string unknown_space;  // why the server did not tell the free space
    for (const auto& s : states) {
        RehearsedDatabase d;
        d.database = s.name;
        d.copy = copy_name(s.name, now);
        auto in_use = number(
            session, "select count ( * ) from master.sys.databases where name = " + quote_string(d.copy));
        if (!in_use) return refuse("the server's databases cannot be listed: " + u8(server_error(session)));
        if (*in_use != 0)
            return refuse("the copy's name " + u8(d.copy) + " is in use by a database of the server");
        if (auto pages =
                number(session,
                       "select convert ( varchar ( 20 ) , sum ( size ) ) from master.sys.master_files "
                       "where database_id = db_id ( " +
                           quote_string(s.name) + " )"))
            r.needed_bytes += *pages * 8192;
        std::string why;
        if (auto f = free_bytes(session, s.name, why))
            r.free_bytes = r.free_bytes ? std::min(*r.free_bytes, *f) : *f;
        else if (unknown_space.empty())
            unknown_space = why;
        d.before = read_fingerprint(session, s.name);
        r.databases.push_back(std::move(d));
    }
    // A figure the server does not tell refuses nothing: the rehearsal says it was not checked.
    if (!unknown_space.empty()) {
        r.free_bytes.reset();
        r.free_space_note =
            "the server does not tell the free space of its data volume "
            "(sys.dm_os_volume_stats, SQL Server 2008 R2 SP1 and later): " +
            unknown_space;
    }
    if (r.free_bytes && *r.free_bytes < r.needed_bytes)
        return refuse("too little free space on the server for the copies: " + std::to_string(*r.free_bytes) +
                      " bytes free on the data volume, " + std::to_string(r.needed_bytes) + " needed");

    // The backups and the copies.
    Result<Text> folder = backup_folder(session, store.backup_dir());
    if (!folder) return refuse(u8(folder.error()));
    const auto restore_start = std::chrono::steady_clock::now();
    auto drop_copies = [&] {
        if (options.keep) return;
        for (RehearsedDatabase& d : r.databases) {
            if (!d.restored) continue;
            session.execute_immediate("DROP DATABASE " + quote_identifier(d.copy));
            d.dropped = session.sql_code() == 0;
            if (!d.dropped) d.drop_error = server_error(session);
        }
    };
    for (std::size_t i = 0; i < states.size(); ++i) {
        RehearsedDatabase& d = r.databases[i];
        Result<VerifiedBackup> b =
            take_verified_backup(session, d.database, states[i].level.value_or(Text{}), *folder);
        if (!b) {
            drop_copies();
            return refuse(u8(b.error()));
        }
        d.backup = *b;
        const Text data = data_folder(session, d.database);
        if (data.empty()) {
            drop_copies();
            return refuse("the data folder of " + u8(d.database) + " is not known (sys.master_files)");
        }
        Text error;
        const std::vector<BackupFile> files = backup_files(session, b->path, error);
        if (files.empty()) {
            drop_copies();
            return refuse("the files of the backup " + u8(b->path) + " cannot be listed: " + u8(error));
        }
        session.execute_immediate(restore_statement(d.copy, b->path, files, data));
        if (session.sql_code() != 0) {
            drop_copies();
            return refuse("the backup " + u8(b->path) + " could not be restored as " + u8(d.copy) + ": " +
                          u8(server_error(session)));
        }
        d.restored = true;
    }
    r.restore_time = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           restore_start);

    // The run on the copies: the suite database's copy and, when lakeside is another database,
    // its copy as the second pass's.
    std::vector<std::optional<std::int64_t>> log_before;
    for (const RehearsedDatabase& d : r.databases) log_before.push_back(log_bytes(session, d.copy));
    Target lakeside_copy;
    if (r.databases.size() > 1) lakeside_copy = r.databases[1].copy;
    const auto upgrade_start = std::chrono::steady_clock::now();
    if (!store.enter_copies(r.databases.front().copy, lakeside_copy)) {
        drop_copies();
        return refuse("the copy " + u8(r.databases.front().copy) +
                      " cannot be entered: " + u8(server_error(session)));
    }
    r.outcome = store.upgrade([&](const Text& sql) {
        ++r.sent;
        if (progress) progress(sql, r.sent, r.planned);
    });
    // What the rebuild left open is committed, as the upgrade's connection does when it closes;
    // then the connection is back in auto-commit for the drops and the reads.
    session.commit();
    session.set_auto_commit(true);
    store.leave_copies();
    r.upgrade_time = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           upgrade_start);
    for (std::size_t i = 0; i < r.databases.size(); ++i) {
        auto after = log_bytes(session, r.databases[i].copy);
        if (after && log_before[i]) r.databases[i].log_growth = *after - *log_before[i];
    }
    drop_copies();
    for (RehearsedDatabase& d : r.databases) d.after = read_fingerprint(session, d.database);
    store.disconnect();

    for (const PassOutcome& pass : r.outcome.passes)
        if (!pass.report_text.empty()) r.reports.push_back(text::path_to_utf8(pass.report_text));
    r.reason = failure_reason(r.outcome);
    r.result = r.outcome.verdict == Verdict::clean ? "clean" : "failed";
    for (const RehearsedDatabase& d : r.databases) {
        if (d.before == d.after) continue;
        r.result = "failed";
        std::string changes;
        for (const std::string& c : fingerprint_changes(d.before, d.after))
            changes += (changes.empty() ? "" : ", ") + c;
        r.reason += (r.reason.empty() ? "" : "; ") +
                    ("the database " + u8(d.database) + " changed during the rehearsal" +
                     (changes.empty() ? std::string() : ": " + changes));
    }
    for (const RehearsedDatabase& d : r.databases)
        if (!options.keep && !d.dropped)
            r.reason += (r.reason.empty() ? "" : "; ") +
                        ("the copy " + u8(d.copy) + " could not be dropped: " + u8(d.drop_error));
    r.exit = r.result == "clean" ? kExitOk : kExitFailed;

    write_rehearsal_report(r, started);

    RehearsalRecord rec{plan_digest(plan), r.result, {}};
    for (const RehearsedDatabase& d : r.databases)
        rec.fingerprints.emplace_back(text::lower_ascii(d.database), fingerprint_digest(d.before));
    if (std::string e = write_record(r.server_name, r.database, rec); !e.empty())
        r.record_error += (r.record_error.empty() ? "" : "; ") + e;
    return r;
}

std::string rehearsal_refusal(Store& store, const std::vector<DatabaseState>& states, const Plan& plan) {
    const Text& server = store.session().settings.server_name;
    const std::optional<RehearsalRecord> rec = read_record(server, states.front().name);
    if (!rec) return "no rehearsal of this store is recorded: run schemalift rehearse first";
    if (rec->result != "clean") return "the last rehearsal of this store did not end clean: see its report";
    if (rec->plan != plan_digest(plan))
        return "the package, the script directory or the level changed since the last rehearsal: rehearse "
               "again";
    for (const DatabaseState& s : states) {
        auto it = std::find_if(rec->fingerprints.begin(), rec->fingerprints.end(),
                               [&](const auto& f) { return f.first == text::lower_ascii(s.name); });
        if (it == rec->fingerprints.end())
            return "the last rehearsal did not cover " + u8(s.name) + ": rehearse again";
        const Text now = fingerprint_digest(read_fingerprint(store.session(), s.name));
        if (now.empty() || now != it->second)
            return "the database " + u8(s.name) + " changed since the rehearsal's backup: rehearse again";
    }
    return {};
}

json::Value to_json(const RehearsalResult& r) {
    json::Array dbs;
    for (const RehearsedDatabase& d : r.databases) {
        std::size_t unexpected = 0, differences = 0;
        json::Array diffs;
        for (const PassOutcome& p : r.outcome.passes)
            if (text::lower_ascii(p.database) == text::lower_ascii(d.copy)) {
                unexpected += p.counts.unexpected_failures;
                differences += p.differences.size();
                for (const Difference& x : p.differences) diffs.push_back(u8(difference_line(x)));
            }
        dbs.push_back(json::Object{
            {"database", u8(d.database)},
            {"copy", u8(d.copy)},
            {"backup", d.backup ? json::Value(u8(d.backup->path)) : json::Value()},
            {"restored", d.restored},
            {"dropped", d.dropped},
            {"unexpected_failures", unexpected},
            {"differences", differences},
            {"difference_lines", std::move(diffs)},
            {"log_growth_bytes",
             d.log_growth ? json::Value(static_cast<long long>(*d.log_growth)) : json::Value()},
            {"fingerprint_before", d.before.complete ? json::Value(d.before.serialized()) : json::Value()},
            {"fingerprint_after", d.after.complete ? json::Value(d.after.serialized()) : json::Value()},
            {"unchanged", d.before.complete && d.before == d.after},
        });
    }
    json::Array reports;
    for (const auto& p : r.reports) reports.push_back(p);
    json::Object o;
    if (!r.store.empty()) o.emplace_back("store", r.store);
    o.emplace_back("server", u8(r.server_name));
    o.emplace_back("database", u8(r.database));
    o.emplace_back("databases", std::move(dbs));
    o.emplace_back("statements_planned", r.planned);
    o.emplace_back("statements_sent", r.sent);
    o.emplace_back("free_bytes",
                   r.free_bytes ? json::Value(static_cast<long long>(*r.free_bytes)) : json::Value());
    o.emplace_back("needed_bytes", static_cast<long long>(r.needed_bytes));
    o.emplace_back("free_space", free_space_text(r));
    o.emplace_back("restore_seconds", static_cast<double>(r.restore_time.count()) / 1000.0);
    o.emplace_back("upgrade_seconds", static_cast<double>(r.upgrade_time.count()) / 1000.0);
    o.emplace_back("result", r.result);
    o.emplace_back("reason", r.reason.empty() ? json::Value() : json::Value(r.reason));
    o.emplace_back("reports", std::move(reports));
    o.emplace_back("record_error", r.record_error.empty() ? json::Value() : json::Value(r.record_error));
    o.emplace_back("exit", r.exit);
    return o;
}

std::string rehearsal_text(const RehearsalResult& r) {
    std::ostringstream out;
    for (const RehearsedDatabase& d : r.databases) {
        out << "database " << u8(d.database) << ": rehearsed on " << u8(d.copy) << " (from "
            << (d.backup ? u8(d.backup->path) : std::string("-")) << ")"
            << (d.dropped               ? ", dropped"
                : r.result == "refused" ? ""
                                        : ", kept")
            << '\n';
        for (const PassOutcome& p : r.outcome.passes)
            if (text::lower_ascii(p.database) == text::lower_ascii(d.copy)) {
                out << "  level " << level_text(p.level_before) << " -> " << level_text(p.level_after) << ", "
                    << p.counts.unexpected_failures << " unexpected failures, " << p.differences.size()
                    << " differences from V10\n";
                for (const Difference& x : p.differences) out << "  " << u8(difference_line(x)) << '\n';
            }
        out << "  log growth of the copy: " << growth_text(d.log_growth) << '\n';
        out << "  the database itself: "
            << (d.before.complete && d.before == d.after
                    ? "unchanged (fingerprint " + d.before.summary() + ")"
                    : std::string("CHANGED"))
            << '\n';
    }
    out << "free space: " << free_space_text(r) << '\n';
    out << "restore " << millis(r.restore_time) << ", upgrade " << millis(r.upgrade_time) << '\n';
    for (const auto& p : r.reports) out << "report: " << p << '\n';
    if (!r.record_error.empty()) out << "warning: " << r.record_error << '\n';
    out << "rehearsal: " << r.result << (r.reason.empty() ? "" : " (" + r.reason + ")") << '\n';
    return out.str();
}

std::vector<std::vector<std::string>> rehearsal_rows(const std::vector<RehearsalResult>& results, bool wide) {
    auto shown = [](const std::string& utf8) { return console::printable(utf8); };
    std::vector<std::vector<std::string>> rows;
    if (wide)
        rows.push_back({"store", "server", "copies", "restore", "upgrade", "report", "result"});
    else
        rows.push_back({"store", "server", "restore", "upgrade", "result"});
    for (const RehearsalResult& r : results) {
        std::string copies;
        for (const RehearsedDatabase& d : r.databases) copies += (copies.empty() ? "" : ";") + u8(d.copy);
        std::vector<std::string> row{shown(r.store), shown(u8(r.server_name))};
        if (wide) row.push_back(copies.empty() ? "-" : shown(copies));
        row.push_back(millis(r.restore_time));
        row.push_back(millis(r.upgrade_time));
        if (wide) row.push_back(r.reports.empty() ? "-" : shown(r.reports.front()));
        row.push_back(r.result + (r.reason.empty() ? "" : ": " + shown(r.reason)));
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace schemalift::cli
