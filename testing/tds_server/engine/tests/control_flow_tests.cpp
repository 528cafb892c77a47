// TRY ... CATCH with the ERROR_ functions and XACT_STATE, GOTO and labels, savepoints and named
// transactions, RAISERROR's forms and substitutions, WAITFOR TIME: in batches, and in program
// bodies compiled at CREATE.
#include <gtest/gtest.h>

#include "engine.h"
#include "recording_sink.h"
#include "suite_database.h"

namespace tsql {
namespace {

using testing::run;

class ControlFlow : public testing::SuiteDatabase {
protected:
    ControlFlow()
        : SuiteDatabase(
              "create table t (k int primary key, v varchar(10) null)\n"
              "insert t values (1, 'one')\n",
              EngineOptions{"TDSTEST", std::string("pw"), 200}) {}
};

struct Case {
    const char* sql;
    std::vector<int> errors;  // the errors the client sees, in order
    const char* result;       // the last result set's rows (cells '|', rows ';'), or nullptr
    const char* message;      // the first message's text, or nullptr
};

void check(Connection& c, const Case& k) {
    SCOPED_TRACE(k.sql);
    auto r = run(c, k.sql);
    EXPECT_EQ(r.errors(), k.errors);
    if (k.result) {
        EXPECT_EQ(r.results.empty() ? "<none>" : testing::rows_text(r.results.back()), k.result);
    }
    if (k.message) {
        ASSERT_FALSE(r.messages.empty());
        EXPECT_EQ(r.messages.front().text, k.message);
    }
    EXPECT_EQ(c.trancount(), 0);
}

// Errors above severity 10 in TRY go to CATCH (not to the client), where the ERROR_ functions
// give them; name resolution errors of the same level are not caught, those of a nested batch are.
TEST_F(ControlFlow, TryCatchTakesRunTimeErrors) {
    for (const Case& c : {
             Case{"begin try insert t values (1, 'dup') end try begin catch "
                  "select error_number(), error_severity(), error_state(), error_line() end catch",
                  {},
                  "2627|14|1|1",
                  nullptr},
             Case{"begin try\n select convert(int, 'abc')\nend try\nbegin catch\n select error_message(), "
                  "error_line(), "
                  "error_procedure() end catch",
                  {},
                  "Conversion failed when converting the varchar value 'abc' to data type int.|2|NULL",
                  nullptr},
             Case{"begin try raiserror('boom %d', 16, 7, 5) end try begin catch select error_message() end "
                  "catch; "
                  "select 'after', error_number()",
                  {},
                  "after|NULL",
                  nullptr},
             Case{"begin try insert t values (5, 'a') raiserror('x', 16, 1) insert t values (6, 'b') end try "
                  "begin catch end catch select count(*) from t",
                  {},
                  "2",
                  nullptr},
             Case{"begin try raiserror('x', 16, 1) end try begin catch select @@error end catch",
                  {},
                  "50000",
                  nullptr},
             Case{"begin try raiserror('info', 10, 1) select 'went on' end try begin catch select 'caught' "
                  "end catch",
                  {},
                  "went on",
                  "info"},
             Case{"begin try begin try select 1 / 0 end try begin catch raiserror('again %s', 16, 1, 'x') "
                  "end catch "
                  "end try begin catch select error_message() end catch",
                  {},
                  "again x",
                  nullptr},
             Case{"begin try select * from nope end try begin catch select 'caught' end catch",
                  {208},
                  "<none>",
                  nullptr},
             Case{"begin try exec('select * from nope') end try begin catch select error_number() end catch",
                  {},
                  "208",
                  nullptr},
             Case{"begin try exec('select from') end try begin catch select error_number() end catch",
                  {},
                  "156",
                  nullptr},
             Case{"begin try select 1 end try select 2",
                  {156},
                  nullptr,
                  "Incorrect syntax near the keyword 'select'."},
             Case{"begin try end try begin catch end catch", {156}, nullptr, nullptr},
             Case{"begin try select 1 end try", {102}, nullptr, "Incorrect syntax near 'try'."},
             // THROW came with SQL Server 2012; 2008 R2 (the version this server gives) does not know it.
             Case{"begin try select 1 end try begin catch throw; end catch",
                  {102},
                  nullptr,
                  "Incorrect syntax near 'throw'."},
         })
        check(*conn_, c);
}

// A statement error leaves the transaction committable; one that would have rolled it back
// leaves it uncommittable: no writes (3930), no COMMIT (3930), no rollback to a savepoint (3931),
// and the batch's end rolls it back (3998).
TEST_F(ControlFlow, TransactionsAfterCaughtErrors) {
    for (const Case& c : {
             Case{"select xact_state()", {}, "0", nullptr},
             Case{"begin tran begin try insert t values (1, 'dup') end try begin catch select xact_state() "
                  "end catch "
                  "rollback",
                  {},
                  "1",
                  nullptr},
             Case{"begin tran begin try select convert(int, 'x') end try begin catch select xact_state(), "
                  "@@trancount "
                  "end catch rollback select xact_state()",
                  {},
                  "0",
                  nullptr},
             Case{"begin tran begin try select convert(int, 'x') end try begin catch commit end catch",
                  {3930, 3998},
                  nullptr,
                  nullptr},
             Case{"begin tran begin try select convert(int, 'x') end try begin catch insert t values (9, "
                  "'z') end catch",
                  {3930, 3998},
                  nullptr,
                  nullptr},
             Case{"begin tran save tran s begin try select convert(int, 'x') end try begin catch rollback "
                  "tran s "
                  "end catch select @@trancount rollback",
                  {3931},
                  "1",
                  nullptr},
         })
        check(*conn_, c);
    EXPECT_EQ(testing::scalar(*conn_, "select count(*) from t"), "1");
}

// With XACT_ABORT on, a run-time error other than RAISERROR's rolls the transaction back and
// ends the batch; in TRY it leaves the transaction uncommittable.
TEST_F(ControlFlow, XactAbort) {
    for (const Case& c : {
             Case{"set xact_abort on begin tran insert t values (2, 'b') insert t values (1, 'dup') select "
                  "'not run'",
                  {2627},
                  "<none>",
                  nullptr},
             Case{"set xact_abort on insert t values (1, 'dup') select 'not run'", {2627}, "<none>", nullptr},
             Case{"set xact_abort on begin tran begin try insert t values (1, 'dup') end try begin catch "
                  "select xact_state() end catch rollback",
                  {},
                  "-1",
                  nullptr},
             Case{"set xact_abort on begin tran raiserror('x', 16, 1) select @@trancount rollback",
                  {50000},
                  "1",
                  nullptr},
         }) {
        check(*conn_, c);
        run(*conn_, "set xact_abort off");
    }
    EXPECT_EQ(testing::scalar(*conn_, "select count(*) from t"), "1");
}

TEST_F(ControlFlow, SavepointsAndNamedTransactions) {
    for (const Case& c : {
             Case{"begin tran insert t values (2, 'a') save tran s1 insert t values (3, 'b') create table t2 "
                  "(a int) "
                  "rollback tran s1 select @@trancount, count(*), object_id('t2') from t commit",
                  {},
                  "1|2|NULL",
                  nullptr},
             Case{"begin tran save tran s insert t values (4, 'c') save tran s insert t values (5, 'd') "
                  "rollback tran s "
                  "rollback tran s select count(*) from t rollback",
                  {},
                  "3",
                  nullptr},
             Case{"declare @s varchar(40) set @s = 'sp' begin tran save tran @s delete t rollback tran @s "
                  "select count(*) from t rollback",
                  {},
                  "2",
                  nullptr},
             Case{"begin tran outer_t insert t values (6, 'e') rollback tran outer_t select @@trancount, "
                  "count(*) from t",
                  {},
                  "0|2",
                  nullptr},
             Case{"begin tran T1 rollback tran t1 select @@trancount rollback",
                  {6401},
                  "1",
                  "Cannot roll back t1. No transaction or savepoint of that name was found."},
             Case{"save tran s", {628}, nullptr, nullptr},
             Case{"save tran", {156}, nullptr, nullptr},
         })
        check(*conn_, c);
}

// GOTO jumps forward or back within the batch, out of blocks and loops and into blocks; a GOTO
// to a label the batch does not declare (133) or a label declared twice (132) fails the batch.
TEST_F(ControlFlow, GotoJumpsToLabels) {
    for (const Case& c : {
             Case{"declare @i int set @i = 1 goto skip set @i = 2 skip: select @i", {}, "1", nullptr},
             Case{"declare @i int set @i = 0 again: set @i = @i + 1 if @i < 5 goto again select @i",
                  {},
                  "5",
                  nullptr},
             Case{"declare @i int set @i = 0 while 1 = 1 begin set @i = @i + 1 if @i = 3 goto done end done: "
                  "select @i",
                  {},
                  "3",
                  nullptr},
             Case{"declare @i int set @i = 0 goto inside if 1 = 0 begin set @i = 10 inside: set @i = @i + 1 "
                  "end "
                  "select @i",
                  {},
                  "1",
                  nullptr},
             Case{"declare @i int set @i = 0 goto body while @i < 3 begin set @i = @i + 10 body: set @i = @i "
                  "+ 1 end "
                  "select @i",
                  {},
                  "12",
                  nullptr},
             Case{"goto Done select 1 done: select 2", {}, "2", nullptr},
             Case{"declare @i int set @i = 0 again: declare @x int, @y int = 7 set @x = isnull(@x, 0) + @y "
                  "set @i = @i + 1 if @i < 3 goto again select @x",
                  {},
                  "21",
                  nullptr},
             Case{"declare @i int set @i = 0 while @i < 2 begin declare @z int = 1 set @i = @i + @z end "
                  "select @i",
                  {},
                  "2",
                  nullptr},
             Case{"select 'ran' if 1 = 0 begin declare @d int end else declare @D int",
                  {134},
                  "<none>",
                  nullptr},
             Case{"begin try goto out_of_try end try begin catch end catch select 1 out_of_try: select 'out'",
                  {},
                  "out",
                  nullptr},
             Case{"if @@error <> 0 goto err select 'ok' return err: select 'err'", {}, "ok", nullptr},
             Case{"begin try x: select 1 end try begin catch end catch goto x",
                  {1026},
                  "<none>",
                  "GOTO cannot be used to jump into a TRY or CATCH scope."},
             Case{"begin try raiserror('e', 16, 1) end try begin catch goto y select 'no' if 1 = 0 begin y: "
                  "select error_message() end end catch",
                  {},
                  "e",
                  nullptr},
             Case{"select 1 goto nowhere",
                  {133},
                  "<none>",
                  "A GOTO statement references the label 'nowhere' but the label has not been declared."},
             Case{"a: select 1 a: select 2",
                  {132},
                  "<none>",
                  "The label 'a' has already been declared. Label names must be unique within a query batch "
                  "or "
                  "stored procedure."},
         })
        check(*conn_, c);
}

TEST_F(ControlFlow, RaiserrorFormsAndSubstitutions) {
    for (const Case& c : {
             Case{"raiserror('%d items of %s at %5.2s|%-4d|%x|%u|%%|%s', 10, 1, 42, N'abc', 'xyz', 7, 255, "
                  "-1)",
                  {},
                  nullptr,
                  "42 items of abc at    xy|7   |ff|4294967295|%|(null)"},
             Case{"raiserror('%I64d', 10, 1, cast(5000000000 as bigint))", {}, nullptr, "5000000000"},
             Case{"raiserror 50001 'old form'", {50001}, nullptr, "old form"},
             Case{"raiserror('x', 10, 1) with seterror select @@error", {}, "50000", nullptr},
             Case{"raiserror('x', 10, 1) select @@error", {}, "0", nullptr},
             Case{"raiserror('x', 16, 1) with nowait, log", {50000}, nullptr, nullptr},
             Case{"raiserror('x', 19, 1)", {2754}, nullptr, nullptr},
             Case{"raiserror('%d', 16, 1, 'abc')", {2786}, nullptr, nullptr},
             Case{"raiserror('%d', 16, 1, getdate())", {2748}, nullptr, nullptr},
             Case{"raiserror('x', 16)", {102}, nullptr, "Incorrect syntax near ')'."},
             Case{"raiserror('x', 16, 1) with wait", {102}, nullptr, nullptr},
             Case{"raiserror(50001, 16, 1)", {18054}, nullptr, nullptr},
         })
        check(*conn_, c);
}

TEST_F(ControlFlow, WaitforTime) {
    for (const Case& c : {
             Case{"declare @t varchar(8) set @t = convert(varchar(8), dateadd(ss, 1, getdate()), 108) "
                  "waitfor time @t select 'woke'",
                  {},
                  "woke",
                  nullptr},
             Case{"declare @t varchar(8) set @t = convert(varchar(8), dateadd(hh, 2, getdate()), 108) "
                  "waitfor time @t",
                  {50000},
                  nullptr,
                  nullptr},
             Case{"waitfor time 'soon'", {148}, nullptr, nullptr},
         })
        check(*conn_, c);
}

// MERGE runs: matched rows are updated or deleted by the first clause whose condition holds,
// source rows without a match inserted, target rows without one (BY SOURCE) updated or deleted.
TEST_F(ControlFlow, MergeRuns) {
    for (
        const Case& c : {
            Case{
                "create table s (k int, v varchar(10)) insert s values (1, 'uno') insert s values (2, 'dos') "
                "insert t values (3, 'three') "
                "merge into t as tgt using s as src on tgt.k = src.k "
                "when matched and src.v = 'none' then delete "
                "when matched then update set v = src.v "
                "when not matched then insert (k, v) values (src.k, src.v + '!') "
                "when not matched by source then update set v = 'gone'; "
                "select k, v, @@rowcount from t order by k",
                {},
                "1|uno|3;2|dos!|3;3|gone|3",
                nullptr},
            Case{"merge t using (values (4, 'four'), (1, 'one')) as src (k, v) on t.k = src.k "
                 "when not matched then insert values (src.k, src.v); select count(*) from t",
                 {},
                 "4",
                 nullptr},
            Case{"merge t using (values (4)) as src (k, v) on t.k = src.k when matched then delete;",
                 {8159},
                 nullptr,
                 nullptr},
            Case{"merge t using (values (4), (5, 'x')) as src (k) on t.k = src.k when matched then delete;",
                 {10709},
                 nullptr,
                 nullptr},
            Case{
                "merge t using (select 3 as k) as src (key_no) on t.k = src.key_no when matched then delete; "
                "select count(*) from t",
                {},
                "3",
                nullptr},
            Case{"merge t using (select 1 as k union all select 1) src on t.k = src.k when matched then "
                 "update set v = 'twice'; select v from t where k = 1",
                 {8672},
                 "uno",
                 nullptr},
            Case{"merge t using (select 7 as k) src on t.k = src.k when not matched then insert values (1, "
                 "'dup');",
                 {2627},
                 nullptr,
                 nullptr},
            Case{"merge t using s on 1 = 0 when matched then update set nope = 1;", {207}, nullptr, nullptr},
        })
        check(*conn_, c);
}

// BULK INSERT (it would read a file of the server's) and the text-pointer statements are parsed
// and refused when they run, with a message naming them.
TEST_F(ControlFlow, ParsedStatementsTheServerDoesNotRun) {
    for (const Case& c : {
             Case{"bulk insert suite.dbo.t from 'c:\\data\\t.txt' with (fieldterminator = ',', rowterminator "
                  "= '\\n', "
                  "firstrow = 2, tablock, order (k asc))",
                  {50000},
                  nullptr,
                  "tds_testserver internal error: the test server parses BULK INSERT but does not run it"},
             Case{"bulk insert t from", {156}, nullptr, nullptr},
             Case{"bulk insert t from 'f' with (fieldterminator ',')", {102}, nullptr, nullptr},
             Case{"writetext t.v @p 'text'", {50000}, nullptr, nullptr},
             Case{"readtext t.v @p 0 10", {50000}, nullptr, nullptr},
             Case{"updatetext t.v @p null 0 with log 'x'", {50000}, nullptr, nullptr},
             Case{"merge t using t s on t.k = s.k when matched then delete",
                  {10713},
                  nullptr,
                  "A MERGE statement must be terminated by a semi-colon (;)."},
             Case{"merge into t using t s on 1 = 1;", {102}, nullptr, nullptr},
             Case{"merge t using t s on t.k = s.k when matched then insert (k) values (1);",
                  {156},
                  nullptr,
                  nullptr},
         })
        check(*conn_, c);
}

// Program bodies with these statements are compiled: their syntax errors fail the CREATE.
TEST_F(ControlFlow, BodiesAreCompiled) {
    for (const Case& c : {
             Case{"create procedure up_try as begin try insert t values (1, 'a') end try begin catch "
                  "select error_message() if xact_state() = -1 rollback end catch",
                  {},
                  nullptr,
                  nullptr},
             Case{
                 "create procedure up_rethrow @a int as\nbegin\n set nocount on;\n begin try\n  begin "
                 "transaction;\n"
                 "  update t set v = 'x' where k = @a;\n  if @@rowcount = 0 raiserror('none', 16, 1);\n"
                 "  commit transaction;\n end try\n begin catch\n  if @@trancount > 0 rollback transaction;\n"
                 "  declare @msg nvarchar(4000), @sev int, @st int;\n"
                 "  select @msg = error_message(), @sev = error_severity(), @st = error_state();\n"
                 "  raiserror(@msg, @sev, @st);\n  return -1;\n end catch\nend",
                 {},
                 nullptr,
                 nullptr},
             Case{"create procedure up_old_style as\nbegin tran\nupdate t set v = 'y'\nif @@error <> 0 goto "
                  "ERR_HANDLER\n"
                  "commit tran\nreturn 0\nERR_HANDLER:\nrollback tran\nraiserror 50001 'failed'\nreturn 1",
                  {},
                  nullptr,
                  nullptr},
             Case{"create procedure up_try_bad as begin try select 1 end try select 2",
                  {156},
                  nullptr,
                  nullptr},
             Case{"create procedure up_goto as begin tran update t set v = 'x' if @@error <> 0 goto err "
                  "commit return "
                  "err: rollback tran",
                  {},
                  nullptr,
                  nullptr},
             Case{"create procedure up_goto_missing as goto nowhere", {133}, nullptr, nullptr},
             Case{"create procedure up_label_twice as a: select 1 a: select 2", {132}, nullptr, nullptr},
             Case{"create procedure up_declare_twice as declare @a int if 1 = 1 declare @a int",
                  {134},
                  nullptr,
                  nullptr},
             Case{"create procedure up_save @s varchar(32) as begin tran save tran s1 save transaction @s "
                  "rollback tran s1 commit tran",
                  {},
                  nullptr,
                  nullptr},
             Case{"create procedure up_wait as waitfor delay '00:00:01' waitfor time '23:00'",
                  {},
                  nullptr,
                  nullptr},
             Case{"create procedure up_raise as raiserror 50001 'old' raiserror('%s', 16, 1, 'x') with "
                  "nowait, seterror",
                  {},
                  nullptr,
                  nullptr},
             Case{"create procedure up_raise_bad as raiserror('x' 16, 1)", {102}, nullptr, nullptr},
             Case{"create procedure up_throw as begin try select 1 end try begin catch throw; end catch",
                  {102},
                  nullptr,
                  "Incorrect syntax near 'throw'."},
             Case{"create procedure up_merge as merge into t with (holdlock) as tgt using (select 2 as k) as "
                  "src (k) "
                  "on tgt.k = src.k when matched and tgt.v is null then update set v = 'x' when matched then "
                  "delete "
                  "when not matched by target then insert (k, v) values (src.k, default) "
                  "when not matched by source then delete;",
                  {},
                  nullptr,
                  nullptr},
             Case{"create procedure up_merge_join as merge t using t a join t b on a.k = b.k on t.k = a.k "
                  "when matched then update set v = b.v;",
                  {},
                  nullptr,
                  nullptr},
             Case{"create procedure up_merge_bad as merge t using t s on t.k = s.k when not matched then "
                  "delete;",
                  {156},
                  nullptr,
                  nullptr},
             Case{"create procedure up_merge_open as merge t using t s on t.k = s.k when matched then delete",
                  {10713},
                  nullptr,
                  nullptr},
             Case{"create procedure up_bulk as bulk insert t from 'f.txt' with (firstrow = 2) "
                  "declare @p varbinary(16) select @p = textptr(v) from t writetext t.v @p 'x'",
                  {},
                  nullptr,
                  nullptr},
             // WAITFOR of a Service Broker queue is left to the server that runs the body.
             Case{"create procedure up_queue as waitfor (receive top (1) * from q), timeout 10",
                  {},
                  nullptr,
                  nullptr},
         })
        check(*conn_, c);
    EXPECT_EQ(testing::rows_of(*conn_, "select name from sys.objects where type = 'P' order by name"),
              "up_bulk;up_goto;up_merge;up_merge_join;up_old_style;up_queue;up_raise;up_rethrow;up_save;up_"
              "try;up_wait");
}

}  // namespace
}  // namespace tsql
