#include "run_guard.h"

#include <charconv>

#include "run.h"

namespace schemalift {

namespace {

std::optional<long> to_long(const Target& t) {
    if (!t) return std::nullopt;
    std::string_view s = text::trim_blanks(*t);
    long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The sessions on database, one per request (the Session reads single rows). only_tools keeps
// those whose program name begins with "schemalift", otherwise they are left out: another
// instance of the tools changes nothing without the run lock.
std::optional<std::vector<OtherSession>> list_sessions(Session& session, const Text& database,
                                                       bool only_tools) {
    std::vector<OtherSession> found;
    long after = 0;
    for (;;) {
        Target id, host, program;
        Text sql =
            "select top 1 session_id , host_name , program_name from sys.dm_exec_sessions"
            " where is_user_process = 1 and session_id <> @@spid and session_id > " +
            std::to_string(after) + " and database_id = db_id ( " + quote_string(database) + " )";
        sql += only_tools ? " and program_name like 'schemalift%'"
                          : " and ( program_name is null or program_name not like 'schemalift%' )";
        sql += " order by session_id";
        session.execute_statement(sql, {&id, &host, &program});
        if (session.sql_code() == 100) return found;
        auto n = to_long(id);
        if (session.sql_code() != 0 || !n || *n <= after) return std::nullopt;
        found.push_back({*n, host, program});
        after = *n;
    }
}

}  // namespace

RunLock take_run_lock(Session& session, const Text& database) {
    RunLock lock;
    session.execute_statement(
        "declare @r int exec @r = " + quote_identifier(database) + ".sys.sp_getapplock @Resource = N'" +
            kRunLockResource +
            "' , @LockMode = 'Exclusive' , @LockOwner = 'Session' , @LockTimeout = 0 select @r",
        {&lock.code});
    if (session.sql_code() != 0) lock.code.reset();
    auto code = to_long(lock.code);
    lock.held = code && *code >= 0;
    if (!lock.held) {
        if (auto holders = list_sessions(session, database, true)) lock.holders = std::move(*holders);
    }
    return lock;
}

std::optional<std::vector<OtherSession>> other_sessions(Session& session, const Text& database) {
    // Without VIEW SERVER STATE the server lists the caller's own session alone, which would
    // look like a database nobody else uses: the list then counts as unreadable.
    Target allowed;
    session.execute_statement("select has_perms_by_name ( null , null , 'VIEW SERVER STATE' )", {&allowed});
    if (session.sql_code() != 0 || !allowed || text::trim_blanks(*allowed) != "1") return std::nullopt;
    return list_sessions(session, database, false);
}

std::optional<std::vector<OtherSession>> every_other_session(Session& session, const Text& database) {
    auto others = other_sessions(session, database);
    if (!others) return std::nullopt;
    auto tools = list_sessions(session, database, true);
    if (!tools) return std::nullopt;
    others->insert(others->end(), tools->begin(), tools->end());
    return others;
}

Preflight read_preflight(Session& session, const Text& database) {
    Preflight p;
    if (auto others = other_sessions(session, database)) {
        p.sessions_read = true;
        p.other_sessions = std::move(*others);
    }
    Target recent;
    session.execute_statement(
        "select convert ( varchar(23) , max ( backup_finish_date ) , 121 ) , case when max ( "
        "backup_finish_date ) > "
        "dateadd ( hour , -" +
            std::to_string(kRecentBackupHours) +
            " , getdate ( ) ) then '1' else '0' end from msdb.dbo.backupset where database_name = " +
            quote_string(database) + " and type = 'D'",
        {&p.last_full_backup, &recent});
    p.backup_read = session.sql_code() == 0;
    if (!p.backup_read) p.last_full_backup.reset();
    p.backup_recent = p.backup_read && p.last_full_backup && recent && *recent == "1";
    return p;
}

Text describe_session(const OtherSession& s) {
    auto part = [](const Target& t) {
        return t && !text::trim_blanks(*t).empty() ? Text(text::trim_blanks(*t)) : Text("?");
    };
    return part(s.host_name) + "/" + part(s.program_name);
}

}  // namespace schemalift
