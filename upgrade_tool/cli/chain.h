// The chain: a file of stores upgraded N at a time, each on its own connection, one store's
// failure never stopping another; then one line per store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "upgrade_run.h"

namespace schemalift::cli {

struct ChainStore {
    std::string store;
    StoreTarget target;
};

// Reads a chain file: CSV (RFC 4180: fields in double quotes may hold commas, quotes doubled)
// with the header `store,server,database` and an optional fourth column `settings`, a settings
// file for that store's password (relative to the chain file's directory). The stores, or why
// the file cannot be used.
struct ChainFile {
    std::vector<ChainStore> stores;
    std::string error;
};
ChainFile read_chain_file(const std::filesystem::path& file);

// Upgrades every store, `jobs` at a time; the results in the file's order.
std::vector<StoreResult> run_chain(const std::vector<ChainStore>& stores, const Options& options,
                                   const std::function<void(const StoreResult&)>& finished);

// The table: a header and one line per store.
std::string chain_table(const std::vector<StoreResult>& results);

}  // namespace schemalift::cli
