#include "package.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "host/test_host.h"
#include "temp_dir.h"

namespace schemalift::package {
namespace {

using Kind = Damage::Kind;
using testing_support::TempDir;

TEST(Package, ThirtyTwoByteExample) {
    const Text p = write({{"up_a_MS.sql", "abc"}});
    EXPECT_EQ(p, "$$$$$$up_a_MS.sql^^^^cba####@@@@");
    EXPECT_EQ(p.size(), 32u);
    const ReadResult r = read(p);
    ASSERT_FALSE(r.damage);
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0].name, "up_a_MS.sql");
    EXPECT_EQ(r.records[0].script, "abc");
}

TEST(Package, RoundTripsScriptsExactly) {
    struct Case {
        const char* what;
        std::vector<Record> records;
        std::string package;  // empty: not compared
    } cases[] = {
        {"no scripts", {}, "@@@@"},
        {"empty script", {{"e.sql", ""}}, "$$$$$$e.sql^^^^####@@@@"},
        {"CR LF kept", {{"g.sql", "\r\ngo\r\n"}}, "$$$$$$g.sql^^^^\n\rog\n\r####@@@@"},
        {"markers inside scripts", {{"m.sql", "a^^^^b@@@@c$$$$$$d"}, {"n.sql", "@@@@"}}, ""},
        {"GBK double-byte text, reversed byte by byte",
         {{"\xb1\xed_MS.sql", "select '\xcc\xe1\xca\xbe'"}},
         "$$$$$$\xb1\xed_MS.sql^^^^'\xbe\xca\xe1\xcc' tceles####@@@@"},
        {"every byte value",
         {{"all.sql",
           [] {
               std::string s;
               for (int i = 255; i >= 0; --i) s += static_cast<char>(i);
               return s;
           }()}},
         ""},
    };
    for (const auto& c : cases) {
        const Text p = write(c.records);
        if (!c.package.empty()) {
            EXPECT_EQ(p, c.package) << c.what;
        }
        const ReadResult r = read(p);
        EXPECT_FALSE(r.damage) << c.what;
        ASSERT_EQ(r.records.size(), c.records.size()) << c.what;
        for (std::size_t i = 0; i < c.records.size(); ++i) {
            EXPECT_EQ(r.records[i].name, c.records[i].name) << c.what;
            EXPECT_EQ(r.records[i].script, c.records[i].script) << c.what;
        }
    }
}

TEST(Package, AppendRecordBuildsWhatWriteBuilds) {
    Text p;
    append_record(p, "a.sql", "xy");
    append_record(p, "b.sql", "");
    p += kTerminator;
    EXPECT_EQ(p, write({{"a.sql", "xy"}, {"b.sql", ""}}));
    EXPECT_EQ(reversed("ab\xb1\xed"),
              "\xed\xb1"
              "ba");
}

TEST(Package, DamagedPackagesYieldNothing) {
    const std::string good = "$$$$$$a.sql^^^^cba####";
    struct Case {
        const char* what;
        std::string package;
        Kind kind;
        std::size_t offset;
    } cases[] = {
        {"empty file", "", Kind::MissingTerminator, 0},
        {"one record, no terminator", good, Kind::MissingTerminator, 22},
        {"cut short in a record", good + "$$$$$$b.sql^^^^zy", Kind::MissingTerminator, 22},
        {"terminator cut short", good + "@@@", Kind::MissingTerminator, 22},
        {"terminator then CR LF", good + "@@@@\r\n", Kind::TrailingBytes, 26},
        {"terminator twice", "@@@@@@@@", Kind::TrailingBytes, 4},
        {"record without body head", good + "$$$$$$b.sqlcba####@@@@", Kind::NoBodyHead, 22},
        {"body head too early", "$$$^^^^abc####@@@@", Kind::BodyHeadTooEarly, 3},
        {"record without body end", good + "$$$$$$b.sql^^^^cba@@@@", Kind::NoBodyEnd, 22},
        {"first name head damaged", "$$$$$%a.sql^^^^cba####@@@@", Kind::NoNameHead, 0},
        {"later name head damaged", good + "$$$$$$b.sql^^^^zy####" + "$$&$$$c.sql^^^^x####@@@@",
         Kind::NoNameHead, 43},
    };
    for (const auto& c : cases) {
        const ReadResult r = read(c.package);
        ASSERT_TRUE(r.damage) << c.what;
        EXPECT_EQ(r.damage->kind, c.kind) << c.what;
        EXPECT_EQ(r.damage->offset, c.offset) << c.what;
        EXPECT_TRUE(r.records.empty()) << c.what;
        EXPECT_NE(describe_en(*r.damage).find(std::to_string(c.offset)), std::string::npos) << c.what;
        EXPECT_FALSE(describe(*r.damage).empty()) << c.what;
    }
}

