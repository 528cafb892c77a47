// The upgrade driver and its schema functions against the test server, through the tool's
// real ODBC Session, on the suite database fixture and its variants.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>

#include "host/text.h"
#include "upgrade.h"
#include "upgrade_support.h"

namespace engine_tests {
namespace {

using Calls = std::vector<RecordingSession::Call>;

#define REQUIRE_READY(db) ASSERT_EQ((db).problem(), "")

// The statements and commits of a run, in order.
std::vector<std::string> statements(const Calls& calls) {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.kind == 'c' ? std::string("(commit)") : c.sql);
    return out;
}

std::string utf8(const std::string& gbk) { return schemalift::text::to_utf8(gbk); }

// What the server received on the tool's connection after the level select: 's' a
// statement, 'c' a commit, 'r' an RPC, 't' another transaction request.
std::string requests_after_level_select(const SuiteDatabase& db) {
    auto requests = db.session_requests();
    std::string out;
    bool seen = false;
    for (const auto& r : requests) {
        if (!seen) {
            seen = r.kind == 'b' && r.text.find("sys_var_id ='UPGRADE_DATE'") != std::string::npos;
            continue;
        }
        out += r.kind == 'b' ? 's' : r.kind;
    }
    return seen ? out : "(no level select)";
}

// ------------------------------------------------------------------ one upgrade from the start

class FullUpgrade : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        db_ = std::make_unique<SuiteDatabase>();
        if (db_->problem().empty()) {
            before_columns_ = table_columns(db_->sql());
            before_ = dump(db_->sql(), before_columns_);
            calls_ = db_->upgrade();
            for (const auto& c : calls_)
                if (c.sql_code == -1) failed_.push_back(utf8(c.sql) + " => " + utf8(c.error));
        }
    }
    static void TearDownTestSuite() { db_.reset(); }
    static std::unique_ptr<SuiteDatabase> db_;
    static ColumnSets before_columns_;
    static Dump before_;
    static Calls calls_;
    static std::vector<std::string> failed_;
};
std::vector<std::string> FullUpgrade::failed_;
std::unique_ptr<SuiteDatabase> FullUpgrade::db_;
ColumnSets FullUpgrade::before_columns_;
Dump FullUpgrade::before_;
Calls FullUpgrade::calls_;

// The plain fixture holds everything the upgrade alters and nothing it creates: no statement
// has a reason to fail.
TEST_F(FullUpgrade, EveryStatementSucceedsOnThePlainFixture) {
    REQUIRE_READY(*db_);
    EXPECT_EQ(failed_, std::vector<std::string>{});
}

TEST_F(FullUpgrade, ShapeEqualsTheExpectedCatalogue) {
    REQUIRE_READY(*db_);
    auto expected = expected_catalogue();
    auto actual = actual_catalogue(db_->sql(), expected);
    // Keys and indexes are listed after the tables in both.
    auto tail = [](const std::vector<std::string>& v, std::vector<std::string>& body,
                   std::vector<std::string>& keys) {
        for (const auto& l : v) (l[0] == 'K' || l[0] == 'I' ? keys : body).push_back(l);
        std::sort(keys.begin(), keys.end());
    };
    std::vector<std::string> exp_keys, act_keys, exp_body, act_body;
    tail(expected, exp_body, exp_keys);
    tail(actual, act_body, act_keys);
    EXPECT_EQ(exp_body, act_body);
    EXPECT_EQ(exp_keys, act_keys);
    for (std::size_t i = 0; i < std::min(exp_body.size(), act_body.size()); ++i)
        if (exp_body[i] != act_body[i])
            ADD_FAILURE() << "expected " << exp_body[i] << "\n  actual " << act_body[i];
    EXPECT_TRUE(db_->host.boxes.empty());
}

