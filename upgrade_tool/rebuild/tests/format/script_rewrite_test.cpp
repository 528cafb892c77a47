#include "script_rewrite.h"

#include <cctype>

#include <gtest/gtest.h>

namespace schemalift {
namespace {

constexpr const char* kUntouched = "<drop untouched>";

struct Case {
    const char* what;
    std::string script;
    bool ok;
    std::string create;  // as_create after the call
    std::string drop;    // as_drop after the call
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

std::string pad(std::size_t n) { return std::string(n, 'x'); }

const std::string kDropX = "if exists (select 1 from sysobjects where name = 'up_x') drop procedure up_x";

const Case kCases[] = {
    // The examples that hold as they always did.
    {"procedure", kDropX + "\r\ngo\r\ncreate procedure up_x @a int as begin select @a end", true,
     "create procedure up_x @a int  with ENCRYPTION as begin select @a end", kDropX},
    {"trigger FOR wins over AS, any case",
     "drop trigger tr_x\r\nGO\r\nCREATE TRIGGER tr_x ON t_y FOR INSERT AS BEGIN select 1 END", true,
     "CREATE TRIGGER tr_x ON t_y  with ENCRYPTION FOR INSERT AS BEGIN select 1 END", "drop trigger tr_x"},
    {"procedure FOR REPLICATION: for wins over as",
     "drop procedure p\r\ngo\r\ncreate procedure p @a int for replication as begin return end", true,
     "create procedure p @a int  with ENCRYPTION for replication as begin return end", "drop procedure p"},
    {"function: before the last as",
     "drop function f\r\ngo\r\ncreate function f(@a int) returns int as begin return @a end", true,
     "create function f(@a int) returns int  with ENCRYPTION as begin return @a end", "drop function f"},
    {"view without begin", "drop view v_x\r\ngo\r\ncreate view v_x as select 1 as a", false,
     "create view v_x as select 1 as a", kUntouched},
    {"no drop part: cut and rewritten", "create procedure p as begin select 1 end", false,
     "create procedure p  with ENCRYPTION as begin select 1 end", kUntouched},
    {"go line first: no drop text", "go\r\ncreate procedure p as begin select 1 end", false,
     "create procedure p  with ENCRYPTION as begin select 1 end", kUntouched},
    {"go only after create", "create procedure p as begin select 1 end\r\ngo\r\n", false,
     "create procedure p  with ENCRYPTION as begin select 1 end\r\ngo\r\n", kUntouched},
    {"no as in the header", "drop procedure p\r\ngo\r\ncreate procedure p begin select 1 end", false,
     "create procedure p begin select 1 end", kUntouched},
    {"no create", "drop procedure p\r\ngo\r\n", false, "drop procedure p\r\ngo\r\n", kUntouched},
    {"blanks trimmed, line breaks kept",
     "   \r\ndrop procedure p\r\ngo\r\ncreate procedure p as begin select 1 end\r\n   ", true,
     "create procedure p  with ENCRYPTION as begin select 1 end\r\n", "\r\ndrop procedure p"},
    {"only line breaks before go", "\r\n\r\ngo\r\ncreate procedure p as begin end", true,
     "create procedure p  with ENCRYPTION as begin end", "\r\n"},
    {"create after the window", "drop p\r\ngo\r\n--" + pad(1000) + "\r\ncreate procedure p as begin end",
     false, "drop p\r\ngo\r\n--" + pad(1000) + "\r\ncreate procedure p as begin end", kUntouched},
    {"create ends at byte 1000, its blank outside",
     "drop p\r\ngo\r\n--" + pad(978) + "\r\ncreate procedure p as begin end", false,
     "drop p\r\ngo\r\n--" + pad(978) + "\r\ncreate procedure p as begin end", kUntouched},
    {"create and its blank inside the window",
     "drop p\r\ngo\r\n--" + pad(977) + "\r\ncreate procedure p as begin end", true,
     "create procedure p  with ENCRYPTION as begin end", "drop p"},
    {"body keeps its text",
     "d\r\ngo\r\ncreate procedure p as begin select 'for', 'as' from t for xml auto end", true,
     "create procedure p  with ENCRYPTION as begin select 'for', 'as' from t for xml auto end", "d"},
    // Mended: whole words only, outside comments, strings and quoted identifiers.
    {"for inside a name",
     "drop procedure up_format\r\ngo\r\ncreate procedure up_format @a int as begin return end", true,
     "create procedure up_format @a int  with ENCRYPTION as begin return end", "drop procedure up_format"},
    {"as inside a comment", "d\r\ngo\r\ncreate procedure p @a int as -- was\r\nbegin select 1 end", true,
     "create procedure p @a int  with ENCRYPTION as -- was\r\nbegin select 1 end", "d"},
    {"as in a block comment", "d\r\ngo\r\ncreate procedure p @a int as /* as for */ begin select 1 end", true,
     "create procedure p @a int  with ENCRYPTION as /* as for */ begin select 1 end", "d"},
    {"begin inside a parameter name",
     "d\r\ngo\r\ncreate procedure up_x @begin_date datetime as begin select @begin_date end", true,
     "create procedure up_x @begin_date datetime  with ENCRYPTION as begin select @begin_date end", "d"},
    {"keywords inside a string default",
     "d\r\ngo\r\ncreate procedure p @s varchar(20) = N'for as begin' as begin select @s end", true,
     "create procedure p @s varchar(20) = N'for as begin'  with ENCRYPTION as begin select @s end", "d"},
    {"quoted identifiers", "d\r\ngo\r\ncreate procedure [for] @\"as\" int as begin select 1 end", true,
     "create procedure [for] @\"as\" int  with ENCRYPTION as begin select 1 end", "d"},
    {"a trail byte ']' does not end a quoted identifier",
     "d\r\ngo\r\ncreate procedure [p\x81\x5d for] as begin end", true,
     "create procedure [p\x81\x5d for]  with ENCRYPTION as begin end", "d"},
    {"create inside a comment before the drop",
     "-- create a thing\r\ndrop procedure p\r\ngo\r\ncreate procedure p as begin end", true,
     "create procedure p  with ENCRYPTION as begin end", "-- create a thing\r\ndrop procedure p"},
    {"create on its own line", "d\r\ngo\r\nCREATE\r\nPROCEDURE p AS BEGIN END", true,
     "CREATE\r\nPROCEDURE p  with ENCRYPTION AS BEGIN END", "d"},
    // Mended: the drop part ends at the first line holding "go" alone; LF-only scripts work.
    {"goto and good lines", "drop procedure p\r\ngoto x\r\ngood\r\n  Go  \r\ncreate procedure p as begin end",
     true, "create procedure p  with ENCRYPTION as begin end", "drop procedure p\r\ngoto x\r\ngood"},
    {"line feeds alone", "drop procedure p\ngo\ncreate procedure p as begin end\n", true,
     "create procedure p  with ENCRYPTION as begin end\n", "drop procedure p"},
    {"go inside a comment", "drop procedure p /*\r\ngo\r\n*/\r\ngo\r\ncreate procedure p as begin end", true,
     "create procedure p  with ENCRYPTION as begin end", "drop procedure p /*\r\ngo\r\n*/"},
    {"go with a comment is not alone", "drop procedure p\r\ngo -- end\r\ncreate procedure p as begin end",
     false, "create procedure p  with ENCRYPTION as begin end", kUntouched},
    {"statements between go and create",
     "drop procedure p\r\ngo\r\nset nocount on\r\ncreate procedure p as begin end", true,
     "create procedure p  with ENCRYPTION as begin end", "drop procedure p"},
    // Mended: triggers take the clause before their last FOR / AFTER / INSTEAD.
    {"after trigger", "d\r\ngo\r\ncreate trigger tr on t after insert as begin select 1 end", true,
     "create trigger tr on t  with ENCRYPTION after insert as begin select 1 end", "d"},
    {"instead of trigger", "d\r\ngo\r\nCREATE TRIGGER tr ON v INSTEAD OF UPDATE AS BEGIN select 1 END", true,
     "CREATE TRIGGER tr ON v  with ENCRYPTION INSTEAD OF UPDATE AS BEGIN select 1 END", "d"},
    {"trigger not for replication",
     "d\r\ngo\r\ncreate trigger tr on t for insert, update not for replication as begin select 1 end", true,
     "create trigger tr on t  with ENCRYPTION for insert, update not for replication as begin select 1 end",
     "d"},
    {"trigger named after", "d\r\ngo\r\ncreate trigger tr_after on t_for for delete as begin select 1 end",
     true, "create trigger tr_after on t_for  with ENCRYPTION for delete as begin select 1 end", "d"},
};

class RewriteTable : public ::testing::TestWithParam<Case> {};

TEST_P(RewriteTable, SplitsAndRewrites) {
    const Case& c = GetParam();
    Text create = c.script;
    Text drop = kUntouched;
    EXPECT_EQ(wf_get_sql_go(create, drop), c.ok) << c.what;
    EXPECT_EQ(create, c.create) << c.what;
    EXPECT_EQ(drop, c.drop) << c.what;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return std::to_string(info.index) + "_" + name;
}

INSTANTIATE_TEST_SUITE_P(Scripts, RewriteTable, ::testing::ValuesIn(kCases), case_name);

TEST(Rewrite, GbkTextKeepsItsBytes) {
    // 表 is 0xB1 0xED; 0x81 0x41 is a double-byte character whose trail byte is the letter A.
    Text create =
        "drop procedure up_\xb1\xed\r\ngo\r\ncreate procedure up_\xb1\xed @\x81\x41s int as begin select "
        "'\x81\x41' end";
    Text drop;
    ASSERT_TRUE(wf_get_sql_go(create, drop));
    EXPECT_EQ(drop, "drop procedure up_\xb1\xed");
    EXPECT_EQ(create,
              "create procedure up_\xb1\xed @\x81\x41s int  with ENCRYPTION as begin select '\x81\x41' end");
}

}  // namespace
}  // namespace schemalift
