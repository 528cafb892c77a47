// The pass's journal on its own: what it writes before and after each request, what a reader
// makes of a journal cut short anywhere, and where it goes at the end.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host/replace_file.h"
#include "journal.h"
#include "report.h"
#include "temp_dir.h"

namespace schemalift {
namespace {

using testing_support::TempDir;

const auto kStarted = std::chrono::system_clock::time_point(std::chrono::seconds(1766131262));

std::string content_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

LedgerEntry entry(Text item, Text object, RequestKind kind = RequestKind::Statement) {
    LedgerEntry e;
    e.item = std::move(item);
    e.object = std::move(object);
    e.kind = kind;
    e.started = kStarted;
    return e;
}

std::unique_ptr<RunJournal> created(const TempDir& dir) {
    auto journal = RunJournal::create(dir.path(), "127.0.0.1,1433", "qzpos", kStarted, "run-1");
    EXPECT_TRUE(journal.ok()) << (journal.ok() ? "" : text::to_utf8(journal.error()));
    return journal.ok() ? std::move(*journal) : nullptr;
}

TEST(Journal, EachRequestIsWrittenBeforeItIsSentAndCompletedAfter) {
    TempDir dir;
    auto journal = created(dir);
    ASSERT_TRUE(journal);
    const std::string name = journal->path().filename().string();
    EXPECT_EQ(name.substr(0, 21), "qzpos_127_0_0_1_1433_");
    EXPECT_EQ(name.substr(name.size() - 8), ".journal");
    EXPECT_TRUE(held_for_appending(tool_path(journal->path())));

    LedgerEntry a = entry("A1", "create table t_sys_qzpay");
    journal->sending(a);
    // Sent, not answered: the line stops after its object, and a reader says it is in flight.
    std::optional<JournalRecord> r = read_journal(journal->path());
    ASSERT_TRUE(r);
    EXPECT_EQ((std::tuple{r->server, r->database, r->run_id, r->sent, r->ended, r->running}),
              (std::tuple{std::string("127.0.0.1,1433"), std::string("qzpos"), std::string("run-1"),
                          std::size_t{1}, false, true}));
    EXPECT_EQ(r->in_flight, "A1 create table t_sys_qzpay");

    a.outcome = Outcome::ExpectedFailure;
    a.error = 2714;
    a.message = "There is already an object named 't_sys_qzpay'\tin\nthe database.";
    a.milliseconds = 1.5;
    journal->answered(a);
    LedgerEntry c = entry("A1", "commit", RequestKind::Transaction);
    journal->sending(c);
    journal->answered(c);
    r = read_journal(journal->path());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->in_flight);
    EXPECT_EQ(
        (std::tuple{r->sent, r->counts.done, r->counts.expected_failures, r->commits, r->last_commit}),
        (std::tuple{std::size_t{2}, std::size_t{1}, std::size_t{1}, std::size_t{1}, std::string("A1")}));
    // No text of a request can break a line or a field.
    const std::string all = content_of(journal->path());
    EXPECT_NE(all.find("'t_sys_qzpay'\\x09in\\x0Athe database."), std::string::npos) << all;

    // The report written: the journal goes.
    const std::filesystem::path path = journal->path();
    journal->finish("clean", false);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Journal, KeptWithItsEndLineWhenTheReportIsNotWrittenAndNamesAreNeverShared) {
    TempDir dir;
    auto first = created(dir);
    auto second = created(dir);  // the same database, server and second: the next number
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->path(), second->path());
    EXPECT_NE(second->path().filename().string().find("-2.journal"), std::string::npos);
    first->finish("failed", true);
    const std::filesystem::path path = first->path();
    first.reset();
    std::optional<JournalRecord> r = read_journal(path);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ended);
    EXPECT_EQ(r->verdict, "failed");
    EXPECT_FALSE(r->running);  // its writer is gone
    // Only the second is a run that did not end (and it is going on now).
    const std::vector<JournalRecord> open = unfinished_runs("qzpos", "127.0.0.1,1433", dir.path());
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].path, second->path());
    EXPECT_TRUE(open[0].running);
}

TEST(Journal, AJournalCutShortAnywhereIsReadForWhatItHolds) {
    const std::string head = "schemalift_v10 journal 1\tsrv\tqzpos\t2026-12-19 08:01:02.000\trun-1\n";
    const std::string done =
        "1\t2026-12-19 08:01:02.001\tstatement\tlevel\tselect UPGRADE_DATE\tdone\t0.2\t\n";
    const std::string sent = "2\t2026-12-19 08:01:02.002\tstatement\tA1\tcreate table t\t";
    struct Case {
        std::string content;
        std::size_t sent;
        std::optional<std::string> in_flight;
        bool ended;
    };
    const Case cases[] = {
        {head, 0, std::nullopt, false},
        {head + done, 1, std::nullopt, false},
        {head + done + sent, 2, "A1 create table t", false},
        {head + done + sent.substr(0, sent.size() - 1), 2, "A1 create table t", false},  // torn in its object
        {head + done + sent.substr(0, 20), 1, std::nullopt, false},  // torn before its item
        {head + done + "end\t2026-12-19 08:01:03.000\tclean\n", 1, std::nullopt, true},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::filesystem::path path = dir.path() / "j.journal";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
        const std::optional<JournalRecord> r = read_journal(path);
        ASSERT_TRUE(r) << c.content;
        EXPECT_EQ((std::tuple{r->sent, r->in_flight, r->ended}), (std::tuple{c.sent, c.in_flight, c.ended}))
            << c.content;
    }
    std::ofstream(dir.path() / "other.journal") << "not a journal\n";
    EXPECT_FALSE(read_journal(dir.path() / "other.journal"));
}

}  // namespace
}  // namespace schemalift
