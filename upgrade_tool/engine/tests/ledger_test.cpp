// The ledger of an upgrade run and the check against V10, against the test server through the
// tool's real ODBC Session, on the suite fixture and variants that show each kind of failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "check_v10.h"
#include "host/text.h"
#include "ledger.h"
#include "upgrade.h"
#include "upgrade_support.h"

namespace engine_tests {
namespace {

using schemalift::Ledger;
using schemalift::LedgerEntry;
using schemalift::LedgerSession;
using schemalift::Outcome;

#define REQUIRE_READY(db) ASSERT_EQ((db).problem(), "")

std::string utf8(const std::string& gbk) { return schemalift::text::to_utf8(gbk); }

Ledger upgrade(SuiteDatabase& db) {
    Ledger ledger;
    LedgerSession session(db.session(), ledger);
    {
        schemalift::ListBoxSink boxes(db.host);
        schemalift::wf_dbupgrade_2007(session, boxes);
    }
    return ledger;
}

std::vector<std::string> unexpected(const Ledger& ledger) {
    std::vector<std::string> out;
    for (const LedgerEntry* e : ledger.unexpected_failures())
        out.push_back(utf8(e->item + " " + e->object) + ": " + std::to_string(e->error) + " " +
                      utf8(e->message));
    return out;
}

std::vector<std::string> differences(schemalift::Session& session) {
    std::vector<std::string> out;
    for (const auto& d : schemalift::verify_v10(session).differences) out.push_back(utf8(difference_line(d)));
    return out;
}

const LedgerEntry* entry(const Ledger& ledger, const std::string& item) {
    for (const auto& e : ledger.entries())
        if (e.item == item && e.kind != schemalift::RequestKind::Transaction) return &e;
    return nullptr;
}

// The classification of an answer, by the errors it holds and the item's expected numbers.
TEST(LedgerClassify, AFailureIsExpectedOnlyWhenEveryErrorIsOneTheItemNames) {
    using schemalift::SqlMessage;
    using schemalift::SqlStatus;
    namespace ex = schemalift::expected;
    const SqlMessage key{1779, 0, 16, "42000", "Table 't' already has a primary key defined on it."};
    const SqlMessage constraint{1750, 0, 16, "42000",
                                "Could not create constraint or index. See previous errors."};
    const SqlMessage terminated{3621, 0, 0, "01000", "The statement has been terminated."};
    const SqlMessage duplicate{2627, 0, 14, "23000", "Violation of PRIMARY KEY constraint 'PK_t'."};
    const SqlMessage exists{2714, 0, 16, "42S01", "There is already an object named 't' in the database."};
    const SqlMessage lock{1222, 0, 16, "HYT00", "Lock request time out period exceeded."};
    const SqlMessage lost{0, 0, 0, "08S01", "Communication link failure"};
    struct Case {
        const char* what;
        std::vector<SqlMessage> messages;
        std::span<const long> expected;
        Outcome outcome;
    };
    const Case cases[] = {
        {"a key that is there", {key, constraint}, ex::kKeyExists, Outcome::ExpectedFailure},
        {"a row that is there, with its information",
         {duplicate, terminated},
         ex::kRowExists,
         Outcome::ExpectedFailure},
        {"a table that is there", {exists}, ex::kObjectExists, Outcome::ExpectedFailure},
        {"a table that is there, for an item that expects nothing", {exists}, {}, Outcome::UnexpectedFailure},
        {"an expected number on another kind of item",
         {exists},
         ex::kColumnExists,
         Outcome::UnexpectedFailure},
        {"a lock timeout", {lock}, ex::kObjectExists, Outcome::UnexpectedFailure},
        {"an expected error beside an unexpected one",
         {duplicate, lock},
         ex::kRowExists,
         Outcome::UnexpectedFailure},
        {"a lost connection", {lost}, ex::kRowExists, Outcome::UnexpectedFailure},
    };
    for (const auto& c : cases) {
        SqlStatus status{-1, c.messages.front().number, c.messages.front().text, c.messages};
        EXPECT_EQ(schemalift::classify(status, c.expected), c.outcome) << c.what;
    }
    EXPECT_EQ(schemalift::classify(SqlStatus{}, ex::kObjectExists), Outcome::Done);
    EXPECT_EQ(schemalift::classify(SqlStatus{100, 0, {}, {}}, {}), Outcome::Done)
        << "no row is not a failure";
}

TEST(Ledger, CleanUpgradeHasNoUnexpectedFailureAndNoDifferenceThenASecondRunOnlyExpectedOnes) {
    SuiteDatabase db;
    REQUIRE_READY(db);
    const Ledger first = upgrade(db);
    EXPECT_EQ(unexpected(first), std::vector<std::string>{});
    EXPECT_EQ(differences(db.session()), std::vector<std::string>{});
    // Every statement and commit of the run is there, named by its item.
    EXPECT_EQ(first.counts().done + first.counts().expected_failures, first.entries().size());
    ASSERT_NE(entry(first, "A36"), nullptr);
    EXPECT_EQ(entry(first, "A36")->object, "create table t_sys_qzpay");
    ASSERT_NE(entry(first, "C12/17"), nullptr);
    EXPECT_EQ(entry(first, "C12/17")->object, "add column t_sys_menu.hit_count");
    ASSERT_NE(entry(first, "A1/1"), nullptr);
    EXPECT_EQ(entry(first, "A1/1")->object, "create table t_rm_gift_type");

    // The level is 20200702 now: the second run repeats step C, whose every failure is expected.
    const Ledger second = upgrade(db);
    EXPECT_EQ(unexpected(second), std::vector<std::string>{});
    EXPECT_GT(second.counts().expected_failures, 0u);
    const LedgerEntry* table = entry(second, "C1");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->outcome, Outcome::ExpectedFailure);
    EXPECT_EQ(table->error, 2714);
    // A key that is there answers 1779 and 1750: both messages are in the ledger.
    const LedgerEntry* key = entry(second, "C2");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->outcome, Outcome::ExpectedFailure);
    ASSERT_GE(key->messages.size(), 2u);
    EXPECT_EQ(key->messages[0].number, 1779);
    EXPECT_EQ(key->messages[1].number, 1750);
    EXPECT_EQ(key->messages[0].sqlstate, "42000");
    EXPECT_TRUE(key->messages[0].is_error());
    EXPECT_EQ(differences(db.session()), std::vector<std::string>{});
}

