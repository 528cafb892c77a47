#include "chain.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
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
        out.error =
            "cannot read the chain file " + text::path_to_utf8(file) +
            (name ? ": " + text::to_utf8(host.file_error()) : std::string(": its name has no GBK spelling"));
        return out;
    }
    if (content.rfind("\xEF\xBB\xBF", 0) == 0) content.erase(0, 3);
    auto records = parse_csv(content);
    if (!records) {
        out.error = "the chain file " + text::path_to_utf8(file) + " is not valid CSV";
        return out;
    }
    if (records->empty()) {
        out.error = "the chain file " + text::path_to_utf8(file) + " has no header";
        return out;
    }
    std::vector<std::string> header;
    for (const auto& h : records->front()) header.push_back(text::lower_ascii(trimmed(h)));
    const std::vector<std::string> three{"store", "server", "database"};
    int settings_at = -1, suite_path_at = -1;
    bool header_ok =
        header.size() >= 3 && header.size() <= 5 && std::equal(three.begin(), three.end(), header.begin());
    for (std::size_t c = 3; header_ok && c < header.size(); ++c) {
        int& at = header[c] == "settings" ? settings_at : suite_path_at;
        header_ok = (header[c] == "settings" || header[c] == "suite_path") && at < 0;
        at = static_cast<int>(c);
    }
    if (!header_ok) {
        out.error =
            "the chain file's header must be store,server,database and optionally settings and suite_path";
        return out;
    }
    for (std::size_t i = 1; i < records->size(); ++i) {
        const auto& rec = (*records)[i];
        if (rec.size() < 3 || rec.size() > header.size()) {
            out.error = "line " + std::to_string(i + 1) + " of the chain file has " +
                        std::to_string(rec.size()) + " fields";
            return {{}, out.error};
        }
        auto column = [&](int at) {
            return at >= 0 && static_cast<std::size_t>(at) < rec.size() ? trimmed(rec[at]) : std::string();
        };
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
        s.settings_cell = column(settings_at);
        s.suite_path_cell = column(suite_path_at);
        auto relative = [&](const std::string& cell) {
            std::filesystem::path p = text::path_from_utf8(cell);
            return p.is_absolute() ? p : file.parent_path() / p;
        };
        if (!s.settings_cell.empty()) s.target.settings_file = relative(s.settings_cell);
        if (!s.suite_path_cell.empty()) {
            s.target.suite_path = text::from_utf8_exact(text::path_to_utf8(relative(s.suite_path_cell)));
            if (!s.target.suite_path || text::first_control_character(*s.target.suite_path))
                return {
                    {},
                    line +
                        " holds a suite_path that code page 936 (GBK) cannot spell or a control character"};
        }
        if (s.store.empty() || s.target.server_name->empty() || s.target.database->empty()) {
            out.error =
                "line " + std::to_string(i + 1) + " of the chain file lacks a store, server or database";
            return {{}, out.error};
        }
        out.stores.push_back(std::move(s));
    }
    return out;
}

bool in_shard(const std::string& store, int k, int n) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : store) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return n <= 1 || hash % static_cast<std::uint64_t>(n) == static_cast<std::uint64_t>(k - 1);
}

std::vector<StoreResult> run_chain(
    const std::vector<ChainStore>& stores, const Options& options, const StoreWork& work,
    const std::function<bool()>& stopped,
    const std::function<void(const ChainStore&, std::size_t, std::size_t)>& started,
    const std::function<void(const StoreResult&, std::size_t, std::size_t)>& finished) {
    std::vector<StoreResult> results(stores.size());
    std::atomic<std::size_t> next{0};
    std::mutex report;
    std::size_t begun = 0, ended = 0;
    // Per server (folded to lower case) and lakeside: the store whose run upgrades it.
    std::map<std::pair<Text, Text>, std::string> lakesides;
    auto worker = [&] {
        for (std::size_t i = next++; i < stores.size(); i = next++) {
            const ChainStore& store = stores[i];
            UpgradeHooks hooks;
            hooks.stopped = stopped;
            hooks.share_lakeside = [&](const Text& server, const Text& lakeside) {
                std::lock_guard lock(report);
                auto [it, mine] = lakesides.try_emplace(
                    {text::lower_ascii(server), text::lower_ascii(lakeside)}, store.store);
                return mine ? std::string() : it->second;
            };
            const bool runs = !(stopped && stopped());
            if (runs) {
                std::lock_guard lock(report);
                if (started) started(store, ++begun, stores.size());
            }
            StoreResult r = work(store, hooks);
            r.store = store.store;
            std::lock_guard lock(report);
            if (finished && runs) finished(r, ++ended, stores.size());
            results[i] = std::move(r);
        }
    };
    const std::size_t n =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(options.jobs, 1)), stores.size());
    {
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < n; ++i) workers.emplace_back(worker);
    }
    return results;
}