TEST_F(FullUpgrade, SeedRowsHoldTheirValues) {
    REQUIRE_READY(*db_);
    std::istringstream in(read_file(data_file("expected_seed_rows.txt")));
    std::string table, columns;
    int checked = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '@') {
            std::istringstream h(line.substr(2));
            h >> table >> columns;
            continue;
        }
        std::string key = line.substr(0, line.find('|'));
        std::string first = columns.substr(0, columns.find(','));
        std::string cols;
        for (char ch : columns) cols += ch == ',' ? std::string(" , ") : std::string(1, ch);
        auto rows =
            db_->sql().rows("select " + cols + " from " + table + " where " + first + " = N'" + key + "'");
        ASSERT_EQ(rows.size(), 1u) << table << " " << key << " " << db_->sql().error();
        // Numbers may come without their leading zero (".0000").
        for (auto& c : rows[0])
            if (c && !c->empty() && (*c)[0] == '.') c = "0" + *c;
        EXPECT_EQ(join(rows[0]), line) << table;
        ++checked;
    }
    EXPECT_GT(checked, 0);
    EXPECT_EQ(db_->sql().value("select count ( * ) from t_sys_menu where menu_id = 'V103'"), "0");
    EXPECT_EQ(join(db_->sql().rows("select pbc_labl , pbc_hdr from pbcatcol where pbc_tnam = "
                                   "'t_bd_item_info' and pbc_cnam = 'num2'")[0]),
              "保质期：|保质期");
    EXPECT_EQ(db_->sql().value("select count ( * ) from t_sys_menu where menu_id = '4210' and "
                               "hit_count = 0 and com_flag = '0'"),
              "1");
}

TEST_F(FullUpgrade, GrantsCoverEveryOperatorAndMenuEntry) {
    REQUIRE_READY(*db_);
    auto& sql = db_->sql();
    // G1: every operator holds every ordinary entry.
    EXPECT_EQ(sql.value("select count ( * ) from t_sys_operator o , t_sys_menu m where m.menu_id "
                        "not like '_000' and m.menu_name <> '-' and not exists ( select 1 from "
                        "t_sys_oper_grant g where g.oper_id = o.oper_id and g.func_id = m.menu_id )"),
              "0");
    // G2: module heads and separators are named by some row, with the row values of G2.
    EXPECT_EQ(sql.value("select count ( * ) from t_sys_menu m where not exists ( select 1 from "
                        "t_sys_oper_grant g where g.func_id = m.menu_id )"),
              "0");
    EXPECT_EQ(sql.value("select count ( * ) from t_sys_oper_grant where func_id = '1000' and "
                        "func_flag = '1' and grant8 = '0' and other = '' and com_flag = '0' and "
                        "oper_date is not null and modify_oper is null"),
              sql.value("select count ( distinct oper_id ) from t_sys_oper_grant"));
    // G3: operator 1001 has all eight flags on every row; the others keep theirs.
    EXPECT_EQ(sql.value("select count ( * ) from t_sys_oper_grant where oper_id = '1001' and ( "
                        "grant0 <> '1' or grant1 <> '1' or grant2 <> '1' or grant3 <> '1' or "
                        "grant4 <> '1' or grant5 <> '1' or grant6 <> '1' or grant7 <> '1' )"),
              "0");
    EXPECT_EQ(sql.value("select grant0 + grant1 from t_sys_oper_grant where oper_id = '1002' and "
                        "func_id = '1201'"),
              "10");
    EXPECT_EQ(sql.value("select count ( * ) from t_sys_oper_grant where oper_id = '1002' and "
                        "func_id = 'V201' and grant0 = '0' and other = ''"),
              "1");
}

TEST_F(FullUpgrade, NothingOfTheFixtureIsLost) {
    REQUIRE_READY(*db_);
    Dump after = dump(db_->sql(), before_columns_);
    // Rows the upgrade rewrites on purpose, by table and key (first column).
    const std::set<std::pair<std::string, std::string>> rewritten = {{"t_sys_system", "UPGRADE_DATE"},
                                                                     {"t_sys_system", "DataBase_Version"},
                                                                     {"t_sys_system", "DataBase_Version_Pos"},
                                                                     {"t_sys_system", "update_all_flag"},
                                                                     {"t_sys_menu", "1247"},
                                                                     {"t_sys_menu", "A205"},
                                                                     {"pbcatcol", "t_bd_item_info"},
                                                                     {"t_sys_oper_grant", "1001"}};
    for (const auto& [table, rows] : before_) {
        const auto& now = after[table];
        for (const auto& row : rows) {
            std::string key = row.substr(0, row.find('|'));
            key.erase(key.find_last_not_of(' ') + 1);  // char columns come padded
            if (rewritten.count({table, key})) continue;
            EXPECT_NE(std::find(now.begin(), now.end(), row), now.end()) << table << " lost " << row;
        }
    }
    // Old rows: added NOT NULL columns hold their defaults, nullable ones NULL.
    auto& sql = db_->sql();
    EXPECT_EQ(sql.value("select count ( * ) from t_rm_saleflow_temp where flowno_type <> '0' or "
                        "flowno_rand is not null or kz_flag is not null"),
              "0");
    EXPECT_EQ(sql.value("select count ( * ) from t_rm_gift_certificate where conpou_flag <> '0' or "
                        "sv_flag is not null or memo is not null"),
              "0");
    EXPECT_EQ(sql.value("select count ( * ) from t_sys_menu where hit_count <> 0 or com_flag <> '0'"), "0");
    EXPECT_EQ(sql.value("select count ( * ) from t_mp_saleflow where cic_sheet_no is not null or "
                        "order_wx_id is not null"),
              "0");
    EXPECT_NE(sql.value("select count ( * ) from t_rm_saleflow_temp"), "0");
}

