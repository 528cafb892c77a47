// parse(): command lines and what they come to, a command with its options or a usage error.
#include "cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "run/safe_upgrade.h"

namespace schemalift::cli {
namespace {

// What a command line comes to, in one line: "upgrade yes force jobs=8 ...", "error: ...",
// or "output: " and the first line printed.
std::string outcome(const std::vector<std::string>& args) {
    const Parsed p = parse(args);
    if (!p.error.empty()) return "error: " + p.error;
    if (!p.options) return "output: " + p.output.substr(0, p.output.find('\n'));
    const Options& o = *p.options;
    std::ostringstream s;
    s << o.command->name;
    if (o.server_name) s << " server=" << *o.server_name;
    if (o.database) s << " database=" << *o.database;
    if (o.settings_file) s << " settings=" << o.settings_file->string();
    if (o.json) s << " json";
    if (o.quiet) s << " quiet";
    if (o.verbose) s << " verbose";
    if (o.level) s << " level=" << *o.level;
    if (o.yes) s << " yes";
    if (o.force) s << " force";
    if (o.stores_file) s << " stores=" << o.stores_file->string();
    if (o.jobs_given) s << " jobs=" << o.jobs;
    if (o.store_timeout) s << " store-timeout=" << *o.store_timeout;
    if (o.keep) s << " keep";
    if (o.require_rehearsal) s << " require-rehearsal";
    if (o.kick) s << " kick";
    if (o.wide) s << " wide";
    if (o.failed_file) s << " failed=" << o.failed_file->string();
    if (o.shards > 1) s << " shard=" << o.shard << "/" << o.shards;
    return s.str();
}

TEST(CliParse, CommandLinesAndWhatTheyComeTo) {
    const std::string usage_line = "output: " + usage().substr(0, usage().find('\n'));
    const struct {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        // the subcommands, with options before or after them
        {{"status"}, "status"},
        {{"--server", "db1,1433", "--database", "qzpos", "status"}, "status server=db1,1433 database=qzpos"},
        {{"status", "--json", "--settings", "/etc/s.ini"}, "status settings=/etc/s.ini json"},
        {{"--database", "qzpos", "plan", "--level", "20200405"}, "plan database=qzpos level=20200405"},
        {{"upgrade", "--yes", "--force"}, "upgrade yes force"},
        {{"--json", "upgrade", "--stores", "stores.csv", "--jobs", "16", "--yes"},
         "upgrade json yes stores=stores.csv jobs=16"},
        {{"verify"}, "verify"},
        {{"rehearse", "--keep"}, "rehearse keep"},
        {{"rehearse", "--stores", "s.csv", "--jobs", "3"}, "rehearse stores=s.csv jobs=3"},
        {{"upgrade", "--require-rehearsal", "-y"}, "upgrade yes require-rehearsal"},
        {{"config", "set-password", "--settings", "a.ini"}, "config set-password settings=a.ini"},
        // --opt=value beside --opt value, short forms
        {{"--server=db1,1433", "--database=qzpos", "status"}, "status server=db1,1433 database=qzpos"},
        {{"plan", "--level=20200702"}, "plan level=20200702"},
        {{"upgrade", "-y", "--stores=s.csv", "--jobs=2"}, "upgrade yes stores=s.csv jobs=2"},
        {{"upgrade", "--stores", "s.csv", "--store-timeout", "600"},
         "upgrade stores=s.csv store-timeout=600"},
        {{"upgrade", "--store-timeout=604800"}, "upgrade store-timeout=604800"},
        {{"-q", "upgrade", "-y"}, "upgrade quiet yes"},
        {{"--verbose", "upgrade"}, "upgrade verbose"},
        {{"-v", "verify"}, "verify verbose"},
        // help, version
        {{"--help"}, usage_line},
        {{"-h", "status"}, usage_line},
        {{"/?"}, usage_line},
        {{"help"}, usage_line},
        {{"help", "upgrade"}, "output: usage:"},
        {{"help", "config", "set-password"}, "output: usage:"},
        {{"--version"}, "output: schemalift 10.0.2022.1212"},
        // wrong command lines
        {{}, "error: no command"},
        {{"frobnicate"}, "error: unknown command frobnicate"},
        {{"config"}, "error: unknown command config"},
        {{"status", "extra"}, "error: unexpected argument extra"},
        {{"--password", "x", "status"}, "error: unknown option --password"},
        {{"-x", "status"}, "error: unknown option -x"},
        {{"--server"}, "error: --server needs a value"},
        {{"--server", "", "status"}, "error: --server needs a value"},
        {{"--server=", "status"}, "error: --server needs a value"},
        {{"--json=yes", "status"}, "error: --json takes no value"},
        {{"upgrade", "--yes=1"}, "error: --yes takes no value"},
        {{"upgrade", "--level", "20200702"}, "error: --level belongs to plan"},
        {{"status", "-y"}, "error: --yes belongs to upgrade"},
        {{"verify", "--stores", "s.csv"}, "error: --stores belongs to status, plan, upgrade, rehearse, undo"},
        {{"rehearse", "--jobs", "2"}, "error: --jobs belongs to rehearse --stores"},
        {{"status", "--keep"}, "error: --keep belongs to rehearse"},
        {{"rehearse", "--require-rehearsal"}, "error: --require-rehearsal belongs to upgrade"},
        {{"--database", "qzpos", "rehearse", "--stores", "s.csv"},
         "error: --server and --database name one store; the chain file names each store's"},
        {{"--jobs", "4", "upgrade"}, "error: --jobs belongs to --stores"},
        {{"upgrade", "--stores", "s.csv", "--jobs", "0"}, "error: --jobs needs a number from 1 to 256"},
        {{"upgrade", "--stores", "s.csv", "--jobs", "257"}, "error: --jobs needs a number from 1 to 256"},
        {{"upgrade", "--stores", "s.csv", "--jobs", "4x"}, "error: --jobs needs a number from 1 to 256"},
        {{"status", "--store-timeout", "60"}, "error: --store-timeout belongs to upgrade"},
        {{"upgrade", "--store-timeout", "0"}, "error: --store-timeout needs a number from 1 to 604800"},
        {{"upgrade", "--store-timeout", "604801"}, "error: --store-timeout needs a number from 1 to 604800"},
        // names taken exactly: a control character, or a character GBK cannot spell, is refused
        {{"--database", "qzpos\nGO", "status"}, "error: --database holds a control character"},
        {{"--server", "db1\x1b[8m", "status"}, "error: --server holds a control character"},
        {{"plan", "--level", "2020\t0702"}, "error: --level holds a control character"},
        {{"--database", "qzpos\xF0\x9F\x98\x80", "status"},
         "error: --database holds a character that code page 936 (GBK) cannot spell"},
        {{"--server", "h", "upgrade", "--stores", "s.csv"},
         "error: --server and --database name one store; the chain file names each store's"},
        // the chain's options
        {{"upgrade", "--stores", "s.csv", "--shard", "4/3"}, "error: --shard needs K/N with 1 <= K <= N"},
        {{"upgrade", "--stores", "s.csv", "--shard", "0/3"}, "error: --shard needs K/N with 1 <= K <= N"},
        {{"upgrade", "--stores", "s.csv", "--shard", "3"}, "error: --shard needs K/N with 1 <= K <= N"},
        {{"upgrade", "--shard", "1/2"}, "error: --wide, --failed and --shard belong to --stores"},
        {{"status", "--wide"}, "error: --wide, --failed and --shard belong to --stores"},
        // rehearse and undo take them over a chain as upgrade does
        {{"rehearse", "--stores", "s.csv", "--shard", "2/3", "--wide", "--failed", "f.csv"},
         "rehearse stores=s.csv wide failed=f.csv shard=2/3"},
        {{"undo", "--kick", "--stores=s.csv", "--failed=f.csv", "--shard=1/2"},
         "undo stores=s.csv kick failed=f.csv shard=1/2"},
        {{"undo", "--stores", "s.csv", "--wide"}, "undo stores=s.csv wide"},
        {{"undo", "--stores", "s.csv", "--shard", "3/2"}, "error: --shard needs K/N with 1 <= K <= N"},
        {{"undo", "--wide"}, "error: --wide, --failed and --shard belong to --stores"},
        {{"rehearse", "--failed", "f.csv"}, "error: --wide, --failed and --shard belong to --stores"},
        {{"undo", "--shard", "1/2", "--kick"}, "error: --wide, --failed and --shard belong to --stores"},
        {{"verify", "--wide"}, "error: --wide belongs to status, plan, upgrade, rehearse, undo"},
        {{"plan", "--stores", "s.csv"}, "error: plan --stores needs --out DIR"},
        {{"plan", "--out", "d"}, "error: --out belongs to plan --stores"},
        {{"verify", "--no-scripts"}, "error: --no-scripts belongs to status, upgrade"},
        {{"-q", "-v", "status"}, "error: --quiet and --verbose do not go together"},
        {{"--version", "status"}, "error: --version takes no command"},
        {{"help", "frobnicate"}, "error: unknown command frobnicate"},
        {{"help", "status", "extra"}, "error: unexpected argument extra"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += " [" + a + "]";
        EXPECT_EQ(outcome(c.args), c.expected) << line;
    }
}

// Every subcommand's row is complete: a usage line, a handler, and options that exist (its
// help text lists them).
TEST(CliParse, EverySubcommandHasItsUsageAndHandler) {
    for (const auto& c : subcommands()) {
        EXPECT_FALSE(c.usage.empty()) << c.name;
        EXPECT_NE(c.handler, nullptr) << c.name;
        const std::string help = usage(c);
        for (const auto name : c.options)
            EXPECT_NE(help.find(name), std::string::npos) << c.name << " " << name;
        for (const auto& line : c.usage) EXPECT_NE(usage().find(line.form), std::string::npos) << c.name;
    }
}

}  // namespace
}  // namespace schemalift::cli

namespace schemalift {
namespace {

// The command line that undoes a run, as the upgrade prints it and the window's list shows it: a
// value is quoted for the platform's shell only where that shell would read it otherwise.
TEST(UndoCommandLine, ValuesAreQuotedForThePlatformsShell) {
    struct Case {
        UndoCommandTarget target;
        std::vector<std::string> words;  // what the program is given after its name
        std::string posix;
        std::string windows;
    };
    const std::vector<Case> cases = {
        {{}, {"undo"}, "schemalift undo", "schemalift undo"},
        {{"127.0.0.1,1433", "qzpos", {}},
         {"--server", "127.0.0.1,1433", "--database", "qzpos", "undo"},
         "schemalift --server 127.0.0.1,1433 --database qzpos undo",
         "schemalift --server 127.0.0.1,1433 --database qzpos undo"},
        {{".\\SQLEXPRESS", "门店", {}},
         {"--server", ".\\SQLEXPRESS", "--database", "门店", "undo"},
         "schemalift --server '.\\SQLEXPRESS' --database 门店 undo",
         "schemalift --server .\\SQLEXPRESS --database 门店 undo"},
        {{{}, "it's $HOME", {}},
         {"--database", "it's $HOME", "undo"},
         "schemalift --database 'it'\\''s $HOME' undo",
         "schemalift --database \"it's $HOME\" undo"},
        {{{}, "say \"a&b\"", "C:\\my settings\\"},
         {"--database", "say \"a&b\"", "--settings", "C:\\my settings\\", "undo"},
         "schemalift --database 'say \"a&b\"' --settings 'C:\\my settings\\' undo",
         "schemalift --database \"say \\\"a&b\\\"\" --settings \"C:\\my settings\\\\\" undo"},
    };
    for (const Case& c : cases) {
        const std::string line = undo_command_line(c.target);
#if defined(_WIN32)
        EXPECT_EQ(line, c.windows);
#else
        EXPECT_EQ(line, c.posix);
        // The shell gives the program exactly the words meant.
        const std::string command = "printf '[%s]\\n'" + line.substr(std::string("schemalift").size());
        std::FILE* shell = ::popen(command.c_str(), "r");
        ASSERT_NE(shell, nullptr);
        std::string out;
        char buf[256];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, shell)) out.append(buf, n);
        ASSERT_EQ(::pclose(shell), 0) << command;
        std::string expected;
        for (const std::string& w : c.words) expected += "[" + w + "]\n";
        EXPECT_EQ(out, expected) << line;
#endif
    }
}

}  // namespace
}  // namespace schemalift
