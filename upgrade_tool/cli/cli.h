// The command line `schemalift`: its arguments, its subcommands and their exit statuses.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/text.h"

namespace schemalift::cli {

// Exit statuses.
inline constexpr int kExitOk = 0;             // everything ran and the check found no difference
inline constexpr int kExitFailed = 1;         // it ran, but something failed or the check found differences
inline constexpr int kExitRefused = 2;        // nothing was changed: refused before the first change
inline constexpr int kExitPartlyRefused = 3;  // a chain: some stores refused, every other one clean
inline constexpr int kExitInterrupted = 128;  // plus the signal's number: SIGINT 130, SIGTERM 143
inline constexpr int kExitUsage = 64;         // a wrong command line

struct Subcommand;

struct Options {
    const Subcommand* command = nullptr;                 // the row of subcommands() that runs
    std::optional<Text> server_name;                     // --server HOST[,PORT] (GBK)
    std::optional<Text> database;                        // --database NAME (GBK)
    std::optional<std::filesystem::path> settings_file;  // --settings FILE
    bool json = false;                                   // --json
    bool quiet = false;                                  // -q, --quiet: no progress on standard error
    bool verbose = false;       // -v, --verbose: every statement as a progress line of its own
    std::optional<Text> level;  // plan --level LEVEL
    bool yes = false;           // upgrade -y, --yes
    bool force = false;         // upgrade --force
    std::optional<std::filesystem::path> stores_file;  // upgrade --stores FILE
    int jobs = 4;                                      // upgrade --jobs N
    std::optional<int> store_timeout;  // upgrade --store-timeout SECONDS: each store's time limit
    bool jobs_given = false;
    bool no_backup = false;  // upgrade --no-backup: without the tool's own verified backup
    bool kick = false;       // undo --kick: end the other sessions first
    bool discard_changes_since =
        false;          // undo --discard-changes-since: even when the database changed after the run
    bool keep = false;  // rehearse --keep: keep the copies
    bool require_rehearsal = false;  // upgrade --require-rehearsal: only after a clean rehearsal
    std::optional<Text> login;  // undo --login NAME: restore as that login (password asked at the terminal)
    bool no_scripts = false;    // upgrade --no-scripts: the script directory is skipped on purpose
    std::optional<Text> suite_path;  // --suite-path DIR: in place of the registry value PATH (GBK)
    bool wide = false;               // --wide: the chain's table with the report paths
    std::optional<std::filesystem::path> failed_file;  // --failed FILE: the rows that did not end clean
    int shard = 1, shards = 1;                         // --shard K/N: the K-th of N parts of the chain file
    std::optional<std::filesystem::path> out_dir;      // plan --stores FILE --out DIR
};

// One form of a subcommand in the usage text: what follows the program name, and what it does
// ('\n' starts another line of the description).
struct UsageLine {
    std::string_view form;
    std::string_view text;
};

// A subcommand: one row of subcommands(). Adding one is a row and its handler.
struct Subcommand {
    std::string_view name;                  // as typed, words separated by one blank
    std::vector<UsageLine> usage;           // its forms in the usage text
    std::vector<std::string_view> options;  // the long names of the options only it takes
    // The combinations of its options that are wrong: empty when the command line is right,
    // else why not. Null when any combination goes.
    std::string (*check)(const Options&);
    int (*handler)(const Options&);  // runs it; returns the exit status
};

// The subcommands in the order the usage text lists them.
const std::vector<Subcommand>& subcommands();

struct Parsed {
    std::optional<Options> options;  // set: the command to run
    std::string error;               // not empty: the command line is wrong, and why
    std::string output;              // neither: the text to print (help, version), exit status 0
};

// Parses args without the program name (UTF-8). Options come before or after the subcommand,
// as --opt value or --opt=value; -h, --help and /? ask for the usage, help COMMAND for one
// subcommand's, --version for the version.
Parsed parse(const std::vector<std::string>& args);

// The usage text; one subcommand's, with its options.
std::string usage();
std::string usage(const Subcommand& command);

// The version line of --version.
std::string version_line();

// Runs the command; returns the exit status.
int run(const Options& options);

// The whole program: parses args and runs.
int main(const std::vector<std::string>& args);

}  // namespace schemalift::cli
