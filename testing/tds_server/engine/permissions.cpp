// Who may do what: the fixed server roles of logins (sysadmin, dbcreator ...), the database roles
// of users (db_owner, db_backupoperator ...), each database's owner, and the refusals of the
// statements that need them, with SQL Server's errors. Of the permissions granted one by one only
// CREATE DATABASE in master is kept; a statement needing another is refused to every login but
// the roles that hold it.
#include <algorithm>
#include <array>

#include "engine_impl.h"
#include "errors.h"
#include "value.h"

namespace tsql {

namespace {

constexpr std::array<std::string_view, 8> kServerRoles{"sysadmin",      "serveradmin",  "setupadmin",
                                                       "securityadmin", "processadmin", "dbcreator",
                                                       "diskadmin",     "bulkadmin"};
constexpr std::array<std::string_view, 9> kDatabaseRoles{
    "db_owner",      "db_accessadmin", "db_securityadmin",  "db_ddladmin",      "db_backupoperator",
    "db_datareader", "db_datawriter",  "db_denydatareader", "db_denydatawriter"};

bool is_fixed_database_role(const std::string& folded) {
    return std::find(kDatabaseRoles.begin(), kDatabaseRoles.end(), folded) != kDatabaseRoles.end();
}

}  // namespace

bool is_fixed_server_role(const std::string& folded) {
    return std::find(kServerRoles.begin(), kServerRoles.end(), folded) != kServerRoles.end();
}

bool Executor::login_in_server_role(const std::string& login, const std::string& role) const {
    if (iequals(login, "sa")) return role == "sysadmin";
    auto it = engine_.logins.find(fold(login));
    return it != engine_.logins.end() && it->second.server_roles.count(role) > 0;
}

bool Executor::is_sysadmin() const {
    return session_.admin || login_in_server_role(session_.user, "sysadmin");
}

const DbUser* Executor::user_in(const DbState& db) const {
    for (const auto& [k, u] : db.users)
        if (!u.role && iequals(u.login, session_.user)) return &u;
    return nullptr;
}

bool Executor::owns_database(const std::string& database) const {
    auto it = engine_.databases.find(fold(database));
    return it != engine_.databases.end() && iequals(it->second.owner, session_.user);
}

std::optional<bool> Executor::in_database_role(const std::string& database, const std::string& role) const {
    const DbState* db = catalogue_.find_db(database);
    if (!db) return std::nullopt;
    auto custom = db->users.find(role);
    const bool exists = is_fixed_database_role(role) || role == "public" ||
                        (custom != db->users.end() && custom->second.role);
    if (!exists) return std::nullopt;
    if (role == "public") return true;
    if (is_sysadmin() || owns_database(database)) return role == "db_owner";  // as dbo
    const DbUser* u = user_in(*db);
    return u && u->roles.count(role) > 0;
}

bool Executor::has_database_access(const std::string& database) const {
    const DbState* db = catalogue_.find_db(database);
    return db && (is_sysadmin() || owns_database(database) || user_in(*db) || fold(database) == "master" ||
                  fold(database) == "tempdb");
}

bool Executor::may_create_database() const {
    if (acts_in_server_role("dbcreator")) return true;
    const DbState* master = catalogue_.find_db("master");
    if (!master) return false;
    for (const auto& [key, u] : master->users)
        if (!u.role && u.create_database && iequals(u.login, session_.user)) return true;
    return false;
}

void Executor::check_create_database() const {
    if (!may_create_database()) raise(262, {"CREATE DATABASE", "master"});
}

void Executor::check_read_backup(const std::string& operation) const {
    if (!may_create_database()) raise_pair(262, {"CREATE DATABASE", "master"}, 3013, {operation});
}

void Executor::check_backup(const std::string& database) const {
    if (is_sysadmin() || in_database_role(database, "db_owner").value_or(false) ||
        in_database_role(database, "db_backupoperator").value_or(false))
        return;
    raise_pair(262, {"BACKUP DATABASE", database}, 3013, {"BACKUP DATABASE"});
}

void Executor::check_restore(const std::string& database) const {
    if (!engine_.databases.count(fold(database))) {
        if (!may_create_database())
            raise_pair(262, {"CREATE DATABASE", "master"}, 3013, {"RESTORE DATABASE"});
        return;
    }
    if (!acts_in_server_role("dbcreator") && !owns_database(database))
        raise_pair(3110, {database}, 3013, {"RESTORE DATABASE"});
}

void Executor::check_alter_database(const std::string& database) const {
    if (engine_.databases.count(fold(database)) &&
        (acts_in_server_role("dbcreator") || in_database_role(database, "db_owner").value_or(false)))
        return;
    raise_pair(5011, {database}, 5069);
}

void Executor::check_drop_database(const std::string& database) const {
    if (acts_in_server_role("dbcreator") || in_database_role(database, "db_owner").value_or(false)) return;
    raise(3701, {"database", database});
}

bool Executor::exec_membership_procedure(const std::string& proc, const ProcedureArgs& args) {
    if (proc == "sp_addsrvrolemember" || proc == "sp_dropsrvrolemember") {
        // sp_addsrvrolemember 'login', 'role': only sysadmin changes the fixed server roles here.
        if (args.values.size() < 2) raise(201, {proc, args.values.empty() ? "@loginame" : "@rolename"});
        const std::string login = args.text(0), role = fold(args.text(1));
        if (!is_fixed_server_role(role)) raise(15402, {args.text(1)});
        if (!is_sysadmin()) raise(15247);
        auto it = engine_.logins.find(fold(login));
        if (it == engine_.logins.end()) {
            if (iequals(login, "sa")) return true;
            raise(15007, {login});
        }
        if (proc == "sp_addsrvrolemember")
            it->second.server_roles.insert(role);
        else
            it->second.server_roles.erase(role);
        return true;
    }
    if (proc == "sp_addrolemember" || proc == "sp_droprolemember") {
        // sp_addrolemember 'role', 'member' in the current database, by its db_owner.
        if (args.values.size() < 2) raise(201, {proc, args.values.empty() ? "@rolename" : "@membername"});
        const std::string role = fold(args.text(0)), member = args.text(1);
        if (!is_sysadmin() && !in_database_role(session_.database, "db_owner").value_or(false)) raise(15247);
        DbState& db = writable_db(session_.database);
        stmt_db_ = &db;
        auto custom = db.users.find(role);
        if (!is_fixed_database_role(role) && (custom == db.users.end() || !custom->second.role))
            raise(15014, {args.text(0)});
        auto it = db.users.find(fold(member));
        if (it == db.users.end()) raise(15410, {member});
        if (proc == "sp_addrolemember")
            it->second.roles.insert(role);
        else
            it->second.roles.erase(role);
        return true;
    }
    if (proc == "sp_changedbowner") {
        // sp_changedbowner 'login': the current database's owner, by sysadmin.
        if (args.values.empty()) raise(201, {proc, "@loginame"});
        const std::string login = args.text(0);
        if (!is_sysadmin()) raise(15247);
        if (!iequals(login, "sa") && !engine_.logins.count(fold(login))) raise(15007, {login});
        auto it = engine_.databases.find(fold(session_.database));
        if (it != engine_.databases.end())
            it->second.owner = iequals(login, "sa") ? "sa" : engine_.logins[fold(login)].name;
        return true;
    }
    return false;
}

}  // namespace tsql