TEST(Package, EveryBitFlipIsCaughtByTheDigestBesideThePackage) {
    // Without the digest most flips go unnoticed (a script's bytes) or rename a program; with
    // it, none passes.
    TempDir dir;
    TestHost host;
    const std::string pkg = write({{"up_a_MS.sql", "create procedure a as select 1"}, {"b.sql", "x"}});
    const Text path = text::from_utf8(dir.dir() + "db.dat");
    dir.write("db.dat.sha256", digest_line(pkg, "db.dat"));
    EXPECT_EQ(check_digest(host, path, pkg).outcome, DigestCheck::Outcome::Verified);
    std::size_t unnoticed_by_the_format = 0;
    for (std::size_t bit = 0; bit < pkg.size() * 8; ++bit) {
        std::string flipped = pkg;
        flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
        const DigestCheck c = check_digest(host, path, flipped);
        ASSERT_EQ(c.outcome, DigestCheck::Outcome::Mismatch) << bit;
        EXPECT_EQ(c.detail, gbk(u8"db.dat 的 SHA-256 与 db.dat.sha256 不符"));
        if (!read(flipped).damage) ++unnoticed_by_the_format;
    }
    EXPECT_GT(unnoticed_by_the_format, 0u) << "the format alone cannot tell";
}

TEST(Package, DigestFileIsCheckedAsSha256sumWritesIt) {
    TempDir dir;
    TestHost host;
    const std::string pkg = write({{"a.sql", "x"}});
    const Text path = text::from_utf8(dir.dir() + "db.dat");
    const std::string line = digest_line(pkg, "db.dat");
    ASSERT_EQ(line.size(), 64u + 2 + 6 + 1);
    const std::string hex = line.substr(0, 64);
    using O = DigestCheck::Outcome;
    struct Case {
        const char* what;
        std::optional<std::string> file;  // nullopt: no digest file
        O outcome;
    } cases[] = {
        {"no digest file", std::nullopt, O::Absent},
        {"as written", line, O::Verified},
        {"binary mark, upper case, CR LF", text::upper_ascii(hex) + " *db.dat\r\n", O::Verified},
        {"another file's name", hex + "  other.dat\n", O::Mismatch},
        {"no name", hex + "\n", O::Mismatch},
        {"short digest", hex.substr(1) + "  db.dat\n", O::Mismatch},
        {"empty", "", O::Mismatch},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir.path() / "db.dat.sha256");
        if (c.file) dir.write("db.dat.sha256", *c.file);
        EXPECT_EQ(check_digest(host, path, pkg).outcome, c.outcome) << c.what;
    }
}

TEST(Package, RefusesWhatTheFormatCannotHold) {
    using R = Refusal::Kind;
    struct Case {
        Text name, script;
        std::optional<R> kind;
    } cases[] = {
        {"ok.sql", "select 1 -- ^^^^ $$$$$$ @@@@ ###", std::nullopt},
        {"a^^^^b.sql", "x", R::NameHoldsBodyHead},
        {"a####.sql", "x", R::NameHoldsBodyEnd},
        {"x.sql", "select '####'", R::ScriptHoldsBodyEnd},
        {"x.sql^", "x", R::NameEndsWithCaret},
        {"x.sql", "#temp", R::ScriptStartsWithHash},
    };
    for (const auto& c : cases) {
        auto r = check(c.name, c.script);
        ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.name;
        if (!r) {
            // What passes the check reads back exactly.
            const ReadResult back = read(write({{c.name, c.script}, {"next.sql", "y"}}));
            ASSERT_EQ(back.records.size(), 2u);
            EXPECT_EQ(back.records[0].script, c.script);
            continue;
        }
        EXPECT_EQ(r->kind, *c.kind) << c.name;
        EXPECT_EQ(r->name, c.name);
        EXPECT_EQ(describe_en(*r).rfind(c.name, 0), 0u) << "names the file";
        EXPECT_EQ(describe(*r).rfind(c.name, 0), 0u) << "names the file";
        // Written anyway, the next record would be misread.
        const ReadResult back = read(write({{c.name, c.script}, {"next.sql", "y"}}));
        const bool misread = back.damage || back.records.size() != 2 || back.records[0].name != c.name ||
                             back.records[0].script != c.script;
        EXPECT_TRUE(misread) << c.name;
    }
}

