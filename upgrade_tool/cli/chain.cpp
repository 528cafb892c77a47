#include "chain.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "cli_host.h"
#include "host/console.h"
#include "rebuild/package.h"

namespace schemalift::cli {

namespace {

// Splits CSV text into records of fields.
std::optional<std::vector<std::vector<std::string>>> parse_csv(const std::string& text) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    bool quoted = false, was_quoted = false, any = false;
    auto end_field = [&] {
        record.push_back(std::move(field));
        field.clear();
        was_quoted = false;
    };
    auto end_record = [&] {
        end_field();
        if (!(record.size() == 1 && record.front().empty())) records.push_back(std::move(record));
        record.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        any = true;
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            if (!field.empty() || was_quoted) return std::nullopt;
            quoted = was_quoted = true;
        } else if (c == ',') {
            end_field();
        } else if (c == '\n') {
            end_record();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        } else {
            if (was_quoted) return std::nullopt;
            field += c;
        }
    }
    if (quoted) return std::nullopt;
    if (any && (!field.empty() || !record.empty())) end_record();
    return records;
}

std::string trimmed(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string cell(const std::string& s, std::size_t width) {
    std::string out = s;
    if (out.size() < width) out.append(width - out.size(), ' ');
    return out;
}

}  // namespace

ChainFile read_chain_file(const std::filesystem::path& file) {
    ChainFile out;
    // Read as every file of the tool is: opened without blocking and kept only when it is a
    // regular file, so a FIFO in its place is refused at once.
    CliHost host;
    const auto u8name = file.u8string();
    const std::optional<Text> name =
        text::from_utf8_exact(std::string_view(reinterpret_cast<const char*>(u8name.data()), u8name.size()));
    std::string content;
    if (!name || !package::read_file(host, *name, content)) {
        out.error = "cannot read the chain file " + file.string() +
                    (name ? ": " + text::to_utf8(host.file_error()) : std::string(": its name has no GBK spelling"));
        return out;
    }
    if (content.rfind("\xEF\xBB\xBF", 0) == 0) content.erase(0, 3);
    auto records = parse_csv(content);
    if (!records) {
        out.error = "the chain file " + file.string() + " is not valid CSV";
        return out;
    }
    if (records->empty()) {
        out.error = "the chain file " + file.string() + " has no header";
        return out;
    }
    std::vector<std::string> header;
    for (const auto& h : records->front()) header.push_back(text::lower_ascii(trimmed(h)));
    const std::vector<std::string> three{"store", "server", "database"};
    const bool with_settings = header.size() == 4 && header[3] == "settings";
    if (!(header.size() == 3 || with_settings) || !std::equal(three.begin(), three.end(), header.begin())) {
        out.error = "the chain file's header must be store,server,database[,settings]";
        return out;
    }
    for (std::size_t i = 1; i < records->size(); ++i) {
        const auto& rec = (*records)[i];
        if (rec.size() < 3 || rec.size() > header.size()) {
            out.error = "line " + std::to_string(i + 1) + " of the chain file has " + std::to_string(rec.size()) +
                        " fields";
            return {{}, out.error};
        }
        ChainStore s;
        s.store = trimmed(rec[0]);
        // Names are taken exactly or refused, and none may hold a control character.
        const std::string line = "line " + std::to_string(i + 1) + " of the chain file";
        const std::optional<Text> store = text::from_utf8_exact(s.store);
        s.target.server_name = text::from_utf8_exact(trimmed(rec[1]));
        s.target.database = text::from_utf8_exact(trimmed(rec[2]));
        if (!store || !s.target.server_name || !s.target.database)
            return {{}, line + " holds a character that code page 936 (GBK) cannot spell"};
        if (text::first_control_character(*store) || text::first_control_character(*s.target.server_name) ||
            text::first_control_character(*s.target.database))
            return {{}, line + " holds a control character in a store, server or database name"};
        if (rec.size() == 4 && !trimmed(rec[3]).empty()) {
            std::filesystem::path p(trimmed(rec[3]));
            s.target.settings_file = p.is_absolute() ? p : file.parent_path() / p;
        }
        if (s.store.empty() || s.target.server_name->empty() || s.target.database->empty()) {
            out.error = "line " + std::to_string(i + 1) + " of the chain file lacks a store, server or database";
            return {{}, out.error};
        }
        out.stores.push_back(std::move(s));
    }
    return out;
}

std::vector<StoreResult> run_chain(const std::vector<ChainStore>& stores, const Options& options,
                                   const std::function<void(const StoreResult&)>& finished) {
    std::vector<StoreResult> results(stores.size());
    std::atomic<std::size_t> next{0};
    std::mutex report;
    auto worker = [&] {
        for (std::size_t i = next++; i < stores.size(); i = next++) {
            StoreResult r = upgrade_store(stores[i].target, options, true, {});
            r.store = stores[i].store;
            std::lock_guard lock(report);
            if (finished) finished(r);
            results[i] = std::move(r);
        }
    };
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(options.jobs, 1)), stores.size());
    {
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < n; ++i) workers.emplace_back(worker);
    }
    return results;
}

std::string chain_table(const std::vector<StoreResult>& results) {
    auto levels = [](const StoreResult& r, bool after) {
        std::string s;
        for (const auto& d : r.databases) {
            if (!s.empty()) s += '/';
            const Target& l = after ? d.after : d.before;
            s += l ? text::to_utf8(*l) : "-";
        }
        return s.empty() ? std::string("-") : s;
    };
    std::vector<std::vector<std::string>> rows{{"store", "server", "database", "before", "after", "statements",
                                                "report", "result"}};
    // Every cell as a terminal shows it: a name cannot start a line of its own or hide another.
    auto shown = [](std::string_view utf8) { return console::printable(utf8); };
    for (const auto& r : results)
        rows.push_back({shown(r.store), shown(text::to_utf8(r.server_name)), shown(text::to_utf8(r.database)),
                        shown(levels(r, false)), shown(levels(r, true)),
                        std::to_string(r.sent) + "/" + std::to_string(r.planned),
                        r.report.empty() ? "-" : shown(r.report),
                        r.result + (r.reason.empty() ? "" : ": " + shown(r.reason))});
    std::vector<std::size_t> width(rows.front().size(), 0);
    for (const auto& row : rows)
        for (std::size_t c = 0; c + 1 < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += c + 1 < row.size() ? cell(row[c], width[c]) + "  " : row[c];
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

}  // namespace schemalift::cli
