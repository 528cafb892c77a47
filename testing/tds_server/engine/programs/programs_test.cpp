#include "programs.h"

#include <gtest/gtest.h>

#include <string>

namespace tsql::programs {
namespace {

using Kind = Definition::Kind;

struct Accepted {
    const char* text;
    Kind kind;
    const char* schema;
    const char* name;
    bool encrypted;
    const char* extra;  // trigger table or function kind
};

// Headers SQL Server accepts, in the forms the suite's scripts use and the ones the grammar
// allows besides.
const Accepted kAccepted[] = {
    {"create procedure up_x @a int as begin select @a end", Kind::Procedure, "", "up_x", false, ""},
    {"create procedure up_x @a int  with ENCRYPTION as begin select @a end", Kind::Procedure, "", "up_x",
     true, ""},
    {"CREATE PROC dbo.up_x AS SELECT 1", Kind::Procedure, "dbo", "up_x", false, ""},
    {"create procedure [dbo].[up x];2 as select 1", Kind::Procedure, "dbo", "up x", false, ""},
    {"create procedure up_x (@a varchar(10) = 'x', @b decimal(12, 2) = -1.5 output, @c int = null out) as "
     "return 0",
     Kind::Procedure, "", "up_x", false, ""},
    {"create procedure up_x @a u_item_no, @b nvarchar(max) = N'中文' as select @a", Kind::Procedure, "",
     "up_x", false, ""},
    {"create procedure up_x @t dbo.tt readonly, @c cursor varying output as select 1", Kind::Procedure, "",
     "up_x", false, ""},
    {"create procedure up_x with recompile, encryption, execute as owner for replication as select 1",
     Kind::Procedure, "", "up_x", true, ""},
    {"create procedure up_x @a int with execute as 'qzposv9' as select 1", Kind::Procedure, "", "up_x", false,
     ""},
    {"-- 说明 /* 不是注释开始\r\n/* 外层 /* 嵌套 */ 仍在注释 */\r\n\r\ncreate procedure up_x as\r\nbegin\r\n"
     "  select case when 1 = 1 then 'end' else \"x\" end -- end\r\n"
     "  begin tran\r\n  if 1 = 1 begin commit tran end\r\n  begin try select 1 end try begin catch select 2 "
     "end catch\r\nend\r\n",
     Kind::Procedure, "", "up_x", false, ""},
    {"alter procedure up_x as select 1", Kind::Procedure, "", "up_x", false, ""},
    {"create trigger tr_x on t_y for insert as begin select 1 end", Kind::Trigger, "", "tr_x", false, "t_y"},
    {"CREATE TRIGGER tr_x ON dbo.t_y  with ENCRYPTION FOR INSERT, UPDATE AS BEGIN select 1 END",
     Kind::Trigger, "", "tr_x", true, "dbo.t_y"},
    {"create trigger dbo.tr_x on [dbo].[t_y] after delete, insert not for replication as select 1",
     Kind::Trigger, "dbo", "tr_x", false, "dbo.t_y"},
    {"create trigger tr_x on t_y instead of update as select 1", Kind::Trigger, "", "tr_x", false, "t_y"},
    {"create trigger tr_x on t_y for insert with append as select 1", Kind::Trigger, "", "tr_x", false,
     "t_y"},
    {"create function fn_x(@a int, @b varchar(20) = 'x') returns int as begin return @a end", Kind::Function,
     "", "fn_x", false, "FN"},
    {"create function dbo.fn_x() returns varchar(10) with encryption, returns null on null input begin "
     "return 'a' end",
     Kind::Function, "dbo", "fn_x", true, "FN"},
    {"create function fn_x(@a int) returns table with schemabinding as return (select @a as a)",
     Kind::Function, "", "fn_x", false, "IF"},
    {"create function fn_x(@a int) returns table return select @a as a", Kind::Function, "", "fn_x", false,
     "IF"},
    {"create function fn_x() returns @t table (a int, b decimal(10, 2)) with called on null input as "
     "begin insert @t values (1, 2) return end;",
     Kind::Function, "", "fn_x", false, "TF"},
    {"create view v_x as select 1 as a", Kind::View, "", "v_x", false, ""},
    {"create view dbo.v_x (a, b) with encryption, view_metadata as select 1, 2 with check option", Kind::View,
     "dbo", "v_x", true, ""},
    {"create view v_x as with c as (select 1 a) select a from c", Kind::View, "", "v_x", false, ""},
};

TEST(ParseDefinition, AcceptsHeadersSqlServerAccepts) {
    for (const Accepted& c : kAccepted) {
        SCOPED_TRACE(c.text);
        const auto result = parse_definition(c.text);
        ASSERT_TRUE(std::holds_alternative<Definition>(result))
            << message_text(std::get<Error>(result)) << " line " << std::get<Error>(result).line;
        const auto& d = std::get<Definition>(result);
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.schema, c.schema);
        EXPECT_EQ(d.name, c.name);
        EXPECT_EQ(d.encrypted, c.encrypted);
        EXPECT_EQ(d.kind == Kind::Trigger ? d.trigger_table : d.function_kind, c.extra);
        EXPECT_EQ(d.text, c.text);
    }
}

struct Rejected {
    const char* text;
    int number;
    const char* token;
    int line;
};

const Rejected kRejected[] = {
    // "for" inside a name: the rewrite that puts the clause into "up_format".
    {"create procedure up_ with ENCRYPTION format @a int as begin select @a end", 102, "format", 1},
    {"create procedure up_x for replication with encryption as select 1", 156, "with", 1},
    {"create procedure up_x with encryption, foo as select 1", 102, "foo", 1},
    {"create procedure up_x @a int with encryption with recompile as select 1", 156, "with", 1},
    {"create procedure up_x @a int output = 1 as select 1", 102, "=", 1},
    {"create procedure up_x @a as select 1", 156, "select", 1},
    {"create procedure up_x ( ) as select 1", 102, ")", 1},
    {"create procedure up_x as", 156, "as", 1},
    {"create procedure up_x\r\nas\r\nbegin\r\n  select 1\r\n", 102, "1", 4},
    {"create procedure up_x as select 1 end", 156, "end", 1},
    {"create procedure up_x as begin end", 156, "end", 1},
    {"create procedure up_x as if 1 = 1 begin\n  -- nothing yet\nend", 156, "end", 3},
    {"create procedure up_x as begin select case when 1 = 1 then 2 end", 156, "end", 1},
    {"create procedure up_x as\nselect 'abc\nfrom t", 105, "abc\nfrom t", 2},
    {"create procedure up_x as\nselect [abc", 105, "abc", 2},
    {"create procedure up_x as select 1 /* a /* b */", 113, "*/", 1},
    {"create procedure select as select 1", 156, "select", 1},
    {"create table t (a int)", 156, "table", 1},
    {"CREATE TRIGGER tr_x ON t_y AFTER INSERT WITH ENCRYPTION AS select 1", 102, "ENCRYPTION", 1},
    {"create trigger tr_x on t_y with encryption as select 1", 156, "as", 1},
    {"create trigger tr_x on t_y for select as select 1", 156, "select", 1},
    {"create trigger tr_x for insert as select 1", 156, "for", 1},
    {"create trigger tr_x on t_y instead insert as select 1", 156, "insert", 1},
    {"create function fn_x returns int as begin return 1 end", 102, "returns", 1},
    {"create function fn_x() returns int as return 1", 156, "return", 1},
    {"create function fn_x() returns int as begin return 1 end select 2", 156, "select", 1},
    {"create function fn_x(@a int output) returns int as begin return 1 end", 102, "output", 1},
    {"create function fn_x() returns int with encryption with schemabinding as begin return 1 end", 156,
     "with", 1},
    {"create function fn_x() returns table as begin return end", 156, "begin", 1},
    {"create view v_x with encryption select 1", 156, "select", 1},
    {"create view v_x as begin select 1 end", 156, "begin", 1},
};

TEST(ParseDefinition, RejectsMisplacedAndUnknownParts) {
    for (const Rejected& c : kRejected) {
        SCOPED_TRACE(c.text);
        const auto result = parse_definition(c.text);
        ASSERT_TRUE(std::holds_alternative<Error>(result));
        const auto& e = std::get<Error>(result);
        EXPECT_EQ(e.number, c.number);
        EXPECT_EQ(e.token, c.token);
        EXPECT_EQ(e.line, c.line);
    }
}

TEST(ParseDefinition, KeywordsAreWholeWordsOutsideStringsCommentsAndBrackets) {
    // "end" inside names, strings, comments and brackets does not close the body.
    const auto result = parse_definition(
        "create procedure up_x as begin select 'end' as [end], weekend /* end */ from t -- end\nend");
    ASSERT_TRUE(std::holds_alternative<Definition>(result));
}

TEST(MessageText, FormatsSqlServerTexts) {
    EXPECT_EQ(message_text({102, "format", 1}), "Incorrect syntax near 'format'.");
    EXPECT_EQ(message_text({156, "with", 1}), "Incorrect syntax near the keyword 'with'.");
    EXPECT_EQ(message_text({105, "abc", 1}), "Unclosed quotation mark after the character string 'abc'.");
    EXPECT_EQ(message_text({113, "*/", 1}), "Missing end comment mark '*/'.");
}

}  // namespace
}  // namespace tsql::programs
