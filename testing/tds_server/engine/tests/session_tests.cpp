// Sessions and application locks: sys.dm_exec_sessions lists each login's session with its
// host, program and current database; sp_getapplock and sp_releaseapplock answer with SQL
// Server's return codes, a lock of one session keeps another out until it is released, the
// transaction ends or the session closes; msdb holds the backup history a script can fill.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "engine.h"
#include "recording_sink.h"

namespace tsql {
namespace {

using testing::rows_of;
using testing::run;
using testing::scalar;

constexpr char kGet[] =
    "declare @r int exec @r = sp_getapplock @Resource = N'upgrade' , @LockMode = 'Exclusive' , "
    "@LockOwner = 'Session' , @LockTimeout = 0 select @r";

class Sessions : public ::testing::Test {
protected:
    Sessions() : engine_(EngineOptions{"TDSTEST", std::string("pw"), 300}) {
        std::string error;
        EXPECT_TRUE(
            engine_.run_script("create database suite\ngo\ncreate database other\ngo\n"
                               "create login clerk with password = 'pw1', default_database = suite\n",
                               error))
            << error;
    }
    std::unique_ptr<Connection> login(const std::string& host, const std::string& program) {
        auto r = engine_.login({"clerk", "pw1", "", program, host});
        EXPECT_TRUE(r.connection);
        return std::move(r.connection);
    }
    Engine engine_;
};

TEST_F(Sessions, ListedWithHostProgramAndDatabase) {
    auto a = login("till-1", "pos");
    auto b = login("office", "schemalift");
    run(*b, "use other");
    const char* q =
        "select host_name + '|' + program_name + '|' + login_name + '|' + db_name ( database_id ) "
        "from sys.dm_exec_sessions where is_user_process = 1 and session_id <> @@spid";
    EXPECT_EQ(scalar(*a, q), "office|schemalift|clerk|other");
    EXPECT_EQ(scalar(*b, q), "till-1|pos|clerk|suite");
    EXPECT_EQ(scalar(*a, "select count(*) from sys.dm_exec_sessions where database_id = db_id ( N'suite' )"),
              "1");
    b.reset();
    EXPECT_EQ(scalar(*a, "select count(*) from sys.dm_exec_sessions"), "1");
}

TEST_F(Sessions, ApplicationLockReturnCodes) {
    auto a = login("h", "p");
    auto b = login("h", "p");
    EXPECT_EQ(scalar(*a, kGet), "0");
    EXPECT_EQ(scalar(*a, kGet), "0");   // the holder may take it again
    EXPECT_EQ(scalar(*b, kGet), "-1");  // no wait: timed out at once
    // Another database's resource of the same name is another lock.
    EXPECT_EQ(scalar(*b, std::string("use other ") + kGet), "0");
    run(*b, "use suite");
    // Released once for each time it was taken.
    const char* release =
        "declare @r int exec @r = sp_releaseapplock @Resource = N'upgrade' , "
        "@LockOwner = 'Session' select @r";
    EXPECT_EQ(scalar(*a, release), "0");
    EXPECT_EQ(scalar(*b, kGet), "-1");
    EXPECT_EQ(scalar(*a, release), "0");
    EXPECT_EQ(scalar(*b, kGet), "0");
    // Releasing a lock not held: error 1223.
    auto r = run(*a, "exec sp_releaseapplock @Resource = N'upgrade' , @LockOwner = 'Session'");
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages.front().number, 1223);
    // A bad mode, and a transaction owner outside a transaction: -999.
    EXPECT_EQ(scalar(*a, "declare @r int exec @r = sp_getapplock N'x' , 'Sideways' select @r"), "-999");
    EXPECT_EQ(scalar(*a, "declare @r int exec @r = sp_getapplock N'x' , 'Exclusive' select @r"), "-999");
    // Shared locks of two sessions stand together; an exclusive one waits for them.
    EXPECT_EQ(scalar(*a, "declare @r int exec @r = sp_getapplock N's' , 'Shared' , 'Session' , 0 select @r"),
              "0");
    EXPECT_EQ(scalar(*b, "declare @r int exec @r = sp_getapplock N's' , 'Shared' , 'Session' , 0 select @r"),
              "0");
    EXPECT_EQ(
        scalar(*b, "declare @r int exec @r = sp_getapplock N's' , 'Exclusive' , 'Session' , 0 select @r"),
        "-1");
}

TEST_F(Sessions, LocksGoWithTheSessionAndTheTransaction) {
    auto a = login("h", "p");
    auto b = login("h", "p");
    EXPECT_EQ(scalar(*a, kGet), "0");
    a.reset();
    EXPECT_EQ(scalar(*b, kGet), "0");
    auto c = login("h", "p");
    run(*c, "begin tran");
    EXPECT_EQ(scalar(*c, "declare @r int exec @r = sp_getapplock N't' , 'Exclusive' select @r"), "0");
    EXPECT_EQ(
        scalar(*b, "declare @r int exec @r = sp_getapplock N't' , 'Exclusive' , 'Session' , 0 select @r"),
        "-1");
    run(*c, "commit");
    EXPECT_EQ(
        scalar(*b, "declare @r int exec @r = sp_getapplock N't' , 'Exclusive' , 'Session' , 0 select @r"),
        "0");
}

TEST_F(Sessions, WaitingLockGrantedOnReleaseWithCodeOne) {
    auto a = login("h", "p");
    auto b = login("h", "p");
    EXPECT_EQ(scalar(*a, kGet), "0");
    auto waiting = std::async(std::launch::async, [&] {
        return scalar(
            *b,
            "declare @r int exec @r = sp_getapplock N'upgrade' , 'Exclusive' , 'Session' , 5000 select @r");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run(*a, "exec sp_releaseapplock N'upgrade' , 'Session'");
    EXPECT_EQ(waiting.get(), "1");
}

TEST_F(Sessions, ConnectionsListedWithTransportEncryptionAddressAndProtocol) {
    LoginRequest r{"clerk", "pw1", "", "pos", "till-1", {}};
    r.link = {"127.0.0.1", 50123, "127.0.0.1", 1433, true, 0x74000004, 8192};
    auto a = engine_.login(r).connection;
    ASSERT_TRUE(a);
    EXPECT_EQ(rows_of(*a,
                      "select session_id - @@spid , net_transport , encrypt_option , client_net_address , "
                      "client_tcp_port , protocol_version , net_packet_size from sys.dm_exec_connections "
                      "where session_id = @@spid"),
              "0|TCP|TRUE|127.0.0.1|50123|1946157060|8192");
    auto b = login("h", "p");
    EXPECT_EQ(scalar(*a, "select count(*) from sys.dm_exec_connections"), "2");
}

// READ UNCOMMITTED reads the rows another session's open transaction has changed; READ
// COMMITTED does not, and the rolled-back rows are gone for both.
TEST_F(Sessions, ReadUncommittedSeesAnotherSessionsOpenChanges) {
    auto a = login("h", "p");
    auto b = login("h", "p");
    run(*a, "create table shared_t (i int) insert shared_t values (1)");
    run(*a, "begin tran insert shared_t values (2) update shared_t set i = 10 where i = 1");
    EXPECT_EQ(rows_of(*b, "select i from shared_t order by i"), "1");
    EXPECT_EQ(
        rows_of(*b, "set transaction isolation level read uncommitted select i from shared_t order by i"),
        "2;10");
    run(*a, "rollback");
    EXPECT_EQ(rows_of(*b, "select i from shared_t order by i"), "1");
    EXPECT_EQ(rows_of(*b, "set transaction isolation level read committed select i from shared_t order by i"),
              "1");
}

TEST_F(Sessions, PrintEndsWithADoneOfItsOwn) {
    auto a = login("h", "p");
    testing::Recording r = run(*a, "print 'one' print 'two'");
    ASSERT_EQ(r.messages.size(), 2u);
    ASSERT_EQ(r.dones.size(), 2u);
    EXPECT_FALSE(r.dones[0].has_rowcount);
    EXPECT_FALSE(r.dones[0].error);
}

TEST_F(Sessions, MsdbBackupHistory) {
    auto a = engine_.admin_connection();
    run(*a,
        "insert msdb.dbo.backupset ( database_name , type , backup_finish_date ) values ( N'suite' , 'D' , "
        "getdate ( ) )");
    EXPECT_EQ(
        scalar(*a,
               "select count(*) from msdb.dbo.backupset where database_name = N'suite' and type = 'D' and "
               "backup_finish_date > dateadd ( hour , -24 , getdate ( ) )"),
        "1");
}

// The front end's sink: it cancels the request once `cancel` is set or after `cancel_after`
// questions at the statement boundaries, as an ATTENTION from the client does.
struct CancellableSink : testing::Recording {
    std::atomic<bool> cancel{false};
    std::atomic<int> asked{0};
    int cancel_after = -1;
    bool attention() override {
        int n = ++asked;
        return cancel || (cancel_after >= 0 && n > cancel_after);
    }
};

constexpr char kLoop[] = "while 1 = 1 update loop_t set i = i + 1";

TEST_F(Sessions, AttentionStopsALoopAtTheNextStatement) {
    auto a = login("h", "p");
    run(*a, "create table loop_t (i int) insert loop_t values (0)");
    CancellableSink s;
    s.cancel_after = 40;  // the loop's condition and its UPDATE: two statements a round
    a->execute_batch(kLoop, s);
    EXPECT_TRUE(s.errors().empty()) << s.messages.front().text;
    EXPECT_EQ(scalar(*a, "select i from loop_t"), "20");
    EXPECT_EQ(scalar(*a, "select 1"), "1");  // the session goes on
}

TEST_F(Sessions, AttentionLeavesATransactionOpenUnlessXactAbortIsOn) {
    auto a = login("h", "p");
    run(*a, "create table loop_t (i int) insert loop_t values (0)");
    for (bool xact_abort : {false, true}) {
        SCOPED_TRACE(xact_abort);
        run(*a, xact_abort ? "set xact_abort on" : "set xact_abort off");
        CancellableSink s;
        s.cancel_after = 10;
        a->execute_batch(std::string("begin tran ") + kLoop, s);
        EXPECT_EQ(scalar(*a, "select @@trancount"), xact_abort ? "0" : "1");
        if (!xact_abort) run(*a, "rollback");
        EXPECT_EQ(scalar(*a, "select i from loop_t"), "0");
    }
}

// One session's loop holds another session's login and statements out no longer than its own
// locks would: each of its statements ends with the database's write lock released, so the
// other session writes too.
TEST_F(Sessions, ALoopingBatchHoldsNoOtherSessionOut) {
    auto a = login("h", "p");
    run(*a, "create table loop_t (i int) insert loop_t values (0) create table other_t (i int)");
    CancellableSink s;
    std::atomic<bool> finished{false};
    std::thread loop([&] {
        a->execute_batch(kLoop, s);
        finished = true;
    });
    while (s.asked < 100) std::this_thread::yield();
    auto b = login("h2", "p2");
    EXPECT_EQ(scalar(*b, "select 1"), "1");
    EXPECT_TRUE(run(*b, "insert other_t values (1)").errors().empty());
    EXPECT_EQ(scalar(*b, "select count(*) from other_t"), "1");
    EXPECT_FALSE(finished) << "the other session's statements waited for the loop to end";
    s.cancel = true;
    loop.join();
    EXPECT_TRUE(s.errors().empty());
}

}  // namespace
}  // namespace tsql
