// Databases as wholes: snapshots (CREATE DATABASE ... AS SNAPSHOT OF, and reverting a database to
// one), who may be in a database and whether it is open (ALTER DATABASE ... SET SINGLE_USER,
// MULTI_USER, OFFLINE, ONLINE, ending the other sessions WITH ROLLBACK IMMEDIATE), the features
// the edition allows, the instance's folders as its registry holds them (xp_instance_regread), and
// the volume that holds a database's files (sys.dm_os_volume_stats).
//
// A snapshot is a copy of its source's committed state when it was made: the states share their
// tables and rows copy-on-write, so the copy costs a few pointers and the source's later changes
// copy only what they touch.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "engine_impl.h"
#include "errors.h"
#include "value.h"

namespace tsql {

namespace {

// The logical names of a database's data files (as sys.master_files lists them).
std::vector<std::string> data_file_names(const DbEntry& db, const std::string& data_dir) {
    std::vector<std::string> names;
    for (const DbFile& f : database_files(*db.committed, data_dir))
        if (f.type != 'L') names.push_back(f.logical_name);
    return names;
}

// Gives a state tables of its own. An INSERT outside a transaction appends to the committed
// table in place, so a snapshot, and a database reverted to one, must share no Table with
// another database's state; a copy of a table copies one pointer per book of its rows.
void own_tables(DbState& state) {
    for (const auto& [key, table] : state.tables.sorted())
        state.tables[key] = std::make_shared<Table>(*table);
}

}  // namespace

std::optional<Message> entry_refusal(const DbEntry& db) {
    if (db.state == DbEntry::State::Offline) return make_message(942, {db.committed->name});
    if (db.access == DbEntry::Access::Single && db.users > 0) return make_message(924, {db.committed->name});
    return std::nullopt;
}

void Executor::check_enter(const std::string& key) const {
    auto it = engine_.databases.find(key);
    if (it == engine_.databases.end()) return;
    if (auto m = entry_refusal(it->second)) {
        SqlError e;
        e.messages.push_back(std::move(*m));
        throw e;
    }
}

void Executor::check_edition_has(bool has, const std::string& feature) const {
    if (!has) raise(1844, {feature, engine_.product.edition()});
}

// ---------------------------------------------------------------- snapshots

std::vector<std::string> Executor::snapshots_of(const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& [k, e] : engine_.databases)
        if (e.snapshot_of == key) out.push_back(k);
    return out;
}

void Executor::check_no_snapshot(const std::string& key, const std::string& verb,
                                 const char* operation) const {
    auto snapshots = snapshots_of(key);
    if (snapshots.empty()) return;
    const std::string& name = engine_.databases.at(snapshots.front()).committed->name;
    if (operation) raise_pair(3709, {verb, name}, 3013, {operation});
    raise(3709, {verb, name});
}

void Executor::create_snapshot(const CreateDatabaseStmt& s) {
    if (trancount_ > 0) raise(226, {"CREATE DATABASE"});
    check_create_database();
    check_edition_has(engine_.product.has_database_snapshots(), "Database Snapshot");
    if (engine_.databases.count(fold(s.database))) raise(1801, {s.database});
    auto source = engine_.databases.find(fold(s.snapshot_of));
    if (source == engine_.databases.end()) raise(911, {s.snapshot_of});
    const DbEntry& from = source->second;
    if (!from.snapshot_of.empty()) raise(1821);
    if (from.state != DbEntry::State::Online) raise(1822);
    // Every data file of the source, by its logical name, and no other.
    const auto names = data_file_names(from, engine_.data_dir);
    for (const auto& f : s.files)
        if (std::none_of(names.begin(), names.end(),
                         [&](const std::string& n) { return iequals(n, f.name); }))
            raise(5014, {"file", f.name, from.committed->name});
    for (const auto& n : names)
        if (std::none_of(s.files.begin(), s.files.end(),
                         [&](const DatabaseFileSpec& f) { return iequals(n, f.name); }))
            raise(5127, {n});
    // The snapshot's own files, under the data directory as a missing folder is refused.
    std::vector<DbFile> files;
    for (const auto& f : s.files) {
        auto place = device_path(engine_.data_dir, f.filename);
        std::error_code ec;
        if (!place || !std::filesystem::is_directory(place->parent_path(), ec))
            raise_pair(5133, {f.filename, "3(The system cannot find the path specified.)"}, 1802);
        files.push_back(DbFile{f.name, place->string(), 'D', 0});
    }
    auto state = std::make_shared<DbState>(*from.committed);
    own_tables(*state);
    state->name = s.database;
    state->dbid = engine_.next_dbid++;
    state->created = now_datetime();
    state->files = std::move(files);
    state->database_guid.clear();  // a snapshot is no database of the source's family
    state->family_guid.clear();
    DbEntry e;
    e.committed = std::move(state);
    e.snapshot_of = source->first;
    e.owner = session_.user;
    engine_.databases.emplace(fold(s.database), std::move(e));
    send_done(false, 0);
}

