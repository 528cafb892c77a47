#include "safe_upgrade.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>
#include <random>

#include "engine/levels.h"
#include "host/clock.h"
#include "rebuild/digest.h"
#include "run.h"
#include "run_guard.h"
#include "shell_argument.h"

namespace schemalift {

namespace {

Text trimmed(const Target& t) { return t ? Text(text::trim_blanks(*t)) : Text{}; }

std::optional<std::int64_t> to_int64(std::string_view s) {
    s = text::trim_blanks(s);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

Text format_utc(std::chrono::system_clock::time_point when, const char* format) {
    const std::tm tm = utc_time(when);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// The server's first error as "error N: text".
Text server_error(const Session& s) {
    for (const SqlMessage& m : s.status().messages)
        if (m.is_error() && m.number != 3013) return "error " + std::to_string(m.number) + ": " + m.text;
    return "error " + std::to_string(s.sql_db_code()) + ": " + s.sql_err_text();
}

bool has_error(const Session& s, long number) {
    if (s.sql_db_code() == number) return true;
    for (const SqlMessage& m : s.status().messages)
        if (m.number == number) return true;
    return false;
}

// What to do about a BACKUP or RESTORE VERIFYONLY that failed, by the server's error.
Text advice(const Session& s) {
    if (has_error(s, 262) || has_error(s, 15247))
        return gbk(
            u8"登录缺少备份权限：请让管理员把它加入 db_backupoperator 或 db_owner，或以 sysadmin 登录");
    if (has_error(s, 3201))
        return gbk(
            u8"服务器打不开备份文件夹：请检查设置 backup_dir "
            u8"或实例的默认备份文件夹是否存在、服务器的服务帐户能否写入");
    if (has_error(s, 3202))
        return gbk(u8"备份文件夹所在磁盘空间不足：请腾出空间或在设置 backup_dir 中指定另一个文件夹");
    if (has_error(s, 3257))
        return gbk(u8"备份文件夹所在磁盘空间不足：请腾出空间或在设置 backup_dir 中指定另一个文件夹");
    if (has_error(s, 1844)) return gbk(u8"此版本的 SQL Server 不支持所用的备份选项");
    return gbk(u8"请按服务器的错误信息处理后再升级");
}

}  // namespace

CurrentDatabase::CurrentDatabase(Session& session, const Text& database)
    : session_(session), other_(text::lower_ascii(database) != text::lower_ascii(session.settings.database)) {
    if (!other_) return;
    session_.execute_immediate("use " + quote_identifier(database));
    ok_ = session_.sql_code() == 0;
    if (!ok_) error_ = session_.sql_err_text();
}

CurrentDatabase::~CurrentDatabase() {
    if (other_) session_.execute_immediate("use " + quote_identifier(session_.settings.database));
}

Result<Text> backup_folder(Session& session, const Text& backup_dir) {
    if (!text::trim_blanks(backup_dir).empty()) return Text(text::trim_blanks(backup_dir));
    Target path;
    session.execute_statement(
        "select convert ( nvarchar ( 260 ) , serverproperty ( 'InstanceDefaultBackupPath' ) )", {&path});
    if (session.sql_code() == 0 && !trimmed(path).empty()) return trimmed(path);
    path.reset();
    session.execute_statement(
        "declare @dir nvarchar ( 4000 ) exec master.dbo.xp_instance_regread N'HKEY_LOCAL_MACHINE' , "
        "N'Software\\Microsoft\\MSSQLServer\\MSSQLServer' , N'BackupDirectory' , @dir output select @dir",
        {&path});
    if (session.sql_code() == 0 && !trimmed(path).empty()) return trimmed(path);
    return Result<Text>::failure(gbk(u8"不知道备份放在哪里：服务器没有给出默认备份文件夹（") +
                                 server_error(session) +
                                 gbk(u8"）。请在本工具的设置中以 backup_dir 指定服务器上的一个文件夹"));
}

Text backup_file_name(const Text& database, const Text& level, std::chrono::system_clock::time_point when,
                      int attempt) {
    auto safe = [](const Text& name) {
        Text out;
        bool changed = name.empty();
        for (char c : name) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '_' || c == '-';
            out += ok ? c : '_';
            changed = changed || !ok;
        }
        if (changed) out += "_" + sha256_hex(name).value_or(std::string(64, '0')).substr(0, 8);
        return out;
    };
    Text out = safe(database) + "_" + safe(level) + "_" + format_utc(when, "%Y%m%dT%H%M%SZ");
    if (attempt > 1) out += "-" + std::to_string(attempt);
    return out + ".bak";
}

Text join_server_path(const Text& folder, const Text& file) {
    if (folder.empty()) return file;
    const char sep = folder.find('\\') == Text::npos && folder.find('/') != Text::npos ? '/' : '\\';
    if (folder.back() == '\\' || folder.back() == '/') return folder + file;
    return folder + sep + file;
}

bool server_has_backup_compression(Session& session) {
    Target edition, version;
    session.execute_statement(
        "select convert ( varchar ( 10 ) , serverproperty ( 'EngineEdition' ) ) , "
        "convert ( varchar ( 30 ) , serverproperty ( 'ProductVersion' ) )",
        {&edition, &version});
    if (session.sql_code() != 0) return false;
    const auto e = to_int64(trimmed(edition));
    const Text v = trimmed(version);
    int major = 0, minor = 0;
    if (std::sscanf(v.c_str(), "%d.%d", &major, &minor) < 1) return false;
    if (!e) return false;
    if (*e == 3) return major >= 10;                                 // Enterprise, Developer
    if (*e == 2) return major > 10 || (major == 10 && minor >= 50);  // Standard from 2008 R2
    return false;                                                    // Express and the rest
}

namespace {

// A condition on msdb.dbo.backupmediafamily f: the device is path, or a path of the server's
// that ends in path's file name (the server records a relative path as the full one).
Text device_condition(const Text& path) {
    const std::size_t cut = path.find_last_of("\\/");
    const Text file = cut == Text::npos ? path : path.substr(cut + 1);
    Text like;
    for (char c : file) {
        if (c == '[' || c == '_' || c == '%')
            like += Text("[") + c + "]";
        else
            like += c;
    }
    return "( f.physical_device_name = " + quote_string(path) + " or f.physical_device_name like " +
           quote_string("%\\" + like) + " or f.physical_device_name like " + quote_string("%/" + like) + " )";
}

}  // namespace

std::optional<VerifiedBackup> read_backup_record(Session& session, const Text& database, const Text& path) {
    Target id, size, dbguid, famguid, finished, type, copy_only, checksums, compressed, device;
    session.execute_statement(
        "select top 1 convert ( varchar ( 20 ) , s.backup_set_id ) , convert ( varchar ( 20 ) , "
        "s.backup_size ) , "
        "convert ( varchar ( 36 ) , s.database_guid ) , convert ( varchar ( 36 ) , s.family_guid ) , "
        "convert ( varchar ( 23 ) , s.backup_finish_date , 121 ) , s.type , convert ( varchar ( 1 ) , "
        "s.is_copy_only ) , "
        "convert ( varchar ( 1 ) , s.has_backup_checksums ) , convert ( varchar ( 20 ) , "
        "s.compressed_backup_size ) , "
        "f.physical_device_name from msdb.dbo.backupset s , msdb.dbo.backupmediafamily f where "
        "f.media_set_id = "
        "s.media_set_id and s.database_name = " +
            quote_string(database) + " and " + device_condition(path) + " order by s.backup_set_id desc",
        {&id, &size, &dbguid, &famguid, &finished, &type, &copy_only, &checksums, &compressed, &device});
    if (session.sql_code() != 0) return std::nullopt;
    VerifiedBackup b;
    b.database = database;
    b.path = trimmed(device).empty() ? path : trimmed(device);
    b.backup_set_id = trimmed(id);
    b.size = to_int64(trimmed(size)).value_or(0);
    b.database_guid = trimmed(dbguid);
    b.family_guid = trimmed(famguid);
    b.finished = trimmed(finished);
    if (trimmed(type) != "D" || trimmed(copy_only) != "1" || trimmed(checksums) != "1")
        b.backup_set_id.clear();
    return b;
}

Result<VerifiedBackup> take_verified_backup(Session& session, const Text& database, const Text& level,
                                            const Text& folder, std::chrono::system_clock::time_point when) {
    using R = Result<VerifiedBackup>;
    auto fail = [&](const Text& what) {
        return R::failure(gbk(u8"数据库 ") + database + gbk(u8" 的备份") + what);
    };
    // A name msdb lists already (an earlier run in the same second) takes the next attempt: the
    // run lock keeps two runs on one database from doing this at the same time.
    Text path;
    for (int attempt = 1;; ++attempt) {
        path = join_server_path(folder, backup_file_name(database, level, when, attempt));
        Target taken;
        session.execute_statement(
            "select count ( * ) from msdb.dbo.backupmediafamily f where " + device_condition(path), {&taken});
        if (session.sql_code() != 0)
            return fail(gbk(u8"无法进行：读不到 msdb 的备份记录（") + server_error(session) + ")");
        if (trimmed(taken) == "0" || attempt >= 100) break;
    }
    const bool compression = server_has_backup_compression(session);
    session.execute_immediate("BACKUP DATABASE " + quote_identifier(database) +
                              " TO DISK = " + quote_string(path) + " WITH COPY_ONLY , CHECKSUM , INIT" +
                              (compression ? " , COMPRESSION" : ""));
    if (session.sql_code() != 0)
        return fail(gbk(u8"失败，升级未开始（") + server_error(session) + gbk(u8"）：") + advice(session) +
                    gbk(u8"。文件 ") + path);
    session.execute_immediate("RESTORE VERIFYONLY FROM DISK = " + quote_string(path) +
                              " WITH FILE = 1 , CHECKSUM");
    if (session.sql_code() != 0 && has_error(session, 262))
        // SQL Server lets only a login with CREATE DATABASE permission read a backup's sets.
        return fail(gbk(u8"无法校验（RESTORE VERIFYONLY，") + server_error(session) +
                    gbk(u8"），升级未开始：校验备份需要 CREATE DATABASE 权限，请让管理员把登录加入 "
                        u8"dbcreator（或在 master 中 GRANT CREATE DATABASE），或以 sysadmin 登录。文件 ") +
                    path);
    if (session.sql_code() != 0)
        return fail(gbk(u8"未通过校验（RESTORE VERIFYONLY，") + server_error(session) +
                    gbk(u8"），升级未开始：请检查服务器的磁盘后再升级。文件 ") + path);
    std::optional<VerifiedBackup> b = read_backup_record(session, database, path);
    if (!b || b->backup_set_id.empty())
        return fail(gbk(u8"在 msdb.dbo.backupset 中没有这个数据库在 ") + path +
                    gbk(u8" 的完整、仅复制、带校验和的记录，升级未开始"));
    b->verified = true;
    b->compressed = compression;
    return *b;
}

std::int64_t Fingerprint::total_rows() const {
    std::int64_t n = 0;
    for (const auto& [t, c] : row_counts) n += c;
    return n;
}

std::string Fingerprint::summary() const {
    if (!complete) return "not read";
    return std::to_string(row_counts.size()) + " tables, " + std::to_string(total_rows()) +
           " rows, catalogue " + catalogue_checksum.substr(0, 8);
}

std::string Fingerprint::serialized() const {
    std::string out = "tables=" + std::to_string(row_counts.size()) +
                      ";rows=" + std::to_string(total_rows()) + ";catalogue=" + catalogue_checksum +
                      ";counts=";
    for (std::size_t i = 0; i < row_counts.size(); ++i)
        out +=
            (i ? "," : "") + text::to_utf8(row_counts[i].first) + ":" + std::to_string(row_counts[i].second);
    return out;
}

std::optional<Fingerprint> Fingerprint::parse(std::string_view s) {
    Fingerprint f;
    auto field = [&](std::string_view key) -> std::optional<std::string_view> {
        const std::string k = std::string(key) + "=";
        std::size_t at = 0;
        while ((at = s.find(k, at)) != std::string_view::npos) {
            if (at == 0 || s[at - 1] == ';') {
                std::string_view rest = s.substr(at + k.size());
                return key == "counts" ? rest : rest.substr(0, rest.find(';'));
            }
            at += k.size();
        }
        return std::nullopt;
    };
    auto catalogue = field("catalogue");
    auto counts = field("counts");
    if (!catalogue || !counts) return std::nullopt;
    f.catalogue_checksum = std::string(*catalogue);
    while (!counts->empty()) {
        std::string_view item = counts->substr(0, counts->find(','));
        counts->remove_prefix(std::min(counts->size(), item.size() + 1));
        const auto colon = item.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        auto n = to_int64(item.substr(colon + 1));
        if (!n) return std::nullopt;
        f.row_counts.emplace_back(text::from_utf8(item.substr(0, colon)), *n);
    }
    f.complete = true;
    return f;
}

Fingerprint read_fingerprint(Session& session, const Text& database) {
    Fingerprint f;
    CurrentDatabase in(session, database);
    if (!in.ok()) return f;
    std::vector<Rows> results;
    session.execute_query("select name from sysobjects where xtype = 'U' order by name", results);
    if (session.sql_code() != 0 || results.empty()) return f;
    std::vector<Text> tables;
    for (const Row& r : results.front())
        if (!r.empty() && r[0]) tables.push_back(*r[0]);
    std::sort(tables.begin(), tables.end());
    if (!tables.empty()) {
        // One request for every table's exact count. The counts are read without waiting for
        // other sessions' row locks (NOLOCK): a till's open transaction must not make the
        // fingerprint, and with it the pass, wait for the lock timeout before anything changed.
        Text sql;
        for (std::size_t i = 0; i < tables.size(); ++i) {
            if (i) sql += " union all ";
            sql += "select " + std::to_string(i) + " , count_big ( * ) from dbo." +
                   quote_identifier(tables[i]) + " with ( nolock )";
        }
        session.execute_query(sql, results);
        if (session.sql_code() != 0 || results.empty()) return f;
        std::vector<std::int64_t> counts(tables.size(), -1);
        for (const Row& r : results.front()) {
            if (r.size() < 2 || !r[0] || !r[1]) return f;
            auto i = to_int64(*r[0]);
            auto n = to_int64(*r[1]);
            if (!i || !n || *i < 0 || static_cast<std::size_t>(*i) >= tables.size()) return f;
            counts[static_cast<std::size_t>(*i)] = *n;
        }
        for (std::size_t i = 0; i < tables.size(); ++i) {
            if (counts[i] < 0) return f;
            f.row_counts.emplace_back(tables[i], counts[i]);
        }
    }
    // The catalogue: every object with its type and parent, every column with its type, length
    // and nullability, every program's text; the lines sorted, so the server's order does not count.
    const char* const queries[] = {
        "select o.name , o.xtype , isnull ( object_name ( o.parent_obj ) , '' ) from sysobjects o",
        "select object_name ( c.id ) , c.name , convert ( varchar ( 10 ) , c.xtype ) , convert ( varchar ( "
        "10 ) , "
        "c.length ) , convert ( varchar ( 1 ) , c.isnullable ) from syscolumns c , sysobjects o where o.id = "
        "c.id and "
        "o.xtype = 'U'",
        "select o.name , object_definition ( o.id ) from sysobjects o where o.xtype in ( 'P' , 'V' , 'FN' , "
        "'IF' , "
        "'TF' , 'TR' )",
    };
    std::vector<Text> lines;
    for (const char* q : queries) {
        session.execute_query(q, results);
        if (session.sql_code() != 0 || results.empty()) return f;
        std::vector<Text> part;
        for (const Row& r : results.front()) {
            Text line;
            for (const Target& v : r) line += (v ? *v : Text("\x01")) + '\x1f';
            part.push_back(std::move(line));
        }
        std::sort(part.begin(), part.end());
        lines.insert(lines.end(), part.begin(), part.end());
        lines.push_back("\x1e");
    }
    Text all;
    for (const Text& l : lines) all += l + '\n';
    auto digest = sha256_hex(all);
    if (!digest) return f;
    f.catalogue_checksum = *digest;
    f.complete = true;
    return f;
}

Text fingerprint_digest(const Fingerprint& f) {
    if (!f.complete) return {};
    return sha256_hex(f.serialized()).value_or(std::string{});
}

std::vector<std::string> fingerprint_changes(const Fingerprint& before, const Fingerprint& after) {
    std::vector<std::string> out;
    std::map<Text, std::int64_t> b(before.row_counts.begin(), before.row_counts.end());
    std::map<Text, std::int64_t> a(after.row_counts.begin(), after.row_counts.end());
    for (const auto& [t, n] : a) {
        auto it = b.find(t);
        if (it == b.end())
            out.push_back(text::to_utf8(t) + " (new) " + std::to_string(n));
        else if (it->second != n)
            out.push_back(text::to_utf8(t) + " " + std::to_string(it->second) + " -> " + std::to_string(n));
    }
    for (const auto& [t, n] : b)
        if (!a.count(t)) out.push_back(text::to_utf8(t) + " (gone) " + std::to_string(n));
    if (before.catalogue_checksum != after.catalogue_checksum) out.push_back("the catalogue changed");
    return out;
}

Text RunRecord::value() const {
    auto clean = [](Text v) {
        for (char& c : v)
            if (c == ';' || c == '=') c = '_';
        return v;
    };
    return "run_id=" + clean(run_id) + ";started=" + clean(started) + ";state=" + clean(state) +
           ";backup=" + clean(backup_path) + ";snapshot=" + clean(snapshot) +
           ";before=" + clean(fingerprint_before) + ";after=" + clean(fingerprint_after) +
           ";undo_backup=" + clean(undo_backup);
}

std::optional<RunRecord> RunRecord::parse(const Text& value) {
    RunRecord r;
    bool any = false;
    std::string_view s = value;
    while (!s.empty()) {
        std::string_view item = s.substr(0, s.find(';'));
        s.remove_prefix(std::min(s.size(), item.size() + 1));
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = item.substr(0, eq);
        const Text v(item.substr(eq + 1));
        if (key == "run_id")
            r.run_id = v, any = true;
        else if (key == "started")
            r.started = v;
        else if (key == "state")
            r.state = v;
        else if (key == "backup")
            r.backup_path = v;
        else if (key == "snapshot")
            r.snapshot = v;
        else if (key == "before")
            r.fingerprint_before = v;
        else if (key == "after")
            r.fingerprint_after = v;
        else if (key == "undo_backup")
            r.undo_backup = v;
    }
    if (!any) return std::nullopt;
    return r;
}

Text utc_text(std::chrono::system_clock::time_point when) { return format_utc(when, "%Y-%m-%dT%H:%M:%SZ"); }

Text new_run_id(std::chrono::system_clock::time_point when) {
    std::random_device rd;
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(rd()));
    return format_utc(when, "%Y%m%dT%H%M%SZ") + "-" + hex;
}

Status<> write_run_record(Session& session, const Text& database, const RunRecord& record) {
    CurrentDatabase in(session, database);
    if (!in.ok()) return Status<>::failure(in.error());
    const Text args =
        "@name = " + quote_string(kRunRecordProperty) + " , @value = " + quote_string(record.value());
    session.execute_immediate("exec sys.sp_updateextendedproperty " + args);
    if (session.sql_code() == 0) return {};
    if (!has_error(session, 15217)) return Status<>::failure(server_error(session));
    session.execute_immediate("exec sys.sp_addextendedproperty " + args);
    if (session.sql_code() != 0) return Status<>::failure(server_error(session));
    return {};
}

Result<std::optional<RunRecord>> read_run_record(Session& session, const Text& database) {
    using R = Result<std::optional<RunRecord>>;
    CurrentDatabase in(session, database);
    if (!in.ok()) return R::failure(in.error());
    Target value;
    session.execute_statement(
        "select convert ( nvarchar ( 4000 ) , value ) from sys.extended_properties where class = 0 and name "
        "= " +
            quote_string(kRunRecordProperty),
        {&value});
    if (session.sql_code() == 100) return std::optional<RunRecord>{};
    if (session.sql_code() != 0) return R::failure(server_error(session));
    return value ? RunRecord::parse(*value) : std::optional<RunRecord>{};
}

Result<SafeStart> start_safe_run(Session& session,
                                 const std::vector<std::pair<Text, Text>>& databases_and_levels,
                                 const Text& backup_dir, bool no_backup) {
    SafeStart start;
    start.run_id = new_run_id();
    start.no_backup = no_backup;
    const Text started = utc_text(std::chrono::system_clock::now());
    std::optional<Text> folder;
    if (!no_backup) {
        Result<Text> f = backup_folder(session, backup_dir);
        if (!f) return Result<SafeStart>::failure(f.error());
        folder = *f;
    }
    for (const auto& [database, level] : databases_and_levels) {
        SafetyRecord rec;
        rec.database = database;
        if (folder) {
            Result<VerifiedBackup> b = take_verified_backup(session, database, level, *folder);
            if (!b) return Result<SafeStart>::failure(b.error());
            rec.backup = *b;
        }
        rec.before = read_fingerprint(session, database);
        start.databases.push_back(std::move(rec));
    }
    for (const SafetyRecord& rec : start.databases) {
        RunRecord record;
        record.run_id = start.run_id;
        record.started = started;
        record.state = "running";
        record.backup_path = rec.backup ? rec.backup->path : Text{};
        record.snapshot = rec.snapshot;
        record.fingerprint_before = fingerprint_digest(rec.before);
        Status<> w = write_run_record(session, rec.database, record);
        if (!w)
            return Result<SafeStart>::failure(gbk(u8"不能在数据库 ") + rec.database +
                                              gbk(u8" 上记下本次升级（") + w.error() +
                                              gbk(u8"），升级未开始"));
    }
    return start;
}

Result<SafeStart> back_up_before_first_change(Session& session, const std::vector<Text>& databases,
                                              const Text& backup_dir) {
    std::vector<std::pair<Text, Text>> databases_and_levels;
    for (const Text& database : databases) {
        Target level;
        {
            CurrentDatabase in(session, database);
            if (in.ok()) session.execute_statement(kLevelSelect, {&level});
            if (!in.ok() || session.sql_code() != 0) level.reset();  // the file is named without it
        }
        databases_and_levels.emplace_back(database, trimmed(level));
    }
    return start_safe_run(session, databases_and_levels, backup_dir, false);
}

std::string undo_command_line(const UndoCommandTarget& target) {
    std::string line = "schemalift";
    auto option = [&](const char* name, const std::optional<std::string>& value) {
        if (value) line += std::string(" ") + name + " " + shell_argument(*value);
    };
    option("--server", target.server_name);
    option("--database", target.database);
    option("--settings", target.settings_file);
    return line + " undo";
}

Status<> finish_safe_run(Session& session, const SafeStart& start, const Text& database, bool clean,
                         const Fingerprint& after) {
    for (const SafetyRecord& rec : start.databases) {
        if (text::lower_ascii(rec.database) != text::lower_ascii(database)) continue;
        Result<std::optional<RunRecord>> now = read_run_record(session, database);
        RunRecord r = now && *now ? **now : RunRecord{};
        r.run_id = start.run_id;
        r.state = clean ? "clean" : "failed";
        r.backup_path = rec.backup ? rec.backup->path : Text{};
        r.snapshot = rec.snapshot;
        r.fingerprint_before = fingerprint_digest(rec.before);
        r.fingerprint_after = fingerprint_digest(after);
        return write_run_record(session, database, r);
    }
    return {};
}

}  // namespace schemalift