// Commit points: the pattern of statements (s) and commits (c) of a run from the start, as
// the step tables place them.
std::string repeat(const std::string& s, int n) {
    std::string out;
    while (n-- > 0) out += s;
    return out;
}

TEST_F(FullUpgrade, CommitsWhereTheStepTablesPutThem) {
    REQUIRE_READY(*db_);
    std::string expected =
        // A1: the base step (52 statements each committed, five inserts with one commit, 4 more)
        repeat("sc", 52) + "sssssc" + repeat("sc", 4) + repeat("sc", 37) +  // A2-A38
        "s" + "sc" +                                                        // A39 committed with A40
        repeat("sc", 16) +                                                  // A41-A56
        "ssc" +                                                             // A57-A58
        repeat("sc", 5) +                                                   // A59-A63
        "ssc" +                                                             // A64-A65
        repeat("sc", 9) +                                                   // A66-A74
        repeat("sc", 6) +                                                   // B1: 20200405/1-6
        "ssc" + "sc" +                                                      // B2-B3, B4
        repeat("sc", 4) +                                                   // C1-C4
        "ssc" +                                                             // C5-C6
        repeat("sc", 5) +                                                   // C7-C11
        repeat("sc", 38) +                                                  // C12: 20210130/1-38
        "sssc" +                                                            // C13-C15
        repeat("sc", 3);                                                    // C16-C18
    std::string called;
    for (const auto& c : calls_) called += c.kind == 'c' ? 'c' : 's';
    EXPECT_EQ(called, expected);
    // and what reached the server, with auto_commit off
    ASSERT_FALSE(db_->session().auto_commit());
    EXPECT_EQ(requests_after_level_select(*db_), expected);
}

// ------------------------------------------------------------------ date gates

TEST(Gates, LevelsPickTheirEntryPoints) {
    SuiteDatabase start;
    REQUIRE_READY(start);
    auto from_start = statements(start.upgrade());
    auto tail_from = [&](std::size_t n) {
        return std::vector<std::string>(from_start.end() - static_cast<std::ptrdiff_t>(n), from_start.end());
    };
    struct Case {
        const char* variant;
        std::size_t calls_of_the_tail;  // 0: all of them
    };
    // Statements and commits: step B 9 + 8, step C 55 + 52.
    for (const Case& c : {Case{"level_20171118.sql", 0}, Case{"no_upgrade_date.sql", 0},
                          Case{"level_20200405.sql", 17 + 107}, Case{"level_20200702.sql", 107}}) {
        SCOPED_TRACE(c.variant);
        SuiteDatabase db({c.variant});
        ASSERT_EQ(db.problem(), "");
        auto run = statements(db.upgrade());
        EXPECT_EQ(run, c.calls_of_the_tail ? tail_from(c.calls_of_the_tail) : from_start);
        EXPECT_TRUE(db.host.boxes.empty());
    }
}

// Levels and stamps are plain updates: a missing row stays missing, the others are written.
TEST(Gates, MissingSystemRowsStayMissing) {
    struct Case {
        const char* variant;
        const char* removed;  // the row taken away before the run
    };
    for (const Case& c : {Case{"no_upgrade_date.sql", "UPGRADE_DATE"}, Case{"", "DataBase_Version"}}) {
        SCOPED_TRACE(c.removed);
        SuiteDatabase db(*c.variant ? std::vector<std::string>{c.variant} : std::vector<std::string>{});
        REQUIRE_READY(db);
        ASSERT_TRUE(
            db.sql().exec(std::string("delete from t_sys_system where sys_var_id = '") + c.removed + "'"));
        db.upgrade();
        EXPECT_EQ(db.sql().value(std::string("select count ( * ) from t_sys_system where sys_var_id = '") +
                                 c.removed + "'"),
                  "0");
        auto stamps = db.sql().rows(
            "select sys_var_id , sys_var_value from t_sys_system where "
            "sys_var_id in ( 'UPGRADE_DATE' , 'DataBase_Version' , "
            "'DataBase_Version_Pos' , 'update_all_flag' ) order by sys_var_id");
        std::vector<std::string> lines;
        for (const auto& r : stamps) lines.push_back(join(r));
        std::vector<std::string> expected;
        // in the order of the database's case-insensitive collation
        for (const char* line : {"DataBase_Version|V10 20211118", "DataBase_Version_Pos|V10 20221212",
                                 "update_all_flag|1", "UPGRADE_DATE|20200702"})
            if (std::string(line).rfind(std::string(c.removed) + "|", 0) != 0) expected.push_back(line);
        EXPECT_EQ(lines, expected);
    }
}

