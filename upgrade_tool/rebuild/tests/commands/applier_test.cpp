// The package applier against the test server over the real ODBC session: what it installs,
// for which interface, and that a damaged or missing package runs nothing at all.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "package.h"
#include "rebuild.h"
#include "support.h"

namespace rebuild_test {
namespace {

using schemalift::gbk;
using schemalift::Pointer;
using schemalift::package::Record;

// A procedure script as the suite writes them: its drop part, a line "go", its CREATE.
std::string proc_script(const std::string& name, const std::string& body = "select 1") {
    return "if exists (select 1 from sysobjects where name = '" + name + "') drop procedure " + name +
           "\r\ngo\r\ncreate procedure " + name + " as\r\nbegin\r\n  " + body + "\r\nend\r\n";
}
std::string drop_text(const std::string& name) {
    return "if exists (select 1 from sysobjects where name = '" + name + "') drop procedure " + name;
}
std::string create_text(const std::string& name, const std::string& body = "select 1") {
    return "create procedure " + name + "  with ENCRYPTION as\r\nbegin\r\n  " + body + "\r\nend\r\n";
}

class Applier : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(db.ok()) << db.error(); }

    void package(std::string_view bytes) { write_file(run.path() / "db.dat", bytes); }
    void package(const std::vector<Record>& records) { package(schemalift::package::write(records)); }
    void apply() {
        schemalift::ListBoxSink sink(host);
        schemalift::cb_put_clicked(host, db.session, run.dir(), appname(), sink);
    }

    // 1 when the program exists and is stored encrypted, 0 when it is not encrypted, empty
    // when it does not exist.
    Text encrypted(const std::string& name) {
        return db.scalar("select OBJECTPROPERTY(OBJECT_ID('" + name + "'), 'IsEncrypted')");
    }
    std::vector<std::string> box_texts() const {
        std::vector<std::string> out;
        for (const auto& b : host.boxes) out.push_back(b.title + " / " + b.text);
        return out;
    }

    Database db;
    TempDir run;
    schemalift::TestHost host;
};

TEST_F(Applier, APackageThatIsAFifoIsRefusedWithoutWaiting) {
    ASSERT_EQ(::mkfifo((run.path() / "db.dat").c_str(), 0600), 0);
    db.received();
    ::alarm(20);  // an open that blocks ends the test
    apply();
    ::alarm(0);
    EXPECT_EQ(
        box_texts(),
        std::vector<std::string>{
            appname() + " / " +
            gbk(u8"升级包 db.dat "
                u8"已损坏，升级操作被中断。(错误信息：无法读取文件：不是普通文件（管道、设备或目录）)")});
    EXPECT_TRUE(db.received().empty());
}

TEST_F(Applier, APackageThatDoesNotMatchItsDigestRunsNothing) {
    // One flipped bit renames up_b_MS into up_b_MR, which the format alone cannot tell: the
    // program would silently not be installed and the box would still say 更新成功！.
    const std::string good = schemalift::package::write(
        {{"up_a_MS.sql", proc_script("up_a_MS")}, {"up_b_MS.sql", proc_script("up_b_MS")}});
    std::string flipped = good;
    flipped[good.find("up_b_MS.sql") + 6] ^= 0x1F;  // 'S' becomes 'L'
    ASSERT_FALSE(schemalift::package::read(flipped).damage);
    write_file(run.path() / "db.dat.sha256", schemalift::package::digest_line(good, "db.dat"));
    package(flipped);
    db.received();
    schemalift::ListBox lb_2(host, false);
    schemalift::ListBoxSink sink(host, nullptr, &lb_2);
    schemalift::cb_put_clicked(host, db.session, run.dir(), appname(), sink);
    EXPECT_EQ(box_texts(),
              std::vector<std::string>{appname() + " / " +
                                       gbk(u8"升级包 db.dat 已损坏，升级操作被中断。(错误信息：db.dat 的 "
                                           u8"SHA-256 与 db.dat.sha256 不符)")});
    EXPECT_TRUE(db.received().empty());
    EXPECT_TRUE(lb_2.items().empty());
}

TEST_F(Applier, APackageWithoutADigestIsAppliedAndListedAsNotVerified) {
    const std::string pkg = schemalift::package::write({{"up_a_MS.sql", proc_script("up_a_MS")}});
    for (bool with_digest : {false, true}) {
        package(pkg);
        if (with_digest)
            write_file(run.path() / "db.dat.sha256", schemalift::package::digest_line(pkg, "db.dat"));
        host.boxes.clear();
        schemalift::ListBox lb_2(host, false);
        schemalift::ListBoxSink sink(host, nullptr, &lb_2);
        schemalift::cb_put_clicked(host, db.session, run.dir(), appname(), sink);
        EXPECT_EQ(box_texts(), std::vector<std::string>{appname() + " / " + gbk(u8"更新成功！")})
            << with_digest;
        EXPECT_EQ(encrypted("up_a_MS"), "1");
        EXPECT_EQ(lb_2.items(),
                  with_digest ? std::vector<Text>{}
                              : std::vector<Text>{gbk(u8"db.dat 未经校验：旁边没有校验文件 db.dat.sha256")});
    }
}