namespace schemalift {

namespace {

// Returns the database to MULTI_USER on every way out once it was set to SINGLE_USER.
class SingleUser {
public:
    SingleUser(Session& session, const Text& database) : session_(session), database_(database) {}
    bool enter() {
        session_.execute_immediate("ALTER DATABASE " + quote_identifier(database_) +
                                   " SET SINGLE_USER WITH ROLLBACK IMMEDIATE");
        entered_ = true;  // whatever the answer: MULTI_USER is set again in any case
        single_ = session_.sql_code() == 0;
        return single_;
    }
    // SET MULTI_USER once entered; false with the server's text in error when the database was
    // set to SINGLE_USER and stays so.
    bool leave(Text& error) {
        if (!entered_) return true;
        entered_ = false;
        session_.execute_immediate("ALTER DATABASE " + quote_identifier(database_) + " SET MULTI_USER");
        if (session_.sql_code() == 0 || !single_) return true;
        error = server_error(session_);
        return false;
    }
    ~SingleUser() {
        Text ignored;
        leave(ignored);
    }
    SingleUser(const SingleUser&) = delete;
    SingleUser& operator=(const SingleUser&) = delete;

private:
    Session& session_;
    Text database_;
    bool entered_ = false;
    bool single_ = false;  // the server said SINGLE_USER
};

Text sessions_text(const std::vector<OtherSession>& sessions) {
    Text who;
    for (const OtherSession& s : sessions) who += (who.empty() ? "" : ", ") + describe_session(s);
    return who;
}

}  // namespace

UndoOutcome undo_database(Session& session, const Text& database, const UndoOptions& options) {
    UndoOutcome out;
    auto refuse = [&](const Text& why) {
        out.refusal = gbk(u8"数据库 ") + database + gbk(u8" 未撤销：") + why;
        return out;
    };
    Result<std::optional<RunRecord>> rec = read_run_record(session, database);
    if (!rec) return refuse(gbk(u8"读不到上次升级的记录（") + rec.error() + ")");
    if (!*rec) return refuse(gbk(u8"它没有本工具的升级记录（扩展属性 ") + Text(kRunRecordProperty) + ")");
    out.record = **rec;
    if (out.record.state == "undone") return refuse(gbk(u8"上次升级已经撤销过了"));
    if (out.record.backup_path.empty())
        return refuse(gbk(u8"上次升级（") + out.record.run_id + gbk(u8"）没有经过校验的备份（--no-backup）"));
    const Text& path = out.record.backup_path;

    // The backup must be this database's: its header names it, and msdb holds this database's
    // verified copy-only backup at that path.
    std::vector<Rows> results;
    session.execute_query("RESTORE HEADERONLY FROM DISK = " + quote_string(path), results);
    if (session.sql_code() != 0 || results.empty() || results.front().empty())
        return refuse(gbk(u8"读不到备份 ") + path + gbk(u8" 的文件头（") + server_error(session) + ")");
    // HEADERONLY's columns: DatabaseName is the 10th, FamilyGUID the 22nd.
    const Row& header = results.front().front();
    const Text header_db = header.size() > 9 ? trimmed(header[9]) : Text{};
    const Text header_family = header.size() > 21 ? trimmed(header[21]) : Text{};
    if (text::lower_ascii(header_db) != text::lower_ascii(database))
        return refuse(gbk(u8"备份 ") + path + gbk(u8" 是另一个数据库（") + header_db + gbk(u8"）的"));
    std::optional<VerifiedBackup> b = read_backup_record(session, database, path);
    if (!b || b->backup_set_id.empty())
        return refuse(gbk(u8"msdb 中没有它在 ") + path + gbk(u8" 的完整、仅复制、带校验和的备份记录"));
    if (!header_family.empty() && !b->family_guid.empty() &&
        text::lower_ascii(header_family) != text::lower_ascii(b->family_guid))
        return refuse(gbk(u8"备份 ") + path +
                      gbk(u8" 的 family_guid 与 msdb 中记录的不同：文件已被别的备份替换"));
    session.execute_immediate("RESTORE VERIFYONLY FROM DISK = " + quote_string(path) +
                              " WITH FILE = 1 , CHECKSUM");
    if (session.sql_code() != 0)
        return refuse(gbk(u8"备份 ") + path + gbk(u8" 未通过校验（") + server_error(session) + ")");
    // Its files must be the database's own: the restore puts them back where they are.
    session.execute_query("RESTORE FILELISTONLY FROM DISK = " + quote_string(path), results);
    std::vector<Text> backup_files;
    if (session.sql_code() == 0 && !results.empty())
        for (const Row& r : results.front())
            if (!r.empty()) backup_files.push_back(text::lower_ascii(trimmed(r[0])));
    session.execute_query(
        "select name from sys.master_files where database_id = db_id ( " + quote_string(database) + " )",
        results);
    std::vector<Text> db_files;
    if (session.sql_code() == 0 && !results.empty())
        for (const Row& r : results.front())
            if (!r.empty()) db_files.push_back(text::lower_ascii(trimmed(r[0])));
    std::sort(backup_files.begin(), backup_files.end());
    std::sort(db_files.begin(), db_files.end());
    if (backup_files.empty() || backup_files != db_files)
        return refuse(gbk(u8"备份 ") + path + gbk(u8" 的文件与数据库现在的文件不一致"));

    // Changed since the run: new sales rows would be lost.
    const Fingerprint now = read_fingerprint(session, database);
    if (!options.discard_changes_since) {
        if (out.record.fingerprint_after.empty())
            return refuse(
                gbk(u8"上次升级没有记下结束后的指纹（中断了？），不能确定此后没有新的数据；确认可以丢弃时加 "
                    u8"--discard-changes-since"));
        if (fingerprint_digest(now) != out.record.fingerprint_after)
            return refuse(
                gbk(u8"数据库在上次升级之后有了变化（例如新的销售），撤销会丢失它们；确认可以丢弃时加 "
                    u8"--discard-changes-since"));
    }

    // Other sessions: refused, or ended with --kick.
    auto others = every_other_session(session, database);
    if (!others) return refuse(gbk(u8"读不到连接到它的会话（需要 VIEW SERVER STATE 权限）"));
    if (!others->empty() && !options.kick)
        return refuse(gbk(u8"还有别的会话连接着它：") + sessions_text(*others) +
                      gbk(u8"；加 --kick 可以断开它们"));
    out.kicked = *others;

    Target level;
    {
        CurrentDatabase in(session, database);
        session.execute_statement("select sys_var_value from t_sys_system where sys_var_id = 'UPGRADE_DATE'",
                                  {&level});
        out.level_before = session.sql_code() == 0 ? level : Target{};
    }

    // A copy-only backup of the state the undo replaces, so that the undo can itself be undone.
    Result<Text> folder = backup_folder(session, options.backup_dir);
    if (!folder) return refuse(folder.error());
    Result<VerifiedBackup> before_undo = take_verified_backup(session, database, "pre-undo", *folder);
    if (!before_undo) return refuse(before_undo.error());
    out.undo_backup = *before_undo;

    {
        // The restore needs the database to itself: this session leaves it too.
        session.execute_immediate("use master");
        SingleUser single(session, database);
        if (options.kick && !out.kicked.empty() && !single.enter()) {
            out.refusal = gbk(u8"数据库 ") + database + gbk(u8" 未撤销：不能断开别的会话（") +
                          server_error(session) + ")";
        } else {
            session.execute_immediate("RESTORE DATABASE " + quote_identifier(database) + " FROM DISK = " +
                                      quote_string(path) + " WITH FILE = 1 , REPLACE , CHECKSUM , RECOVERY");
            if (session.sql_code() != 0) {
                if (has_error(session, 3110) || has_error(session, 262))
                    out.refusal =
                        gbk(u8"数据库 ") + database + gbk(u8" 未撤销：登录 ") + session.settings.log_id +
                        gbk(u8" 没有还原它的权限（") + server_error(session) +
                        gbk(u8"）；用 --login 指定一个有权限的登录（sysadmin、dbcreator 或数据库的所有者）");
                else
                    out.failure = gbk(u8"还原失败（") + server_error(session) + ")";
            }
        }
        // MULTI_USER again, whatever the restore did: the tills must be able to come back.
        if (Text error; !single.leave(error))
            out.failure += (out.failure.empty() ? Text{} : Text(gbk(u8"；"))) + gbk(u8"数据库 ") + database +
                           gbk(u8" 仍是单用户模式（") + error + gbk(u8"）：请执行 ALTER DATABASE ") +
                           quote_identifier(database) + " SET MULTI_USER";
    }
    session.execute_immediate("use " + quote_identifier(session.settings.database));
    if (!out.refusal.empty() || !out.failure.empty()) return out;
    out.restored_from = path;
    out.done = true;

    {
        CurrentDatabase in(session, database);
        level.reset();
        session.execute_statement("select sys_var_value from t_sys_system where sys_var_id = 'UPGRADE_DATE'",
                                  {&level});
        out.level_after = session.sql_code() == 0 ? level : Target{};
    }
    out.fingerprint_after = read_fingerprint(session, database);
    out.fingerprint_matches = !out.record.fingerprint_before.empty() &&
                              fingerprint_digest(out.fingerprint_after) == out.record.fingerprint_before;
    RunRecord undone = out.record;
    undone.state = "undone";
    undone.undo_backup = out.undo_backup->path;
    if (Status<> w = write_run_record(session, database, undone); !w)
        out.failure = gbk(u8"已还原，但不能记下撤销（") + w.error() + ")";
    return out;
}

}  // namespace schemalift