TEST(Gates, StepCRunAgainLeavesTheDatabaseAsItWas) {
    SuiteDatabase db({"level_20200702.sql"});
    REQUIRE_READY(db);
    db.upgrade();
    auto columns = table_columns(db.sql());
    Dump first = dump(db.sql(), columns);
    db.upgrade();
    EXPECT_EQ(table_columns(db.sql()), columns);
    EXPECT_EQ(dump(db.sql(), columns), first);
    EXPECT_EQ(db.sql().value("select sys_var_value from t_sys_system where sys_var_id = "
                             "'UPGRADE_DATE'"),
              "20200702");
}

TEST(Gates, UnknownLevelsStopWithTheMessage) {
    struct Case {
        const char* variant;
        const char* appended;
    };
    for (const Case& c : {Case{"level_unknown.sql", nullptr}, Case{"level_trailing_blank.sql", "20200405 "},
                          Case{"no_t_sys_system.sql", ""}}) {
        SCOPED_TRACE(c.variant);
        SuiteDatabase db({c.variant});
        REQUIRE_READY(db);
        auto level = db.sql().value(
            "select sys_var_value from t_sys_system where sys_var_id = "
            "'UPGRADE_DATE'");
        auto columns = table_columns(db.sql());
        Dump before = dump(db.sql(), columns);
        auto calls = db.upgrade();
        EXPECT_TRUE(calls.empty()) << calls.size() << " calls after the level select";
        EXPECT_EQ(requests_after_level_select(db), "");
        ASSERT_EQ(db.host.boxes.size(), 1u);
        EXPECT_EQ(utf8(db.host.boxes[0].title), "提示");
        std::string appended = c.appended ? c.appended : level.value_or("?");
        EXPECT_EQ(utf8(db.host.boxes[0].text), "数据库升级程序不全，升级操作被中断。" + appended);
        EXPECT_EQ(dump(db.sql(), columns), before);
    }
}

// ------------------------------------------------------------------ databases that hold part or all

