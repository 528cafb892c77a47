#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "host/replace_file.h"
#include "host/test_host.h"
#include "temp_dir.h"

namespace schemalift {
namespace {

using testing_support::TempDir;

// Ends the test process if a call blocks: a file that never answers must not hang the tool.
struct Watchdog {
    explicit Watchdog(unsigned seconds) { ::alarm(seconds); }
    ~Watchdog() { ::alarm(0); }
};

struct SystemHostTest : ::testing::Test {
    TempDir tmp;
    TestHost host;
    Text path(const std::string& name) const { return text::from_utf8(tmp.dir() + name); }
};

TEST_F(SystemHostTest, LineModeReadsLinesWithoutTheirBreaks) {
    tmp.write("a.sql", "one\r\ntwo\n\r\nlast\rx");
    int h = host.file_open(path("a.sql"), FileMode::Line, FileAccess::Read, FileLock::ReadWrite,
                           WriteMode::Replace);
    ASSERT_GT(h, 0);
    std::vector<std::pair<int, Text>> got;
    Text line;
    for (int n; (n = host.file_read(h, line)) != kFileEnd;) {
        ASSERT_GE(n, 0);
        got.emplace_back(n, line);
    }
    std::vector<std::pair<int, Text>> want{{3, "one"}, {3, "two"}, {0, ""}, {6, "last\rx"}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(host.file_read(h, line), kFileEnd);
    EXPECT_EQ(host.file_close(h), 1);
    EXPECT_EQ(host.file_read(h, line), kFileError);  // closed handle
}

TEST_F(SystemHostTest, StreamModeReadsPiecesOfAtMost32765Bytes) {
    struct Case {
        std::size_t size;
        std::vector<int> pieces;
    } cases[] = {
        {0, {}},
        {32765, {32765}},
        {32766, {32765, 1}},
        {65530, {32765, 32765}},
        {65531, {32765, 32765, 1}},
        {200000, {32765, 32765, 32765, 32765, 32765, 32765, 3410}},
    };
    for (const auto& c : cases) {
        std::string content(c.size, '\0');
        for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 7 + i / 251);
        tmp.write("p.bin", content);
        EXPECT_EQ(host.file_length(path("p.bin")), static_cast<std::int64_t>(c.size));
        int h = host.file_open(path("p.bin"), FileMode::Stream, FileAccess::Read, FileLock::ReadWrite,
                               WriteMode::Replace);
        ASSERT_GT(h, 0);
        std::vector<int> pieces;
        std::string all;
        Text piece;
        for (int n; (n = host.file_read(h, piece)) != kFileEnd;) {
            ASSERT_EQ(n, static_cast<int>(piece.size()));
            pieces.push_back(n);
            all += piece;
        }
        host.file_close(h);
        EXPECT_EQ(pieces, c.pieces) << c.size;
        EXPECT_EQ(all, content) << c.size;
    }
}

TEST_F(SystemHostTest, WriteModesReplaceAndAppendAndLineModeAddsCrLf) {
    auto open_write = [&](FileMode m, WriteMode w) {
        return host.file_open(path("out.txt"), m, FileAccess::Write, FileLock::Write, w);
    };
    tmp.write("out.txt", "old content");
    int h = open_write(FileMode::Stream, WriteMode::Replace);
    ASSERT_GT(h, 0);
    EXPECT_EQ(host.file_write(h, "ab\n"), 3);
    Text ignored;
    EXPECT_EQ(host.file_read(h, ignored), kFileError);  // write handle
    host.file_close(h);
    h = open_write(FileMode::Line, WriteMode::Append);
    EXPECT_EQ(host.file_write(h, "cd"), 2);
    host.file_close(h);
    EXPECT_EQ(TempDir::read(tmp.path() / "out.txt"), "ab\ncd\r\n");
}

TEST_F(SystemHostTest, ReplaceFileIsWholeOrNothing) {
    tmp.write("db.dat", "old");
    ASSERT_TRUE(replace_file(path("db.dat"), "new content").ok());
    EXPECT_EQ(TempDir::read(tmp.path() / "db.dat"), "new content");
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "db.dat.tmp"));

    std::filesystem::create_directory(tmp.path() / "db.dat.tmp");  // no temporary file can be written
    auto refused = replace_file(path("db.dat"), "other");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().step, ReplaceFileError::Step::WriteTemporary);
    EXPECT_EQ(TempDir::read(tmp.path() / "db.dat"), "new content");

    auto missing = replace_file(path("none/db.dat"), "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_FALSE(missing.error().cause.empty());
}