int chain_exit_status(const std::vector<StoreResult>& results) {
    bool refused = false, upgraded = false;
    for (const auto& r : results) {
        // A store that ran and did not end clean, or whose report could not be written.
        if (r.result == "failed" || (r.result == "upgraded" && r.exit == kExitFailed)) return kExitFailed;
        refused = refused || r.result == "refused";
        upgraded = upgraded || r.result == "upgraded";
    }
    if (!refused) return kExitOk;
    return upgraded ? kExitPartlyRefused : kExitRefused;
}

std::string outcome_counts(const std::vector<StoreResult>& results) {
    std::string out = std::to_string(results.size()) + (results.size() == 1 ? " store" : " stores");
    bool first = true;
    for (const char* kind : {"upgraded", "failed", "skipped", "refused", "ready"}) {
        const auto n = std::count_if(results.begin(), results.end(),
                                     [&](const StoreResult& r) { return r.result == kind; });
        if (!n) continue;
        out += (first ? ": " : ", ") + std::to_string(n) + " " + kind;
        first = false;
    }
    return out;
}

namespace {

std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

std::string failed_rows(const std::vector<ChainStore>& stores, const std::vector<StoreResult>& results) {
    std::vector<std::string> words;
    for (const StoreResult& r : results) words.push_back(r.result);
    return failed_rows(stores, words);
}

std::string failed_rows(const std::vector<ChainStore>& stores, const std::vector<std::string>& results) {
    std::string out = "store,server,database,settings,suite_path\n";
    for (std::size_t i = 0; i < stores.size() && i < results.size(); ++i) {
        if (results[i] != "failed" && results[i] != "refused") continue;
        const ChainStore& s = stores[i];
        out += csv_field(s.store) + "," + csv_field(text::to_utf8(s.target.server_name.value_or(Text{}))) +
               "," + csv_field(text::to_utf8(s.target.database.value_or(Text{}))) + "," +
               csv_field(s.settings_cell) + "," + csv_field(s.suite_path_cell) + "\n";
    }
    return out;
}

namespace {

// The columns a terminal gives a UTF-8 text: two for the wide characters of East Asian scripts.
std::size_t columns(std::string_view utf8) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        n += c >= 0xE2 ? 2 : 1;  // U+2000 on: the table's Chinese texts and full-width signs
        i += len;
    }
    return n;
}

// line cut to at most width columns, ending in "..." when cut; never inside a character.
std::string cut_to(const std::string& line, std::size_t width) {
    if (columns(line) <= width) return line;
    std::string out;
    std::size_t used = 0;
    for (std::size_t i = 0; i < line.size();) {
        const auto c = static_cast<unsigned char>(line[i]);
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        const std::size_t w = c >= 0xE2 ? 2 : 1;
        if (used + w + 3 > width) break;
        out.append(line, i, len);
        used += w;
        i += len;
    }
    return out + "...";
}

}  // namespace

std::string chain_table(const std::vector<StoreResult>& results, bool wide) {
    auto levels = [](const StoreResult& r, bool after) {
        std::string s;
        for (const auto& d : r.databases) {
            if (!s.empty()) s += '/';
            const Target& l = after ? d.after : d.before;
            s += l ? text::to_utf8(*l) : "-";
        }
        return s.empty() ? std::string("-") : s;
    };
    std::vector<std::string> header{"store", "server", "database", "before", "after", "statements", "result"};
    if (wide) header.insert(header.end() - 1, "report");
    std::vector<std::vector<std::string>> rows{header};
    // Every cell as a terminal shows it: a name cannot start a line of its own or hide another.
    auto shown = [](std::string_view utf8) { return console::printable(utf8); };
    for (const auto& r : results) {
        std::vector<std::string> row{shown(r.store),
                                     shown(text::to_utf8(r.server_name)),
                                     shown(text::to_utf8(r.database)),
                                     shown(levels(r, false)),
                                     shown(levels(r, true)),
                                     std::to_string(r.sent) + "/" + std::to_string(r.planned),
                                     r.result + (r.note.empty() ? "" : " (" + shown(r.note) + ")") +
                                         (r.reasons.empty() ? "" : ": " + shown(joined(r.reasons)))};
        if (wide) row.insert(row.end() - 1, r.report.empty() ? "-" : shown(r.report));
        rows.push_back(std::move(row));
    }
    return table_text(rows, wide);
}

std::string table_text(const std::vector<std::vector<std::string>>& rows, bool wide) {
    std::vector<std::size_t> width(rows.empty() ? 0 : rows.front().size(), 0);
    for (const auto& row : rows)
        for (std::size_t c = 0; c + 1 < row.size(); ++c) width[c] = std::max(width[c], columns(row[c]));
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) line.append(width[c] - columns(row[c]) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += (wide ? line : cut_to(line, 80)) + "\n";
    }
    return out;
}

}  // namespace schemalift::cli