void Executor::revert_to_snapshot(const std::string& database, const std::string& snapshot) {
    const std::string key = fold(database);
    if (trancount_ > 0) raise_pair(3021, {}, 3013, {"RESTORE DATABASE"});
    check_restore(database);
    auto db = engine_.databases.find(key);
    auto snap = engine_.databases.find(fold(snapshot));
    // The snapshot must be one of the database, and the only one it has.
    if (db == engine_.databases.end() || snap == engine_.databases.end() || snap->second.snapshot_of != key ||
        snapshots_of(key).size() != 1)
        raise_pair(3137, {}, 3013, {"RESTORE DATABASE"});
    if (fold(session_.database) == key)
        raise_pair(3102, {"RESTORE", db->second.committed->name}, 3013, {"RESTORE DATABASE"});
    if (!other_sessions_in(key).empty() || db->second.writer)
        raise_pair(3101, {}, 3013, {"RESTORE DATABASE"});
    // The snapshot's contents under the database's own name, id, files and identity.
    const DbState& was = *db->second.committed;
    auto state = std::make_shared<DbState>(*snap->second.committed);
    own_tables(*state);
    state->name = was.name;
    state->dbid = was.dbid;
    state->created = was.created;
    state->files = was.files;
    state->database_guid = was.database_guid;
    state->family_guid = was.family_guid;
    db->second.committed = std::move(state);
    send_done(false, 0);
}

// ---------------------------------------------------------------- sessions in a database

std::vector<Executor*> Executor::other_sessions_in(const std::string& key) const {
    std::vector<Executor*> out;
    for (const auto& [spid, x] : engine_.executors)
        if (x != this && !x->ended_ && fold(x->session_.database) == key) out.push_back(x);
    return out;
}

void Executor::end_session() {
    if (ended_) return;
    ended_ = true;
    if (in_batch()) {
        engine_.notify_released();  // it ends its batch where it waits
        return;
    }
    end_session_here();
}

void Executor::end_session_here() {
    if (trancount_ > 0) finish_transaction(false);
    release_app_locks(false);
    engine_.sessions.erase(session_.spid);
    if (auto it = engine_.databases.find(fold(session_.database)); it != engine_.databases.end())
        --it->second.users;
    session_.database.clear();
    engine_.notify_released();
}

bool Executor::end_sessions(const std::vector<Executor*>& sessions) {
    for (Executor* x : sessions) x->end_session();
    // The ones running a batch end it at their next wait or statement.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(engine_.options.lock_timeout_ms);
    auto running = [&] {
        for (const auto& [spid, x] : engine_.executors)
            if (std::find(sessions.begin(), sessions.end(), x) != sessions.end() && x->in_batch())
                return true;
        return false;
    };
    while (running())
        if (!engine_.wait_released(*lock_, deadline)) return !running();
    return true;
}

