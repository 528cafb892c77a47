// The chain: a file of stores upgraded N at a time, each on its own connection, one store's
// failure never stopping another; then one line per store.
#pragma once

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "upgrade_run.h"

namespace schemalift::cli {

struct ChainStore {
    std::string store;
    StoreTarget target;
    std::string settings_cell;    // the settings column as the file gives it (for --failed)
    std::string suite_path_cell;  // the suite_path column as the file gives it
};

// Reads a chain file: CSV (RFC 4180: fields in double quotes may hold commas, quotes doubled)
// with the header `store,server,database` and the optional columns `settings`, a settings file
// for that store's password (relative to the chain file's directory), and `suite_path`, the
// suite's directory whose 32k holds the scripts (in place of the registry value PATH), in
// either order. The stores, or why the file cannot be used.
struct ChainFile {
    std::vector<ChainStore> stores;
    std::string error;
};
ChainFile read_chain_file(const std::filesystem::path& file);

// Runs work on every store, `jobs` at a time, each on a thread and a connection of its own, one
// store's failure stopping no other; finished sees each result as it comes, one at a time. The
// results in the file's order.
template <class R>
std::vector<R> for_each_store(const std::vector<ChainStore>& stores, int jobs,
                              const std::function<R(const ChainStore&)>& work,
                              const std::function<void(const R&)>& finished) {
    std::vector<R> results(stores.size());
    std::atomic<std::size_t> next{0};
    std::mutex report;
    auto worker = [&] {
        for (std::size_t i = next++; i < stores.size(); i = next++) {
            R r = work(stores[i]);
            std::lock_guard lock(report);
            if (finished) finished(r);
            results[i] = std::move(r);
        }
    };
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(jobs, 1)), stores.size());
    {
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < n; ++i) workers.emplace_back(worker);
    }
    return results;
}
// The part of the chain --shard K/N takes: the stores whose name's FNV-1a hash (64 bits, over
// its UTF-8 bytes) leaves K - 1 when divided by N. A store's part depends on its name alone.
bool in_shard(const std::string& store, int k, int n);

// What one store does in a chain run: upgrade it, or read it (status).
using StoreWork = std::function<StoreResult(const ChainStore&, const UpgradeHooks&)>;

// Runs work on every store, `jobs` at a time, each told when it starts (n of N started) and
// when it ends (n of N ended); the results in the file's order. Once stopped() is true no store
// starts (each is refused), and the running ones send nothing more. Stores on one server share
// its lakeside: the first of them that connects upgrades it, the others' rows name that store.
std::vector<StoreResult> run_chain(
    const std::vector<ChainStore>& stores, const Options& options, const StoreWork& work,
    const std::function<bool()>& stopped,
    const std::function<void(const ChainStore&, std::size_t n, std::size_t total)>& started,
    const std::function<void(const StoreResult&, std::size_t n, std::size_t total)>& finished);

// The chain's exit status, true of the whole run: 1 when a store ran and did not end clean;
// else 0 when no store was refused (each upgraded or already at V10); else 2 when nothing
// changed anywhere (no store upgraded); else 3 (some refused, every other one clean).
int chain_exit_status(const std::vector<StoreResult>& results);

// The last line: "8 stores: 2 upgraded, 1 failed, 1 skipped, 4 refused" (each result in that
// order, those with none left out).
std::string outcome_counts(const std::vector<StoreResult>& results);

// The table: a header and one line per store, each line of at most 80 columns (a longer result
// is cut, ending in "..."); wide: every result whole and the report paths as a column.
std::string chain_table(const std::vector<StoreResult>& results, bool wide = false);

// The layout of a chain's table (the upgrade's, the rehearsal's, the undo's): rows of cells, the
// header first, each cell as a terminal shows it; the columns padded to the widest cell but the
// last, each line cut to 80 columns unless wide.
std::string table_text(const std::vector<std::vector<std::string>>& rows, bool wide);

// The rows of the stores that did not end clean (failed or refused), as a chain file with the
// same columns, so that the next run can take just those. Empty text when every store ended clean
// is still a file with its header.
std::string failed_rows(const std::vector<ChainStore>& stores, const std::vector<StoreResult>& results);
// The same by each store's result word (failed and refused are taken), for the rehearsal's and
// the undo's results.
std::string failed_rows(const std::vector<ChainStore>& stores, const std::vector<std::string>& results);

}  // namespace schemalift::cli
