// Table variables, SELECT ... INTO, INSERT ... EXEC and cursors: in batches they run, in
// program bodies they are compiled (parsed) when the program is created.
#include <gtest/gtest.h>

#include "engine.h"
#include "recording_sink.h"
#include "suite_database.h"

namespace tsql {
namespace {

using testing::run;
using testing::scalar;

class DataTest : public testing::SuiteDatabase {
protected:
    DataTest()
        : SuiteDatabase(
              "create table t_item (item_no varchar(20) not null primary key, price numeric(16,2) null)\n"
              "insert t_item values ('A1', 1.5), ('A2', 2), ('B1', null)\n",
              EngineOptions{"TDSTEST", std::string("pw"), 200}) {}
};

struct Case {
    const char* sql;
    int error;           // the first error's number, 0 for none
    const char* result;  // the rows of the last result set ("a|b;c|d"), or nullptr
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.sql; }

class DataStatements : public DataTest, public ::testing::WithParamInterface<Case> {};

TEST_P(DataStatements, GiveSqlServersOutcome) {
    const Case& c = GetParam();
    auto rec = run(*conn_, c.sql);
    EXPECT_EQ(rec.first_error(), c.error) << (rec.messages.empty() ? "" : rec.messages.front().text);
    if (c.result) {
        ASSERT_FALSE(rec.results.empty());
        EXPECT_EQ(testing::rows_text(rec.results.back()), c.result);
    }
}

INSTANTIATE_TEST_SUITE_P(
    TableVariables, DataStatements,
    ::testing::Values(
        Case{"declare @t table (a int not null primary key, b varchar(10) default 'x', c int identity(1, 1)) "
             "insert @t (a) values (2) insert into @t (a, b) select 1, 'y' select a, b, c from @t order by a",
             0, "1|y|2;2|x|1"},
        Case{"declare @n int, @t as table (a int, unique (a), check (a > 0)) insert @t values (2) set @n = 5 "
             "select t.a, i.item_no from @t t join t_item i on i.price = t.a",
             0, "2|A2"},
        Case{"declare @t table (a int primary key) insert @t values (1) insert @t values (1), (2) select "
             "count(*) from @t",
             2627, "1"},
        Case{
            "declare @t table (a int, b int) insert @t values (1, 1), (2, 2) update @t set b = 9 where a = 2 "
            "delete from @t where a = 1 select a, b from @t",
            0, "2|9"},
        Case{"declare @t table (k varchar(20), p numeric(16,2)) insert @t select item_no, 7 from t_item "
             "update x set p = i.price from @t x join t_item i on i.item_no = x.k delete x from @t x where p "
             "is null "
             "select k, p from @t order by k",
             0, "A1|1.50;A2|2.00"},
        Case{"declare @t table (a int not null) insert @t values (null)", 515, nullptr},
        Case{"declare @t table (a int, b as a * 2) select 1", 50000, nullptr},
        // A table-valued function that does not exist.
        Case{"select v from dbo.fn_split('a,b', ',') x", 208, nullptr},
        Case{"select * from @nope", 1087, nullptr},
        Case{"declare @t table (a int) insert @other values (1)", 1087, nullptr},
        Case{"declare @t int declare @t table (a int)", 134, nullptr},
        Case{"declare @t table (a int identity(1, 1) not for replication, b int,) select 1", 0, "1"},
        Case{"declare @t table (a int b int) select 1", 102, nullptr},
        Case{"begin tran declare @t table (a int) insert @t values (1) rollback select count(*) from @t", 0,
             "1"}));

INSTANTIATE_TEST_SUITE_P(
    SelectInto, DataStatements,
    ::testing::Values(
        Case{"select item_no, price * 2 as doubled into #w from t_item where price > 1 select item_no, "
             "doubled from #w "
             "order by 1",
             0, "A1|3.00;A2|4.00"},
        Case{"select identity(int, 10, 5) as id, item_no into t_copy from t_item order by item_no "
             "select id, item_no from t_copy order by id",
             0, "10|A1;15|A2;20|B1"},
        Case{"select item_no into t_copy from t_item select @@rowcount", 0, "3"},
        // A copied identity column stays one; an expression of it does not.
        Case{"create table #s (id int identity(5, 5), v char(1)) insert #s (v) values ('a'), ('b') "
             "select * into #c from #s insert #c (v) values ('c') select id, v from #c order by id",
             0, "5|a;10|b;15|c"},
        Case{"create table #s (id int identity, v char(1)) insert #s (v) values ('a') "
             "select id + 0 as id, v into #c from #s insert #c (v) values ('c') select count(id) from #c",
             0, "1"},
        Case{"select * into #w from t_item where 1 = 0 insert #w values ('Z', null) select count(*) from #w",
             0, "1"},
        Case{"select price * 2 into #w from t_item", 1038, nullptr},
        Case{"select item_no into t_item from t_item", 2714, nullptr},
        Case{"select identity(int, 1, 1) as id from t_item", 177, nullptr},
        Case{"select item_no from t_item where item_no in (select item_no into #x from t_item)", 156,
             nullptr},
        Case{"select item_no into #x from t_item union all select 'z' select count(*) from #x", 0, "4"},
        Case{"select item_no from t_item union select item_no into #x from t_item", 196, nullptr}));

INSTANTIATE_TEST_SUITE_P(
    InsertExec, DataStatements,
    ::testing::Values(
        Case{"create table #r (a int, b varchar(5)) insert #r exec ('select 1, ''x'' select 2, ''y''') "
             "select a, b from #r order by a",
             0, "1|x;2|y"},
        Case{"declare @t table (a int) insert into @t (a) exec sp_executesql N'select @p union all select @p "
             "+ 1', "
             "N'@p int', @p = 4 select sum(a) from @t",
             0, "9"},
        Case{"create table #r (a int) insert #r exec ('select 1, 2')", 213, nullptr},
        Case{"declare @p varchar(40) set @p = '[dbo].sp_who' exec @p select 1", 0, "1"},
        Case{"declare @p varchar(40) set @p = 'up_none' exec @p", 2812, nullptr},
        // The variable's text is a name only, never statements.
        Case{"declare @p varchar(40) set @p = 'sp_who drop table t_item' exec @p select count(*) from t_item",
             2812, "3"}));

INSTANTIATE_TEST_SUITE_P(
    Cursors, DataStatements,
    ::testing::Values(
        Case{"declare @k varchar(20), @p numeric(16,2), @s varchar(100) set @s = '' "
             "declare c cursor local fast_forward for select item_no, price from t_item order by item_no "
             "open c fetch next from c into @k, @p while @@fetch_status = 0 begin set @s = @s + @k "
             "fetch next from c into @k, @p end close c deallocate c select @s",
             0, "A1A2B1"},
        Case{"declare c scroll cursor for select item_no from t_item order by item_no open c "
             "fetch last from c fetch absolute 2 from c fetch prior from c",
             0, "A1"},
        Case{"declare c cursor static for select item_no from t_item open c select @@cursor_rows", 0, "3"},
        Case{"declare @n int declare c cursor local scroll for select item_no from t_item open c "
             "fetch absolute @n from c select @@fetch_status",
             0, "-1"},
        Case{"declare @c cursor, @k varchar(20) set @c = cursor for select max(item_no) from t_item "
             "open @c fetch @c into @k close @c deallocate @c select @k",
             0, "B1"},
        Case{"declare c cursor local for select item_no from t_item open c fetch next from c fetch next from "
             "c "
             "fetch next from c fetch next from c select @@fetch_status",
             0, "-1"},
        Case{"declare c cursor for select item_no from t_item for read only deallocate c "
             "declare d insensitive cursor for select item_no from t_item for update of item_no deallocate d "
             "select 1",
             0, "1"},
        Case{"declare @c cursor declare g cursor for select 1 declare l cursor local for select 1 where 1 = "
             "0 open l "
             "select cursor_status('global', 'g'), cursor_status('local', 'l'), cursor_status('variable', "
             "'@c'), "
             "cursor_status('global', 'nope')",
             0, "-1|0|-2|-3"},
        Case{"open nope", 16916, nullptr},
        Case{"declare c cursor local for select 1 declare c cursor local for select 2", 16915, nullptr},
        Case{"declare c cursor local for select 1 fetch next from c", 16917, nullptr},
        Case{"declare c cursor local for select 1 open c open c", 16905, nullptr},
        Case{"declare @a int declare c cursor local for select 1, 2 open c fetch next from c into @a", 16924,
             nullptr},
        Case{"declare c cursor local for select 1 open c fetch last from c", 16911, nullptr},
        Case{"declare c cursor local forward_only static for select 1 open c fetch first from c", 16911,
             nullptr},
        Case{"declare c insensitive cursor for select 1 open c fetch prior from c", 16911, nullptr},
        Case{"declare @c cursor open @c", 16950, nullptr},
        Case{"declare c cursor local for select item_no, price from t_item order by item_no desc for update "
             "open c "
             "fetch next from c update t_item set price = 9 where current of c "
             "update t_item set price = price + 1 where current of c fetch next from c delete t_item where "
             "current of c "
             "select item_no, price from t_item order by item_no",
             0, "A1|1.50;B1|10.00"},
        Case{"declare c cursor local static for select item_no from t_item open c fetch next from c "
             "delete t_item where current of c",
             16929, nullptr},
        Case{"declare c cursor local for select a.item_no from t_item a join t_item b on a.item_no = "
             "b.item_no "
             "open c fetch next from c update t_item set price = 0 where current of c",
             50000, nullptr},
        Case{"declare c cursor local for select item_no from t_item open c delete t_item where current of c",
             16930, nullptr},
        Case{"declare c cursor locl for select 1", 102, nullptr},
        Case{"fetch next from c into @a,", 102, nullptr}));

TEST_F(DataTest, AGlobalCursorLivesForTheConnectionALocalOneForTheBatch) {
    EXPECT_EQ(run(*conn_,
                  "declare g cursor for select item_no from t_item order by item_no "
                  "declare l cursor local for select 1 open g")
                  .first_error(),
              0);
    EXPECT_EQ(run(*conn_, "fetch next from l").first_error(), 16916);
    auto fetched = run(*conn_, "fetch next from g");
    ASSERT_EQ(fetched.results.size(), 1U);
    EXPECT_EQ(testing::text_of(fetched.results[0].rows.at(0).at(0)), "A1");
    EXPECT_EQ(run(*conn_, "close g deallocate g").first_error(), 0);
    EXPECT_EQ(run(*conn_, "deallocate g").first_error(), 16916);
}

TEST_F(DataTest, AMissingInsertExecTargetFailsBeforeTheExecRuns) {
    EXPECT_EQ(run(*conn_, "insert #none exec ('delete t_item')").first_error(), 208);
    EXPECT_EQ(scalar(*conn_, "select count(*) from t_item"), "3");
}

TEST_F(DataTest, MessagesCarrySqlServersTexts) {
    struct Text {
        const char* sql;
        const char* text;
    };
    for (const Text& c :
         {// The whole batch is compiled first: nothing of it runs.
          Text{"print 'ran' select * from @nope", "Must declare the table variable \"@nope\"."},
          Text{"open nope", "A cursor with the name 'nope' does not exist."},
          Text{"declare c cursor local for select 1 open c fetch first from c",
               "fetch: The fetch type FETCH_FIRST cannot be used with forward only cursors."},
          Text{"declare @a int declare c cursor local for select 1, 2 open c fetch c into @a",
               "Cursorfetch: The number of variables declared in the INTO list must match that of selected "
               "columns."}}) {
        SCOPED_TRACE(c.sql);
        auto r = run(*conn_, c.sql);
        ASSERT_FALSE(r.messages.empty());
        EXPECT_EQ(r.messages.front().text, c.text);
    }
}

// In a body the constructs are parsed when the program is created: a syntax error inside one
// fails the CREATE with SQL Server's number and token; nothing of the body runs.
TEST_F(DataTest, BodiesWithTheseConstructsAreCompiledWhenCreated) {
    struct Body {
        const char* sql;
        int error;
        const char* text;
    };
    for (const Body& c :
         {Body{"create procedure up_tv as declare @t table (a int primary key, b varchar(4) null default '') "
               "insert @t (a) select 1 update @t set b = 'x' delete @t select a from @t t join t_item i on 1 "
               "= 1",
               0, nullptr},
          Body{"create function fn_rows (@n int) returns @r table (a int) as begin insert into @r (a) values "
               "(@n) "
               "insert @r select count(*) from t_item return end",
               0, nullptr},
          Body{"create procedure up_into as select identity(int, 1, 1) as id, item_no into #w from t_item "
               "select * into t_later from #w",
               0, nullptr},
          Body{"create procedure up_exec as create table #r (a int) insert #r exec up_other 1 "
               "insert into #r (a) execute ('select 1') insert #r exec sp_executesql N'select 1'",
               0, nullptr},
          Body{"create procedure up_cur as declare @k varchar(20) declare c cursor local scroll static "
               "read_only "
               "type_warning for select item_no from t_item order by 1 open c fetch relative -1 from c into "
               "@k "
               "fetch absolute @k from global c update t_item set price = 1 where current of c close c "
               "deallocate c",
               0, nullptr},
          Body{"create procedure up_calls as declare @rc int, @name sysname insert #r (a) select 1 exec "
               "up_other default, @b = default "
               "exec @rc = dbo.up_other @a = N'x', @b = -1.5 output exec @name 1 update statistics t_item",
               0, nullptr},
          Body{"create procedure up_split @s varchar(100) as declare @r table (v varchar(10)) "
               "insert @r select x.v from dbo.fn_split(@s, ',') x join t_item i on i.item_no = x.v",
               0, nullptr},
          Body{"create procedure up_computed as declare @t table (a int, b as a * 2) "
               "create table #t (a int, b as a + 1 persisted not null)",
               0, nullptr},
          Body{"create view v_split as select a from dbo.fn_rows(2)", 0, nullptr},
          Body{"create procedure up_tvp @rows dbo.t_rows readonly as select * from @rows", 0, nullptr},
          Body{"create procedure up_tv_late as if 1 = 0 insert @t values (1) declare @t table (a int)", 1087,
               "Must declare the table variable \"@t\"."},
          Body{"create procedure up_tv_try as begin try select * from @nope end try begin catch select 1 end "
               "catch",
               1087, nullptr},
          Body{"create procedure up_tv_bad as declare @t table (a int,, b int)", 102,
               "Incorrect syntax near ','."},
          Body{"create procedure up_cur_bad as declare c cursor for select from t_item", 156,
               "Incorrect syntax near the keyword 'from'."},
          Body{"create procedure up_fetch_bad as fetch next from c into @a @b", 102,
               "Incorrect syntax near '@b'."},
          Body{"create procedure up_into_bad as select a into from t_item", 156,
               "Incorrect syntax near the keyword 'from'."},
          Body{"create procedure up_exec_bad as insert #r exec", 156,
               "Incorrect syntax near the keyword 'exec'."}}) {
        SCOPED_TRACE(c.sql);
        auto r = run(*conn_, c.sql);
        EXPECT_EQ(r.first_error(), c.error);
        if (c.text) {
            ASSERT_FALSE(r.messages.empty());
            EXPECT_EQ(r.messages.front().text, c.text);
        }
    }
    EXPECT_EQ(scalar(*conn_, "select count(*) from sys.objects where type in ('P', 'TF', 'V')"), "10");
}

}  // namespace
}  // namespace tsql