// The fixture scripts, packed as the builder packs them and applied over the suite's login:
// every program tagged "MS" is installed encrypted, the others not at all.
TEST(ApplierSuite, InstallsEveryProgramOfTheFixturePackageEncrypted) {
    Database db(suite_fixture_login());
    ASSERT_TRUE(db.ok()) << db.error();
    TempDir run;
    schemalift::TestHost host;
    schemalift::ListBox lb_1(host, true);
    schemalift::ListBoxSink sink(host, &lb_1);
    schemalift::cb_get_clicked(host, sink, run.dir(), testing_support::fixtures_dir() + "/programs/",
                               appname());
    ASSERT_TRUE(host.boxes.empty()) << host.boxes[0].text;
    const auto records = schemalift::package::read(read_file(run.path() / "db.dat")).records;
    ASSERT_EQ(records.size(), 6u);

    schemalift::cb_put_clicked(host, db.session, run.dir(), appname(), sink);

    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, gbk(u8"更新成功！"));
    for (const auto& r : records) {
        const std::string name = r.name.substr(0, r.name.size() - 4);
        EXPECT_EQ(db.scalar("select OBJECTPROPERTY(OBJECT_ID('" + name + "'), 'IsEncrypted')"),
                  r.name.find("MS") != Text::npos ? "1" : "")
            << name;
    }
}

struct Interface {
    const char* dbms;
    std::vector<std::string> installed;
};

TEST_F(Applier, InstallsOnlyTheRecordsTaggedForTheInterface) {
    const std::vector<Interface> cases = {
        {"MSS Microsoft SQL Server", {"up_items"}},
        {"ODBC", {"up_y_any5"}},
        {"odbc", {"up_y_any5"}},
        {"oDbC", {"up_y_any5"}},
    };
    const std::vector<std::string> programs = {"up_items", "up_x_ms", "up_y_any5", "up_z_any5"};
    package({{"ITEMS.sql", proc_script("up_items")},
             {"up_x_ms.sql", proc_script("up_x_ms")},
             {"up_y_ANY5.sql", proc_script("up_y_any5")},
             {"up_z_any5.sql", proc_script("up_z_any5")}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dbms);
        for (const auto& p : programs) db.scalar("drop procedure " + p);
        db.received();
        db.session.settings.dbms = c.dbms;
        host.boxes.clear();

        apply();

        std::vector<std::string> expected;
        for (const auto& p : c.installed) {
            expected.push_back(drop_text(p));
            expected.push_back(create_text(p));
        }
        EXPECT_EQ(db.received(), expected);
        for (const auto& p : programs) {
            const bool wanted = std::find(c.installed.begin(), c.installed.end(), p) != c.installed.end();
            EXPECT_EQ(encrypted(p), wanted ? "1" : "") << p;
        }
        EXPECT_EQ(box_texts(), std::vector<std::string>{appname() + " / " + gbk(u8"更新成功！")});
    }
}

TEST_F(Applier, WithoutAPackageOnlyTheOneBoxIsShown) {
    apply();
    EXPECT_TRUE(db.received().empty());
    ASSERT_EQ(host.events.size(), 3u);  // busy pointer, the box, the pointer restored
    EXPECT_EQ(host.events[1].kind, "box");
    EXPECT_EQ(host.events[1].pointer, Pointer::HourGlass);
    EXPECT_EQ(box_texts(),
              std::vector<std::string>{appname() + " / " + gbk(u8"数据库升级程序不全，升级操作被中断。")});
    EXPECT_EQ(host.pointer(), Pointer::Arrow);
}

TEST_F(Applier, APackageOfTheTerminatorAloneSucceedsAtOnce) {
    package("@@@@");
    apply();
    EXPECT_TRUE(db.received().empty());
    EXPECT_EQ(box_texts(), std::vector<std::string>{appname() + " / " + gbk(u8"更新成功！")});
}

struct Damaged {
    const char* why;
    std::string bytes;
};

TEST_F(Applier, ADamagedPackageRunsNothing) {
    const std::string good = schemalift::package::write({{"a_MS.sql", proc_script("up_a")}});
    const std::string first = good.substr(0, good.size() - 4);  // one record, no terminator
    const std::vector<Damaged> cases = {
        {"no terminator", first},
        {"cut short", good.substr(0, good.size() / 2)},
        {"line end after the terminator", good + "\r\n"},
        {"record without body head", first + "$$$$$$b_MS.sql" + "####@@@@"},
        {"body head inside the name head", first + "$$$^^^^x####@@@@"},
        {"empty file", ""},
    };
    const Text head = gbk(u8"升级包 db.dat 已损坏，升级操作被中断。(错误信息：");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        package(c.bytes);
        host.boxes.clear();

        apply();

        EXPECT_TRUE(db.received().empty());
        EXPECT_EQ(encrypted("up_a"), "");
        ASSERT_EQ(host.boxes.size(), 1u);
        EXPECT_EQ(host.boxes[0].title, appname());
        EXPECT_EQ(host.boxes[0].text.substr(0, head.size()), head) << host.boxes[0].text;
        EXPECT_GT(host.boxes[0].text.size(), head.size() + 1);
        EXPECT_EQ(host.boxes[0].text.back(), ')');
    }
}

