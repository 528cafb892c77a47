// The command line `schemalift`: its arguments, its subcommands and their exit statuses.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/text.h"

namespace schemalift::cli {

// Exit statuses.
inline constexpr int kExitOk = 0;       // everything ran and the check found no difference
inline constexpr int kExitFailed = 1;   // it ran, but something failed or the check found differences
inline constexpr int kExitRefused = 2;  // nothing was changed: refused before the first change
inline constexpr int kExitPartlyRefused = 3;  // a chain: some stores refused, every other one clean
inline constexpr int kExitInterrupted = 128;  // plus the signal's number: SIGINT 130, SIGTERM 143
inline constexpr int kExitUsage = 64;   // a wrong command line

enum class Command { Status, Plan, Upgrade, Verify, SetPassword };

struct Options {
    Command command = Command::Status;
    std::optional<Text> server_name;   // --server HOST[,PORT] (GBK)
    std::optional<Text> database;      // --database NAME (GBK)
    std::optional<std::filesystem::path> settings_file;  // --settings FILE
    bool json = false;                 // --json
    std::optional<Text> level;         // plan --level LEVEL
    bool yes = false;                  // upgrade --yes
    bool force = false;                // upgrade --force
    std::optional<std::filesystem::path> stores_file;  // upgrade --stores FILE
    int jobs = 4;                      // upgrade --jobs N
    std::optional<int> store_timeout;  // upgrade --store-timeout SECONDS: each store's time limit
    bool jobs_given = false;
    bool no_scripts = false;           // upgrade --no-scripts: the script directory is skipped on purpose
    std::optional<Text> suite_path;    // --suite-path DIR: in place of the registry value PATH (GBK)
    bool wide = false;                 // --wide: the chain's table with the report paths
    std::optional<std::filesystem::path> failed_file;  // --failed FILE: the rows that did not end clean
    int shard = 1, shards = 1;         // --shard K/N: the K-th of N parts of the chain file
    std::optional<std::filesystem::path> out_dir;  // plan --stores FILE --out DIR
};

struct Parsed {
    std::optional<Options> options;  // nullopt: the command line is wrong (error says why) or help
    std::string error;               // empty with no options: help was asked for
};

Parsed parse(const std::vector<std::string>& args);  // args without the program name (UTF-8)

// The usage text.
std::string usage();

// Runs the command; returns the exit status.
int run(const Options& options);

// The whole program: parses args and runs.
int main(const std::vector<std::string>& args);

}  // namespace schemalift::cli
