// The rebuild from the script directory against the test server over the real ODBC session:
// the batch texts exactly as the server receives them, the result lines and the closing box.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "rebuild.h"
#include "support.h"

namespace rebuild_test {
namespace {

using schemalift::gbk;

class Rebuild : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db.ok()) << db.error();
        fs::create_directory(suite.path() / "32k");
        set_registry({{"PATH", suite.path().string()}});
        db.received();
    }
    void script(const std::string& name, std::string_view bytes) {
        write_file(suite.path() / "32k" / name, bytes);
    }
    void rebuild() {
        schemalift::ListBoxSink sink(host, &lb_1, &lb_2);
        schemalift::wf_exec_sql(host, db.session, sink);
    }
    std::vector<std::string> boxes() const {
        std::vector<std::string> out;
        for (const auto& b : host.boxes) out.push_back(b.title + " / " + b.text);
        return out;
    }
    static std::string success() { return gbk(u8"提示") + " / " + gbk(u8"存储过程重建成功"); }

    Database db;
    TempDir suite;
    schemalift::TestHost host;
    schemalift::ListBox lb_1{host, true};
    schemalift::ListBox lb_2{host, false};
};

TEST_F(Rebuild, SendsEachBatchUnchangedAndListsTheFile) {
    script("a.sql",
           "create table t_a (id int)\r\nGO\r\n\r\ninsert t_a values (1) -- " + gbk(u8"门店") + "\r\ngo\r\n");
    rebuild();
    EXPECT_EQ(db.received(), (std::vector<std::string>{"\ncreate table t_a (id int)",
                                                       "\n\ninsert t_a values (1) -- " + gbk(u8"门店")}));
    EXPECT_EQ(lb_2.items(), (std::vector<Text>{"a.sql" + gbk(u8"完成"), "a.sql"}));
    EXPECT_EQ(lb_1.items(), std::vector<Text>{"a.sql"});
    EXPECT_EQ(boxes(), std::vector<std::string>{success()});
    EXPECT_EQ(db.scalar("select count(*) from t_a"), "1");
}

TEST_F(Rebuild, TwoSeparatorsInARowRunAnEmptyBatch) {
    // The empty text is handed to the session as it stands; the driver refuses it before
    // anything reaches the server, and the refusal is listed like any failed batch.
    script("a.sql", "select 1\nGO\nGo\ngO\nselect 2\ngo\n");
    rebuild();
    EXPECT_EQ(db.received(), (std::vector<std::string>{"\nselect 1", "\nselect 2"}));
    ASSERT_EQ(lb_2.total_items(), 4);
    for (int i : {2, 3})
        EXPECT_EQ(lb_2.item_text(i).find("a.sql" + gbk(u8"失败:") + "-1"), 0u) << lb_2.item_text(i);
    EXPECT_EQ(boxes(), std::vector<std::string>{gbk(u8"提示") + " / " +
                                                gbk(u8"存储过程重建完成，其中 2 个批处理失败，详见列表。")});
}

struct Trailing {
    const char* why;
    std::string first_file;
    std::vector<std::string> batches;
};

