// The product the server announces and what it allows: SERVERPROPERTY, @@VERSION and
// xp_instance_regread for each release and edition the server may be started as; and who may do
// what: the fixed server and database roles, IS_SRVROLEMEMBER / IS_MEMBER, and the refusals of
// the statements that need a role (262, 3110, 5011, 3701).
#include <gtest/gtest.h>

#include <stdexcept>

#include "edition.h"
#include "engine.h"
#include "recording_sink.h"

namespace tsql {
namespace {

using testing::rows_of;
using testing::run;
using testing::scalar;

// ---------------------------------------------------------------- version and edition

struct ProductCase {
    const char* version;
    const char* edition;
    // ProductVersion|ProductLevel|Edition|EngineEdition|InstanceDefaultDataPath is given|...BackupPath is
    // given
    const char* properties;
    const char* banner_start;  // @@VERSION's first line, up to the version
    bool compression, snapshots;
};

void PrintTo(const ProductCase& c, std::ostream* os) { *os << c.version << " " << c.edition; }

const ProductCase kProducts[] = {
    {"10.50.6000.34", "Developer Edition", "10.50.6000.34|SP3|Developer Edition|3|no|no",
     "Microsoft SQL Server 2008 R2 (SP3) - 10.50.6000.34 (Intel X86)", true, true},
    {"10.50.6000.34", "Express Edition", "10.50.6000.34|SP3|Express Edition|4|no|no",
     "Microsoft SQL Server 2008 R2 (SP3) - 10.50.6000.34 (Intel X86)", false, false},
    {"10.0.5500.0", "Standard Edition", "10.0.5500.0|SP3|Standard Edition|2|no|no",
     "Microsoft SQL Server 2008 (SP3) - 10.0.5500.0 (Intel X86)", false, false},
    {"10.50.1600.1", "Standard Edition", "10.50.1600.1|RTM|Standard Edition|2|no|no",
     "Microsoft SQL Server 2008 R2 (RTM) - 10.50.1600.1 (Intel X86)", true, false},
    {"11.0.7001.0", "Enterprise Edition", "11.0.7001.0|SP4|Enterprise Edition|3|yes|no",
     "Microsoft SQL Server 2012 (SP4) - 11.0.7001.0 (Intel X86)", true, true},
    {"13.0.1601.5", "Express Edition", "13.0.1601.5|RTM|Express Edition (64-bit)|4|yes|no",
     "Microsoft SQL Server 2016 (RTM) - 13.0.1601.5 (X64)", false, false},
    {"13.0.4001", "Express Edition", "13.0.4001.0|SP1|Express Edition (64-bit)|4|yes|no",
     "Microsoft SQL Server 2016 (SP1) - 13.0.4001.0 (X64)", false, true},
    {"13.0.4001", "Standard Edition", "13.0.4001.0|SP1|Standard Edition (64-bit)|2|yes|no",
     "Microsoft SQL Server 2016 (SP1) - 13.0.4001.0 (X64)", true, true},
    {"15.0.2000.5", "Express Edition", "15.0.2000.5|RTM|Express Edition (64-bit)|4|yes|yes",
     "Microsoft SQL Server 2019 (RTM) - 15.0.2000.5 (X64)", false, true},
};

class Products : public ::testing::TestWithParam<ProductCase> {};

TEST_P(Products, AnnounceTheirVersionEditionAndFolders) {
    const ProductCase& c = GetParam();
    EngineOptions o;
    o.product_version = c.version;
    o.edition = c.edition;
    Engine engine(o);
    auto admin = engine.admin_connection();
    EXPECT_EQ(
        rows_of(
            *admin,
            "select cast(serverproperty('ProductVersion') as varchar(20)) , serverproperty('ProductLevel') , "
            "serverproperty('Edition') , serverproperty('EngineEdition') , "
            "case when serverproperty('InstanceDefaultDataPath') is null then 'no' else 'yes' end , "
            "case when serverproperty('InstanceDefaultBackupPath') is null then 'no' else 'yes' end"),
        c.properties);
    EXPECT_EQ(scalar(*admin, "select left ( @@version , charindex ( char(10) , @@version ) - 2 )"),
              c.banner_start);
    EXPECT_NE(scalar(*admin, "select @@version").find(std::string("\t") + c.edition), std::string::npos);
    ServerProduct product(*ProductVersion::parse(c.version), *parse_edition(c.edition));
    EXPECT_EQ(product.has_backup_compression(), c.compression);
    EXPECT_EQ(product.has_database_snapshots(), c.snapshots);
}

INSTANTIATE_TEST_SUITE_P(Releases, Products, ::testing::ValuesIn(kProducts));

TEST(Product, TheDefaultIsTodaysAndOthersAreRefused) {
    Engine engine;
    auto admin = engine.admin_connection();
    EXPECT_EQ(
        rows_of(*admin,
                "select cast(serverproperty('ProductVersion') as varchar(20)) , serverproperty('Edition') , "
                "@@microsoftversion / 16777216 , serverproperty('InstanceDefaultDataPath')"),
        "10.50.6000.34|Developer Edition|10|NULL");
    for (const char* bad : {"10.51.1.1", "10.50", "10.50.x.1", "10.50.6000.34.1", ""})
        EXPECT_FALSE(ProductVersion::parse(bad)) << bad;
    EXPECT_FALSE(parse_edition("Web Edition"));
    EngineOptions o;
    o.edition = "express";
    EXPECT_THROW(Engine{o}, std::invalid_argument);
}

TEST(Product, PathsOfTheDataDirectoryFrom2012AndTheRegistryForEveryRelease) {
    EngineOptions o;
    o.product_version = "15.0.2000.5";
    Engine engine(o);  // its data directory: a temporary one
    auto admin = engine.admin_connection();
    const std::string folder = scalar(*admin, "select serverproperty('InstanceDefaultDataPath')");
    ASSERT_GT(folder.size(), 1u);
    ASSERT_EQ(folder.back(), '/');
    const std::string dir = folder.substr(0, folder.size() - 1);
    EXPECT_EQ(
        rows_of(
            *admin,
            "select serverproperty('InstanceDefaultLogPath') , serverproperty('InstanceDefaultBackupPath') , "
            "serverproperty('ProductMajorVersion')"),
        folder + "|" + folder + "|15");
    const char* key = "N'HKEY_LOCAL_MACHINE' , N'Software\\Microsoft\\MSSQLServer\\MSSQLServer'";
    // With an output variable the value lands there; without, it comes as a row (Value, Data).
    EXPECT_EQ(scalar(*admin, std::string("declare @d nvarchar(4000) exec master.dbo.xp_instance_regread ") +
                                 key + " , N'BackupDirectory' , @d output select @d"),
              dir);
    EXPECT_EQ(rows_of(*admin, std::string("exec xp_instance_regread ") + key + " , N'DefaultData'"),
              "DefaultData|" + dir);
    // A value the key does not hold: no row, and NULL in the variable.
    EXPECT_EQ(rows_of(*admin, std::string("exec xp_instance_regread ") + key + " , N'NoSuchValue'"), "");
    EXPECT_EQ(scalar(*admin, std::string("declare @d nvarchar(4000) = N'x' exec xp_instance_regread ") + key +
                                 " , N'NoSuchValue' , @d output select isnull ( @d , 'NULL' )"),
              "NULL");
}

TEST(Product, BackupCompressionOnlyWhereTheEditionHasIt) {
    struct Case {
        const char* version;
        const char* edition;
        std::vector<int> errors;
    };
    for (const Case& c :
         {Case{"10.50.6000.34", "Express Edition", {1844, 3013}},
          Case{"10.0.5500.0", "Standard Edition", {1844, 3013}},
          Case{"10.50.6000.34", "Standard Edition", {}}, Case{"13.0.4001", "Express Edition", {1844, 3013}},
          Case{"10.0.5500.0", "Enterprise Edition", {}}}) {
        SCOPED_TRACE(std::string(c.version) + " " + c.edition);
        EngineOptions o;
        o.product_version = c.version;
        o.edition = c.edition;
        Engine engine(o);
        auto admin = engine.admin_connection();
        auto r = run(*admin, "backup database msdb to disk = 'm.bak' with compression");
        EXPECT_EQ(r.errors(), c.errors);
        if (!c.errors.empty())
            EXPECT_EQ(
                r.messages.at(0).text,
                "BACKUP DATABASE WITH COMPRESSION is not supported on " +
                    ServerProduct(*ProductVersion::parse(c.version), *parse_edition(c.edition)).edition() +
                    ".");
    }
}

// ---------------------------------------------------------------- roles and refusals

// The suite's login as the fixtures make it: db_owner of its database, and nothing else unless a
// case adds a role.
class Roles : public ::testing::Test {
protected:
    Roles() {
        std::string error;
        EXPECT_TRUE(
            engine_.run_script("create database qzpos\ngo\ncreate database other\ngo\n"
                               "create login qzposv9 with password = 'pw', default_database = qzpos\ngo\n"
                               "use qzpos\ngo\ncreate user qzposv9 for login qzposv9\ngo\n"
                               "exec sp_addrolemember 'db_owner', 'qzposv9'\ngo\n",
                               error))
            << error;
    }
    std::unique_ptr<Connection> qzposv9() {
        auto r = engine_.login({"qzposv9", "pw", "", "test", "host"});
        EXPECT_TRUE(r.connection);
        return std::move(r.connection);
    }
    void admin(const std::string& script) {
        std::string error;
        EXPECT_TRUE(engine_.run_script(script, error)) << error;
    }
    Engine engine_;
};

TEST_F(Roles, MembershipsAsTheFunctionsReportThem) {
    auto c = qzposv9();
    EXPECT_EQ(
        rows_of(
            *c,
            "select is_srvrolemember ( 'sysadmin' ) , is_srvrolemember ( 'dbcreator' ) , "
            "is_member ( 'db_owner' ) , is_member ( 'db_backupoperator' ) , is_srvrolemember ( 'nosuch' ) , "
            "is_member ( 'nosuch' ) , has_dbaccess ( 'qzpos' ) , has_dbaccess ( 'other' )"),
        "0|0|1|0|NULL|NULL|1|0");
    admin("exec sp_addsrvrolemember 'qzposv9', 'dbcreator'\n");
    EXPECT_EQ(
        rows_of(*c,
                "select is_srvrolemember ( 'dbcreator' ) , is_srvrolemember ( 'dbcreator' , 'qzposv9' ) , "
                "is_srvrolemember ( 'sysadmin' , 'sa' )"),
        "1|1|1");
    admin("use qzpos\ngo\nexec sp_droprolemember 'db_owner', 'qzposv9'\n");
    EXPECT_EQ(scalar(*c, "select is_member ( 'db_owner' )"), "0");
    // Only sysadmin changes server roles; only db_owner database roles; names are checked.
    EXPECT_EQ(run(*c, "exec sp_addsrvrolemember 'qzposv9', 'sysadmin'").first_error(), 15247);
    EXPECT_EQ(run(*c, "exec sp_addrolemember 'db_owner', 'qzposv9'").first_error(), 15247);
    auto a = engine_.admin_connection();
    EXPECT_EQ(run(*a, "exec sp_addsrvrolemember 'qzposv9', 'poweruser'").first_error(), 15402);
    EXPECT_EQ(run(*a, "exec sp_addsrvrolemember 'nobody', 'dbcreator'").first_error(), 15007);
    EXPECT_EQ(run(*a, "use qzpos exec sp_addrolemember 'db_nosuch', 'qzposv9'").first_error(), 15014);
    EXPECT_EQ(run(*a, "use qzpos exec sp_addrolemember 'db_owner', 'nobody'").first_error(), 15410);
}

struct RefusalCase {
    const char* roles;  // the script giving qzposv9 its roles beyond db_owner of qzpos, run as sa
    const char* sql;    // run as qzposv9 in qzpos
    std::vector<int> errors;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.roles << " / " << c.sql; }

const RefusalCase kRefusals[] = {
    {"", "create database rehearsal", {262}},
    {"exec sp_addsrvrolemember 'qzposv9', 'dbcreator'", "create database rehearsal", {}},
    {"exec sp_addsrvrolemember 'qzposv9', 'sysadmin'", "create database rehearsal", {}},
    {"", "alter database qzpos set multi_user", {}},
    {"", "alter database current set single_user with rollback immediate", {}},
    {"", "alter database other set multi_user", {5011, 5069}},
    {"", "alter database nosuch set multi_user", {5011, 5069}},
    {"exec sp_addsrvrolemember 'qzposv9', 'dbcreator'", "alter database other set multi_user", {}},
    {"", "alter database current collate Latin1_General_CI_AS", {}},
    {"", "alter database other collate Latin1_General_CI_AS", {5011, 5069}},
    {"exec sp_addsrvrolemember 'qzposv9', 'dbcreator'",
     "alter database other collate Latin1_General_CI_AS",
     {}},
    // ALTER LOGIN of another login: the administrators, sa and sysadmin's members.
    {"", "alter login sa with check_policy = off", {15151}},
    {"exec sp_addsrvrolemember 'qzposv9', 'sysadmin'", "alter login sa with check_policy = off", {}},
    {"", "drop database other", {3701}},
    {"exec sp_addsrvrolemember 'qzposv9', 'dbcreator'", "drop database other", {}},
    // BACKUP: db_owner or db_backupoperator of the database.
    {"", "backup database qzpos to disk = 'q.bak'", {}},
    {"", "backup database other to disk = 'o.bak'", {262, 3013}},
    {"use other\ngo\ncreate user qzposv9 for login qzposv9\ngo\nexec sp_addrolemember 'db_backupoperator', "
     "'qzposv9'",
     "backup database other to disk = 'o.bak'",
     {}},
    // RESTORE over an existing database: sysadmin, dbcreator or its owner (db_owner is not enough);
    // of a new one: CREATE DATABASE.
    {"", "use master restore database qzpos from disk = 'q.bak' with replace", {3110, 3013}},
    {"", "use master restore database rehearsal from disk = 'q.bak'", {262, 3013}},
    {"exec sp_addsrvrolemember 'qzposv9', 'dbcreator'",
     "use master restore database rehearsal from disk = 'none.bak'",
     {3201, 3013}},
    {"use other\ngo\nexec sp_changedbowner 'qzposv9'",
     "use master restore database other from disk = 'none.bak' with replace",
     {3201, 3013}},
    // Reading a backup's sets (VERIFYONLY, HEADERONLY, FILELISTONLY) needs CREATE DATABASE
    // permission: dbcreator, or CREATE DATABASE granted to the login's user in master.
    {"", "restore verifyonly from disk = 'none.bak'", {262, 3013}},
    {"", "restore headeronly from disk = 'none.bak'", {262, 3013}},
    {"exec sp_addsrvrolemember 'qzposv9', 'dbcreator'",
     "restore verifyonly from disk = 'none.bak'",
     {3201, 3013}},
    {"use master\ngo\ncreate user qzposv9 for login qzposv9\ngo\ngrant create database to qzposv9",
     "restore filelistonly from disk = 'none.bak'",
     {3201, 3013}},
    {"use master\ngo\ncreate user qzposv9 for login qzposv9\ngo\ngrant create database to qzposv9",
     "use master restore database qzpos from disk = 'q.bak' with replace",
     {3110, 3013}},
    {"use master\ngo\ncreate user qzposv9 for login qzposv9\ngo\ngrant create database to qzposv9\ngo\n"
     "revoke create database to qzposv9",
     "create database rehearsal",
     {262}},
    // A snapshot needs CREATE DATABASE too.
    {"", "create database s on ( name = qzpos , filename = 's.ss' ) as snapshot of qzpos", {262}},
    {"exec sp_addsrvrolemember 'qzposv9', 'dbcreator'",
     "create database s on ( name = qzpos , filename = 's.ss' ) as snapshot of qzpos",
     {}},
};

class Refusals : public Roles, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, AsSqlServerGivesThem) {
    const RefusalCase& c = GetParam();
    if (*c.roles) admin(c.roles);
    auto conn = qzposv9();
    EXPECT_EQ(run(*conn, c.sql).errors(), c.errors);
}

INSTANTIATE_TEST_SUITE_P(Suite, Refusals, ::testing::ValuesIn(kRefusals));

TEST_F(Roles, TheTextsNameTheStatementAndTheDatabase) {
    auto c = qzposv9();
    auto r = run(*c, "create database rehearsal");
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].severity, 14);
    EXPECT_EQ(r.messages[0].text, "CREATE DATABASE permission denied in database 'master'.");
    // A database created by a login is its own: its owner may do what the owner may.
    admin("exec sp_addsrvrolemember 'qzposv9', 'dbcreator'\n");
    EXPECT_EQ(run(*c, "create database rehearsal").errors(), std::vector<int>{});
    admin("exec sp_dropsrvrolemember 'qzposv9', 'dbcreator'\n");
    EXPECT_EQ(scalar(*c, "use rehearsal select is_member ( 'db_owner' )"), "1");
    EXPECT_EQ(run(*c, "use master drop database rehearsal").errors(), std::vector<int>{});
}

}  // namespace
}  // namespace tsql