TEST_F(SystemHostTest, ExclusiveLocksKeepOthersOut) {
    tmp.write("db.dat", "@@@@");
    const Text p = path("db.dat");
    int writer = host.file_open(p, FileMode::Stream, FileAccess::Write, FileLock::Write, WriteMode::Append);
    ASSERT_GT(writer, 0);
    EXPECT_EQ(host.file_open(p, FileMode::Stream, FileAccess::Write, FileLock::Write, WriteMode::Replace),
              kFileError);
    EXPECT_EQ(TempDir::read(tmp.path() / "db.dat"), "@@@@");  // the refused replace truncated nothing
    host.file_close(writer);
    int reader =
        host.file_open(p, FileMode::Stream, FileAccess::Read, FileLock::ReadWrite, WriteMode::Replace);
    EXPECT_GT(reader, 0);
    host.file_close(reader);
}

TEST_F(SystemHostTest, MissingFilesAndDirectories) {
    std::filesystem::create_directory(tmp.path() / "sub");
    EXPECT_FALSE(host.file_exists(path("none")));
    EXPECT_FALSE(host.file_exists(path("sub")));
    EXPECT_EQ(host.file_length(path("none")), -1);
    EXPECT_EQ(host.file_open(path("none"), FileMode::Line, FileAccess::Read, FileLock::ReadWrite,
                             WriteMode::Replace),
              kFileError);
    EXPECT_EQ(host.file_open(path("sub"), FileMode::Line, FileAccess::Read, FileLock::ReadWrite,
                             WriteMode::Replace),
              kFileError);
    EXPECT_EQ(host.file_close(12345), kFileError);
}

TEST_F(SystemHostTest, BackslashesSeparateButNeverATrailByte) {
    // 誠 is 0xD5 0x5C in GBK: its second byte is a backslash and must stay part of the name.
    const std::string name_utf8 = "誠.sql";
    tmp.write("32k/" + name_utf8, "x");
    const Text dir = text::from_utf8(tmp.path().string()) + "\\32k\\";
    EXPECT_TRUE(host.file_exists(dir + "\xd5\x5c.sql"));
    EXPECT_EQ(SystemHost::native_path("/a\\b\xd5\x5c"
                                      "c")
                  .value_or(""),
              "/a/b誠c");
    EXPECT_EQ(host.list_files(dir + "*.sql").value_or({}), std::vector<Text>{"\xd5\x5c.sql"});
}

TEST_F(SystemHostTest, ListingKindZeroHoldsOrdinaryWritableFilesInNameOrder) {
    for (const char* n : {"b.sql", "A.SQL", "a.sql", "C.Sql", "_x.sql", "表.sql", "notes.txt", "x.sqlx",
                          ".hidden.sql", "ro.sql"})
        tmp.write(n, "x");
    chmod((tmp.path() / "ro.sql").c_str(), 0444);
    std::filesystem::create_directory(tmp.path() / "dir.sql");
    std::filesystem::create_symlink(tmp.path() / "b.sql", tmp.path() / "link.sql");
    // Letters fold to lower case, so '_' sorts before them, as in a Windows list box.
    std::vector<Text> want{"_x.sql", "A.SQL", "a.sql", "b.sql", "C.Sql", "link.sql", "\xb1\xed.sql"};
    EXPECT_EQ(host.list_files(path("*.sql")).value_or({}), want);
    EXPECT_EQ(host.list_files(path("?.sql")).value_or({}),
              (std::vector<Text>{"A.SQL", "a.sql", "b.sql", "C.Sql", "\xb1\xed.sql"}));
    EXPECT_FALSE(host.list_files(path("missing/*.sql")).ok());
    auto none = host.list_files(path("*.none"));
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, std::vector<Text>{});
}

TEST_F(SystemHostTest, CurrentDirectory) {
    EXPECT_EQ(host.current_directory(), text::from_utf8(std::filesystem::current_path().string()));
}

// The registry of Linux: qzposv9/registry.ini in the first XDG configuration directory that
// holds it.
struct RegistryTest : SystemHostTest {
    TempDir first, second;
    void SetUp() override {
        std::string dirs = "relative/dir:" + first.path().string() + ":" + second.path().string();
        setenv("XDG_CONFIG_DIRS", dirs.c_str(), 1);
    }
    void TearDown() override { unsetenv("XDG_CONFIG_DIRS"); }
    Text get(const char* name, Text start = "unchanged") {
        host.registry_get("HKEY_LOCAL_MACHINE\\SOFTWARE\\qzposv9", name, start);
        return start;
    }
};

