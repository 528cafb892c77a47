// Stored procedures run: EXEC by name, by EXEC @name and from sp_executesql, parameters by
// position and by name with their defaults, OUTPUT parameters, the return code, the errors of
// binding (201, 8144, 8145, 8162), errors inside the body, nesting (217, @@NESTLEVEL,
// @@PROCID), and EXEC('create procedure ...') as a batch of its own.
#include <gtest/gtest.h>

#include "engine.h"
#include "recording_sink.h"
#include "suite_database.h"

namespace tsql {
namespace {

using testing::run;

class Programs : public testing::SuiteDatabase {
protected:
    Programs()
        : SuiteDatabase(
              "create table t (k int primary key, v varchar(10) null)\n"
              "go\n"
              "create procedure up_add (@k int, @v varchar(10) = 'dflt', @n int = null output) as\n"
              "insert t values (@k, @v)\n"
              "select @n = count(*) from t\n"
              "return @k * 10\n"
              "go\n"
              "create procedure up_list @min int = 0 with recompile as\n"
              "set nocount on\n"
              "select k, v from t where k >= @min order by k\n"
              "print 'listed'\n"
              "go\n"
              "create procedure up_fail as\n"
              "raiserror('inside %d', 16, 1, 7)\n"
              "select 'after raiserror'\n"
              "select convert(int, 'abc')\n"
              "select 'never'\n"
              "go\n"
              "create procedure up_deep @n int as\n"
              "if @n > 0 begin declare @m int = @n - 1 exec up_deep @m end\n"
              "else select @@nestlevel\n"
              "go\n"
              "create procedure up_ids with encryption as select case when @@procid = object_id('up_ids') "
              "then 'same' else 'other' end\n",
              EngineOptions{"TDSTEST", std::string("pw"), 200}) {}
};

struct Case {
    const char* sql;
    std::vector<int> errors;  // the errors the client sees, in order
    const char* result;       // the last result set's rows (cells '|', rows ';'), or nullptr
};

TEST_F(Programs, ExecRunsTheBody) {
    for (const Case& k : {
             Case{"exec up_add 1, 'one' select * from t", {}, "1|one"},
             Case{"exec up_add @k = 2 select * from t", {}, "2|dflt"},
             Case{"exec up_add @v = 'x', @k = 3 select * from t", {}, "3|x"},
             Case{"execute up_add 4, default select v from t", {}, "dflt"},
             Case{"declare @n int, @r int exec @r = up_add 5, 'a', @n output select @n, @r", {}, "1|50"},
             Case{"declare @n int = 9 exec up_add 5, 'a', @n select @n", {}, "9"},
             Case{"declare @c int exec up_add @k = 6, @n = @c out select @c", {}, "1"},
             Case{"declare @p sysname = 'up_add' exec @p 7 select k from t", {}, "7"},
             Case{"exec sp_executesql N'exec up_add @x', N'@x int', 8 select k from t", {}, "8"},
             Case{"insert t values (1, 'a'), (2, 'b') exec up_list 2", {}, "2|b"},
             Case{"exec up_add", {201}, nullptr},
             Case{"exec up_add 1, 'a', null, 4", {8144}, nullptr},
             Case{"exec up_add @z = 1", {8145}, nullptr},
             Case{"declare @k int = 1 exec up_add @k output", {8162}, nullptr},
             Case{"exec up_nothing", {2812}, nullptr},
             Case{"exec up_fail select 'caller goes on'", {50000, 245}, "after raiserror"},
             Case{"exec up_deep 3", {}, "4"},
             Case{"exec up_deep 40 select 'not reached'", {217}, nullptr},
             Case{"select @@nestlevel, @@procid", {}, "0|0"},
             Case{"exec up_ids", {}, "same"},
             Case{"if not exists (select * from sysobjects where name = 'up_new') exec('create procedure "
                  "up_new as select 42') "
                  "exec up_new",
                  {},
                  "42"},
             Case{"exec sp_executesql N'create procedure up_made @a int as select @a + 1' exec up_made 1",
                  {},
                  "2"},
             Case{"declare @o int, @p int exec sp_executesql N'select @x = @y * 2, @z = 3', N'@y int, @x int "
                  "output, @z int out', "
                  "5, @o output, @z = @p output select @o, @p",
                  {},
                  "10|3"},
         }) {
        SCOPED_TRACE(k.sql);
        run(*conn_, "delete t");
        auto r = run(*conn_, k.sql);
        EXPECT_EQ(r.errors(), k.errors);
        if (k.result)
            EXPECT_EQ(r.results.empty() ? "<none>" : testing::rows_text(r.results.back()), k.result);
    }
}

// Messages inside the body name the procedure; a batch-ending error inside it ends the caller.
TEST_F(Programs, MessagesNameTheProcedure) {
    auto r = run(*conn_, "exec up_list print 'caller'");
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].text, "listed");
    EXPECT_EQ(r.messages[0].proc, "up_list");
    EXPECT_EQ(r.messages[1].proc, "");
    auto f = run(*conn_, "exec up_fail");
    ASSERT_FALSE(f.messages.empty());
    EXPECT_EQ(f.messages[0].proc, "up_fail");
    EXPECT_EQ(f.messages[0].text, "inside 7");
    EXPECT_EQ(f.messages[0].line, 2);
}

}  // namespace
}  // namespace tsql