TEST(Partial, StatementsOnMissingOrPresentObjectsFailAndTheRestRuns) {
    SuiteDatabase base;
    REQUIRE_READY(base);
    Calls reference = base.upgrade();
    struct Case {
        std::vector<std::string> variants;
        std::vector<std::string> failing;  // a statement naming any of these must fail
    };
    const std::vector<Case> cases = {
        {{"no_gift_certificate.sql"}, {"t_rm_gift_certificate"}},
        {{"no_alias_types.sql"},
         {"[t_rm_vip_saveset]", "[t_rm_cpc_item]", "t_rm_cpc_item add", "[t_vip_father_card_master]"}},
        {{"no_mess_t_wx_flow.sql"}, {"mess_t_wx_flow"}},
        {{"with_t_sys_qzpay.sql"}, {"t_sys_qzpay"}},
        {{"cashier_grant_long.sql"}, {"alter column cashier_grant"}},
        {{"gift_type_long.sql"}, {"alter column gift_type"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variants[0]);
        SuiteDatabase db(c.variants);
        ASSERT_EQ(db.problem(), "");
        Calls run = db.upgrade();
        ASSERT_EQ(run.size(), reference.size());
        for (std::size_t i = 0; i < run.size(); ++i) {
            if (run[i].kind == 'c') continue;
            bool must_fail = std::any_of(c.failing.begin(), c.failing.end(), [&](const std::string& f) {
                return run[i].sql.find(f) != std::string::npos;
            });
            EXPECT_EQ(run[i].sql_code, must_fail ? -1 : reference[i].sql_code) << utf8(run[i].sql);
        }
    }
}

TEST(Partial, AFullyUpgradedDatabaseGainsNothing) {
    SuiteDatabase db({"with_t_sys_qzpay.sql", "full_upgrade.sql"});
    REQUIRE_READY(db);
    auto expected = expected_catalogue();
    auto shape = actual_catalogue(db.sql(), expected);
    auto columns = table_columns(db.sql());
    Dump before = dump(db.sql(), columns);
    ASSERT_TRUE(
        db.sql().exec("update t_sys_system set sys_var_value = '00000000' where sys_var_id "
                      "= 'UPGRADE_DATE'"));
    Calls run = db.upgrade();
    for (const auto& c : run)
        if (c.kind == 'i' && c.sql.find("alter column") == std::string::npos)
            EXPECT_EQ(c.sql_code, -1) << utf8(c.sql);
    EXPECT_EQ(actual_catalogue(db.sql(), expected), shape);
    EXPECT_EQ(table_columns(db.sql()), columns);
    EXPECT_EQ(dump(db.sql(), columns), before);
}

// A store of realistic shape (variants/large_store.sql at the tests' size, 20,000 sales flows
// and 2,000 items beside the base's rows): the upgrade runs as on the plain fixture, adds its
// column to every sales flow, and every original column of both tables keeps its values.
TEST(LargeStore, TheUpgradeLosesNoSalesFlowOrItem) {
    SuiteDatabase db({LARGE_STORE_TEST_SCRIPT});
    REQUIRE_READY(db);
    TableSum flows = table_sum(db.sql(), "t_rm_saleflow", kSaleflowColumns);
    TableSum items = table_sum(db.sql(), "t_bd_item_info", kItemInfoColumns);
    EXPECT_EQ(flows.rows, 20003u);
    EXPECT_EQ(items.rows, 2004u);
    for (const auto& c : db.upgrade()) EXPECT_NE(c.sql_code, -1) << utf8(c.sql) << " => " << utf8(c.error);
    EXPECT_EQ(table_sum(db.sql(), "t_rm_saleflow", kSaleflowColumns), flows);
    EXPECT_EQ(table_sum(db.sql(), "t_bd_item_info", kItemInfoColumns), items);
    EXPECT_EQ(db.sql().value("select count ( * ) from t_rm_saleflow where kz_flag is null"), "20003");
    EXPECT_EQ(db.sql().value("select sys_var_value from t_sys_system where sys_var_id = 'UPGRADE_DATE'"),
              "20200702");
}

// The suite's login as a user of sp_adduser (variants/user_from_sp_adduser.sql): its default
// schema is qzposv9, as a real server gives it. The upgrade runs unchanged; what it leaves is
// what such a server leaves: the one table it creates without naming dbo, t_rm_cpc_item, lands
// in the schema qzposv9, so the primary key it then adds to [dbo].[t_rm_cpc_item] fails with
// 4902 and the table stays without a key; every other statement succeeds and every other
// object is dbo's.
TEST(OldUser, TheUpgradeAsAUserOfSpAdduserLeavesOneTableInItsSchema) {
    SuiteDatabase db({"user_from_sp_adduser.sql"});
    REQUIRE_READY(db);
    std::vector<std::string> failed;
    for (const auto& c : db.upgrade())
        if (c.sql_code == -1) failed.push_back(utf8(c.sql) + " => " + utf8(c.error));
    EXPECT_EQ(
        failed,
        std::vector<std::string>{
            "ALTER TABLE [dbo].[t_rm_cpc_item] WITH NOCHECK ADD CONSTRAINT [PK_t_rm_cpc_item] PRIMARY KEY "
            "CLUSTERED ( [flow_id] ) ON [PRIMARY] => Cannot find the object \"dbo.t_rm_cpc_item\" because "
            "it does not exist or you do not have permissions."});
    auto& sql = db.sql();
    EXPECT_EQ(
        sql.value(
            "select count ( * ) from sys.objects where schema_id <> schema_id ( 'dbo' ) and type = 'U'"),
        "1");
    EXPECT_EQ(sql.value("select schema_name ( schema_id ) from sys.objects where name = 't_rm_cpc_item'"),
              "qzposv9");
    EXPECT_EQ(
        sql.value(
            "select count ( * ) from sys.objects where parent_object_id = object_id ( 't_rm_cpc_item' ) "
            "and type = 'PK'"),
        "0");
    EXPECT_EQ(
        sql.value("select count ( * ) from sys.objects where object_id = object_id ( 'dbo.t_rm_cpc_item' )"),
        "0");
    EXPECT_EQ(sql.value("select sys_var_value from t_sys_system where sys_var_id = 'UPGRADE_DATE'"),
              "20200702");
}

}  // namespace
}  // namespace engine_tests