TEST_F(Rebuild, TextAfterTheLastSeparatorIsTheFilesLastBatch) {
    const std::vector<Trailing> cases = {
        {"statement after the last separator",
         "select 1\nGO\nselect 2",
         {"\nselect 1", "\nselect 2", "\nselect 3"}},
        {"no separator at all", "select 1\r\nselect 2\r\n", {"\nselect 1\nselect 2", "\nselect 3"}},
        {"only blanks and line breaks after it",
         "select 1\r\nGO\r\n  \r\n\r\n",
         {"\nselect 1", "\nselect 3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        script("a.sql", c.first_file);
        script("b.sql", "select 3\nGO\n");
        rebuild();
        EXPECT_EQ(db.received(), c.batches);
    }
}

TEST_F(Rebuild, AFailingBatchAddsItsLineAndTheRunGoesOn) {
    // " GO" is no separator: it stays in the batch, which the server then rejects.
    script("a.sql", "create table t_x (id int)\n GO\ninsert t_x values (1)\nGO\nselect 3\nGO\n");
    script("b.sql", "select * from t_missing\nGO\n");
    lb_2.insert_item("older line", lb_2.total_items() + 1);

    rebuild();

    EXPECT_EQ(db.received(),
              (std::vector<std::string>{"\ncreate table t_x (id int)\n GO\ninsert t_x values (1)",
                                        "\nselect 3", "\nselect * from t_missing"}));
    ASSERT_EQ(lb_2.total_items(), 7);
    const Text fail = gbk(u8"失败:");
    EXPECT_EQ(lb_2.item_text(1), "b.sql" + gbk(u8"完成"));
    EXPECT_EQ(lb_2.item_text(2), "b.sql" + fail + "-1Invalid object name 't_missing'.");
    EXPECT_EQ(lb_2.item_text(3), "b.sql");
    EXPECT_EQ(lb_2.item_text(4), "a.sql" + gbk(u8"完成"));
    EXPECT_EQ(lb_2.item_text(5).substr(0, 5 + fail.size() + 2), "a.sql" + fail + "-1");
    EXPECT_GT(lb_2.item_text(5).size(), 5 + fail.size() + 2);
    EXPECT_EQ(lb_2.item_text(6), "a.sql");
    EXPECT_EQ(lb_2.item_text(7), "older line");
    EXPECT_EQ(boxes(), std::vector<std::string>{gbk(u8"提示") + " / " +
                                                gbk(u8"存储过程重建完成，其中 2 个批处理失败，详见列表。")});
}

TEST_F(Rebuild, FilesRunInNameOrderIgnoringCase) {
    script("b_Two.sql", "select 2\nGO\n");
    script("A_one.sql", "select 1\nGO\n");
    script("c_THREE.SQL", "select 3\nGO\n");
    script("notes.txt", "select 4\nGO\n");
    script(".hidden.sql", "select 5\nGO\n");
    rebuild();
    EXPECT_EQ(db.received(), (std::vector<std::string>{"\nselect 1", "\nselect 2", "\nselect 3"}));
    EXPECT_EQ(lb_1.items(), (std::vector<Text>{"A_one.sql", "b_Two.sql", "c_THREE.SQL"}));
    EXPECT_EQ(lb_2.item_text(1), "c_THREE.SQL" + gbk(u8"完成"));
    EXPECT_EQ(lb_2.item_text(6), "A_one.sql");
}

TEST_F(Rebuild, AnEmptyDirectoryListsNothingAndSucceeds) {
    lb_2.insert_item("older line", lb_2.total_items() + 1);
    rebuild();
    EXPECT_TRUE(db.received().empty());
    EXPECT_EQ(lb_2.items(), std::vector<Text>{"older line"});
    EXPECT_EQ(boxes(), std::vector<std::string>{success()});
}

TEST_F(Rebuild, AMissingScriptDirectoryRunsNothingAndSaysSo) {
    fs::remove(suite.path() / "32k");
    rebuild();
    EXPECT_TRUE(db.received().empty());
    EXPECT_TRUE(lb_2.items().empty());
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].title, gbk(u8"提示"));
    EXPECT_EQ(host.boxes[0].text.find(gbk(u8"存储过程重建未执行：无法读取脚本目录 ")), 0u);
}

TEST_F(Rebuild, WithoutAPathValueNothingIsListedOrRun) {
    // Files under <current directory>/32k/ must not be picked up when PATH is missing.
    for (const auto& values : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {}, {{"PATH", ""}}, {{"PATH", "   "}}, {{"DATABASE", "suite"}}}) {
        set_registry(values);
        host.boxes.clear();
        lb_1.reset();
        lb_1.insert_item("left over", lb_1.total_items() + 1);
        rebuild();
        EXPECT_TRUE(db.received().empty());
        EXPECT_EQ(lb_1.total_items(), 0);
        EXPECT_TRUE(lb_2.items().empty());
        EXPECT_EQ(boxes(), std::vector<std::string>{
                               gbk(u8"提示") + " / " +
                               gbk(u8"存储过程重建未执行：未配置脚本目录（注册表值 PATH 为空）。")});
    }
}