TEST_F(RegistryTest, ReadsValuesFromTheFirstDirectoryHoldingTheFile) {
    second.write("qzposv9/registry.ini", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\qzposv9]\nDATABASE=second\n");
    EXPECT_EQ(get("DATABASE"), "second");
    first.write("qzposv9/registry.ini",
                "\xef\xbb\xbf; the suite's settings\r\n"
                "[Other]\r\nDATABASE=wrong\r\n"
                "[hkey_local_machine\\software\\QZPOSV9]\r\n"
                "DATABASE = pos_表\r\n"
                "ServerName=127.0.0.1,1433\r\n"
                "PATH=/opt/qzposv9\r\n"
                "EMPTY=\r\n");
    EXPECT_EQ(get("DATABASE"), "pos_\xb1\xed");
    EXPECT_EQ(get("database"), "pos_\xb1\xed");  // value names ignore case
    EXPECT_EQ(get("ServerName"), "127.0.0.1,1433");
    EXPECT_EQ(get("PATH"), "/opt/qzposv9");
    EXPECT_EQ(get("EMPTY"), "");
    EXPECT_EQ(get("missing"), "unchanged");
    Text t = "unchanged";
    EXPECT_FALSE(host.registry_get("HKEY_LOCAL_MACHINE\\SOFTWARE\\other", "DATABASE", t));
    EXPECT_EQ(t, "unchanged");
}

TEST_F(RegistryTest, MissingFileLeavesTargetUnchanged) {
    Text t = "unchanged";
    EXPECT_FALSE(host.registry_get("HKEY_LOCAL_MACHINE\\SOFTWARE\\qzposv9", "DATABASE", t));
    EXPECT_EQ(t, "unchanged");
}

TEST_F(SystemHostTest, OnlyRegularFilesOpenAndTheRefusalSaysWhy) {
    // A FIFO would block the open (and a device or a directory the reads) for ever.
    ASSERT_EQ(::mkfifo((tmp.dir() + "fifo.sql").c_str(), 0600), 0);
    std::filesystem::create_directory(tmp.path() / "dir.sql");
    std::filesystem::create_symlink(tmp.path() / "missing.sql", tmp.path() / "dangling.sql");
    std::filesystem::create_symlink("/dev/zero", tmp.path() / "device.sql");
    tmp.write("plain.sql", "x");
    struct Case {
        std::string name;
        std::string why;  // UTF-8; empty: opens
    } cases[] = {
        {"fifo.sql", "不是普通文件（管道、设备或目录）"},
        {"device.sql", "不是普通文件（管道、设备或目录）"},
        {"dir.sql", "不是普通文件（管道、设备或目录）"},
        {"dangling.sql", "是指向不存在的文件的符号链接"},
        {"missing.sql", "文件不存在"},
        {"plain.sql", ""},
    };
    Watchdog watchdog(20);
    for (const auto& c : cases) {
        for (FileAccess access : {FileAccess::Read, FileAccess::Write}) {
            if (access == FileAccess::Write && (c.name == "missing.sql" || c.name == "dangling.sql"))
                continue;
            const int h =
                host.file_open(path(c.name), FileMode::Stream, access, FileLock::Write, WriteMode::Append);
            EXPECT_EQ(h > 0, c.why.empty()) << c.name;
            EXPECT_EQ(text::to_utf8(host.file_error()), c.why) << c.name;
            if (h > 0) host.file_close(h);
        }
    }
}

TEST_F(SystemHostTest, ARegistryFileThatIsNoRegularFileGivesNoValueAndSaysWhy) {
    const char* old = std::getenv("XDG_CONFIG_DIRS");
    const std::string saved = old ? old : "";
    setenv("XDG_CONFIG_DIRS", tmp.path().c_str(), 1);
    std::filesystem::create_directories(tmp.path() / "qzposv9");
    ASSERT_EQ(::mkfifo((tmp.dir() + "qzposv9/registry.ini").c_str(), 0600), 0);
    Text value = "kept";
    {
        Watchdog watchdog(20);
        EXPECT_FALSE(host.registry_get("HKEY_LOCAL_MACHINE\\SOFTWARE\\qzposv9", "DATABASE", value));
    }
    EXPECT_EQ(value, "kept");
    EXPECT_NE(text::to_utf8(host.registry_error()).find("不是普通文件"), std::string::npos);
    if (old)
        setenv("XDG_CONFIG_DIRS", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_DIRS");
}

}  // namespace
}  // namespace schemalift
