// The chain's results as a script reads them: the exit status of the whole run, the counts line,
// the table's width, the rows --failed writes and the parts --shard takes.
#include <gtest/gtest.h>

#include <set>

#include "chain.h"

namespace schemalift::cli {
namespace {

StoreResult result(std::string store, std::string outcome, int exit = kExitOk) {
    StoreResult r;
    r.store = std::move(store);
    r.result = std::move(outcome);
    r.exit = exit;
    return r;
}

TEST(Chain, ExitStatusSaysSomethingTrueOfTheWholeRun) {
    struct Case {
        std::vector<std::string> outcomes;
        int exit;
    };
    const Case cases[] = {
        {{"upgraded", "skipped"}, kExitOk},
        {{"skipped", "skipped"}, kExitOk},
        {{"upgraded", "failed", "refused"}, kExitFailed},
        {{"refused", "skipped"}, kExitRefused},
        {{"refused", "refused"}, kExitRefused},
        {{"upgraded", "refused", "skipped"}, kExitPartlyRefused},
        {{"ready", "refused"}, kExitRefused},
        {{"ready", "skipped"}, kExitOk},
    };
    for (const Case& c : cases) {
        std::vector<StoreResult> results;
        for (const auto& o : c.outcomes) results.push_back(result("s" + std::to_string(results.size()), o));
        EXPECT_EQ(chain_exit_status(results), c.exit) << c.outcomes.size();
    }
    // A store upgraded whose report could not be written counts as failed.
    EXPECT_EQ(chain_exit_status({result("a", "upgraded", kExitFailed)}), kExitFailed);
}

TEST(Chain, TheLastLineCountsTheOutcomes) {
    std::vector<StoreResult> results;
    for (const char* o :
         {"upgraded", "refused", "failed", "refused", "skipped", "upgraded", "refused", "refused"})
        results.push_back(result("s", o));
    EXPECT_EQ(outcome_counts(results), "8 stores: 2 upgraded, 1 failed, 1 skipped, 4 refused");
    EXPECT_EQ(outcome_counts({result("s", "skipped")}), "1 store: 1 skipped");
}

TEST(Chain, TheTableFitsEightyColumnsAndWideBringsTheReportsBack) {
    StoreResult r = result("north-01", "refused");
    r.server_name = "10.1.4.20,1433";
    r.database = "qzpos";
    r.reasons = {"no connection: Unable to connect: Adaptive Server is unavailable or does not exist",
                 "the script directory is not configured"};
    r.report = "/var/lib/reports/qzpos_10_1_4_20_1433_20261218-214500.txt";
    const std::string narrow = chain_table({r});
    std::size_t start = 0;
    for (std::size_t end; (end = narrow.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 80u) << narrow.substr(start, end - start);
    EXPECT_EQ(narrow.find("report"), std::string::npos);
    const std::string wide = chain_table({r}, true);
    EXPECT_NE(wide.find("report"), std::string::npos);
    EXPECT_NE(wide.find(r.report), std::string::npos);
    EXPECT_NE(wide.find("the script directory is not configured"), std::string::npos);
}

TEST(Chain, WideNamesEachDatabasesBackupAndSnapshot) {
    StoreResult r = result("north-02", "failed", kExitFailed);
    SafetyRecord kept, none;
    kept.database = "qzpos";
    kept.backup = VerifiedBackup{};
    kept.backup->path = "D:\\Backup\\qzpos_20200702_20261219T052500Z.bak";
    kept.snapshot = "qzpos_pre_v10_20261219T052500Z";
    none.database = "LakeSide";
    none.backup = VerifiedBackup{};
    none.backup->path = "D:\\Backup\\LakeSide_20200405_20261219T052501Z.bak";
    none.snapshot_note = "no snapshots on this edition";
    r.safety = {kept, none};
    const std::string wide = chain_table({r}, true);
    EXPECT_NE(wide.find("backup"), std::string::npos);
    EXPECT_NE(wide.find("D:\\Backup\\qzpos_20200702_20261219T052500Z.bak; "
                        "D:\\Backup\\LakeSide_20200405_20261219T052501Z.bak"),
              std::string::npos)
        << wide;
    EXPECT_NE(wide.find("qzpos_pre_v10_20261219T052500Z, kept; none (no snapshots on this edition)"),
              std::string::npos)
        << wide;
    EXPECT_EQ(chain_table({r}).find("qzpos_pre_v10"), std::string::npos);
}

TEST(Chain, FailedRowsAreAChainFileOfTheStoresThatDidNotEndClean) {
    std::vector<ChainStore> stores(3);
    stores[0].store = "a";
    stores[1].store = "b, the \"second\"";
    stores[2].store = "c";
    for (auto& s : stores) {
        s.target.server_name = "10.1.4.20,1433";
        s.target.database = "qzpos";
    }
    stores[1].settings_cell = "b.ini";
    EXPECT_EQ(failed_rows(stores, {result("a", "upgraded"), result("b", "refused"), result("c", "failed")}),
              "store,server,database,settings,suite_path\n"
              "\"b, the \"\"second\"\"\",\"10.1.4.20,1433\",qzpos,b.ini,\n"
              "c,\"10.1.4.20,1433\",qzpos,,\n");
    // The rehearsal's and the undo's result words: clean and undone are not taken.
    EXPECT_EQ(failed_rows(stores, std::vector<std::string>{"clean", "undone", "refused"}),
              "store,server,database,settings,suite_path\n"
              "c,\"10.1.4.20,1433\",qzpos,,\n");
}

TEST(Chain, ShardsCoverEveryStoreExactlyOnce) {
    for (int n : {1, 2, 3, 7}) {
        std::set<std::string> seen;
        for (int i = 0; i < 500; ++i) {
            const std::string store = "store-" + std::to_string(i);
            int parts = 0;
            for (int k = 1; k <= n; ++k) parts += in_shard(store, k, n);
            EXPECT_EQ(parts, 1) << store << " of " << n;
        }
    }
    // The part depends on the name alone.
    EXPECT_EQ(in_shard("north-01", 2, 4), in_shard(std::string("north-") + "01", 2, 4));
}

}  // namespace
}  // namespace schemalift::cli