// ALTER DATABASE x SET SINGLE_USER | RESTRICTED_USER | MULTI_USER | OFFLINE | ONLINE [WITH
// ROLLBACK IMMEDIATE | ROLLBACK AFTER n | NO_WAIT]: a change that needs the other sessions out of
// the database waits for them to leave (up to the lock timeout, then 5061), refuses at once
// (NO_WAIT: 5070), or ends them (ROLLBACK: at once, or after n seconds). Other options change
// nothing this server models.
void Executor::exec(const AlterDatabaseStmt& s) {
    // ALTER DATABASE CURRENT: the session's database (unless one is named so).
    const bool current = iequals(s.database, "current") && !engine_.databases.count("current");
    const std::string& name = current ? session_.database : s.database;
    const std::string key = fold(name);
    check_alter_database(name);
    if (trancount_ > 0) raise(226, {"ALTER DATABASE"});
    if (!s.add_filegroup.empty()) {
        if (!engine_.databases.at(key).snapshot_of.empty()) raise_pair(5093, {}, 5069);
        writable_db(name).filegroups.push_back({s.add_filegroup, s.filestream});
        send_done(false, 0);
        return;
    }
    std::optional<DbEntry::Access> access;
    std::optional<DbEntry::State> state;
    for (std::size_t i = 0; i < s.options.size(); ++i) {
        const std::string& o = s.options[i];
        if (o == "recursive_triggers" && i < s.values.size()) {
            // Whether a trigger fires from its own statements (off by default).
            writable_db(name).recursive_triggers = s.values[i] == "on";
        } else if (o == "single_user")
            access = DbEntry::Access::Single;
        else if (o == "restricted_user")
            access = DbEntry::Access::Restricted;
        else if (o == "multi_user")
            access = DbEntry::Access::Multi;
        else if (o == "offline")
            state = DbEntry::State::Offline;
        else if (o == "online")
            state = DbEntry::State::Online;
    }
    if (!access && !state) {
        send_done(false, 0);
        return;
    }
    if (!engine_.databases.at(key).snapshot_of.empty()) raise_pair(5093, {}, 5069);
    const bool exclusive = (access && *access != DbEntry::Access::Multi) || state == DbEntry::State::Offline;
    const std::string shown = engine_.databases.at(key).committed->name;
    if (exclusive) {
        if (state == DbEntry::State::Offline && fold(session_.database) == key)
            raise_pair(5070, {shown}, 5069);
        using T = AlterDatabaseStmt::Termination;
        auto others = other_sessions_in(key);
        if (!others.empty() && s.termination == T::NoWait) raise_pair(5070, {shown}, 5069);
        if (!others.empty() && s.termination != T::RollbackImmediate) {
            // Wait for them to leave: the lock timeout, or ROLLBACK AFTER's seconds.
            auto wait = s.termination == T::RollbackAfter
                            ? std::chrono::milliseconds(s.rollback_after_seconds * 1000LL)
                            : std::chrono::milliseconds(engine_.options.lock_timeout_ms);
            const auto deadline = std::chrono::steady_clock::now() + wait;
            while (!(others = other_sessions_in(key)).empty())
                if (!engine_.wait_released(*lock_, deadline)) break;
            others = other_sessions_in(key);
            if (!others.empty() && s.termination == T::Wait) raise_pair(5061, {shown}, 5069);
        }
        if (!others.empty()) {
            if (!end_sessions(others)) raise_pair(5061, {shown}, 5069);
            send_messages({make_message(5060)});
        }
    }
    auto it = engine_.databases.find(key);
    if (it == engine_.databases.end()) raise_pair(5011, {name}, 5069);
    if (access) it->second.access = *access;
    if (state) it->second.state = *state;
    send_done(false, 0);
}

// ---------------------------------------------------------------- the volume of a database's files

namespace {

// The mount point of the file system that holds path: the last of its parents on the same device.
std::string mount_point(const std::filesystem::path& path) {
    struct stat st {};
    std::filesystem::path at = std::filesystem::absolute(path);
    if (::stat(at.c_str(), &st) != 0) return {};
    const dev_t device = st.st_dev;
    while (at.has_parent_path() && at.parent_path() != at) {
        struct stat up {};
        if (::stat(at.parent_path().c_str(), &up) != 0 || up.st_dev != device) break;
        at = at.parent_path();
    }
    std::string text = at.string();
    if (text.empty() || text.back() != '/') text += '/';
    return text;
}

}  // namespace

