// The rebuild's transaction watch against the test server over the real ODBC session: the
// reproduction of a batch that rolls the transaction back between two programs of one script,
// a script's own COMMIT, and autocommit, where there is no transaction to lose.
#include <gtest/gtest.h>

#include <algorithm>

#include "support.h"
#include "transaction_watch.h"

namespace rebuild_test {
namespace {

using schemalift::UndoneProgram;

class Watch : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db.ok()) << db.error();
        db.session.set_auto_commit(false);
    }
    // Runs one batch and hands it to the watch; the names of the programs it reports undone.
    std::vector<Text> batch(const Text& file, int number, const Text& text) {
        db.session.execute_immediate(text);
        const bool ok = db.session.sql_code() == 0;
        std::vector<Text> names;
        for (const UndoneProgram& p : watch.after_batch(file, number, text, ok))
            names.push_back(p.file + "#" + std::to_string(p.batch) + " " + p.name);
        return names;
    }
    Text exists(const std::string& name) {
        return db.scalar("select count(*) from sysobjects where name = '" + name + "'");
    }

    Database db;
    schemalift::TransactionWatch watch{db.session};
};

TEST_F(Watch, ABatchThatRollsTheTransactionBackNamesThePrograms) {
    EXPECT_EQ(batch("01_a.sql", 1, "create procedure up_a1 as select 1"), std::vector<Text>{});
    EXPECT_EQ(batch("01_a.sql", 2, "select convert(int, 'x')"), std::vector<Text>{"01_a.sql#1 up_a1"});
    EXPECT_EQ(batch("01_a.sql", 3, "create procedure up_a3 as select 3"), std::vector<Text>{});
    EXPECT_EQ(batch("02_b.sql", 1, "create procedure up_b1 as select 1"), std::vector<Text>{});
    db.session.commit();
    ASSERT_EQ(db.session.sql_code(), 0) << db.session.sql_err_text();
    EXPECT_EQ(exists("up_a1"), "0");
    EXPECT_EQ(exists("up_a3"), "1");
    EXPECT_EQ(exists("up_b1"), "1");
    // The loss is a failed request of its own, with the server's message naming both batches.
    std::vector<Text> sent = db.received(true);
    EXPECT_NE(std::find_if(sent.begin(), sent.end(),
                           [](const Text& t) {
                               return t.rfind("IF OBJECT_ID(N'up_a1') IS NULL RAISERROR(N'01_a.sql", 0) == 0;
                           }),
              sent.end());
}

TEST_F(Watch, AScriptsOwnCommitLosesNothing) {
    EXPECT_EQ(batch("a.sql", 1, "create procedure up_c1 as select 1"), std::vector<Text>{});
    EXPECT_EQ(batch("a.sql", 2, "commit"), std::vector<Text>{});
    EXPECT_EQ(exists("up_c1"), "1");
}

TEST_F(Watch, AScriptsRollbackNamesWhatItUndid) {
    EXPECT_EQ(batch("a.sql", 1, "create procedure up_r1 as select 1"), std::vector<Text>{});
    EXPECT_EQ(batch("b.sql", 1, "create view v_r2 as select 1 as one"), std::vector<Text>{});
    EXPECT_EQ(batch("b.sql", 2, "rollback"), (std::vector<Text>{"a.sql#1 up_r1", "b.sql#1 v_r2"}));
}

TEST_F(Watch, UnderAutocommitNothingIsAskedOrLost) {
    db.session.set_auto_commit(true);
    db.received();
    EXPECT_EQ(batch("a.sql", 1, "create procedure up_x as select 1"), std::vector<Text>{});
    EXPECT_EQ(batch("a.sql", 2, "select convert(int, 'x')"), std::vector<Text>{});
    EXPECT_EQ(db.received(true).size(), 2u) << "no @@TRANCOUNT look";
}

}  // namespace
}  // namespace rebuild_test
