// The dbdat program, run as a user runs it.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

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
    for (const auto& args :
         std::vector<std::vector<std::string>>{{}, {"pack"}, {"list", "a", "b"}, {"frob", "x"}}) {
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
    EXPECT_EQ(listed.out,
              "A_ANY5.sql\t0\nb_MS.sql\t52\n"
              "\xe8\xa1\xa8.sql\t12\n");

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
    EXPECT_EQ(TempDir::read(p("create.sql")),
              "create procedure p  with ENCRYPTION as begin select 1 end\r\n");

    tmp.write("v.sql", "drop view v\r\ngo\r\ncreate view v as select 1 as a");
    const Outcome r = run({"rewrite", p("v.sql"), p("drop2.sql"), p("create2.sql")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.err.empty());
    EXPECT_FALSE(std::filesystem::exists(p("drop2.sql")));
    EXPECT_FALSE(std::filesystem::exists(p("create2.sql")));
}

TEST_F(Dbdat, PackWritesADigestThatListUnpackVerifyAndSha256sumCheck) {
    tmp.write("src/a_MS.sql", "select 1");
    tmp.write("src/b.sql", "select 2");
    ASSERT_EQ(run({"pack", p("src"), p("db.dat")}).exit_code, 0);
    const std::string digest = TempDir::read(p("db.dat.sha256"));
    EXPECT_EQ(digest, package::digest_line(TempDir::read(p("db.dat")), "db.dat"));
    EXPECT_EQ(std::system(("cd " + tmp.dir() + " && sha256sum --quiet -c db.dat.sha256").c_str()), 0);
    const Outcome verified = run({"verify", p("db.dat")});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_EQ(verified.out, p("db.dat") + ": 2 records\n");
    const Outcome listed = run({"list", p("db.dat")});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(listed.err, "");

    // One changed byte: every command refuses before anything else, naming the digest file.
    std::string pkg = TempDir::read(p("db.dat"));
    pkg[pkg.find("select 1") == std::string::npos ? 20 : pkg.size() - 10] ^= 1;
    tmp.write("db.dat", pkg);
    std::filesystem::create_directory(p("out"));
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"list", p("db.dat")}, {"verify", p("db.dat")}, {"unpack", p("db.dat"), p("out")}}) {
        const Outcome r = run(args);
        EXPECT_EQ(r.exit_code, 1) << args[0];
        EXPECT_TRUE(r.out.empty()) << args[0];
        EXPECT_NE(r.err.find("db.dat.sha256"), std::string::npos) << args[0] << ": " << r.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(p("out")));

    // Without a digest file (an older package) it is read, and said to be not verified.
    std::filesystem::remove(p("db.dat.sha256"));
    tmp.write("db.dat", package::write({{"a.sql", "1"}}));
    const Outcome old = run({"list", p("db.dat")});
    EXPECT_EQ(old.exit_code, 0);
    EXPECT_EQ(old.out, "a.sql\t1\n");
    EXPECT_NE(old.err.find("not verified"), std::string::npos) << old.err;
}

TEST_F(Dbdat, NamesEqualButForLetterCaseAreRefused) {
    // Packing: the later would replace the earlier on the server and on unpacking.
    tmp.write("src/up_a.sql", "1");
    tmp.write("src/UP_A.SQL", "2");
    const Outcome packed = run({"pack", p("src"), p("db.dat")});
    EXPECT_EQ(packed.exit_code, 1);
    EXPECT_NE(packed.err.find("up_a.sql"), std::string::npos) << packed.err;
    EXPECT_FALSE(std::filesystem::exists(p("db.dat")));
    // Unpacking a package that holds one name twice writes nothing.
    for (const char* twin : {"x.sql", "X.SQL"}) {
        tmp.write("db.dat", package::write({{"x.sql", "first"}, {"y.sql", "y"}, {twin, "second"}}));
        std::filesystem::remove_all(p("out"));
        std::filesystem::create_directory(p("out"));
        EXPECT_EQ(run({"unpack", p("db.dat"), p("out")}).exit_code, 1) << twin;
        EXPECT_EQ(run({"verify", p("db.dat")}).exit_code, 1) << twin;
        EXPECT_TRUE(std::filesystem::is_empty(p("out"))) << twin;
    }
}

TEST_F(Dbdat, UnpackWritesAllOrNone) {
    tmp.write("db.dat", package::write({{"a.sql", "1"}, {"b.sql", "2"}, {"c.sql", "3"}}));
    std::filesystem::create_directories(p("out/b.sql"));  // a directory where b.sql would go
    const Outcome r = run({"unpack", p("db.dat"), p("out")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("b.sql"), std::string::npos) << r.err;
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(p("out"))) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"b.sql"}) << "neither a.sql nor a staging directory";
}

TEST_F(Dbdat, UnpackReplacesOlderFilesAndLeavesNoTemporaryDirectory) {
    tmp.write("db.dat", package::write({{"a.sql", "1"}, {"b.sql", "2"}}));
    tmp.write("out/a.sql", "old");
    tmp.write("out/other.sql", "kept");
    ASSERT_EQ(run({"unpack", p("db.dat"), p("out")}).exit_code, 0);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(p("out"))) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.sql", "b.sql", "other.sql"}));
    EXPECT_EQ(TempDir::read(p("out/a.sql")), "1");
    EXPECT_EQ(TempDir::read(p("out/other.sql")), "kept");
}

TEST_F(Dbdat, NewFilesHonourTheUmask) {
    tmp.write("src/a.sql", "1");
    for (mode_t mask : {mode_t{077}, mode_t{022}, mode_t{002}}) {
        const mode_t old = ::umask(mask);
        std::filesystem::remove_all(p("out"));
        std::filesystem::create_directory(p("out"));
        const int packed = run({"pack", p("src"), p("db.dat")}).exit_code;
        const int unpacked = run({"unpack", p("db.dat"), p("out")}).exit_code;
        ::umask(old);
        ASSERT_EQ(packed, 0);
        ASSERT_EQ(unpacked, 0);
        for (const char* f : {"db.dat", "db.dat.sha256", "out/a.sql"}) {
            struct stat st {};
            ASSERT_EQ(::stat(p(f).c_str(), &st), 0) << f;
            EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << f << " with umask " << std::oct << mask;
        }
    }
}

TEST_F(Dbdat, ListShowsControlCharactersEscaped) {
    tmp.write("db.dat",
              package::write({{"a\x1b[2Jb.sql", "1"}, {"x\ny\tz.sql", "22"}, {"back\\slash.sql", ""}}));
    const Outcome r = run({"list", p("db.dat")});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "a\\x1B[2Jb.sql\t1\nx\\x0Ay\\x09z.sql\t2\nback\\x5Cslash.sql\t0\n");
}

TEST_F(Dbdat, PackReplacesOnlyARegularFile) {
    tmp.write("src/a.sql", "1");
    tmp.write("target", "kept");
    ASSERT_EQ(::mkfifo(p("fifo.dat").c_str(), 0600), 0);
    std::filesystem::create_symlink(p("target"), p("link.dat"));
    std::filesystem::create_directory(p("dir.dat"));
    for (const char* out : {"fifo.dat", "link.dat", "dir.dat"}) {
        const auto before = std::filesystem::symlink_status(p(out)).type();
        const Outcome r = run({"pack", p("src"), p(out)});
        EXPECT_EQ(r.exit_code, 1) << out;
        EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << out << ": " << r.err;
        EXPECT_EQ(std::filesystem::symlink_status(p(out)).type(), before) << out;
    }
    EXPECT_EQ(TempDir::read(p("target")), "kept");
}

}  // namespace
}  // namespace schemalift
