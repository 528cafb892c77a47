// The package builder against real directories: what it packs, in which order, what it refuses
// and that db.dat is only ever replaced by a complete package.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "package.h"
#include "rebuild.h"
#include "support.h"

namespace rebuild_test {
namespace {

using schemalift::gbk;
using schemalift::Pointer;

class Builder : public testing::Test {
protected:
    void put(const std::string& name, std::string_view bytes) { write_file(src.path() / name, bytes); }
    void build() { schemalift::cb_get_clicked(host, sink, run.dir(), src.dir(), appname()); }
    std::string package() const { return read_file(run.path() / "db.dat"); }
    bool temp_left() const { return fs::exists(run.path() / "db.dat.tmp"); }

    TempDir src;
    TempDir run;
    schemalift::TestHost host;
    schemalift::ListBox lb_1{host, true};
    schemalift::ListBoxSink sink{host, &lb_1};
};

TEST_F(Builder, WritesTheDigestOfThePackageBesideIt) {
    put("a_MS.sql", "select 1");
    write_file(run.path() / "db.dat.sha256", "stale");
    build();
    EXPECT_TRUE(host.boxes.empty());
    EXPECT_EQ(read_file(run.path() / "db.dat.sha256"), schemalift::package::digest_line(package(), "db.dat"));
    EXPECT_FALSE(fs::exists(run.path() / "db.dat.sha256.tmp"));
}

TEST_F(Builder, PacksTheListedScriptsInNameOrderIgnoringCase) {
    put("b_Two_MS.sql", "two");
    put("A_one.sql", "\r\ngo\r\n");
    put("c_THREE.SQL", "");
    put("d_readonly.sql", "read-only");
    fs::permissions(src.path() / "d_readonly.sql", fs::perms::owner_read | fs::perms::group_read);
    put(".e_hidden.sql", "hidden");
    put("notes.txt", "not a script");
    fs::create_directory(src.path() / "f_dir.sql");

    build();

    EXPECT_EQ(package(),
              "$$$$$$A_one.sql^^^^\n\rog\n\r####"
              "$$$$$$b_Two_MS.sql^^^^owt####"
              "$$$$$$c_THREE.SQL^^^^####"
              "@@@@");
    EXPECT_EQ(lb_1.items(), (std::vector<Text>{"A_one.sql", "b_Two_MS.sql", "c_THREE.SQL"}));
    EXPECT_TRUE(host.boxes.empty());
    EXPECT_EQ(host.pointers, (std::vector<Pointer>{Pointer::HourGlass, Pointer::Arrow}));
    EXPECT_FALSE(temp_left());
}

TEST_F(Builder, PacksTheFixtureScriptsByteForByte) {
    std::vector<fs::path> fixtures;
    for (const auto& e : fs::directory_iterator(testing_support::fixtures_dir() + "/programs"))
        fixtures.push_back(e.path());
    ASSERT_FALSE(fixtures.empty());
    for (const auto& f : fixtures) fs::copy_file(f, src.path() / f.filename());
    // Beside them: a read-only and a hidden copy, which are not packed.
    fs::copy_file(fixtures[0], src.path() / "A_readonly_MS.sql");
    fs::permissions(src.path() / "A_readonly_MS.sql", fs::perms::owner_read);
    fs::copy_file(fixtures[0], src.path() / ".A_hidden_MS.sql");

    build();

    const auto result = schemalift::package::read(package());
    ASSERT_FALSE(result.damage);
    std::vector<Text> names;
    for (const auto& r : result.records) {
        names.push_back(r.name);
        EXPECT_EQ(r.script, read_file(src.path() / r.name)) << r.name;
    }
    std::vector<Text> expected;
    for (const auto& f : fixtures) expected.push_back(f.filename().string());
    std::sort(expected.begin(), expected.end(), schemalift::text::less_ignore_case);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(lb_1.items(), names);
}

TEST_F(Builder, LargeAndDoubleByteScriptsReadBackExactly) {
    // Larger than every piece size of the host and the format, with GBK text throughout.
    Text big =
        "if exists (select 1 from sysobjects where name = 'up_big_MS') drop procedure up_big_MS\r\ngo\r\n"
        "create procedure up_big_MS as begin\r\n";
    while (big.size() < 100000) big += gbk(u8"  select '门店商品' -- 注释\r\n");
    big += "end\r\n";
    put("up_big_MS.sql", big);
    put("up_small_MS.sql", gbk(u8"小"));

    build();

    const auto result = schemalift::package::read(package());
    ASSERT_FALSE(result.damage);
    ASSERT_EQ(result.records.size(), 2u);
    EXPECT_EQ(result.records[0].name, "up_big_MS.sql");
    EXPECT_EQ(result.records[0].script, big);
    EXPECT_EQ(result.records[1].script, gbk(u8"小"));
}

TEST_F(Builder, EmptyOrMissingSourceDirectoryGivesTheTerminatorAlone) {
    for (bool missing : {false, true}) {
        SCOPED_TRACE(missing ? "missing directory" : "empty directory");
        write_file(run.path() / "db.dat", "$$$$$$old_MS.sql^^^^dlo####@@@@");
        lb_1.reset();
        lb_1.insert_item("left over", lb_1.total_items() + 1);
        const Text dir = missing ? src.dir() + "nowhere/" : src.dir();
        schemalift::cb_get_clicked(host, sink, run.dir(), dir, appname());
        EXPECT_EQ(package(), "@@@@");
        EXPECT_EQ(lb_1.total_items(), 0);
        EXPECT_TRUE(host.boxes.empty());
    }
}

// A lock held on a script makes the builder's open of it fail, as a script that cannot be read.
class HeldLock {
public:
    explicit HeldLock(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY)) { ::flock(fd_, LOCK_EX); }
    ~HeldLock() { ::close(fd_); }

private:
    int fd_;
};

struct Refused {
    const char* why;
    std::string name;
    std::string script;
    bool locked;
};

TEST_F(Builder, RefusesWhatThePackageCannotHoldAndKeepsTheOldPackage) {
    const std::string old_package = "$$$$$$old_MS.sql^^^^dlo####@@@@";
    const std::vector<Refused> cases = {
        {"script holds the body end", "up_hash_MS.sql", "select '####'", false},
        {"name holds the body head", "up_^^^^_MS.sql", "select 1", false},
        {"name holds the body end", "up_####_MS.sql", "select 1", false},
        {"script cannot be read", "up_locked_MS.sql", "select 1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        write_file(dir.path() / "a_good_MS.sql", "select 0");
        write_file(dir.path() / c.name, c.script);
        write_file(run.path() / "db.dat", old_package);
        std::optional<HeldLock> lock;
        if (c.locked) lock.emplace(dir.path() / c.name);
        host.boxes.clear();

        schemalift::cb_get_clicked(host, sink, run.dir(), dir.dir(), appname());

        EXPECT_EQ(package(), old_package);
        EXPECT_FALSE(temp_left());
        ASSERT_EQ(host.boxes.size(), 1u);
        EXPECT_EQ(host.boxes[0].title, appname());
        EXPECT_NE(host.boxes[0].text.find(c.name), Text::npos) << host.boxes[0].text;
        EXPECT_EQ(host.boxes[0].text.find("a_good_MS.sql"), Text::npos);
    }
}

TEST_F(Builder, NamesEveryRefusedScriptInOneBox) {
    put("a_good_MS.sql", "select 0");
    put("b_hash_MS.sql", "####");
    put("c_####_MS.sql", "select 1");
    put("d_good_MS.sql", "select 2");
    build();
    EXPECT_FALSE(fs::exists(run.path() / "db.dat"));
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_NE(host.boxes[0].text.find("b_hash_MS.sql"), Text::npos);
    EXPECT_NE(host.boxes[0].text.find("c_####_MS.sql"), Text::npos);
    EXPECT_EQ(host.pointers.back(), Pointer::Arrow);
}

TEST_F(Builder, AFailedWriteLeavesTheOldPackageWhole) {
    const std::string old_package = "$$$$$$old_MS.sql^^^^dlo####@@@@";
    write_file(run.path() / "db.dat", old_package);
    fs::create_directory(run.path() / "db.dat.tmp");  // the temporary file cannot be created
    put("a_MS.sql", "select 1");

    build();

    EXPECT_EQ(package(), old_package);
    EXPECT_TRUE(fs::is_directory(run.path() / "db.dat.tmp"));
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].title, appname());
    EXPECT_NE(host.boxes[0].text.find("db.dat"), Text::npos);
}

}  // namespace
}  // namespace rebuild_test
