// The dbdat program, run as a user runs it.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "package.h"
#include "temp_dir.h"

extern char** environ;

namespace schemalift {
namespace {

using testing_support::TempDir;

struct Outcome {
    int exit_code;
    std::string out;
    std::string err;
};

struct Dbdat : ::testing::Test {
    TempDir tmp;

    // Runs dbdat with args (no shell), stdout and stderr captured in files.
    Outcome run(std::vector<std::string> args) {
        args.insert(args.begin(), DBDAT_PROGRAM);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = (tmp.path() / ".out").string(), err = (tmp.path() / ".err").string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return {-1, {}, "spawn failed"};
        int status = 0;
        waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, TempDir::read(out), TempDir::read(err)};
    }
    std::string p(const std::string& name) const { return (tmp.path() / name).string(); }
};

TEST_F(Dbdat, WrongUsageExitsTwoWithAUsageLine) {
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"pack"}, {"list", "a", "b"}, {"frob", "x"}}) {
        const Outcome r = run(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err.rfind("usage: dbdat ", 0), 0u) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

TEST_F(Dbdat, PackListUnpackRoundTrip) {
    tmp.write("src/b_MS.sql", "drop\r\ngo\r\ncreate procedure b as begin select 1 end\r\n");
    tmp.write("src/A_ANY5.sql", "");
    tmp.write("src/\xe8\xa1\xa8.sql", "select '\xe4\xb8\x80'");  // 表.sql, UTF-8 on disk
    tmp.write("src/skip.txt", "x");
    ASSERT_EQ(run({"pack", p("src"), p("db.dat")}).exit_code, 0);
    const std::string pkg = TempDir::read(p("db.dat"));
    const package::ReadResult back = package::read(pkg);
    ASSERT_FALSE(back.damage);
    ASSERT_EQ(back.records.size(), 3u);
    EXPECT_EQ(back.records[2].name, "\xb1\xed.sql");  // the package holds GBK names

    const Outcome listed = run({"list", p("db.dat")});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(listed.out, "A_ANY5.sql\t0\nb_MS.sql\t52\n" "\xe8\xa1\xa8.sql\t12\n");

    std::filesystem::create_directory(p("out"));
    ASSERT_EQ(run({"unpack", p("db.dat"), p("out")}).exit_code, 0);
    for (const char* n : {"b_MS.sql", "A_ANY5.sql", "\xe8\xa1\xa8.sql"})
        EXPECT_EQ(TempDir::read(p(std::string("out/") + n)), TempDir::read(p(std::string("src/") + n))) << n;
}

TEST_F(Dbdat, PackRefusesAndLeavesOutUntouched) {
    tmp.write("src/ok.sql", "x");
    tmp.write("src/bad.sql", "select '####'");
    tmp.write("db.dat", "old");
    const Outcome r = run({"pack", p("src"), p("db.dat")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("bad.sql"), std::string::npos) << r.err;
    EXPECT_EQ(TempDir::read(p("db.dat")), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 4) << "no temporary left";
    EXPECT_EQ(run({"pack", p("missing"), p("db.dat")}).exit_code, 1);
}

TEST_F(Dbdat, DamagedPackageIsReported) {
    tmp.write("db.dat", "$$$$$$a.sql^^^^cba####@@@@\r\n");
    const Outcome r = run({"list", p("db.dat")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("db.dat"), std::string::npos);
    EXPECT_NE(r.err.find("26"), std::string::npos) << r.err;
    EXPECT_EQ(run({"list", p("none.dat")}).exit_code, 1);
}

TEST_F(Dbdat, UnpackRefusesNamesThatAreNotPlainAndWritesNothing) {
    for (const char* bad : {"../evil.sql", "/tmp/evil.sql", "sub/x.sql", "sub\\x.sql", "c:x.sql", "..", ""}) {
        tmp.write("db.dat", package::write({{"first.sql", "1"}, {bad, "2"}}));
        std::filesystem::remove_all(p("out"));
        std::filesystem::create_directory(p("out"));
        const Outcome r = run({"unpack", p("db.dat"), p("out")});
        EXPECT_EQ(r.exit_code, 1) << bad;
        EXPECT_TRUE(std::filesystem::is_empty(p("out"))) << bad;
    }
    // A trail byte 0x5C is no separator: 誠.sql is a plain name.
    tmp.write("db.dat", package::write({{"\xd5\x5c.sql", "1"}}));
    EXPECT_EQ(run({"unpack", p("db.dat"), p("out")}).exit_code, 0);
    EXPECT_EQ(TempDir::read(p("out/\xe8\xaa\xa0.sql")), "1");
}

TEST_F(Dbdat, RewriteWritesBothPartsOrNothing) {
    tmp.write("p.sql", "drop procedure p\r\ngo\r\ncreate procedure p as begin select 1 end\r\n");
    ASSERT_EQ(run({"rewrite", p("p.sql"), p("drop.sql"), p("create.sql")}).exit_code, 0);
    EXPECT_EQ(TempDir::read(p("drop.sql")), "drop procedure p");
    EXPECT_EQ(TempDir::read(p("create.sql")), "create procedure p  with ENCRYPTION as begin select 1 end\r\n");

    tmp.write("v.sql", "drop view v\r\ngo\r\ncreate view v as select 1 as a");
    const Outcome r = run({"rewrite", p("v.sql"), p("drop2.sql"), p("create2.sql")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.err.empty());
    EXPECT_FALSE(std::filesystem::exists(p("drop2.sql")));
    EXPECT_FALSE(std::filesystem::exists(p("create2.sql")));
}

}  // namespace
}  // namespace schemalift