TEST_F(Rebuild, ScriptsThatCannotBeReadAreFailedBatchesWithTheirReason) {
    // Another program's lock on one script, a name that has no GBK spelling (an emoji, which
    // code page 936 lacks) for another; the readable script still runs.
    script("a_locked.sql", "select 1\nGO\n");
    script("b_\xF0\x9F\x98\x80.sql", "select 2\nGO\n");
    script("c_fine.sql", "select 3\nGO\n");
    const int lock = ::open((suite.path() / "32k" / "a_locked.sql").c_str(), O_RDONLY);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    rebuild();
    ::close(lock);
    EXPECT_EQ(db.received(), (std::vector<std::string>{"\nselect 3"}));
    const Text fail = gbk(u8"失败:") + "-1" + gbk(u8"无法打开脚本文件：");
    EXPECT_NE(std::find(lb_2.items().begin(), lb_2.items().end(),
                        "a_locked.sql" + fail + gbk(u8"文件被其他程序锁定")),
              lb_2.items().end());
    EXPECT_NE(
        std::find(lb_2.items().begin(), lb_2.items().end(), "b_?.sql" + fail + gbk(u8"文件名没有 GBK 写法")),
        lb_2.items().end());
    EXPECT_EQ(boxes(), std::vector<std::string>{gbk(u8"提示") + " / " +
                                                gbk(u8"存储过程重建完成，其中 2 个批处理失败，详见列表。")});
}

TEST_F(Rebuild, ABatchWithBytesThatAreNotGbkIsNotSentAndSaysWhere) {
    // 0xFF starts no GBK character; the driver would have sent '?' in its place. The batch
    // around it fails, the batches before and after it run.
    script("a.sql", "select 1\nGO\nselect 2\nselect 'x\xFF'\nGO\nselect 3\nGO\n");
    rebuild();
    EXPECT_EQ(db.received(), (std::vector<std::string>{"\nselect 1", "\nselect 3"}));
    EXPECT_EQ(lb_2.item_text(2), "a.sql" + gbk(u8"失败:") + "-1" +
                                     gbk(u8"第 4 行第 10 字节不是有效的 GBK 字符，该批处理未执行"));
    EXPECT_EQ(boxes(), std::vector<std::string>{gbk(u8"提示") + " / " +
                                                gbk(u8"存储过程重建完成，其中 1 个批处理失败，详见列表。")});
}

TEST_F(Rebuild, TheRebuildIsCommittedBeforeItsClosingBox) {
    // In transaction mode, as the upgrade command runs it: once the box is up, losing the
    // connection (the server rolls back its open work) keeps the rebuilt programs.
    db.session.set_auto_commit(false);
    script("a.sql", "create procedure up_kept as select 1\nGO\n");
    rebuild();
    EXPECT_EQ(boxes(), std::vector<std::string>{success()});
    EXPECT_EQ(db.scalar("EXEC sp_testserver_fault 'drop_after', 0"), "");
    db.session.execute_immediate("select 1");
    EXPECT_NE(db.session.sql_code(), 0) << "the connection was dropped";
    EXPECT_EQ(db.scalar("select count(*) from sysobjects where name = 'up_kept'"), "1");
}

// A batch between two programs of one script rolls the transaction back: the rebuild goes on
// in a new transaction, and the program the rollback undid is a failure of its own, in the
// list and the closing box's count.
TEST_F(Rebuild, AProgramTheTransactionsEndUndidIsAFailure) {
    db.session.set_auto_commit(false);
    script("01_a.sql",
           "create procedure up_a1 as select 1\nGO\nselect convert(int, 'x')\nGO\n"
           "create procedure up_a3 as select 3\nGO\n");
    script("02_b.sql", "create procedure up_b1 as select 1\nGO\n");
    schemalift::ListBoxSink sink(host, &lb_1, &lb_2);
    const schemalift::RebuildOutcome outcome = schemalift::wf_exec_sql(host, db.session, sink);
    EXPECT_EQ(boxes(), std::vector<std::string>{gbk(u8"提示") + " / " +
                                                gbk(u8"存储过程重建完成，其中 2 个批处理失败，详见列表。")});
    ASSERT_EQ(outcome.undone.size(), 1u);
    EXPECT_EQ(outcome.undone[0].name, "up_a1");
    EXPECT_EQ(outcome.undone[0].batch, 1);
    const Text undone_line = "01_a.sql" + gbk(u8"失败:-1") + "01_a.sql" + gbk(u8" 第 1 个批处理创建的 ") +
                             "up_a1" + gbk(u8" 已随事务撤销（事务在 ") + "01_a.sql" +
                             gbk(u8" 第 2 个批处理后结束）");
    const std::vector<Text> lines = lb_2.items();
    EXPECT_NE(std::find(lines.begin(), lines.end(), undone_line), lines.end()) << lines.front();
    EXPECT_EQ(db.scalar("select count(*) from sysobjects where name = 'up_a1'"), "0");
    for (const char* kept : {"up_a3", "up_b1"})
        EXPECT_EQ(db.scalar(std::string("select count(*) from sysobjects where name = '") + kept + "'"), "1")
            << kept;
}