TEST_F(Applier, APackageThatCannotBeReadRunsNothing) {
    package(schemalift::package::write({{"a_MS.sql", proc_script("up_a")}}));
    const int fd = ::open((run.path() / "db.dat").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // another program holds the package

    apply();
    ::close(fd);

    EXPECT_TRUE(db.received().empty());
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text.find(gbk(u8"升级包 db.dat 已损坏，升级操作被中断。(错误信息：")), 0u);
}

TEST_F(Applier, AScriptThatCannotBeSplitShowsThreeBoxesAndTheNextRecordRuns) {
    const std::string no_go = "create procedure up_nogo as\r\nbegin\r\n  select 1\r\nend\r\n";
    package(
        {{"a_MS.sql", no_go},
         {"b_MS.sql", proc_script("up_b")},
         {"c_MS.sql", "if object_id('v_c') is not null drop view v_c\r\ngo\r\ncreate view v_c as select 1"},
         {"d_MS.sql", proc_script("up_d")}});

    apply();

    const std::string cut_c = "create view v_c as select 1";  // no "begin": cut, not rewritten
    EXPECT_EQ(
        box_texts(),
        (std::vector<std::string>{
            appname() + " / a_MS.sql" + gbk(u8" 语法错误！"),
            "ls_drop / ",
            "ls_create / create procedure up_nogo  with ENCRYPTION as\r\nbegin\r\n  select 1\r\nend\r\n",
            appname() + " / c_MS.sql" + gbk(u8" 语法错误！"),
            "ls_drop / " + drop_text("up_b"),
            "ls_create / " + cut_c,
            appname() + " / " + gbk(u8"更新成功！"),
        }));
    EXPECT_EQ(db.received(), (std::vector<std::string>{drop_text("up_b"), create_text("up_b"),
                                                       drop_text("up_d"), create_text("up_d")}));
    EXPECT_EQ(encrypted("up_b"), "1");
    EXPECT_EQ(encrypted("up_d"), "1");
    EXPECT_EQ(encrypted("up_nogo"), "");
}

TEST_F(Applier, TheFirstFailingCreateEndsTheRun) {
    std::vector<Record> records;
    for (int i = 1; i <= 5; ++i) {
        const std::string name = "up_p" + std::to_string(i);
        records.push_back({"p" + std::to_string(i) + "_MS.sql",
                           proc_script(name, i == 3 ? "select 'never closed" : "select 1")});
    }
    package(records);

    apply();

    EXPECT_EQ(encrypted("up_p1"), "1");
    EXPECT_EQ(encrypted("up_p2"), "1");
    for (const char* p : {"up_p3", "up_p4", "up_p5"}) EXPECT_EQ(encrypted(p), "") << p;
    const auto received = db.received();
    ASSERT_EQ(received.size(), 6u);
    EXPECT_EQ(received.back(), create_text("up_p3", "select 'never closed"));

    const Text err = db.session.sql_err_text();
    ASSERT_FALSE(err.empty());
    std::vector<std::string> seen;
    for (const auto& e : host.events) seen.push_back(e.kind + " " + e.title + " / " + e.text);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "pointer  / ",
                        "box p3_MS.sql / " + err,
                        "beep  / ",
                        "box " + appname() + " / " + gbk(u8"更新失败！(错误信息：") + err + ")",
                        "pointer  / ",
                    }));
    EXPECT_EQ(host.beeps, 1);
    EXPECT_EQ(host.pointer(), Pointer::Arrow);
}

TEST_F(Applier, ASecondRunInstallsEverythingAgain) {
    package({{"a_MS.sql", proc_script("up_a")}, {"b_MS.sql", proc_script("up_b")}});
    apply();
    db.received();
    db.scalar("drop procedure up_b");  // one program lost in between

    apply();

    EXPECT_EQ(db.received(), (std::vector<std::string>{drop_text("up_a"), create_text("up_a"),
                                                       drop_text("up_b"), create_text("up_b")}));
    EXPECT_EQ(encrypted("up_a"), "1");
    EXPECT_EQ(encrypted("up_b"), "1");
    ASSERT_EQ(host.boxes.size(), 2u);
    EXPECT_EQ(host.boxes[1].text, gbk(u8"更新成功！"));
}

}  // namespace
}  // namespace rebuild_test
