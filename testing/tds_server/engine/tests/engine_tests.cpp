// Statements and their outcomes as SQL Server gives them: row counts, result rows, error numbers.
#include <gtest/gtest.h>

#include "engine.h"
#include "recording_sink.h"
#include "suite_database.h"

namespace tsql {
namespace {

using testing::rows_of;
using testing::run;
using testing::scalar;

class EngineTest : public testing::SuiteDatabase {
protected:
    EngineTest()
        : SuiteDatabase(R"(
exec sp_addtype u_item_no, 'varchar(20)', 'not null'
create type u_branch_no from varchar(6) null
create table [dbo].[t_sys_system] (
  [sys_var_id] varchar(30) not null, [sys_var_name] varchar(60) null, [sys_var_value] varchar(255) null,
  [is_show] varchar(4) null, [memo] varchar(255) null, [other1] varchar(20) null,
  [other2] int null, [other3] numeric(16,2) null, [other4] datetime null,
  constraint [PK_t_sys_system] primary key clustered ([sys_var_id]) on [PRIMARY]) on [PRIMARY]
insert into t_sys_system (sys_var_id, sys_var_value) values ('DataBase_Version', '9.0')
create table t_item (item_no u_item_no, branch u_branch_no, price numeric(16,2) default (0), name varchar(10))
insert t_item values ('A1', '01', 1.5, N'苹果'), ('a2', '02', 2, 'pear')
)",
                        EngineOptions{"TDSTEST", std::string("pw"), 200}) {}
};

struct Case {
    const char* sql;
    int error;           // expected first error number, 0 for success
    const char* result;  // expected rows of the last result set, or nullptr
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.sql; }

class Statements : public EngineTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Statements, GiveSqlServersOutcome) {
    const Case& c = GetParam();
    auto rec = run(*conn_, c.sql);
    EXPECT_EQ(rec.first_error(), c.error) << c.sql << "\n"
                                          << (rec.messages.empty() ? "" : rec.messages.front().text);
    if (c.result) {
        ASSERT_FALSE(rec.results.empty()) << c.sql;
        EXPECT_EQ(testing::rows_text(rec.results.back()), c.result) << c.sql;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Basics, Statements,
    ::testing::Values(
        Case{"select 1", 0, "1"}, Case{"select 'x'", 0, "x"}, Case{"select @@trancount", 0, "0"},
        Case{"select isnull ( max ( sys_var_value ) , '00000000' ) from t_sys_system where sys_var_id "
             "='UPGRADE_DATE'",
             0, "00000000"},
        Case{"insert t_sys_system values ( 'UPGRADE_DATE' , 'UPGRADE_DATE' , '00000000' , '是' , '' , '' , "
             "null , null , null ) "
             "select sys_var_value from t_sys_system where sys_var_id = 'upgrade_date'",
             0, "00000000"},
        Case{"insert t_sys_system values ( 'DATABASE_VERSION' , 'x' , '1' , '' , '' , '' , null , null , "
             "null )",
             2627, nullptr},
        Case{"insert t_sys_system values ( 'X' , 'x' )", 213, nullptr},
        Case{"insert t_sys_system (sys_var_id, nope) values ( 'X' , 'x' )", 207, nullptr},
        Case{"insert t_sys_system (sys_var_name) values ('x')", 515, nullptr},
        Case{"insert t_sys_system (sys_var_id, is_show) values ('X', 'abcde')", 8152, nullptr},
        Case{"insert t_item (item_no, name) values ('Q', N'一二三四五六')", 8152, nullptr},
        Case{"insert t_item (item_no, name) values ('Q', N'一二三四五') select name from t_item where "
             "item_no = 'q'",
             0, "一二三四五"},
        Case{"insert t_item (item_no, name) values ('Q', 'abc       ') select name + '|' from t_item where "
             "item_no = 'q'",
             0, "abc       |"},
        Case{"insert t_sys_system (sys_var_id, other2) values ('X', 'abc')", 245, nullptr},
        Case{"select * from missing", 208, nullptr}, Case{"select nope from t_sys_system", 207, nullptr},
        Case{"select from", 156, nullptr}, Case{"selec 1", 2812, nullptr}, Case{"select 1 +", 102, nullptr},
        Case{"select 'abc", 105, nullptr}, Case{"select 1 select * from missing select 2", 208, nullptr},
        Case{"select x from (", 102, nullptr}, Case{"use nosuchdb", 911, nullptr},
        Case{"commit", 3902, nullptr}, Case{"rollback", 3903, nullptr},
        Case{"select 1 create procedure p as select 1", 111, nullptr},
        Case{"create table t_item (a int)", 2714, nullptr},
        Case{"create table t_new (a int, A int)", 2705, nullptr},
        Case{"create table t_new (a int, b u_nosuch)", 2715, nullptr},
        Case{"create database suite", 1801, nullptr}, Case{"drop table t_nosuch", 3701, nullptr},
        Case{"drop table if exists t_nosuch select 1", 0, "1"},
        Case{"select item_no from t_item where item_no = 'a1'", 0, "A1"},
        Case{"select count(*) from t_item where name like N'苹%'", 0, "1"},
        Case{"select item_no from t_item where item_no in ('A2', 'x') order by 1", 0, "a2"},
        Case{"select item_no from t_item order by item_no desc", 0, "a2;A1"},
        Case{"select distinct upper(left(item_no, 1)) from t_item", 0, "A"},
        Case{"select count(*), sum(price), max(price), min(name) from t_item", 0, "2|3.50|2.00|pear"},
        Case{"select branch, count(*) from t_item group by branch order by branch", 0, "01|1;02|1"},
        Case{"select top 1 item_no from t_item order by price desc", 0, "a2"},
        Case{"select len(name), datalength(name) from t_item where item_no = 'A1'", 0, "2|4"},
        Case{"select substring('abcdef', 2, 3), ltrim('  x'), rtrim('y  ') + 'z', lower('AbC')", 0,
             "bcd|x|yz|abc"},
        Case{"select convert(varchar(8), convert(datetime, '2026-12-18 10:20:30'), 112)", 0, "20261218"},
        Case{"select cast('12' as int) + 1, '1' + '2', 1 + '2'", 0, "13|12|3"},
        Case{"declare @a int, @b varchar(10) set @a = 5 select @b = 'v' + convert(varchar, @a) select @b", 0,
             "v5"},
        Case{"if exists (select 1 from t_item where item_no = 'A1') select 'yes' else select 'no'", 0, "yes"},
        Case{"if not exists (select * from t_item where 1 = 0) begin select 'a' select 'b' end", 0, "b"},
        Case{"if object_id('t_item') is not null select 'there'", 0, "there"},
        Case{"update t_item set price = price + 1 where item_no = 'A1' select @@rowcount, price from t_item "
             "where item_no = 'a1'",
             0, "1|2.50"},
        Case{"delete from t_item where item_no = 'A2' select count(*) from t_item", 0, "1"},
        Case{"insert t_item (item_no) values (null)", 515, nullptr},
        Case{"insert t_item (item_no, branch) select item_no + 'x', branch from t_item select count(*) from "
             "t_item",
             0, "4"},
        Case{"select a.item_no, b.sys_var_id from t_item a join t_sys_system b on b.sys_var_value = '9.0' "
             "where a.item_no = 'A1'",
             0, "A1|DataBase_Version"},
        Case{"select a.item_no from t_item a left join t_sys_system b on 1 = 0 where b.sys_var_id is null "
             "order by 1",
             0, "A1;a2"},
        Case{"select x.item_no from t_item a", 4104, nullptr},
        Case{"select a.item_no, b.sys_var_id from t_item a left join t_sys_system b on b.sys_var_value = "
             "a.item_no "
             "where a.item_no = 'A1' and b.sys_var_id is null",
             0, "A1|NULL"},
        Case{"select b.sys_var_id, a.item_no from t_item a right join t_sys_system b on b.sys_var_value = "
             "a.item_no",
             0, "DataBase_Version|NULL"},
        Case{"select count(*) from t_item a right join t_sys_system b on 1 = 1 where a.item_no = 'A1'", 0,
             "1"},
        Case{"select count(*) from t_item a, t_item b, t_sys_system c where a.item_no = b.item_no and "
             "c.sys_var_value = '9.0'",
             0, "2"},
        Case{"select 1/0", 8134, nullptr}, Case{"print 'hello' select @@error", 0, "0"},
        // A failing statement leaves @@ROWCOUNT 0 and @@ERROR its error, not the previous statement's.
        Case{
            "update t_item set price = price + 1 update t_item set item_no = null select @@rowcount, @@error",
            515, "0|515"},
        Case{"select 1 union all select 2 insert t_item (item_no) values (null) select @@rowcount, @@error",
             515, "0|515"},
        Case{"delete from t_item where item_no = 'A1' select 1 / 0 select @@rowcount, @@error", 8134,
             "0|8134"},
        Case{"declare @i int set @i = 0 while @i < 10 begin set @i = @i + 1 if @i = 3 continue if @i = 5 "
             "break end select @i",
             0, "5"},
        Case{"waitfor delay '00:00:00.050' select 1", 0, "1"},
        // RETURN leaves the batch from inside a loop; inside EXEC of a string it leaves that string only.
        Case{"select 1 while 1 = 1 begin if 1 = 1 return end select 2", 0, "1"},
        Case{"exec ('select 1 return select 3') select 2", 0, "2"},
        // A built-in function called with too few arguments is SQL Server's 174, never a fault.
        Case{"select space()", 174, nullptr}, Case{"select replicate('a')", 174, nullptr},
        Case{"select dateadd()", 174, nullptr},
        // The date part is a word, not a column, also in a query with a FROM.
        Case{"select datediff(day, '2019-01-01', '2019-01-03') from t_item where item_no = 'A1'", 0, "2"},
        Case{"select convert(varchar(10), dateadd(minute, 1500, '2019-01-01'), 120) from t_item where "
             "item_no = 'A1'",
             0, "2019-01-02"},
        Case{"select datepart(hour, dateadd(hh, 5, '2019-01-01')) from t_item where item_no = 'A1'", 0, "5"},
        Case{"select datepart()", 174, nullptr},
        Case{"exec sp_executesql N'select @a + 1, @b', N'@a int, @b varchar(5)', @b = 'x', @a = 41", 0,
             "42|x"},
        Case{"exec sp_executesql N'select item_no from t_item where item_no = @p', N'@p varchar(20)', 'a2'",
             0, "a2"},
        Case{"select avg(price), sum(price) from t_item", 0, "1.750000|3.50"},
        Case{"select count(*) from (select distinct item_no, getdate() d from t_item, t_sys_system) x", 0,
             "2"},
        Case{"set nocount on set textsize 2147483647 set ansi_nulls on set quoted_identifier on "
             "set transaction isolation level read uncommitted set implicit_transactions off select 1",
             0, "1"},
        Case{"select case when 1 = 1 then 'a' else 'b' end, isnull(null, 'z'), coalesce(null, null, 3)", 0,
             "a|z|3"},
        Case{"select count(*) from t_item where item_no not in (select item_no from t_item where item_no = "
             "'a1')",
             0, "1"},
        // IN over an uncorrelated subquery: letter case and trailing blanks ignored, a NULL makes
        // NOT IN unknown for every row that matches nothing.
        Case{"select item_no from t_item where item_no in (select upper(item_no) + '  ' from t_item) order "
             "by 1",
             0, "A1;a2"},
        Case{"create table t_in_null (v varchar(5) null) insert t_in_null values ('A2') insert t_in_null "
             "values (null) "
             "select count(*) from t_item where item_no not in (select v from t_in_null)",
             0, "0"},
        Case{"select count(*) from t_item where item_no not in (select 'A2' from t_item)", 0, "1"}));

// UPDATE and DELETE whose WHERE pins a unique index find their row through the index's keys;
// the same statement with a WHERE that does not (`... and 1 = 1`) scans. Both run on tables of
// the same rows and keys and must give the same errors, row counts and rows.
struct KeyedCase {
    const char* statement;  // "%T" stands for the table
    const char* where;      // "" for none
    int error;
    const char* after;  // @@rowcount after it ("-" after an error), then the table's rows by id
};

void PrintTo(const KeyedCase& c, std::ostream* os) { *os << c.statement << " where " << c.where; }

class KeyedWrites : public EngineTest, public ::testing::WithParamInterface<KeyedCase> {};

TEST_P(KeyedWrites, FindTheRowsAScanFinds) {
    const KeyedCase& c = GetParam();
    auto statement = [&](const std::string& table, bool scan) {
        std::string sql = c.statement;
        if (*c.where)
            sql += std::string(" where ") + (scan ? "(" : "") + c.where + (scan ? ") and 1 = 1" : "");
        for (std::size_t at; (at = sql.find("%T")) != std::string::npos;) sql.replace(at, 2, table);
        return sql;
    };
    for (const char* table : {"t_keyed", "t_scanned"}) {
        run(*conn_,
            std::string("create table ") + table +
                " (id int not null primary key, code varchar(10) not null, grp int not null, v int null, "
                "unique (code, grp)) insert " +
                table + " values (1, 'A', 1, 10), (2, 'b', 1, 20), (3, 'C ', 1, 30), (4, 'C', 2, 40)");
        bool scan = std::string_view(table) == "t_scanned";
        auto rec = run(*conn_, "declare @i int, @s varchar(10) set @i = 3 set @s = 'c' " +
                                   statement(table, scan) + " select @@rowcount");
        EXPECT_EQ(rec.first_error(), c.error) << statement(table, scan);
        // After a failing statement only the rows are compared.
        bool counted = c.error == 0 && !rec.results.empty() && rec.results.back().rows.size() == 1;
        std::string after = (counted ? testing::text_of(rec.results.back().rows[0][0]) : "-") + "/" +
                            rows_of(*conn_, std::string("select id, code, grp, isnull(v, -1) from ") + table +
                                                " order by id");
        EXPECT_EQ(after, c.after) << statement(table, scan);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ByKeyAndByScan, KeyedWrites,
    ::testing::Values(
        KeyedCase{"update %T set v = 99", "id = 2", 0, "1/1|A|1|10;2|b|1|99;3|C |1|30;4|C|2|40"},
        KeyedCase{"update %T set v = 99", "2 = id", 0, "1/1|A|1|10;2|b|1|99;3|C |1|30;4|C|2|40"},
        KeyedCase{"update %T set v = 99", "%T.id = 7", 0, "0/1|A|1|10;2|b|1|20;3|C |1|30;4|C|2|40"},
        KeyedCase{"update %T set v = 99", "id = null", 0, "0/1|A|1|10;2|b|1|20;3|C |1|30;4|C|2|40"},
        KeyedCase{"update %T set v = v + 1", "id = @i", 0, "1/1|A|1|10;2|b|1|20;3|C |1|31;4|C|2|40"},
        // The collation: letter case and trailing blanks do not count, in a key of two columns.
        KeyedCase{"update %T set v = 0", "code = 'B' and grp = 1", 0,
                  "1/1|A|1|10;2|b|1|0;3|C |1|30;4|C|2|40"},
        KeyedCase{"update %T set v = 0", "grp = 1 and code = @s", 0, "1/1|A|1|10;2|b|1|20;3|C |1|0;4|C|2|40"},
        KeyedCase{"update %T set v = 0", "id = 2 and v = 5", 0, "0/1|A|1|10;2|b|1|20;3|C |1|30;4|C|2|40"},
        KeyedCase{"update %T set v = 0", "id = '2'", 0, "1/1|A|1|10;2|b|1|0;3|C |1|30;4|C|2|40"},
        KeyedCase{"update %T set v = 0", "code = 'c'", 0, "2/1|A|1|10;2|b|1|20;3|C |1|0;4|C|2|0"},
        KeyedCase{"update %T set id = 1", "id = 2", 2627, "-/1|A|1|10;2|b|1|20;3|C |1|30;4|C|2|40"},
        KeyedCase{"update %T set v = 'x'", "id = 2", 245, "-/1|A|1|10;2|b|1|20;3|C |1|30;4|C|2|40"},
        KeyedCase{"update %T set grp = null", "id = 2", 515, "-/1|A|1|10;2|b|1|20;3|C |1|30;4|C|2|40"},
        KeyedCase{"update %T set code = 'C', grp = 2", "id = 1", 2627,
                  "-/1|A|1|10;2|b|1|20;3|C |1|30;4|C|2|40"},
        KeyedCase{"update %T set id = 5, v = null", "id = 4", 0, "1/1|A|1|10;2|b|1|20;3|C |1|30;5|C|2|-1"},
        KeyedCase{"delete from %T", "id = 2", 0, "1/1|A|1|10;3|C |1|30;4|C|2|40"},
        KeyedCase{"delete %T", "code = 'c ' and grp = 2", 0, "1/1|A|1|10;2|b|1|20;3|C |1|30"},
        KeyedCase{"delete from %T", "id = 9", 0, "0/1|A|1|10;2|b|1|20;3|C |1|30;4|C|2|40"},
        // After deletes the rows keep their places, and closing up the gaps moves the keys along.
        KeyedCase{
            "delete from %T where id = 2 update %T set v = 1 where id = 3 insert %T values (2, 'b', 1, 2) "
            "update %T set v = 3",
            "id = 2", 0, "1/1|A|1|10;2|b|1|3;3|C |1|1;4|C|2|40"},
        KeyedCase{"delete from %T where id = 1 delete from %T where id = 2 delete from %T where id = 3 "
                  "update %T set v = 4",
                  "id = 4", 0, "1/4|C|2|4"},
        KeyedCase{"delete from %T where id < 4 insert %T values (1, 'A', 1, 1) update %T set v = 5",
                  "code = 'a' and grp = 1", 0, "1/1|A|1|5;4|C|2|40"},
        // A failing statement inside a transaction undoes only itself; a rollback undoes the rest.
        KeyedCase{"begin tran delete from %T where id = 1 update %T set id = 3 where id = 2 update %T set v "
                  "= 7 where id = 2 "
                  "rollback update %T set v = 8",
                  "id = 1", 2627, "-/1|A|1|8;2|b|1|20;3|C |1|30;4|C|2|40"},
        KeyedCase{"begin tran insert %T values (9, 'z', 1, 0), (2, 'y', 1, 0) update %T set v = 6 where id = "
                  "2 commit "
                  "update %T set v = v + 1",
                  "id = 2", 2627, "-/1|A|1|10;2|b|1|7;3|C |1|30;4|C|2|40"},
        KeyedCase{"begin tran delete from %T where id = 1 update %T set v = 7 where id = 2 commit update %T "
                  "set v = 8",
                  "id = 1", 0, "0/2|b|1|7;3|C |1|30;4|C|2|40"}));

TEST_F(EngineTest, VariablesLiveForOneBatchAndParametersStartIt) {
    EXPECT_EQ(run(*conn_, "declare @v int set @v = 1").first_error(), 0);
    EXPECT_EQ(run(*conn_, "select @v").first_error(), 137);
    // The batch is compiled before it runs: a variable used before its DECLARE (in the order
    // the batch is written) fails it whole, on the line of the use, and nothing of it runs.
    auto r137 =
        run(*conn_,
            "print 'ran'\ninsert t_item (item_no) values ('x1')\nif 1 = 0 set @late = 1\ndeclare @late int");
    ASSERT_EQ(r137.messages.size(), 1u);
    EXPECT_EQ(r137.messages[0].number, 137);
    EXPECT_EQ(r137.messages[0].line, 3);
    EXPECT_EQ(scalar(*conn_, "select count(*) from t_item where item_no = 'x1'"), "0");
    // A DECLARE that does not run (a branch not taken) still declares: the variable is NULL,
    // its initial value never assigned.
    EXPECT_EQ(scalar(*conn_, "if 1 = 0 begin declare @y int = 5 end\nset @y = isnull(@y, -1) select @y"),
              "-1");
    EXPECT_EQ(scalar(*conn_, "if 1 = 0 declare @d datetime, @n varchar(3)\nset @n = 'abcd' select @n"),
              "abc");
    // A string too long for a variable is cut to its length without an error (whole characters:
    // a Chinese character takes two bytes of a varchar), where a column refuses it with 8152.
    EXPECT_EQ(
        scalar(
            *conn_,
            "declare @g varchar(3), @u nvarchar(2) select @g = N'一二', @u = N'一二三' select @g + '|' + @u"),
        "一|一二");
    EXPECT_EQ(scalar(*conn_, "declare @s varchar(2) = 'abc' select @s"), "ab");
    Param p{"@code", ColumnInfo{"", TypeId::VarChar, 20}, Value{std::string("a1")}};
    testing::Recording r;
    conn_->execute_batch("select item_no from t_item where item_no = @code", r, {p});
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(testing::text_of(r.results[0].rows.at(0).at(0)), "A1");
}

TEST_F(EngineTest, NestingTooDeepIsAnErrorNotACrash) {
    std::string sql = "select " + std::string(5000, '(') + "1" + std::string(5000, ')');
    EXPECT_EQ(run(*conn_, sql).first_error(), 191);
    EXPECT_EQ(scalar(*conn_, "select 1"), "1");
}

// Flat chains build trees as deep as they are long: up to 1000 levels they run, deeper ones
// (also when subqueries stack shorter chains) are refused with 8631, and nothing crashes.
TEST_F(EngineTest, LongFlatChainsRunOrAreRefusedNotACrash) {
    auto chain = [](int terms, const std::string& term, const std::string& op) {
        std::string s = term;
        for (int i = 1; i < terms; ++i) s += op + term;
        return s;
    };
    const std::string limit =
        "Internal error: Server stack limit has been reached. Please look for potentially deep nesting in "
        "your query, "
        "and try to simplify it.";
    EXPECT_EQ(scalar(*conn_, "select " + chain(1000, "1", "+")), "1000");
    EXPECT_EQ(scalar(*conn_, "select count(*) from t_item where " + chain(999, "1 = 1", " and ")), "2");
    const std::string refused[] = {
        "select " + chain(2000, "1", "+"),
        "select " + chain(200000, "1", "+"),
        "select " + chain(100000, "'a'", "+"),
        "select 1 where " + chain(50000, "1 = 1", " AND "),
        "select 1 where " + chain(50000, "1 = 0", " or "),
        "select " + chain(3000, "2", "*"),
        // Chains of 400 below subqueries three deep: 1200 levels in all.
        "select (select (select " + chain(400, "1", "+") + ") + " + chain(400, "1", "+") + ") + " +
            chain(400, "1", "+"),
        "select 1 where 1 in (select " + chain(600, "1", "-") + " union select " + chain(1200, "1", "-") +
            ")",
    };
    for (const auto& sql : refused) {
        auto r = run(*conn_, sql);
        EXPECT_EQ(r.first_error(), 8631) << sql.substr(0, 60);
        ASSERT_FALSE(r.messages.empty());
        EXPECT_EQ(r.messages.front().text, limit);
    }
    // The same chains of 400 with each subquery at the top of its chain: 400 levels.
    EXPECT_EQ(scalar(*conn_, "select " + chain(400, "1", "+") + " + (select " + chain(400, "1", "+") +
                                 " + (select " + chain(400, "1", "+") + "))"),
              "1200");
    EXPECT_EQ(scalar(*conn_, "select 1"), "1");
}

// Types, conversions and the case-insensitive collation.
INSTANTIATE_TEST_SUITE_P(
    Types, Statements,
    ::testing::Values(
        Case{"select convert(int, 'abc')", 245, nullptr},
        Case{"select cast('2026-13-01' as datetime)", 241, nullptr},
        Case{"select cast(123456 as numeric(4,1))", 8115, nullptr},
        Case{"select convert(tinyint, 300)", 220, nullptr},
        Case{"select convert(int, 3000000000)", 8115, nullptr},
        Case{"select 'yes' where 'ABC' = 'abc  '", 0, "yes"},
        Case{"select count(*) from (select 'A' x union select 'a') u", 0, "1"},
        Case{"select x, count(*) from (select 'A' x union all select 'a') u group by x", 0, "A|2"},
        Case{"select 1 where 'b' in ('A', 'B') and 'abc' like 'A_C' and N'苹果汁' like N'苹_汁'", 0, "1"},
        Case{"select convert(varchar(19), convert(datetime, '20261218 23:59:59'), 120)", 0,
             "2026-12-18 23:59:59"},
        Case{"select convert(varchar(30), convert(datetime, '2026-01-05 13:07:00'))", 0,
             "Jan  5 2026  1:07PM"},
        Case{"select convert(money, '12.345'), convert(bit, 5), convert(numeric(5,2), '1.005')", 0,
             "12.3450|1|1.01"},
        Case{"select convert(varchar(3), 'abcdef'), cast(12 as varchar(5)) + 'x'", 0, "abc|12x"},
        Case{"select len(N'中文'), datalength('中文'), datalength(N'中文')", 0, "2|4|4"},
        Case{"select 5 / 2, 5 % 2, 5.0 / 2, -3 + 1", 0, "2|1|2.500000|-2"},
        Case{"select 1.10 * 2.5, 1.5 + 10.25, 10.0 / 3", 0, "2.750|11.75|3.333333"},
        Case{"select sum(price) / 2, sum(price) / count(*) from t_item", 0, "1.750000|1.750000"},
        // Overflow is SQL Server's error 8115, never a wrapped value.
        Case{"select cast(9000000000000000000 as bigint) * 2", 8115, nullptr},
        Case{"select cast(99999999999999999999999999999999999999 as numeric(38,0)) + 1", 8115, nullptr},
        Case{"select 1111111111111111111111111111 * 1111111111111", 8115, nullptr},
        Case{"select cast(cast(1.5 as numeric(38,37)) * cast(2.5 as numeric(38,37)) as numeric(10,4))", 0,
             "3.7500"},
        Case{"select 1 where 111111111111111111111111111111 > 11111111111.11111111111 and -0.5 < 0.3 and "
             "2.50 = 2.5",
             0, "1"},
        Case{"select convert(bigint, 1e300)", 8115, nullptr},
        Case{"select 1.11111111 / 1.111555555555555555555555555551111", 0, "0.999600"},
        Case{"select -1.11111111 / 1.111555555555555555555555555551111", 0, "-0.999600"},
        Case{"select convert(bigint, cast(99999999999999999999999999 as numeric(38,0)))", 8115, nullptr}));

// Several sources in FROM: parts of WHERE that read one source alone are tested once per row of
// it; a subquery counts for the outer sources it names. DISTINCT and UNION rows are equal
// under the collation; comments and strings in the lexer.
INSTANTIATE_TEST_SUITE_P(
    JoinsAndDistinct, Statements,
    ::testing::Values(
        Case{"select a.item_no, b.sys_var_id from t_item a, t_sys_system b "
             "where b.sys_var_id not in (select item_no from t_item) order by 1",
             0, "A1|DataBase_Version;a2|DataBase_Version"},
        // Correlated with the first source: not a filter of the second source alone, and run again
        // for each of its rows.
        Case{"select a.item_no, b.item_no from t_item a, t_item b "
             "where b.item_no in (select x.item_no from t_item x where x.item_no = a.item_no) order by 1",
             0, "A1|A1;a2|a2"},
        Case{"select count(*) from t_item a, t_item b where exists (select 1 from t_sys_system where "
             "sys_var_value = b.price - 0.5 + 8)",
             0, "2"},
        // price inside the subquery is the subquery's own column.
        Case{"select count(*) from t_item a, t_item b where b.price in (select price from t_item where "
             "item_no = 'A1')",
             0, "2"},
        Case{"select count(*) from t_item a, t_sys_system b where b.sys_var_value = '9.0' and a.price > 1 "
             "and a.item_no <> b.sys_var_id",
             0, "2"},
        Case{"select count(*) from t_item a, t_item b where b.price in (select nope from t_item)", 207,
             nullptr},
        Case{"select count(*) from (select distinct v from (select 'a' v union all select 'A  ' union all "
             "select 'b') x) y",
             0, "2"},
        Case{"select count(*) from (select distinct d from (select cast(1.50 as numeric(16,2)) d union all "
             "select cast(1.5 as numeric(16,2)) union all select null union all select null) x) y",
             0, "2"},
        Case{"select count(*) from (select distinct a.branch, b.sys_var_id, getdate() g from t_item a, "
             "t_sys_system b, t_item c) x",
             0, "2"},
        Case{"select count(*) from (select 'x' v, 1 n union select 'X ', 1 union select 'x', 2) u", 0, "2"},
        Case{"select 1 /* one /* nested */ still a comment */ + 1 -- to the end\n + 1", 0, "3"},
        Case{"select 'it''s', N'说''明', 'a--b', '/*'", 0, "it's|说'明|a--b|/*"},
        Case{"select 1 /* not closed", 113, nullptr}, Case{"set deadlock_priority -", 102, nullptr},
        Case{"select 1 [a]]b], 2 [], [x", 105, nullptr},
        Case{"select v from (select 'q' [a]]b], 'r' v) x where [a]]b] = 'q'", 0, "r"},
        // A constant or variable before a comma or parenthesis is the whole expression; before
        // anything else the operators still apply.
        Case{"declare @v int set @v = 4 select isnull(@v, 1), (2), 3 - 1, -(1), 2 * (3), '5' + '6', "
             "coalesce(null, 7)",
             0, "4|2|2|-1|6|56|7"},
        Case{"select count(*) from t_item where price in (1.5, 2, @@spid, 9.5e0)", 0, "2"},
        Case{"select 1 as FrOm", 156, nullptr},
        Case{"select Current_Timestamp_X from t_item", 207, nullptr}));

// What FreeTDS, tsql, isql and tedious send on connecting and for transactions.
INSTANTIATE_TEST_SUITE_P(
    Clients, Statements,
    ::testing::Values(
        Case{"set textsize 2147483647 set quoted_identifier on set arithabort off set numeric_roundabort off "
             "set ansi_warnings on set ansi_padding on set ansi_nulls on set concat_null_yields_null on "
             "set cursor_close_on_commit off set implicit_transactions off set language us_english "
             "set dateformat mdy set datefirst 7 set transaction isolation level read committed select 1",
             0, "1"},
        Case{"SET TEXTSIZE 4096 SET ANSI_NULL_DFLT_ON ON SET XACT_ABORT OFF SET DEADLOCK_PRIORITY -5 "
             "SET LOCK_TIMEOUT 1000 select @@textsize",
             0, "4096"},
        Case{"SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED SET IMPLICIT_TRANSACTIONS ON "
             "IF @@TRANCOUNT > 0 COMMIT TRAN SET IMPLICIT_TRANSACTIONS OFF select @@trancount",
             0, "0"},
        Case{"IF @@TRANCOUNT > 0 ROLLBACK TRAN select case when @@spid > 50 then 'user' end", 0, "user"},
        Case{"select cast(serverproperty('ProductVersion') as varchar(20)), @@servername", 0,
             "10.50.6000.34|TDSTEST"},
        Case{"select count(*) from (select @@version v) x where v like 'Microsoft SQL Server%'", 0, "1"}));

TEST_F(EngineTest, RunScriptReportsTheFirstErrorOfAFailingBatch) {
    std::string error;
    EXPECT_FALSE(engine_.run_script("use suite\ngo\nselect * from t_missing\ngo\nselect 1\n", error));
    EXPECT_EQ(error, "Msg 208, Level 16, State 1, Line 1: Invalid object name 't_missing'.");
}

TEST_F(EngineTest, MessagesCarrySqlServersTexts) {
    auto r = run(*conn_, "insert t_sys_system (sys_var_id) values ('database_version')");
    ASSERT_GE(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].number, 2627);
    EXPECT_EQ(r.messages[0].severity, 14);
    EXPECT_EQ(r.messages[0].text,
              "Violation of PRIMARY KEY constraint 'PK_t_sys_system'. Cannot insert duplicate key in object "
              "'dbo.t_sys_system'. The duplicate key value is (database_version).");
    EXPECT_EQ(r.messages[1].number, 3621);
    r = run(*conn_, "insert t_sys_system (sys_var_name) values ('x')");
    EXPECT_EQ(r.messages[0].text,
              "Cannot insert the value NULL into column 'sys_var_id', table 'suite.dbo.t_sys_system'; column "
              "does not "
              "allow nulls. INSERT fails.");
    r = run(*conn_, "select from");
    EXPECT_EQ(r.messages[0].text, "Incorrect syntax near the keyword 'from'.");
}

// The server announces SQL Server 2008 R2 (10.50), which knows only 8152 for a value too long
// for its column (2628, naming table, column and value, came with 2019); INSERT and UPDATE end
// with "The statement has been terminated." as other statement errors do.
TEST_F(EngineTest, TruncationIs8152AndTheStatementIsTerminated) {
    for (const char* sql : {"insert t_sys_system (sys_var_id, is_show) values ('X', 'abcde')",
                            "insert t_sys_system (sys_var_id, is_show) select 'X', 'abcde'",
                            "update t_sys_system set is_show = 'abcde'"}) {
        SCOPED_TRACE(sql);
        auto r = run(*conn_, sql);
        ASSERT_EQ(r.messages.size(), 2u);
        EXPECT_EQ(r.messages[0].number, 8152);
        EXPECT_EQ(r.messages[0].text, "String or binary data would be truncated.");
        EXPECT_EQ(r.messages[1].number, 3621);
        EXPECT_EQ(r.messages[1].text, "The statement has been terminated.");
    }
}

TEST_F(EngineTest, ASyntaxErrorRunsNothingOfTheBatch) {
    auto r = run(*conn_, "insert t_item (item_no) values ('Z1') select select");
    EXPECT_EQ(r.first_error(), 156);
    EXPECT_EQ(scalar(*conn_, "select count(*) from t_item where item_no = 'Z1'"), "0");
}

TEST_F(EngineTest, ARunTimeErrorEndsOnlyItsStatement) {
    auto r = run(
        *conn_, "insert t_item (item_no) values (null) insert t_item (item_no) values ('Z2') select @@error");
    EXPECT_EQ(r.errors(), std::vector<int>{515});
    EXPECT_EQ(testing::text_of(r.results.back().rows[0][0]), "0");
    EXPECT_EQ(scalar(*conn_, "select count(*) from t_item where item_no = 'z2'"), "1");
}

TEST_F(EngineTest, AFailingMultiRowInsertLeavesNoRow) {
    auto r = run(*conn_, "insert t_sys_system (sys_var_id) values ('N1'), ('N2'), ('n1')");
    EXPECT_EQ(r.first_error(), 2627);
    EXPECT_EQ(scalar(*conn_, "select count(*) from t_sys_system where sys_var_id like 'N_'"), "0");
}

TEST_F(EngineTest, UseChangesTheDatabaseWithEnvChangeAndMessage) {
    auto r = run(*conn_, "use master");
    ASSERT_EQ(r.envs.size(), 1u);
    EXPECT_EQ(r.envs[0].kind, EnvChange::Kind::Database);
    EXPECT_EQ(r.envs[0].old_value, "suite");
    EXPECT_EQ(r.envs[0].new_value, "master");
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].number, 5701);
    EXPECT_EQ(conn_->current_database(), "master");
    run(*conn_, "create database LakeSide");
    EXPECT_EQ(scalar(*conn_, "SELECT Name FROM sysdatabases WHERE Lower ( Name ) ='lakeside'"), "LakeSide");
    run(*conn_, "use [lakeside]");
    EXPECT_EQ(conn_->current_database(), "LakeSide");
    EXPECT_EQ(scalar(*conn_, "select db_name()"), "LakeSide");
}