// sys.dm_os_volume_stats(database_id, file_id), from SQL Server 2008 R2 SP1 (10.50.2500): one row
// for a file of a database, on the volume of the data directory (every file is there): its mount
// point, its total bytes and its free bytes (EngineOptions::volume_free_space, else the disk's
// own). No row for a database or file that does not exist. Earlier versions do not have it: 208.
std::shared_ptr<const Table> Executor::volume_stats(const TableRef& ref, const Scope* outer) {
    const auto& n = ref.name;
    const bool named = !n.empty() && iequals(n.back(), "dm_os_volume_stats") &&
                       (n.size() == 2 || (n.size() == 3 && iequals(n[0], "master"))) &&
                       iequals(n[n.size() - 2], "sys");
    if (!named) return nullptr;
    std::string written;  // the name as the statement gives it, for the messages
    for (const auto& part : n) written += (written.empty() ? "" : ".") + part;
    if (!engine_.product.version().at_least(10, 50, 2500)) raise(208, {written});
    if (ref.args.size() < 2) raise(313, {written});
    if (ref.args.size() > 2) raise(8144, {written});
    Scope sc;
    sc.outer = outer;
    const SqlType int_type{TypeId::Int, 0, 0, 0};
    std::optional<std::int64_t> ids[2];
    for (std::size_t i = 0; i < 2; ++i) {
        TV a = eval(*ref.args[i], sc);
        Value v = convert(a.v, a.t, int_type);
        if (auto* x = std::get_if<std::int64_t>(&v)) ids[i] = *x;
    }
    auto t = std::make_shared<Table>();
    t->name = "dm_os_volume_stats";
    const SqlType text_type{TypeId::NVarChar, 512, 0, 0};
    const SqlType big_type{TypeId::BigInt, 0, 0, 0};
    const SqlType bit_type{TypeId::Bit, 0, 0, 0};
    for (const auto& [name, type] :
         std::vector<std::pair<const char*, SqlType>>{{"database_id", int_type},
                                                      {"file_id", int_type},
                                                      {"volume_mount_point", text_type},
                                                      {"volume_id", text_type},
                                                      {"logical_volume_name", text_type},
                                                      {"file_system_type", text_type},
                                                      {"total_bytes", big_type},
                                                      {"available_bytes", big_type},
                                                      {"supports_compression", bit_type},
                                                      {"supports_alternate_streams", bit_type},
                                                      {"supports_sparse_files", bit_type},
                                                      {"is_read_only", bit_type},
                                                      {"is_compressed", bit_type}}) {
        Column c;
        c.name = name;
        c.type = type;
        t->columns.push_back(std::move(c));
    }
    const DbState* db = nullptr;
    if (ids[0] && ids[1])
        for (const auto& [key, e] : engine_.databases)
            if (e.committed->dbid == *ids[0]) db = e.committed.get();
    if (!db) return t;
    // The file ids as sys.master_files numbers them: the data files from 1, the log 2.
    bool found = false;
    std::int64_t data_id = 1;
    for (const DbFile& f : database_files(*db, engine_.data_dir)) {
        const std::int64_t id = f.type == 'L' ? 2 : data_id++;
        found = found || id == *ids[1];
    }
    if (!found) return t;
    struct statvfs vfs {};
    std::uint64_t total = 0, available = 0;
    if (::statvfs(engine_.data_dir.c_str(), &vfs) == 0) {
        total = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
        available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    }
    if (engine_.options.volume_free_space) {
        available = *engine_.options.volume_free_space;
        total = std::max(total, available);
    }
    const std::string mount = mount_point(engine_.data_dir);
    Row r{Value{static_cast<std::int64_t>(db->dbid)},
          Value{*ids[1]},
          Value{mount},
          Value{std::string()},
          Value{std::string()},
          Value{std::string()},
          Value{static_cast<std::int64_t>(total)},
          Value{static_cast<std::int64_t>(available)},
          Value{std::int64_t{0}},
          Value{std::int64_t{0}},
          Value{std::int64_t{1}},
          Value{std::int64_t{0}},
          Value{std::int64_t{0}}};
    t->rows.push_back(std::make_shared<const Row>(std::move(r)));
    return t;
}

// ---------------------------------------------------------------- the instance's registry

// EXEC xp_instance_regread N'HKEY_LOCAL_MACHINE', N'Software\Microsoft\MSSQLServer\MSSQLServer',
// N'BackupDirectory' [, @value OUTPUT]: the instance's backup folder (and DefaultData,
// DefaultLog: its default data and log folders), all of them the data directory. With an output
// variable the value goes there (NULL for a value the key does not hold); without one it comes as
// a row (Value, Data), no row for a value the key does not hold.
void Executor::xp_instance_regread(const ProcedureArgs& args, const ExecStmt& s) {
    if (args.values.size() < 3)
        raise(201, {"xp_instance_regread", args.values.size() < 2 ? "@key" : "@value_name"});
    const std::string root = fold(args.text(0)), key = fold(args.text(1)), value = fold(args.text(2));
    std::optional<std::string> data;
    const bool instance_key = (root == "hkey_local_machine" || root == "hklm") &&
                              (key == "software\\microsoft\\mssqlserver\\mssqlserver" ||
                               key == "software\\microsoft\\microsoft sql server\\mssqlserver");
    if (instance_key && (value == "backupdirectory" || value == "defaultdata" || value == "defaultlog"))
        data = engine_.data_dir;
    if (s.args.size() > 3 && s.args[3]->kind == Expr::Kind::Variable) {
        Variable& var = variable(s.args[3]->name.front());
        var.value =
            data ? assign_to_variable(Value{*data}, SqlType{TypeId::NVarChar, 4000}, var.type) : Value{};
        send_done(false, 0);
        return;
    }
    ResultSet rs;
    rs.columns = {ColumnInfo{"Value", TypeId::NVarChar, 128}, ColumnInfo{"Data", TypeId::NVarChar, 4000}};
    if (data) rs.rows.push_back({Value{args.text(2)}, Value{*data}});
    if (sink_) sink_->result_set(rs);
    send_done(true, static_cast<std::int64_t>(rs.rows.size()));
}

}  // namespace tsql
