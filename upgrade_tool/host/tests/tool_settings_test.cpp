// The tool's settings file: lookup, format, and the permission rule for the password.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <cstdlib>

#include "temp_dir.h"
#include "tool_settings.h"

namespace schemalift {
namespace {

using testing_support::TempDir;

std::filesystem::path write_settings(const TempDir& dir, std::string_view content, mode_t mode) {
    auto p = dir.write(std::string(kToolSettingsFile), content);
    chmod(p.c_str(), mode);
    return p;
}

TEST(ToolSettingsFile, ReadsKeyValueLinesWithOrWithoutGeneralHeader) {
    struct Case {
        const char* content;
        const char* driver;
        const char* source_dir;
        const char* pass;
    } cases[] = {
        {"log_pass=abcdefg\nodbc_driver=FreeTDS18\n", "FreeTDS18", kDefaultPackageSourceDir.data(),
         "abcdefg"},
        {"[General]\r\nlog_pass = abcdefg \r\npackage_source_dir=/srv/pr_tr/\r\n", "FreeTDS", "/srv/pr_tr/",
         "abcdefg"},
        {"\xEF\xBB\xBF; comment\n# comment\n\nLOG_PASS=x=y;z\n", "FreeTDS", kDefaultPackageSourceDir.data(),
         "x=y;z"},
        {"log_pass=first\n[Other]\nlog_pass=other\nodbc_driver=no\n[General]\nlog_pass=last\n", "FreeTDS",
         kDefaultPackageSourceDir.data(), "last"},
        {"package_source_dir=/srv/\xE5\x8C\x85/\n", "FreeTDS", "/srv/\xB0\xFC/", ""},  // UTF-8 in, GBK out
    };
    for (const auto& c : cases) {
        TempDir dir;
        ToolSettings s = read_tool_settings_file(write_settings(dir, c.content, 0600));
        EXPECT_EQ(s.error, "") << c.content;
        EXPECT_EQ(s.odbc_driver, c.driver) << c.content;
        EXPECT_EQ(s.package_source_dir, c.source_dir) << c.content;
        EXPECT_EQ(s.log_pass, c.pass) << c.content;
    }
}

TEST(ToolSettingsFile, EncryptAndCertificateAuthorityFile) {
    struct Case {
        const char* content;
        const char* encrypt;
        const char* ca_file;
        bool refused;
    } cases[] = {
        {"odbc_driver=FreeTDS\n", "request", "", false},  // the defaults
        {"encrypt=require\nca_file=/etc/ssl/pos/ca.pem\n", "require", "/etc/ssl/pos/ca.pem", false},
        {"[General]\nENCRYPT = Request \n", "request", "", false},
        {"encrypt=yes\n", "request", "", true},
        {"encrypt=off\n", "request", "", true},  // never weaker than request
    };
    for (const auto& c : cases) {
        TempDir dir;
        ToolSettings s = read_tool_settings_file(write_settings(dir, c.content, 0644));
        EXPECT_EQ(s.encrypt, c.encrypt) << c.content;
        EXPECT_EQ(s.ca_file, c.ca_file) << c.content;
        EXPECT_EQ(!s.error.empty(), c.refused) << c.content << s.error;
        if (c.refused) EXPECT_NE(s.error.find("encrypt"), std::string::npos) << s.error;
    }
}

TEST(ToolSettingsFile, PasswordFileReadableByOthersIsRefused) {
    for (mode_t mode : {0640, 0604, 0620, 0644, 0660}) {
        TempDir dir;
        auto file = write_settings(dir, "log_pass=sesame1\nodbc_driver=Other\n", mode);
        ToolSettings s = read_tool_settings_file(file);
        EXPECT_TRUE(s.log_pass.empty()) << std::oct << mode;
        EXPECT_EQ(s.odbc_driver, "FreeTDS") << "a refused file is not used at all";
        EXPECT_NE(s.error.find(file.string()), std::string::npos) << s.error;
        EXPECT_NE(s.error.find("0600"), std::string::npos) << s.error;
        EXPECT_EQ(s.error.find("sesame1"), std::string::npos);
    }
}

TEST(ToolSettingsFile, FileWithoutPasswordMayBeReadableByAll) {
    TempDir dir;
    ToolSettings s = read_tool_settings_file(write_settings(dir, "odbc_driver=Other\n", 0644));
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.odbc_driver, "Other");
}

TEST(ToolSettingsFile, UnreadableFileIsAnError) {
    TempDir dir;
    ToolSettings s = read_tool_settings_file(dir.path() / "missing.ini");
    EXPECT_FALSE(s.error.empty());
    EXPECT_TRUE(s.log_pass.empty());
}

class XdgConfigDirs : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("XDG_CONFIG_DIRS")) saved_ = old;
    }
    void TearDown() override {
        if (saved_)
            setenv("XDG_CONFIG_DIRS", saved_->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_DIRS");
    }
    std::optional<std::string> saved_;
};

