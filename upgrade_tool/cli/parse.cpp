// The command line's words: the options, the subcommand of subcommands() they go with, and the
// usage texts made from the same tables.
#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "cli.h"
#include "host/version.h"

namespace schemalift::cli {

namespace {

// An option: its names, the value it takes and where it goes in Options.
struct OptionRow {
    std::string_view name;        // "--server"
    char letter;                  // -y; 0 when it has no short form
    std::string_view value_name;  // "HOST[,PORT]"; empty for a switch
    std::string_view text;        // what it does, for help COMMAND
    // Stores the option (value empty for a switch); false with why in error for a wrong value.
    bool (*apply)(Options&, const std::string& value, std::string& error);
};

// Every option. The global ones go with every subcommand; the others with the subcommands whose
// row names them.
// The name option gives (value, UTF-8) as tool text, taken exactly or refused: a '?' for a
// character GBK cannot spell would name another database, and a line break would start a batch
// of its own in a plan.
bool exact_name(std::string_view option, const std::string& value, std::optional<Text>& out,
                std::string& error) {
    std::optional<Text> name = text::from_utf8_exact(value);
    if (!name)
        error = std::string(option) + " holds a character that code page 936 (GBK) cannot spell";
    else if (text::first_control_character(*name))
        error = std::string(option) + " holds a control character";
    else
        out = std::move(name);
    return error.empty();
}

// The whole number option gives (value) from 1 to most; false with why in error otherwise.
bool number_from_1(std::string_view option, const std::string& value, int most, int& out,
                   std::string& error) {
    int n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc{} || end != value.data() + value.size() || n < 1 || n > most) {
        error = std::string(option) + " needs a number from 1 to " + std::to_string(most);
        return false;
    }
    out = n;
    return true;
}

const OptionRow kGlobalOptions[] = {
    {"--server", 0, "HOST[,PORT]", "the server instead of the registry's ServerName",
     [](Options& o, const std::string& v, std::string& error) {
         return exact_name("--server", v, o.server_name, error);
     }},
    {"--database", 0, "NAME", "the suite database instead of the registry's DATABASE",
     [](Options& o, const std::string& v, std::string& error) {
         return exact_name("--database", v, o.database, error);
     }},
    {"--settings", 0, "FILE", "the tool's settings file instead of the system's",
     [](Options& o, const std::string& v, std::string&) {
         o.settings_file = text::path_from_utf8(v);
         return true;
     }},
    {"--json",
     0,
     {},
     "one JSON document on standard output",
     [](Options& o, const std::string&, std::string&) { return o.json = true; }},
    {"--quiet",
     'q',
     {},
     "no progress on standard error",
     [](Options& o, const std::string&, std::string&) { return o.quiet = true; }},
    {"--verbose",
     'v',
     {},
     "every statement as a progress line of its own",
     [](Options& o, const std::string&, std::string&) { return o.verbose = true; }},
};

const OptionRow kCommandOptions[] = {
    {"--level", 0, "LEVEL", "the level to plan from, without a connection",
     [](Options& o, const std::string& v, std::string& error) {
         return exact_name("--level", v, o.level, error);
     }},
    {"--yes",
     'y',
     {},
     "no question before the first change",
     [](Options& o, const std::string&, std::string&) { return o.yes = true; }},
    {"--force",
     0,
     {},
     "go on despite other sessions or no recent full backup",
     [](Options& o, const std::string&, std::string&) { return o.force = true; }},
    {"--stores", 0, "FILE", "the chain file: store,server,database[,settings][,suite_path] per line",
     [](Options& o, const std::string& v, std::string&) {
         o.stores_file = text::path_from_utf8(v);
         return true;
     }},
    {"--jobs", 0, "N", "stores upgraded at a time, 1 to 256 (4)",
     [](Options& o, const std::string& v, std::string& error) {
         return o.jobs_given = number_from_1("--jobs", v, 256, o.jobs, error);
     }},
    {"--no-backup",
     0,
     {},
     "without the tool's own verified backup before the first change (the report says so)",
     [](Options& o, const std::string&, std::string&) { return o.no_backup = true; }},
    {"--kick",
     0,
     {},
     "end the other sessions (SINGLE_USER WITH ROLLBACK IMMEDIATE, MULTI_USER after)",
     [](Options& o, const std::string&, std::string&) { return o.kick = true; }},
    {"--discard-changes-since",
     0,
     {},
     "undo even when the database changed after the run (those changes are lost)",
     [](Options& o, const std::string&, std::string&) { return o.discard_changes_since = true; }},
    {"--login", 0, "NAME", "restore as this login; its password is asked at the terminal",
     [](Options& o, const std::string& v, std::string& error) {
         return exact_name("--login", v, o.login, error);
     }},
    {"--keep",
     0,
     {},
     "keep the rehearsal's copies instead of dropping them",
     [](Options& o, const std::string&, std::string&) { return o.keep = true; }},
    {"--require-rehearsal",
     0,
     {},
     "refuse unless a rehearsal of this package, script directory and level ended clean\n"
     "and the database has not changed since its backup",
     [](Options& o, const std::string&, std::string&) { return o.require_rehearsal = true; }},
    {"--store-timeout", 0, "S", "end a store that has not finished after S seconds (1 to 604800)",
     [](Options& o, const std::string& v, std::string& error) {
         int seconds = 0;
         if (!number_from_1("--store-timeout", v, 7 * 24 * 3600, seconds, error)) return false;
         o.store_timeout = seconds;
         return true;
     }},
    {"--shard", 0, "K/N", "the K-th of N parts of the chain file (by a hash of the store's name)",
     [](Options& o, const std::string& v, std::string& error) {
         const auto slash = v.find('/');
         int k = 0, n = 0;
         std::string ignored;
         if (slash == std::string::npos ||
             !number_from_1("--shard", v.substr(slash + 1), 1000000, n, ignored) ||
             !number_from_1("--shard", v.substr(0, slash), n, k, ignored)) {
             error = "--shard needs K/N with 1 <= K <= N";
             return false;
         }
         o.shard = k;
         o.shards = n;
         return true;
     }},
    {"--failed", 0, "FILE", "the rows of the stores that did not end clean, as a chain file",
     [](Options& o, const std::string& v, std::string&) {
         o.failed_file = text::path_from_utf8(v);
         return true;
     }},
    {"--wide",
     0,
     {},
     "the chain's table whole, with the report paths",
     [](Options& o, const std::string&, std::string&) { return o.wide = true; }},
    {"--out", 0, "DIR", "the directory the stores' scripts go to",
     [](Options& o, const std::string& v, std::string&) {
         o.out_dir = text::path_from_utf8(v);
         return true;
     }},
    {"--no-scripts",
     0,
     {},
     "without the script directory, on purpose (the report says so)",
     [](Options& o, const std::string&, std::string&) { return o.no_scripts = true; }},
    {"--suite-path", 0, "DIR",
     "the suite's directory (its 32k holds the scripts) instead of the registry's PATH",
     [](Options& o, const std::string& v, std::string& error) {
         return exact_name("--suite-path", v, o.suite_path, error);
     }},
};

struct FoundOption {
    const OptionRow* row = nullptr;
    bool global = false;
};

// The option an argument names ("--server", "--server=x", "-y"); none when it names none.
FoundOption find_option(std::string_view arg) {
    const std::string_view name = arg.substr(0, arg.find('='));
    auto matches = [&](const OptionRow& o) {
        return name == o.name || (o.letter && arg.size() == 2 && arg[0] == '-' && arg[1] == o.letter);
    };
    for (const auto& o : kGlobalOptions)
        if (matches(o)) return {&o, true};
    for (const auto& o : kCommandOptions)
        if (matches(o)) return {&o, false};
    return {};
}

const OptionRow* command_option(std::string_view name) {
    for (const auto& o : kCommandOptions)
        if (o.name == name) return &o;
    return nullptr;
}

// The row whose name is the words from `from` on (the whole name, not more); null when none.
const Subcommand* find_command(const std::vector<std::string>& words, std::size_t from, std::size_t& used) {
    for (const auto& c : subcommands()) {
        std::size_t i = from;
        std::string_view rest = c.name;
        while (!rest.empty() && i < words.size()) {
            const std::string_view word = rest.substr(0, rest.find(' '));
            if (words[i] != word) break;
            rest.remove_prefix(std::min(rest.size(), word.size() + 1));
            ++i;
        }
        if (rest.empty()) {
            used = i - from;
            return &c;
        }
    }
    return nullptr;
}

// Appends "  FORM   TEXT" lines: the text starts in column 34, on a line of its own when the
// form reaches it.
void append_usage_line(std::string& out, std::string_view form, std::string_view text) {
    constexpr std::size_t kColumn = 31;
    out += "  ";
    out += form;
    if (form.size() < kColumn)
        out.append(kColumn - form.size(), ' ');
    else
        out += '\n' + std::string(kColumn + 2, ' ');
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        out += text.substr(start, end == std::string_view::npos ? end : end - start);
        out += '\n';
        if (end == std::string_view::npos) break;
        out.append(kColumn + 2, ' ');
        start = end + 1;
    }
}