// A script that sets QUOTED_IDENTIFIER and ANSI_NULLS off leaves them to its own file: the next
// file's programs are created under the tool's options, where a "double-quoted" text on a
// table is a column name, and one the table does not have fails the CREATE with 207.
TEST_F(Rebuild, AScriptsSetDoesNotCarryIntoTheNextFile) {
    script("01_off.sql",
           "SET QUOTED_IDENTIFIER OFF\nGO\nSET ANSI_NULLS OFF\nGO\ncreate table t_dq (k int)\nGO\n"
           "create procedure up_off as select \"text\" from t_dq\nGO\n");
    script("02_next.sql",
           "create procedure up_next as select 1\nGO\n"
           "create procedure up_dq as select \"text\" from t_dq\nGO\n");
    rebuild();
    EXPECT_EQ(boxes(), std::vector<std::string>{gbk(u8"提示") + " / " +
                                                gbk(u8"存储过程重建完成，其中 1 个批处理失败，详见列表。")});
    EXPECT_EQ(lb_2.item_text(2), "02_next.sql" + gbk(u8"失败:-1") + "Invalid column name 'text'.");
    const char* flags =
        "select str(uses_quoted_identifier, 1) + str(uses_ansi_nulls, 1) from sys.sql_modules "
        "where object_id = object_id('%s')";
    char query[256];
    std::snprintf(query, sizeof query, flags, "up_off");
    EXPECT_EQ(db.scalar(query), "00");
    std::snprintf(query, sizeof query, flags, "up_next");
    EXPECT_EQ(db.scalar(query), "11");
    EXPECT_EQ(db.received(true).front(), schemalift::tool_session_options(true)) << "before the first file";
}

TEST_F(Rebuild, ACommitThatFailsIsNotReportedAsARebuild) {
    db.session.set_auto_commit(false);
    EXPECT_EQ(db.scalar("EXEC sp_testserver_fault 'drop_on', N'@@TRANCOUNT > 0 COMMIT TRAN'"), "");
    script("a.sql", "create procedure up_lost as select 1\nGO\n");
    rebuild();
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text.find(gbk(u8"存储过程重建未能提交，重建的存储过程没有保存。(错误信息：")), 0u)
        << host.boxes[0].text;
    EXPECT_EQ(lb_2.item_text(1).find(gbk(u8"存储过程重建提交失败:-1")), 0u) << lb_2.item_text(1);
    EXPECT_EQ(db.scalar("EXEC sp_testserver_fault 'clear'"), "");
    EXPECT_EQ(db.scalar("select count(*) from sysobjects where name = 'up_lost'"), "0");
}

// The suite's own script directory, run over the suite's login: one batch of 03_with_bad_batch.sql
// is rejected, and the statement after the last separator of 04_view_trailing.sql runs.
TEST(RebuildSuite, RebuildsTheSuiteScriptDirectory) {
    Database db(suite_fixture_login());
    ASSERT_TRUE(db.ok()) << db.error();
    set_registry({{"PATH", testing_support::fixtures_dir() + "/suite_path"}});
    schemalift::TestHost host;
    schemalift::ListBox lb_1{host, true};
    schemalift::ListBox lb_2{host, false};

    schemalift::ListBoxSink sink(host, &lb_1, &lb_2);
    schemalift::wf_exec_sql(host, db.session, sink);

    EXPECT_EQ(lb_1.items(), (std::vector<Text>{"01_up_report_daily.sql", "02_tr_gift_certificate.sql",
                                               "03_with_bad_batch.sql", "04_view_trailing.sql"}));
    std::vector<Text> failures;
    for (const Text& line : lb_2.items())
        if (line.find(gbk(u8"失败:")) != Text::npos)
            failures.push_back(line.substr(0, line.find(gbk(u8"失败:"))));
    EXPECT_EQ(failures, std::vector<Text>{"03_with_bad_batch.sql"});
    EXPECT_EQ(lb_2.total_items(), 9);
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, gbk(u8"存储过程重建完成，其中 1 个批处理失败，详见列表。"));
    db.session.commit();
    for (const char* name : {"up_report_daily", "tr_gift_certificate", "up_cashier_list", "up_cashier_count",
                             "v_item_price", "up_never_run"})
        EXPECT_EQ(db.scalar(std::string("select OBJECTPROPERTY(OBJECT_ID('") + name + "'), 'IsEncrypted')"),
                  "0")
            << name;
}

}  // namespace
}  // namespace rebuild_test