TEST_F(XdgConfigDirs, FirstDirectoryHoldingTheFileWins) {
    TempDir empty, second, third;
    write_settings(second, "log_pass=second\n", 0600);
    write_settings(third, "log_pass=third\n", 0600);
    std::string dirs =
        empty.path().string() + ":relative/dir:" + second.path().string() + ":" + third.path().string();
    setenv("XDG_CONFIG_DIRS", dirs.c_str(), 1);
    ToolSettings s = load_tool_settings();
    EXPECT_EQ(s.file, second.path() / kToolSettingsFile);
    EXPECT_EQ(s.log_pass, "second");
}

TEST_F(XdgConfigDirs, NoFileGivesDefaults) {
    TempDir empty;
    setenv("XDG_CONFIG_DIRS", empty.path().c_str(), 1);
    ToolSettings s = load_tool_settings();
    EXPECT_TRUE(s.file.empty());
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.odbc_driver, "FreeTDS");
    EXPECT_EQ(s.package_source_dir, "/var/lib/qzposv9/pr_tr/");
    EXPECT_EQ(s.log_pass, "");
}

TEST(ToolSettingsFile, OnlyARegularFileOwnedByTheUserIsRead) {
    TempDir dir;
    const auto file = dir.path() / std::string(kToolSettingsFile);
    std::filesystem::create_directories(file.parent_path());
    struct Case {
        const char* why;
        std::function<void()> make;
        const char* says;  // UTF-8, part of the refusal
    } cases[] = {
        {"a FIFO", [&] { ::mkfifo(file.c_str(), 0600); }, "不是普通文件"},
        {"a dangling link", [&] { std::filesystem::create_symlink(dir.path() / "gone.ini", file); },
         "是指向不存在的文件的符号链接"},
        {"another user's file",
         [&] {
             write_settings(dir, "log_pass=sesame1\n", 0600);
             ASSERT_EQ(::chown(file.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
         },
         "属于运行本程序的用户以外的用户"},
    };
    const char* old = std::getenv("XDG_CONFIG_DIRS");
    const std::string saved = old ? old : "";
    setenv("XDG_CONFIG_DIRS", dir.path().c_str(), 1);
    for (const auto& c : cases) {
        std::filesystem::remove(file);
        c.make();
        ::alarm(20);  // a read that blocks ends the test
        ToolSettings s = load_tool_settings();
        ::alarm(0);
        EXPECT_EQ(s.file, file) << c.why;
        EXPECT_NE(s.error.find(gbk(c.says)), std::string::npos) << c.why << ": " << text::to_utf8(s.error);
        EXPECT_TRUE(s.log_pass.empty()) << c.why;
    }
    if (old)
        setenv("XDG_CONFIG_DIRS", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_DIRS");
}

}  // namespace
}  // namespace schemalift

namespace schemalift {
namespace {

// The storing step writes log_pass where the reader finds it, whatever the header's spelling
// and the spacing: the reader and the writer read lines by one grammar.
TEST(StoreLogPass, TheReaderFindsTheNewPasswordWhateverTheHeaderAndSpacing) {
    const char* contents[] = {
        "",
        "log_pass=old\n",
        "[General]\nlog_pass=old\n",
        "[ General ]\nlog_pass=old\n",
        "[\tgeneral\t]\r\nlog_pass = old\r\n",
        "  [General]  \n  log_pass  =  old  \n",
        "\xEF\xBB\xBF[General]\nlog_pass=old\n",
        "\xEF\xBB\xBFlog_pass=old\n",
        "log_pass=old\n[ Other ]\nlog_pass=other\n",
        "[Other]\nlog_pass=other\n",
        "[Other]\nlog_pass=other\n[ GENERAL ]\nlog_pass=old\n",
        "[General\nlog_pass=old\n",
        "odbc_driver=FreeTDS\n[ General ]\nLOG_PASS=old\n[Other]\nx=1\n",
    };
    for (const char* content : contents) {
        TempDir dir;
        const auto file = write_settings(dir, content, 0600);
        EXPECT_EQ(store_log_pass(file, "new1"), "") << content;
        ToolSettings s = read_tool_settings_file(file);
        EXPECT_EQ(s.error, "") << content;
        EXPECT_EQ(s.log_pass, "new1") << content;
    }
}

// A password the connect would refuse, or that the file cannot give back the same, is not
// stored and the old one stays.
TEST(StoreLogPass, PasswordsThatCannotLogInAreRefused) {
    struct Case {
        std::string password;
        const char* driver_line;
        bool stored;
    } cases[] = {
        {"good1", "", true},
        {std::string(128, 'a'), "", true},
        {"\xE5\x8C\x85" + std::string(127, 'a'), "", true},  // 128 characters, one of them Chinese
        {std::string(129, 'a'), "", false},
        {std::string("ab\0cd", 5), "", false},
        {"ab\x01"
         "cd",
         "", false},
        {"ab}cd", "", false},
        {"ab}cd", "odbc_driver=SQL Server\n", true},
        {"\xF0\x9F\x98\x80x", "", false},  // an emoji: no GBK spelling
        {"\xFF\xFE", "", false},           // not UTF-8
        {"", "", false},
        {"   ", "", false},
        {" ab", "", false},
        {"ab\n", "", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto file = write_settings(dir, std::string(c.driver_line) + "log_pass=old\n", 0600);
        const Text why = store_log_pass(file, c.password);
        EXPECT_EQ(why.empty(), c.stored) << c.password.size() << " " << text::to_utf8(why);
        EXPECT_EQ(read_tool_settings_file(file).log_pass, c.stored ? text::from_utf8(c.password) : "old")
            << c.password.size();
    }
}

// A value without a GBK spelling refuses the settings instead of naming another file or driver.
TEST(ToolSettingsFile, AValueWithoutAGbkSpellingRefusesTheSettings) {
    for (const char* content : {"package_source_dir=/srv/\xF0\x9F\x98\x80/\n",
                                "ca_file=/etc/\xF0\x9F\x98\x80.pem\n", "odbc_driver=Free\xFFTDS\n"}) {
        TempDir dir;
        ToolSettings s = read_tool_settings_file(write_settings(dir, content, 0600));
        EXPECT_NE(s.error, "") << content;
        EXPECT_EQ(s.package_source_dir, kDefaultPackageSourceDir) << content;
        EXPECT_EQ(s.ca_file, "") << content;
    }
}

// A FIFO in place of the settings file is refused at once, never waited on.
TEST(StoreLogPass, AFifoAsTheSettingsFileIsRefusedWithoutBlocking) {
    TempDir dir;
    const auto file = dir.path() / "fifo.ini";
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    EXPECT_NE(store_log_pass(file, "new1"), "");
    struct stat st {};
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
}  // namespace schemalift