TEST_F(EngineTest, LoginsCheckPasswordAndDatabase) {
    run(*conn_, "create login qzposv9 with password = 'secret', default_database = suite");
    auto ok = engine_.login({"qzposv9", "secret", "", "test", "localhost"});
    ASSERT_TRUE(ok.connection);
    EXPECT_EQ(ok.connection->current_database(), "suite");
    auto bad = engine_.login({"qzposv9", "wrong", "", "test", "localhost"});
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.error->number, 18456);
    EXPECT_EQ(bad.error->text, "Login failed for user 'qzposv9'.");
    auto nodb = engine_.login({"qzposv9", "secret", "nosuch", "test", "localhost"});
    ASSERT_TRUE(nodb.error);
    EXPECT_EQ(nodb.error->number, 4060);
    EXPECT_TRUE(engine_.login({"sa", "pw", "", "", "localhost"}).connection);
    Engine no_sa;
    EXPECT_EQ(no_sa.login({"sa", "", "", "", "localhost"}).error->number, 18456);
}

// ALTER LOGIN and sp_password change the password the next login needs; a login may change only
// its own, giving the old one; the administrator any (15151 for all the rest).
TEST_F(EngineTest, AlterLoginChangesThePasswordTheNextLoginNeeds) {
    run(*conn_, "create login clerk with password = 'old-1' create login other with password = 'other-1'");
    auto logs_in = [&](const char* user, const char* password) {
        return engine_.login({user, password, "", "test", "localhost"}).connection != nullptr;
    };
    auto clerk = engine_.login({"clerk", "old-1", "", "test", "localhost"}).connection;
    ASSERT_TRUE(clerk);
    const struct {
        const char* sql;
        int error;
        const char* clerk_password;  // the one that logs in afterwards
    } cases[] = {
        {"alter login clerk with password = 'new-2'", 15151, "old-1"},
        {"alter login clerk with password = 'new-2' old_password = 'wrong'", 15151, "old-1"},
        {"alter login other with password = 'new-2' old_password = 'other-1'", 15151, "old-1"},
        {"alter login clerk with default_database = master", 15151, "old-1"},
        {"alter login clerk with password = 'new-2' old_password = 'old-1'", 0, "new-2"},
        {"exec sp_password 'new-2' , 'new-3'", 0, "new-3"},
        {"exec sp_password @new = 'new-4' , @old = 'wrong'", 15151, "new-3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        testing::Recording r = run(*clerk, c.sql);
        EXPECT_EQ(r.first_error(), c.error);
        if (c.error == 15151) {
            EXPECT_EQ(r.messages.at(0).text.rfind("Cannot alter the login 'clerk'", 0) == 0 ||
                          r.messages.at(0).text.rfind("Cannot alter the login 'other'", 0) == 0,
                      true)
                << r.messages.at(0).text;
        }
        EXPECT_TRUE(logs_in("clerk", c.clerk_password));
    }
    EXPECT_FALSE(logs_in("clerk", "old-1"));
    EXPECT_TRUE(logs_in("other", "other-1"));
    // The administrator: without the old password, other options, a login that does not exist.
    EXPECT_EQ(run(*conn_, "alter login clerk with password = 'by-sa-5'").first_error(), 0);
    EXPECT_TRUE(logs_in("clerk", "by-sa-5"));
    EXPECT_FALSE(logs_in("clerk", "new-3"));
    EXPECT_EQ(run(*conn_, "alter login nosuch with password = 'x'").first_error(), 15151);
    EXPECT_EQ(
        run(*conn_, "alter login clerk with password = 'p' must_change , check_policy = off").first_error(),
        15128);
    EXPECT_TRUE(logs_in("clerk", "by-sa-5"));
    run(*conn_, "alter login clerk disable");
    auto disabled = engine_.login({"clerk", "by-sa-5", "", "test", "localhost"});
    ASSERT_TRUE(disabled.error);
    EXPECT_EQ(disabled.error->number, 18470);
    run(*conn_, "alter login clerk enable");
    EXPECT_TRUE(logs_in("clerk", "by-sa-5"));
    run(*conn_, "alter login clerk with name = cashier");
    EXPECT_FALSE(logs_in("clerk", "by-sa-5"));
    EXPECT_TRUE(logs_in("cashier", "by-sa-5"));
}

}  // namespace
}  // namespace tsql
