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

// The table: a header and one line per store.
std::string chain_table(const std::vector<StoreResult>& results);

}  // namespace schemalift::cli
