// The host's system side on the Windows API, run under Wine: code page 936 conversion named
// explicitly, GBK files with share modes, the FindFirstFile listing (ordinary files only) and
// the registry's 32-bit view.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/test_host.h"
#include "win32_test_support.h"

namespace schemalift {
namespace {

using win32_testing::wide_path;

struct Win32System : ::testing::Test {
    TestHost host;
    win32_testing::WinTempDir tmp;
    Text dir = tmp.dir();

    void write_file(const Text& path, const Text& content) {
        const int h =
            host.file_open(path, FileMode::Stream, FileAccess::Write, FileLock::Write, WriteMode::Replace);
        ASSERT_GT(h, 0) << path;
        EXPECT_EQ(host.file_write(h, content), static_cast<int>(content.size()));
        EXPECT_EQ(host.file_close(h), 1);
    }
};

TEST(Win32Text, CodePage936WhateverTheSystemCodePage) {
    EXPECT_EQ(gbk(u8"提示"), "\xcc\xe1\xca\xbe");
    EXPECT_EQ(text::to_utf8("\xcc\xe1\xca\xbe"), "提示");
    EXPECT_EQ(text::to_utf16("A\xb1\xed"), u"A表");
    EXPECT_EQ(text::from_utf16(u"A表"), "A\xb1\xed");
    EXPECT_EQ(text::from_utf8("x\xf0\x9f\x98\x80y"), "x?y");
    EXPECT_FALSE(text::from_utf8_exact("x\xf0\x9f\x98\x80y"));
    EXPECT_FALSE(text::to_utf8_exact("a\xff"));
    EXPECT_EQ(text::lower_ascii("CREATE \x81\x41"), "create \x81\x41");
    // The prefix runs with an English system code page: nothing above may have used it.
    EXPECT_NE(GetACP(), 936u);
}

TEST_F(Win32System, LinesStreamsLocksAndAppend) {
    write_file(dir + "lines.sql", "one\r\ntwo\n\r\nlast");
    int h = host.file_open(dir + "lines.sql");
    ASSERT_GT(h, 0);
    EXPECT_EQ(host.file_open(dir + "lines.sql"), kFileError);  // the default lock keeps others out
    Text line;
    std::string got;
    for (int n; (n = host.file_read(h, line)) >= 0;) got += "[" + line + "]";
    EXPECT_EQ(got, "[one][two][][last]");
    EXPECT_EQ(host.file_close(h), 1);

    for (const auto& [size, pieces] : {std::pair{32765, 1}, {32766, 2}, {65531, 3}}) {
        write_file(dir + "db.dat", Text(static_cast<std::size_t>(size), '@'));
        EXPECT_EQ(host.file_length(dir + "db.dat"), size);
        h = host.file_open(dir + "db.dat", FileMode::Stream, FileAccess::Read, FileLock::Read,
                           WriteMode::Replace);
        int count = 0;
        std::size_t total = 0;
        for (int n; (n = host.file_read(h, line)) > 0; ++count) total += static_cast<std::size_t>(n);
        host.file_close(h);
        EXPECT_EQ(count, pieces) << size;
        EXPECT_EQ(total, static_cast<std::size_t>(size));
    }

    h = host.file_open(dir + "db.dat", FileMode::Line, FileAccess::Write, FileLock::Write, WriteMode::Append);
    EXPECT_EQ(host.file_write(h, "x"), 1);
    host.file_close(h);
    EXPECT_EQ(host.file_length(dir + "db.dat"), 65531 + 3);
    EXPECT_TRUE(host.file_exists(dir + "db.dat"));
    EXPECT_FALSE(host.file_exists(dir + "missing"));
    EXPECT_EQ(host.file_length(dir + "missing"), -1);
    EXPECT_FALSE(host.file_exists(dir));  // a directory is no file
    EXPECT_EQ(host.file_length(dir), -1);
}

TEST_F(Win32System, ChineseNamesReachTheFileSystemAsThemselves) {
    const Text name = gbk(u8"存储过程.sql");
    write_file(dir + name, "x");
    EXPECT_NE(GetFileAttributesW((wide_path(dir) + L"存储过程.sql").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(host.file_length(dir + name), 1);
}

TEST_F(Win32System, ListingTakesOrdinaryFilesOnly) {
    const Text list_dir = dir + "32k\\";
    ASSERT_TRUE(CreateDirectoryW(wide_path(list_dir).c_str(), nullptr));
    for (const char* n : {"b.sql", "A.SQL", "\xb1\xed.sql", "ro.sql", "hidden.sql", "system.sql", "x.txt"})
        write_file(list_dir + n, "x");
    CreateDirectoryW(wide_path(list_dir + "dir.sql").c_str(), nullptr);
    SetFileAttributesW(wide_path(list_dir + "ro.sql").c_str(), FILE_ATTRIBUTE_READONLY);
    SetFileAttributesW(wide_path(list_dir + "hidden.sql").c_str(), FILE_ATTRIBUTE_HIDDEN);
    SetFileAttributesW(wide_path(list_dir + "system.sql").c_str(), FILE_ATTRIBUTE_SYSTEM);
    EXPECT_EQ(host.list_files(list_dir + "*.sql").value_or({}),
              (std::vector<Text>{"A.SQL", "b.sql", "\xb1\xed.sql"}));
    EXPECT_TRUE(host.list_files(list_dir + "*.none").value_or({}).empty());
    EXPECT_FALSE(host.list_files(dir + "missing\\*.sql").ok());
    for (const char* n : {"ro.sql", "hidden.sql", "system.sql"})
        SetFileAttributesW(wide_path(list_dir + n).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(Win32System, CurrentDirectoryIsAWindowsPath) {
    const Text cwd = host.current_directory();
    ASSERT_GE(cwd.size(), 3u);
    EXPECT_EQ(cwd.substr(1, 2), ":\\") << cwd;
}

TEST(Win32Registry, SuiteKeyReadInThe32BitView) {
    win32_testing::ScopedRegistryKey key(L"SOFTWARE\\qzposv9");
    ASSERT_TRUE(key.set_text(L"DATABASE", L"pos_表"));
    TestHost host;
    Text v = "unchanged";
    EXPECT_TRUE(host.registry_get("HKEY_LOCAL_MACHINE\\SOFTWARE\\qzposv9", "database", v));
    EXPECT_EQ(v, "pos_\xb1\xed");
    v = "unchanged";
    EXPECT_FALSE(host.registry_get("HKEY_LOCAL_MACHINE\\SOFTWARE\\qzposv9", "PATH", v));
    EXPECT_EQ(v, "unchanged");
    EXPECT_FALSE(host.registry_get("HKEY_LOCAL_MACHINE\\SOFTWARE\\no_such_key", "PATH", v));
    EXPECT_EQ(v, "unchanged");
}

}  // namespace
}  // namespace schemalift
