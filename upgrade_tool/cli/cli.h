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