struct PackDirectory : ::testing::Test {
    testing_support::TempDir tmp;
    TestHost host;
    Text dir() const { return text::from_utf8(tmp.dir()); }
};

TEST_F(PackDirectory, PacksListedScriptsInNameOrder) {
    tmp.write("b_MS.sql", "bbb");
    tmp.write("A_ANY5.sql", "a\r\n");
    tmp.write("readonly.sql", "r");
    namespace fs = std::filesystem;  // 0444: the read-only attribute on Windows
    fs::permissions(tmp.path() / "readonly.sql",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    tmp.write("notes.txt", "n");
    const Packed p = pack_directory(host, dir());
    EXPECT_TRUE(p.refusals.empty());
    EXPECT_EQ(p.names, (std::vector<Text>{"A_ANY5.sql", "b_MS.sql"}));
    EXPECT_EQ(p.package, write({{"A_ANY5.sql", "a\r\n"}, {"b_MS.sql", "bbb"}}));
}

TEST_F(PackDirectory, EmptyOrMissingDirectoryPacksTheTerminator) {
    EXPECT_EQ(pack_directory(host, dir()).package, "@@@@");
    EXPECT_EQ(pack_directory(host, dir() + "missing/").package, "@@@@");
}

TEST_F(PackDirectory, RefusalsNameEveryOffendingFile) {
    tmp.write("a.sql", "ok");
    tmp.write("b.sql", "x ####");
    tmp.write("c####.sql", "ok");
    const Packed p = pack_directory(host, dir());
    ASSERT_EQ(p.refusals.size(), 2u);
    EXPECT_EQ(p.refusals[0].name, "b.sql");
    EXPECT_EQ(p.refusals[1].name, "c####.sql");
    EXPECT_TRUE(p.package.empty());
    const Packed unreadable = pack_files(host, dir(), {"a.sql", "gone.sql"});
    ASSERT_EQ(unreadable.refusals.size(), 1u);
    EXPECT_EQ(unreadable.refusals[0].kind, Refusal::Kind::Unreadable);
    EXPECT_EQ(unreadable.refusals[0].name, "gone.sql");
}

// The applier and builder read files in pieces of at most 32,765 bytes; the package read back
// through the host is the whole file.
TEST_F(PackDirectory, LargeFilesReadWholeInPieces) {
    struct Case {
        std::size_t size;
        int pieces;
    } cases[] = {{32765, 1}, {32766, 2}, {65530, 2}, {65531, 3}};
    for (const auto& c : cases) {
        // A package of exactly c.size bytes: one record whose script fills the rest.
        const std::size_t overhead = write({{"big_MS.sql", ""}}).size();
        std::string script(c.size - overhead, '\0');
        for (std::size_t i = 0; i < script.size(); ++i)
            script[i] = static_cast<char>("go\r\n\xb1\xed x"[i % 8]);
        const Text pkg = write({{"big_MS.sql", script}});
        ASSERT_EQ(pkg.size(), c.size);
        tmp.write("db.dat", pkg);
        const Text path = dir() + "db.dat";
        const int h =
            host.file_open(path, FileMode::Stream, FileAccess::Read, FileLock::Read, WriteMode::Replace);
        ASSERT_GT(h, 0);
        Text content, piece;
        int pieces = 0;
        for (int n; (n = host.file_read(h, piece)) > 0; ++pieces) content += piece;
        host.file_close(h);
        EXPECT_EQ(pieces, c.pieces) << c.size;
        Text via_read_file;
        ASSERT_TRUE(read_file(host, path, via_read_file));
        EXPECT_EQ(via_read_file, pkg);
        const ReadResult r = read(content);
        ASSERT_FALSE(r.damage) << c.size;
        ASSERT_EQ(r.records.size(), 1u);
        EXPECT_EQ(r.records[0].script, script) << c.size;
    }
}

}  // namespace
}  // namespace schemalift::package