TEST(Ledger, AColumnThereWithAnotherTypeIsAnExpectedFailureAndADifference) {
    SuiteDatabase db({"copy_rate_varchar.sql"});
    REQUIRE_READY(db);
    const Ledger ledger = upgrade(db);
    const LedgerEntry* add = entry(ledger, "A56");
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->object, "add column t_bd_item_cls.copy_rate");
    EXPECT_EQ(add->outcome, Outcome::ExpectedFailure);
    EXPECT_EQ(add->error, 2705);
    EXPECT_EQ(unexpected(ledger), std::vector<std::string>{});
    EXPECT_EQ(differences(db.session()),
              std::vector<std::string>{
                  "t_bd_item_cls.copy_rate: V10 numeric(16,4) NULL default 0, found varchar(2) NULL"});
}

TEST(Ledger, ASeedRowThereWithOtherValuesIsAnExpectedFailureAndADifference) {
    SuiteDatabase db({"menu_v000_other.sql"});
    REQUIRE_READY(db);
    const Ledger ledger = upgrade(db);
    const LedgerEntry* menu = entry(ledger, "A2");
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->object, "menu V000");
    EXPECT_EQ(menu->outcome, Outcome::ExpectedFailure);
    EXPECT_EQ(menu->error, 2627);
    EXPECT_EQ(unexpected(ledger), std::vector<std::string>{});
    EXPECT_EQ(
        differences(db.session()),
        std::vector<std::string>{"t_sys_menu V000: V10 menu_name '营销', menu_df_name '营销', sort_no '20', "
                                 "menu_name_new '营销', found menu_name '旧营销', menu_df_name '旧营销', "
                                 "sort_no '7', menu_name_new '旧营销'"});
}

// A second connection of the suite's login that holds the database's write lock in an open
// transaction until release().
class LockHolder {
public:
    explicit LockHolder(SuiteDatabase& db) {
        std::string password = read_file(testing_support::fixtures_dir() + "/qzposv9.password");
        while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
        session_.settings.dbms = schemalift::Text(schemalift::kMssDbms);
        session_.settings.server_name = db.server().server_name();
        session_.settings.database = "qzpos";
        session_.settings.log_id = "qzposv9";
        session_.settings.log_pass = password;
        session_.connect();
        session_.execute_immediate("update t_bd_item_cls set item_clsname = item_clsname");
    }
    bool holding() const { return session_.sql_code() == 0; }
    void release() { session_.commit(); }

private:
    schemalift::OdbcSession session_;
};

TEST(Ledger, ATableLockedByASecondConnectionIsAnUnexpectedFailureWithTheDifferencesItLeaves) {
    SuiteDatabase db({}, {"--lock-timeout-ms", "100"});
    REQUIRE_READY(db);
    LockHolder holder(db);
    ASSERT_TRUE(holder.holding());
    // The first statements of the upgrade wait for the lock in vain; then it is released.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        holder.release();
    });
    const Ledger ledger = upgrade(db);
    release.join();
    const LedgerEntry* create = entry(ledger, "A1/1");
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(create->object, "create table t_rm_gift_type");
    EXPECT_EQ(create->outcome, Outcome::UnexpectedFailure);
    EXPECT_EQ(create->error, 1222);
    EXPECT_EQ(utf8(create->message), "Lock request time out period exceeded.");
    const auto found = differences(db.session());
    EXPECT_NE(std::find(found.begin(), found.end(), "t_rm_gift_type: V10 table, found missing"), found.end())
        << ::testing::PrintToString(found);
    // The rest of the run, after the release, went through.
    const LedgerEntry* later = entry(ledger, "C1");
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->outcome, Outcome::Done);
}

TEST(Ledger, ADroppedConnectionLeavesUnexpectedFailuresAndTheCheckSaysItCannotRead) {
    SuiteDatabase db({}, {"--drop-on", "t_cn_history"});
    REQUIRE_READY(db);
    const Ledger ledger = upgrade(db);
    const LedgerEntry* dropped = entry(ledger, "A44");
    ASSERT_NE(dropped, nullptr);
    EXPECT_EQ(dropped->outcome, Outcome::UnexpectedFailure);
    EXPECT_FALSE(dropped->messages.empty());
    // Everything after it fails too, and nothing of it is taken for an object already there.
    const LedgerEntry* later = entry(ledger, "C1");
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->outcome, Outcome::UnexpectedFailure);
    const auto check = schemalift::verify_v10(db.session());
    EXPECT_FALSE(check.complete);
    ASSERT_FALSE(check.differences.empty());
    EXPECT_EQ(check.differences[0].object, "catalogue");
}

}  // namespace
}  // namespace engine_tests