void append_option_lines(std::string& out, const OptionRow& o) {
    std::string form;
    if (o.letter) {
        form += '-';
        form += o.letter;
        form += ", ";
    }
    form += o.name;
    if (!o.value_name.empty()) {
        form += ' ';
        form += o.value_name;
    }
    append_usage_line(out, form, o.text);
}

const char* const kExitStatuses =
    "exit status: 0 done, 1 failed or differences found, 2 refused (nothing changed), 3 some\n"
    "  stores of a chain refused and every other one clean, 130/143 stopped by SIGINT/SIGTERM,\n"
    "  64 wrong command line\n";

}  // namespace

std::string usage() {
    std::string out =
        "usage: schemalift [--server HOST[,PORT]] [--database NAME] [--settings FILE] [--json] [-q | -v] "
        "COMMAND\n"
        "commands:\n";
    for (const auto& c : subcommands())
        for (const auto& line : c.usage) append_usage_line(out, line.form, line.text);
    append_usage_line(out, "help [COMMAND]", "this text, or one command's with its options");
    append_usage_line(out, "--version", "the version");
    return out + kExitStatuses;
}

std::string usage(const Subcommand& command) {
    std::string out = "usage:\n";
    for (const auto& line : command.usage) append_usage_line(out, line.form, line.text);
    out += "options:\n";
    for (const auto name : command.options) append_option_lines(out, *command_option(name));
    for (const auto& o : kGlobalOptions) append_option_lines(out, o);
    return out + kExitStatuses;
}

