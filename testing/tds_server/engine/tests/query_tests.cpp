// Query clauses and expression forms: common table expressions, table and query hints, window
// functions, FOR XML PATH, FULL JOIN and APPLY, COLLATE, money constants and ODBC escapes,
// EXCEPT / INTERSECT; in batches and in the bodies of stored programs.
#include <gtest/gtest.h>

#include "engine.h"
#include "recording_sink.h"
#include "suite_database.h"

namespace tsql {
namespace {

using testing::run;

class Queries : public testing::SuiteDatabase {
protected:
    Queries()
        : SuiteDatabase(
              "create table t_branch (branch_no varchar(6) not null primary key, name varchar(20) null,"
              " parent varchar(6) null, amt money null)\n"
              "insert t_branch values ('00', 'Head', null, 10), ('01', 'East', '00', 5),"
              " ('02', 'West', '00', 5), ('011', 'East A', '01', 2)\n"
              "create table t_sale (branch_no varchar(6) not null, item varchar(10) not null, qty int not "
              "null)\n"
              "insert t_sale values ('01', 'apple', 3), ('01', 'pear', 1), ('02', 'apple', 2),"
              " ('09', 'plum', 7)\n") {}
};

using Case = testing::StatementCase;
void check(Connection& c, const Case& k) { testing::check_case(c, k); }

TEST_F(Queries, RunWithSqlServersResults) {
    for (
        const Case& k : {
            // Common table expressions, recursive ones up to MAXRECURSION.
            Case{"with b (no, n) as (select branch_no, name from t_branch where parent = '00') "
                 "select n from b order by no",
                 0, "East;West"},
            Case{"with a as (select 1 x), b as (select x + 1 y from a) select y from b", 0, "2"},
            Case{"with tree as (select branch_no, 0 lvl from t_branch where parent is null union all "
                 "select c.branch_no, t.lvl + 1 from t_branch c join tree t on c.parent = t.branch_no) "
                 "select branch_no, lvl from tree order by branch_no",
                 0, "00|0;01|1;011|2;02|1"},
            Case{"with n as (select 1 i union all select i + 1 from n where i < 101) select count(*) from n",
                 0, "101"},
            Case{"with n as (select 1 i union all select i + 1 from n where i < 200) select count(*) from n",
                 530, nullptr},
            Case{"with n as (select 1 i union all select i + 1 from n where i < 200) select count(*) from n "
                 "option (maxrecursion 300)",
                 0, "200"},
            Case{"with n as (select 1 i union all select i + 1 from n where i < 20) select max(i) from n "
                 "option (maxrecursion 10)",
                 530, nullptr},
            Case{"with c as (select * from c) select * from c", 252, nullptr},
            Case{"with c (a, b) as (select 1) select * from c", 8159, nullptr},
            Case{"select 1 with c as (select 1 x) select x from c", 319, nullptr},
            Case{"select 1; with c as (select 1 x) select x from c", 0, "1"},
            // Table and query hints change nothing.
            Case{"select count(*) from t_branch with (nolock) where branch_no = '01'", 0, "1"},
            Case{"select count(*) from t_branch b (nolock) join t_sale s with (updlock, rowlock, holdlock) "
                 "on s.branch_no = b.branch_no",
                 0, "3"},
            Case{"select count(*) from t_branch with (index(pk_x)) option (recompile, maxdop 1, force order)",
                 0, "4"},
            Case{"select count(*) from t_branch with (index = 0, nowait)", 0, "4"},
            Case{"select * from t_branch with (nolocks)", 321, nullptr},
            // Window functions.
            Case{"select item, row_number() over (order by qty desc) from t_sale order by 2", 0,
                 "plum|1;apple|2;apple|3;pear|4"},
            Case{"select branch_no, qty, rank() over (partition by item order by qty), "
                 "count(*) over (partition by branch_no) from t_sale order by branch_no, qty",
                 0, "01|1|1|2;01|3|2|2;02|2|1|1;09|7|1|1"},
            Case{"select dense_rank() over (order by parent), parent from t_branch order by 1, 2", 0,
                 "1|NULL;2|00;2|00;3|01"},
            Case{"select sum(qty) over (partition by item order by qty) from t_sale", 102, nullptr},
            Case{"select row_number() over (partition by item) from t_sale", 4112, nullptr},
            // FOR XML PATH.
            Case{"select stuff((select ',' + branch_no from t_branch order by branch_no for xml path('')), "
                 "1, 1, '')",
                 0, "00,01,011,02"},
            Case{"select (select branch_no, name from t_branch where branch_no = '01' for xml path('b'), "
                 "root('r'))",
                 0, "<r><b><branch_no>01</branch_no><name>East</name></b></r>"},
            Case{"select (select 'a<b' + '' for xml path(''))", 0, "a&lt;b"},
            Case{"select stuff((select ',' + name from t_branch where parent = '00' order by 1 "
                 "for xml path(''), type).value('.', 'nvarchar(max)'), 1, 1, '') + (select '&' for xml "
                 "path(''), type).value('.', 'varchar(1)')",
                 0, "East,West&"},
            Case{
                "select (select branch_no no, name from t_branch where parent = '00' order by 1 for xml raw)",
                0, "<row no=\"01\" name=\"East\"/><row no=\"02\" name=\"West\"/>"},
            Case{"select (select branch_no, parent from t_branch b where parent is null for xml auto, "
                 "elements)",
                 0, "<b><branch_no>00</branch_no></b>"},
            Case{"select (select 'a\"<' q for xml raw('r'), root)", 0, "<root><r q=\"a&quot;&lt;\"/></root>"},
            Case{"select b.branch_no from t_branch b join t_sale s on 1 = 1 for xml auto", 50000, nullptr},
            Case{"select 1 for xml raw", 50000, nullptr},
            // FULL JOIN, CROSS APPLY, OUTER APPLY.
            Case{"select b.branch_no, s.branch_no from t_branch b full join t_sale s on s.branch_no = "
                 "b.branch_no "
                 "where b.parent is not null or b.branch_no is null order by 1, 2",
                 0, "NULL|09;01|01;01|01;011|NULL;02|02"},
            Case{"select b.branch_no, x.n from t_branch b cross apply (select count(*) n from t_sale s "
                 "where s.branch_no = b.branch_no) x order by 1",
                 0, "00|0;01|2;011|0;02|1"},
            Case{"select b.branch_no, x.item from t_branch b outer apply (select top 1 item from t_sale s "
                 "where s.branch_no = b.branch_no order by qty) x order by 1",
                 0, "00|NULL;01|pear;011|NULL;02|apple"},
            // COLLATE, money constants, ODBC escapes.
            Case{"select count(*) from t_branch where name = 'EAST'", 0, "1"},
            Case{"select count(*) from t_branch where name collate Chinese_PRC_CS_AS = 'EAST'", 0, "0"},
            Case{"select name from t_branch where branch_no = '01' order by name collate "
                 "Latin1_General_CI_AS",
                 0, "East"},
            Case{"select $12.50 + 1, -$3, $.5", 0, "13.5000|-3.0000|0.5000"},
            Case{"select {fn ucase('ab')}, convert(varchar(23), {d '2024-01-31'}, 121), "
                 "convert(varchar(23), {ts '2024-01-31 10:11:12'}, 121)",
                 0, "AB|2024-01-31 00:00:00.000|2024-01-31 10:11:12.000"},
            // EXCEPT and INTERSECT give distinct rows; a chain's ORDER BY sorts the whole.
            Case{"select branch_no from t_sale except select branch_no from t_branch", 0, "09"},
            Case{"select branch_no from t_sale intersect select branch_no from t_branch order by 1", 0,
                 "01;02"},
            Case{"select 2 union all select 1 union select 2 order by 1", 0, "1;2"},
            Case{"select 2 a union all select 1 order by a desc", 0, "2;1"},
            Case{"select 1 a union select 2 intersect select 3 order by a", 0, "1"},
            Case{"select 1 a except select 1 intersect select 2", 0, "1"},
            Case{"select d.a + d.b from (select 1, 2) d (a, b)", 0, "3"},
            Case{"select count(*) from (t_branch b join t_sale s on s.branch_no = b.branch_no) "
                 "left join t_sale x on x.item = 'none'",
                 0, "3"},
            // Parsed and not run: a clear error.
            Case{"select top 1 with ties item from t_sale order by qty", 50000, nullptr},
            Case{"select branch_no, item, sum(qty), grouping(item) from t_sale where qty < 7 "
                 "group by branch_no, item with rollup",
                 0, "01|apple|3|0;01|pear|1|0;01|NULL|4|1;02|apple|2|0;02|NULL|2|1;NULL|NULL|6|1"},
            Case{"select item, count(*) from t_sale group by rollup (item) having count(*) > 1", 0,
                 "apple|2;NULL|4"},
            Case{"select item, sum(qty) from t_sale group by item with cube", 50000, nullptr},
            Case{"select * from openquery(srv, 'select 1')", 50000, nullptr},
            Case{"select 0x0A2F", 0, "0x0A2F"},
            // The old outer join operators are refused at compatibility level 100; the compound
            // assignments are SQL Server 2008's.
            Case{"select s.item from t_sale s, t_branch b where s.branch_no *= b.branch_no", 4147, nullptr},
            Case{"select s.item from t_sale s, t_branch b where s.branch_no =* b.branch_no", 4147, nullptr},
            Case{"declare @x int = 6 set @x *= 2 set @x -= 1 set @x /= 2 set @x %= 4 set @x |= 6 set @x &= 3 "
                 "set @x ^= 1 set @x += 10 select @x, 2*-1",
                 0, "12|-2"},
            Case{"select * from t_sale pivot (sum(qty) for item in ([apple], [pear], [fig])) p order by 1", 0,
                 "01|3|1|NULL;02|2|NULL|NULL;09|NULL|NULL|NULL"},
            Case{"select p.branch_no, p.apple from (select branch_no, item from t_sale) s "
                 "pivot (count(item) for item in (apple)) as p order by 1",
                 0, "01|1;02|1;09|0"},
            Case{"select no, k, v from (select branch_no no, name, parent from t_branch where branch_no < "
                 "'02') b "
                 "unpivot (v for k in (name, parent)) u order by no, k",
                 0, "00|name|Head;01|name|East;01|parent|00;011|name|East A;011|parent|01"},
            Case{"delete t_sale output deleted.item into t_branch (name) where qty = 7", 50000, nullptr},
            // Statements that write, last; OUTPUT gives the rows they changed.
            Case{"insert t_sale output inserted.item, inserted.qty * 2 d values ('02', 'fig', 4)", 0,
                 "fig|8"},
            Case{"update t_sale set qty = qty + 1 output deleted.qty, inserted.qty where item = 'fig'", 0,
                 "4|5"},
            Case{"delete t_sale output deleted.* where item = 'fig'", 0, "02|fig|5"},
            Case{"with c as (select branch_no from t_branch) insert t_sale (branch_no, item, qty) "
                 "select branch_no, 'x', 1 from c where branch_no = '02' select count(*) from t_sale",
                 0, "5"},
            Case{"update t_branch with (rowlock) set amt = 1 where branch_no = '02' "
                 "delete t_sale with (tablock) where qty = 7 select count(*) from t_sale",
                 0, "4"},
        })
        check(*conn_, k);
}

// Bodies of stored programs are compiled at CREATE: these forms parse, and a syntax error
// inside one fails the CREATE as SQL Server fails it.
TEST_F(Queries, ProgramBodiesParseTheseForms) {
    struct Body {
        const char* sql;
        int error;
    };
    for (
        const Body& b : {
            Body{"create procedure p1 as with c as (select branch_no from t_branch) select * from c", 0},
            Body{"create procedure p2 as set nocount on; with c (a) as (select 1 union all select a + 1 from "
                 "c "
                 "where a < 5) select a from c option (maxrecursion 10)",
                 0},
            Body{"create procedure p3 as select * from t_branch (nolock) b inner join t_sale s with (nolock, "
                 "index(ix_a)) "
                 "on s.branch_no = b.branch_no update t_branch with (rowlock) set amt = 0",
                 0},
            Body{"create procedure p4 as select row_number() over (partition by item order by qty desc) rn, "
                 "sum(qty) over (partition by item) from t_sale",
                 0},
            Body{
                "create procedure p5 as select stuff((select ',' + name from t_branch for xml path(''), type)"
                ".value('.', 'nvarchar(max)'), 1, 1, ''), (select 1 for xml path, type).query('/x') "
                "select * from t_branch for xml raw('r'), root('x'), elements",
                0},
            Body{"create procedure p6 as select * from t_branch b full outer join t_sale s on 1 = 1 "
                 "cross apply (select 1 x) x outer apply dbo.fn_x(b.branch_no) f",
                 0},
            Body{"create procedure p7 as select name collate Chinese_PRC_CS_AS, $1.5, {fn now()}, {d "
                 "'2020-01-01'} "
                 "from t_branch where name = 'a' collate Latin1_General_BIN order by name collate "
                 "Chinese_PRC_CI_AS",
                 0},
            Body{
                "create procedure p8 as select 1 except select 2 intersect select 3 "
                "select item, sum(qty) from t_sale group by item with cube select grouping(item) from t_sale "
                "group by rollup(item) select * from t_sale tablesample (10 percent) compute sum(qty)",
                0},
            Body{"create procedure p9 as insert t_sale output inserted.item into #log select branch_no, "
                 "item, qty from "
                 "t_sale delete t_sale output deleted.* where qty = 0 "
                 "select * from t_branch where contains(name, '\"x*\"') or freetext(*, 'y') "
                 "select * from containstable(t_branch, name, 'x') k, openrowset('SQLNCLI', 'cs', 'select "
                 "1') o "
                 "select * from t_sale unpivot (v for c in (qty)) u",
                 0},
            Body{"create view v_tree as with t as (select branch_no from t_branch) select * from t", 0},
            Body{"create view v_bad as with t as (select nope from t_branch) select * from t", 207},
            Body{"create procedure p10 as create table #w (a varchar(10) collate database_default not null, "
                 "constraint pk_w primary key clustered (a) with (ignore_dup_key = off) on [primary]) "
                 "select a from #w with (nolock) where a like 'x%' collate Chinese_PRC_CI_AS",
                 0},
            Body{"create procedure p11 as select * from (t_branch b inner loop join t_sale s on s.branch_no "
                 "= b.branch_no) "
                 "left join (select 1 a) d (a) on d.a = 1 select $identity from t_branch",
                 0},
            Body{"create procedure p12 as raiserror ('x', 16, 1) with nowait select 1 from t_branch", 0},
            // Syntax errors inside the constructs.
            Body{"create procedure e1 as select 1 with c as (select 1 x) select x from c", 319},
            Body{"create procedure e2 as with c as (select 1 x from) select x from c", 102},
            Body{"create procedure e3 as select * from t_branch with (nolok)", 321},
            Body{"create procedure e4 as select row_number() over (order by) from t_sale", 102},
            Body{"create procedure e5 as select sum(qty) over (partition by item order by qty) from t_sale",
                 102},
            Body{"create procedure e6 as select 1 from t_sale for xml path('x'), typo", 102},
            Body{"create procedure e7 as select * from t_branch full join t_sale on", 156},
            Body{"create procedure e8 as select 1 option (recompile", 102},
            Body{"create procedure e9 as select {fn ucase('a')", 102},
        }) {
        SCOPED_TRACE(b.sql);
        auto r = run(*conn_, b.sql);
        EXPECT_EQ(r.first_error(), b.error) << (r.messages.empty() ? "" : r.messages.front().text);
    }
}

}  // namespace
}  // namespace tsql
