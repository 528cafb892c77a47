// The suite's collation on the columns the upgrade creates, adds and alters: the rewriting of
// the schema statements by a table of cases, the reading of the collation query's answer, and
// every statement of the step lists under a Chinese and a Latin1 default. Needs no server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema_model.h"
#include "suite_collation.h"
#include "upgrade.h"

namespace schemalift {
namespace {

constexpr char kLatin1[] = "SQL_Latin1_General_CP1_CI_AS";

SuiteCollations latin1_default() {
    SuiteCollations c;
    c.database_default = kLatin1;
    c.columns = {{"t_rm_cashier.cashier_grant", "Chinese_PRC_CI_AS"},
                 {"t_odd.c", "Latin1_General_CI_AS"},
                 {"t_latin.c", kLatin1}};
    return c;
}

SuiteCollations chinese_default() {
    SuiteCollations c;
    c.database_default = "Chinese_PRC_CI_AS";
    return c;
}

struct Case {
    const char* what;
    SuiteCollations collations;
    const char* sql;
    const char* sent;  // nullptr: sent as it is
};

const Case kCases[] = {
    {"each character column of a new table without a collation gets the suite's", latin1_default(),
     "create table [dbo].[t] ( [a] numeric(16,0) IDENTITY (1, 1) NOT NULL , "
     "[b] varchar(20) DEFAULT ('0, (x)') NOT NULL , [c] char(1) NULL , [d] text NULL , "
     "[e] nvarchar(50) NULL , [f] varchar(5) COLLATE Chinese_PRC_CI_AS NOT NULL , [g] u_item_no NULL ) "
     "ON [PRIMARY] TEXTIMAGE_ON [PRIMARY]",
     "create table [dbo].[t] ( [a] numeric(16,0) IDENTITY (1, 1) NOT NULL , "
     "[b] varchar(20) COLLATE Chinese_PRC_CI_AS DEFAULT ('0, (x)') NOT NULL , "
     "[c] char(1) COLLATE Chinese_PRC_CI_AS NULL , [d] text COLLATE Chinese_PRC_CI_AS NULL , "
     "[e] nvarchar(50) COLLATE Chinese_PRC_CI_AS NULL , [f] varchar(5) COLLATE Chinese_PRC_CI_AS NOT NULL , "
     "[g] u_item_no NULL ) ON [PRIMARY] TEXTIMAGE_ON [PRIMARY]"},
    {"a table created without an owner", latin1_default(),
     "create table [t_rm_cpc_item] ( [a] varchar(6) NOT NULL )",
     "create table [t_rm_cpc_item] ( [a] varchar(6) COLLATE Chinese_PRC_CI_AS NOT NULL )"},
    {"an added column", latin1_default(), "alter table t_rm_saleflow add flowno_rand varchar(14) null",
     "alter table t_rm_saleflow add flowno_rand varchar(14) COLLATE Chinese_PRC_CI_AS null"},
    {"an added column with a default", latin1_default(),
     "alter table t add c varchar(1) not null default ('0')",
     "alter table t add c varchar(1) COLLATE Chinese_PRC_CI_AS not null default ('0')"},
    {"an added number", latin1_default(), "alter table t add n numeric(16,2) null", nullptr},
    {"an altered column keeps its own collation", latin1_default(),
     "alter table t_rm_cashier alter column cashier_grant varchar(80) null",
     "alter table t_rm_cashier alter column cashier_grant varchar(80) COLLATE Chinese_PRC_CI_AS null"},
    {"whatever that one is", latin1_default(), "alter table [dbo].[T_ODD] alter column [C] varchar(9) null",
     "alter table [dbo].[T_ODD] alter column [C] varchar(9) COLLATE Latin1_General_CI_AS null"},
    {"one whose own collation is the default needs none", latin1_default(),
     "alter table t_latin alter column c varchar(9) null", nullptr},
    {"an altered column not read gets the suite's", latin1_default(),
     "alter table t_new alter column c char(2) null",
     "alter table t_new alter column c char(2) COLLATE Chinese_PRC_CI_AS null"},
    {"an altered number", latin1_default(), "alter table t_odd alter column c int null", nullptr},
    {"a key", latin1_default(),
     "ALTER TABLE [dbo].[t] WITH NOCHECK ADD CONSTRAINT [pk] PRIMARY KEY CLUSTERED ( [a] ) ON [PRIMARY]",
     nullptr},
    {"a constraint added", latin1_default(), "alter table t add constraint df_c default ('0') for c",
     nullptr},
    {"an index", latin1_default(), "CREATE INDEX [i] ON [dbo].[t] ( [a] ) ON [PRIMARY]", nullptr},
    {"a row whose text looks like a statement", latin1_default(),
     "insert into t_sys_menu values ( 'create table t ( a varchar(1) )' )", nullptr},
    {"under the suite's default nothing changes", chinese_default(),
     "create table [dbo].[t] ( [b] varchar(20) DEFAULT ('0') NOT NULL ) ON [PRIMARY]", nullptr},
    {"nor an altered column", chinese_default(),
     "alter table t_rm_cashier alter column cashier_grant varchar(80) null", nullptr},
    {"the names compare without case", {"chinese_prc_ci_as"}, "alter table t add c varchar(1) null", nullptr},
    {"a default not read changes nothing", {}, "alter table t add c varchar(1) null", nullptr},
};

TEST(SuiteCollation, StatementsAsSent) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(with_suite_collation(c.sql, c.collations), c.sent ? c.sent : c.sql);
    }
}

