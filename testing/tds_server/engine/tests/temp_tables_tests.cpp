// Temporary objects belong to their session: a #table or #procedure is invisible to other
// sessions and goes when its session ends, or, made in a procedure or a dynamic batch, when that
// returns; OBJECT_ID('tempdb..#t') finds the session's own; a ##table is every session's and
// goes with the session that made it; a rolled-back CREATE leaves nothing.
#include <gtest/gtest.h>

#include "engine.h"
#include "recording_sink.h"

namespace tsql {
namespace {

using testing::run;
using testing::scalar;

class TempTables : public ::testing::Test {
protected:
    TempTables() : engine_(EngineOptions{"TDSTEST", std::string("pw"), 300}) {
        std::string error;
        EXPECT_TRUE(engine_.run_script(
            "create database suite\ngo\nuse suite\n"
            "create login clerk with password = 'pw1', default_database = suite\ngo\n"
            "create procedure up_fill as create table #t (a int) insert #t values (7) select count(*) from "
            "#t\n"
            "go\n"
            "create procedure up_outer as create table #t (a int) insert #t values (1), (2) exec up_read\n"
            "go\n"
            "create procedure up_read as select count(*) from #t\n",
            error))
            << error;
    }
    std::unique_ptr<Connection> login() {
        auto r = engine_.login({"clerk", "pw1", "", "test", "host"});
        EXPECT_TRUE(r.connection);
        return std::move(r.connection);
    }
    Engine engine_;
};

TEST_F(TempTables, BelongToTheirSession) {
    auto a = login();
    auto b = login();
    EXPECT_EQ(run(*a, "create table #t (k int primary key, v varchar(5)) insert #t values (1, 'a')").errors(),
              std::vector<int>{});
    // Each session has its own #t; the other's is not seen.
    EXPECT_EQ(scalar(*b, "select count(*) from #t"), "Msg 208");
    EXPECT_EQ(scalar(*b, "select case when object_id('tempdb..#t') is null then 'none' else 'some' end"),
              "none");
    EXPECT_EQ(run(*b, "create table #t (x int) insert #t values (5), (6)").errors(), std::vector<int>{});
    EXPECT_EQ(scalar(*a, "select v from #t"), "a");
    EXPECT_EQ(scalar(*b, "select sum(x) from #t"), "11");
    EXPECT_EQ(scalar(*a, "select case when object_id('tempdb..#t') is not null then 'some' end"), "some");
    EXPECT_EQ(
        scalar(*a,
               "select case when object_id('tempdb..#t', 'U') = object_id('tempdb.dbo.#t') then 'same' end"),
        "same");
    EXPECT_EQ(run(*a, "create table #t (k int)").first_error(), 2714);
    // The common guard drops the session's own and lets it be made again.
    EXPECT_EQ(run(*a,
                  "if object_id('tempdb..#t') is not null drop table #t create table #t (z int) "
                  "insert #t values (3)")
                  .errors(),
              std::vector<int>{});
    EXPECT_EQ(scalar(*a, "select z from #t"), "3");
    EXPECT_EQ(scalar(*b, "select sum(x) from #t"), "11");
    // When the session ends its temporary tables go.
    b.reset();
    auto c = login();
    EXPECT_EQ(scalar(*c, "select count(*) from tempdb..sysobjects where name like '#t%'"), "1");
    a.reset();
    EXPECT_EQ(scalar(*c, "select count(*) from tempdb..sysobjects where name like '#t%'"), "0");
}

// Every statement over a table finds the session's #table.
TEST_F(TempTables, StatementsReadAndWriteTheSessionsOwn) {
    auto a = login();
    auto b = login();
    run(*b, "create table #w (k int)");
    for (const char* sql : {
             "create table #w (k int primary key, v int null) insert into #w (k) values (1), (2), (3)",
             "update #w set v = k * 10 where k > 1",
             "delete from #w where k = 3",
             "alter table #w add n varchar(5) null",
             "create index ix_w on #w (v)",
             "select k, v into #c from #w",
             "insert #c exec ('select 9, 90')",
             "truncate table #w",
         }) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(run(*a, sql).errors(), std::vector<int>{});
    }
    EXPECT_EQ(testing::rows_of(*a, "select k, v from #c order by k"), "1|NULL;2|20;9|90");
    EXPECT_EQ(testing::rows_of(*a,
                               "select col_length('tempdb..#w', 'n'), col_length('tempdb..#w', 'x'), "
                               "col_length('#w', 'n')"),
              "5|NULL|NULL");
    EXPECT_EQ(scalar(*a, "select count(*) from #w"), "0");
    EXPECT_EQ(scalar(*b, "select count(*) from #c"), "Msg 208");
    EXPECT_EQ(run(*a, "drop table #w, #c").errors(), std::vector<int>{});
    EXPECT_EQ(scalar(*b, "select count(*) from #w"), "0");
}

TEST_F(TempTables, ScopesOfProceduresAndDynamicBatches) {
    auto a = login();
    // Made in a procedure: gone when it returns; a procedure it calls sees it.
    EXPECT_EQ(scalar(*a, "exec up_fill"), "1");
    EXPECT_EQ(scalar(*a, "select count(*) from #t"), "Msg 208");
    EXPECT_EQ(scalar(*a, "exec up_outer"), "2");
    EXPECT_EQ(scalar(*a, "exec up_fill exec up_fill"), "1");
    // The caller's #t is seen inside; a #t made inside is the procedure's own.
    EXPECT_EQ(scalar(*a, "create table #t (a int) insert #t values (1), (2), (3) exec up_read"), "3");
    EXPECT_EQ(scalar(*a, "exec up_fill"), "1");
    EXPECT_EQ(scalar(*a, "select count(*) from #t"), "3");
    EXPECT_EQ(scalar(*a, "exec ('create table #d (a int) insert #d values (1)') select count(*) from #d"),
              "Msg 208");
    EXPECT_EQ(scalar(*a, "exec ('insert #t values (4)') select count(*) from #t"), "4");
    // A CREATE rolled back leaves no table; a temporary procedure is the session's too.
    EXPECT_EQ(run(*a, "begin tran create table #r (a int) rollback").errors(), std::vector<int>{});
    EXPECT_EQ(scalar(*a, "select count(*) from #r"), "Msg 208");
    EXPECT_EQ(run(*a, "create procedure #p as select 'mine'").errors(), std::vector<int>{});
    EXPECT_EQ(scalar(*a, "exec #p"), "mine");
    auto b = login();
    EXPECT_EQ(scalar(*b, "exec #p"), "Msg 2812");
}

TEST_F(TempTables, GlobalTablesAreEverySessions) {
    auto a = login();
    auto b = login();
    EXPECT_EQ(run(*a, "create table ##g (a int) insert ##g values (1)").errors(), std::vector<int>{});
    EXPECT_EQ(run(*b, "insert ##g values (2)").errors(), std::vector<int>{});
    EXPECT_EQ(scalar(*a, "select sum(a) from ##g"), "3");
    EXPECT_EQ(scalar(*b, "select case when object_id('tempdb..##g') is not null then 'some' end"), "some");
    a.reset();
    EXPECT_EQ(scalar(*b, "select count(*) from ##g"), "Msg 208");
}

}  // namespace
}  // namespace tsql