std::string version_line() { return "schemalift " SCHEMALIFT_VERSION_TEXT "\n"; }

Parsed parse(const std::vector<std::string>& args) {
    Options o;
    std::vector<std::string> words;
    std::vector<std::string_view> given;  // the subcommands' own options named, as given
    auto fail = [](std::string why) { return Parsed{std::nullopt, std::move(why), {}}; };
    auto say = [](std::string text) { return Parsed{std::nullopt, {}, std::move(text)}; };
    bool version = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h" || a == "/?") return say(usage());
        if (a == "--version") {
            version = true;
            continue;
        }
        if (a.empty() || a[0] != '-') {
            words.push_back(a);
            continue;
        }
        const FoundOption found = find_option(a);
        if (!found.row) return fail("unknown option " + a);
        const OptionRow& row = *found.row;
        const std::size_t eq = a.find('=');
        std::string value;
        if (row.value_name.empty()) {
            if (eq != std::string::npos) return fail(std::string(row.name) + " takes no value");
        } else if (eq != std::string::npos) {
            value = a.substr(eq + 1);
            if (value.empty()) return fail(std::string(row.name) + " needs a value");
        } else {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return fail(std::string(row.name) + " needs a value");
            value = args[++i];
        }
        std::string error;
        if (!row.apply(o, value, error)) return fail(error);
        if (!found.global) given.push_back(row.name);
    }
    if (version) {
        if (!words.empty()) return fail("--version takes no command");
        return say(version_line());
    }
    if (words.empty()) return fail("no command");
    if (words.front() == "help") {
        if (words.size() == 1) return say(usage());
        std::size_t used = 0;
        const Subcommand* c = find_command(words, 1, used);
        if (!c) return fail("unknown command " + words[1]);
        if (1 + used != words.size()) return fail("unexpected argument " + words[1 + used]);
        return say(usage(*c));
    }
    std::size_t used = 0;
    o.command = find_command(words, 0, used);
    if (!o.command) return fail("unknown command " + words.front());
    if (used != words.size()) return fail("unexpected argument " + words[used]);
    if (o.quiet && o.verbose) return fail("--quiet and --verbose do not go together");
    for (const auto name : given)
        if (std::find(o.command->options.begin(), o.command->options.end(), name) ==
            o.command->options.end()) {
            std::string owners;
            for (const auto& c : subcommands())
                if (std::find(c.options.begin(), c.options.end(), name) != c.options.end())
                    owners += (owners.empty() ? "" : ", ") + std::string(c.name);
            return fail(std::string(name) + " belongs to " + owners);
        }
    if (o.command->check)
        if (std::string why = o.command->check(o); !why.empty()) return fail(why);
    return {o, {}, {}};
}

}  // namespace schemalift::cli