TEST(SuiteCollation, TheQuerysAnswerGivesTheDefaultTheSuitesAndTheAlteredColumns) {
    const std::vector<Rows> answer = {
        {{Text(kLatin1)}},
        {{Text("t_sys_system"), Text("sys_var_value"), Text("Chinese_PRC_CS_AS")},
         {Text("T_RM_CASHIER"), Text("cashier_grant"), Text("Chinese_PRC_CI_AS")},
         {Text("t_rm_gift_certificate"), Text("gift_type"), std::nullopt}},
    };
    const SuiteCollations c = suite_collations(answer);
    EXPECT_EQ(c.database_default, kLatin1);
    EXPECT_EQ(c.suite, "Chinese_PRC_CS_AS");
    EXPECT_EQ(c.columns, (std::map<Text, Text>{{"t_rm_cashier.cashier_grant", "Chinese_PRC_CI_AS"}}));
    // Without t_sys_system's column the suite's is the one the suite is installed with.
    EXPECT_EQ(suite_collations({{{Text(kLatin1)}}, {}}).suite, kSuiteCollation);
    // An answer that is not one leaves the default unknown.
    EXPECT_EQ(suite_collations({}).database_default, "");
    EXPECT_EQ(suite_collations({{{std::nullopt}}, {}}).database_default, "");
    EXPECT_EQ(suite_collations({{}, {}}).database_default, "");
    // A name that is no collation's never goes into a statement.
    EXPECT_EQ(
        suite_collations({{{Text("Latin1_General_CI_AS ; drop table t_sys_system")}}, {}}).database_default,
        "");
    const SuiteCollations odd = suite_collations({{{Text(kLatin1)}},
                                                  {{Text("t_sys_system"), Text("sys_var_value"), Text("x'")},
                                                   {Text("t_rm_cashier"), Text("cashier_grant"), Text("")}}});
    EXPECT_EQ(odd.suite, kSuiteCollation);
    EXPECT_TRUE(odd.columns.empty());
}

// The number of character columns a statement names a collation for.
std::size_t collated(const Text& sql) {
    std::size_t n = 0;
    for (std::size_t at = sql.find(" COLLATE "); at != Text::npos; at = sql.find(" COLLATE ", at + 1)) ++n;
    return n;
}

bool character(const engine::Column& c) {
    const Text type = text::lower_ascii(c.type);
    for (const char* t : {"char(", "varchar(", "nchar(", "nvarchar("})
        if (type.rfind(t, 0) == 0) return true;
    return type == "text" || type == "ntext";
}

TEST(SuiteCollation, EveryCharacterColumnOfTheStepListsUnderALatin1Default) {
    const SuiteCollations latin1 = latin1_default();
    std::size_t columns = 0;
    for (const engine::Table& t : engine::tables()) {
        std::size_t want = 0;
        for (const auto& c : t.columns) want += character(c);
        EXPECT_EQ(collated(with_suite_collation(engine::create_table(t), latin1)), want) << t.name;
        columns += want;
    }
    for (const auto& c : engine::added_columns()) {
        EXPECT_EQ(collated(with_suite_collation(engine::add_column(c), latin1)),
                  character(c.column) ? 1u : 0u)
            << c.column.name;
        columns += character(c.column);
    }
    for (const auto& c : engine::altered_columns())
        EXPECT_EQ(collated(with_suite_collation(engine::alter_column(c), latin1)), 1u) << c.column.name;
    EXPECT_GT(columns, 100u);
    // Under the suite's own default every statement of a run goes as the step lists write it.
    for (const UpgradeStatement& s : upgrade_statements())
        EXPECT_EQ(with_suite_collation(s.sql, chinese_default()), s.sql);
}

}  // namespace
}  // namespace schemalift
