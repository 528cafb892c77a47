#include "report.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "host/clock.h"
#include "host/json.h"
#include "host/replace_file.h"
#include "journal.h"
#include "rebuild/package.h"

namespace schemalift {

std::string timestamp(std::chrono::system_clock::time_point t) {
    const std::tm tm = local_time(t);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms < 0 ? ms + 1000 : ms));
    return buf;
}

namespace {

// "20261218-214500", the part of the file names that tells the start.
std::string file_stamp(std::chrono::system_clock::time_point t) {
    const std::tm tm = local_time(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// A name as part of a file name (UTF-8): letters, digits and "-_." and anything
// beyond ASCII stay, every other byte becomes "_" so that no name can leave the directory.
std::string file_name_part(const Text& database) {
    std::string out;
    for (unsigned char c : text::to_utf8(database)) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_' || c >= 0x80;
        out += keep ? static_cast<char>(c) : '_';
    }
    if (out.empty() || out == "." || out == "..") out = "_";
    return out;
}

}  // namespace

std::string report_file_stem(const Text& database, const Text& server,
                             std::chrono::system_clock::time_point started) {
    std::string stem = file_name_part(database) + "_" + file_name_part(server);
    // A file name has at most 255 bytes on the systems the tool runs on; with the stamp, a
    // number and the extension (and a temporary suffix while it is written) the names must
    // fit. A longer one is cut at a character's start and ends in a digest of the whole
    // name, so that two long names cut to the same start still differ.
    constexpr std::size_t kMaxNameBytes = 120;
    if (stem.size() > kMaxNameBytes) {
        std::uint64_t digest = 14695981039346656037ull;  // FNV-1a, 64 bits
        for (unsigned char c : stem) digest = (digest ^ c) * 1099511628211ull;
        std::size_t cut = kMaxNameBytes - 17;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
        stem = stem.substr(0, cut) + "~" + hex;
    }
    return stem + "_" + file_stamp(started);
}

namespace {

std::string number_text(long n) { return std::to_string(n); }

}  // namespace

// "2714/1 There is already an object named ... | 1750/0 Could not create constraint."
std::string messages_text(const LedgerEntry& e) {
    std::string out;
    for (const auto& m : e.messages) {
        if (!out.empty()) out += " | ";
        out += number_text(m.number) + "/" + std::to_string(m.state) + " " + text::to_utf8(m.text);
    }
    if (out.empty() && e.outcome != Outcome::Done)
        out = number_text(e.error) + " " + text::to_utf8(e.message);
    return out;
}

std::string entry_label(const LedgerEntry& e) {
    std::string label = text::to_utf8(e.item);
    if (!e.object.empty()) {
        if (!label.empty()) label += ' ';
        label += text::to_utf8(e.object);
    }
    return label;
}

namespace {

const std::vector<LedgerEntry>& entries_of(const RunReport& r) {
    static const std::vector<LedgerEntry> none;
    return r.ledger ? r.ledger->entries() : none;
}

LedgerCounts counts_of(const RunReport& r) { return r.ledger ? r.ledger->counts() : LedgerCounts{}; }

std::string level_text(const Target& level) { return level ? text::to_utf8(*level) : "(无)"; }

std::string utf8_of(std::u8string_view s) { return std::string(s.begin(), s.end()); }

// The report's lines on the way back: the backup, the snapshot and the fingerprints.
std::vector<std::string> safety_lines(const RunReport& r) {
    std::vector<std::string> out;
    if (!r.run_id.empty()) out.push_back(utf8_of(u8"运行编号：") + text::to_utf8(r.run_id));
    if (r.no_backup) out.push_back(utf8_of(u8"备份：未做（--no-backup）"));
    if (!r.safety) return out;
    if (const auto& b = r.safety->backup) {
        out.push_back(utf8_of(u8"备份：") + text::to_utf8(b->path) + utf8_of(u8"，") +
                      std::to_string(b->size) + utf8_of(u8" 字节，backup_set_id ") +
                      text::to_utf8(b->backup_set_id) + utf8_of(u8"，完成于 ") + text::to_utf8(b->finished) +
                      (b->verified ? utf8_of(u8"，已校验 (verified)") : std::string()) +
                      (b->compressed ? utf8_of(u8"，压缩") : std::string()));
        out.push_back(utf8_of(u8"备份的 database_guid：") + text::to_utf8(b->database_guid) +
                      utf8_of(u8"，family_guid：") + text::to_utf8(b->family_guid));
    }
    out.push_back(utf8_of(u8"快照：") +
                  (r.safety->snapshot.empty() ? utf8_of(u8"无") : text::to_utf8(r.safety->snapshot)) +
                  (r.safety->snapshot_note.empty() ? std::string()
                                                   : "（" + text::to_utf8(r.safety->snapshot_note) + "）"));
    out.push_back(utf8_of(u8"升级前指纹：") + r.safety->before.summary() + " " +
                  r.safety->before.catalogue_checksum);
    out.push_back(utf8_of(u8"升级后指纹：") + r.fingerprint_after.summary() + " " +
                  r.fingerprint_after.catalogue_checksum);
    return out;
}

}  // namespace

Text tool_path(const std::filesystem::path& p) { return text::from_utf8(text::path_to_utf8(p)); }

std::string report_text(const RunReport& r) {
    const auto& entries = entries_of(r);
    const LedgerCounts counts = counts_of(r);
    std::string out = "\xEF\xBB\xBF";
    auto line = [&](const std::string& s) {
        out += s;
        out += "\r\n";
    };
    line(r.title);
    if (!r.verdict.empty()) {
        line(utf8_of(r.verdict == "clean" ? u8"结果：成功" : u8"结果：未成功"));
        for (const auto& reason : r.reasons) line(utf8_of(u8"  原因：") + reason.text);
    }
    if (!r.tool_version.empty()) line(utf8_of(u8"工具版本：") + r.tool_version);
    line(utf8_of(u8"升级包 db.dat 的 SHA-256：") +
         (r.package_digest.empty() ? utf8_of(u8"（未读取）") : r.package_digest));
    if (r.scripts_skipped) line(utf8_of(u8"脚本目录：按要求跳过（--no-scripts），存储过程未重建"));
    line(utf8_of(u8"服务器：") + text::to_utf8(r.server));
    line(utf8_of(u8"数据库：") + text::to_utf8(r.database));
    line(utf8_of(u8"升级前级别：") + level_text(r.level_before));
    line(utf8_of(u8"升级后级别：") + level_text(r.level_after));
    line(utf8_of(u8"开始：") + timestamp(r.started));
    line(utf8_of(u8"结束：") + timestamp(r.ended));
    line(utf8_of(u8"完成：") + std::to_string(counts.done));
    line(utf8_of(u8"预期失败：") + std::to_string(counts.expected_failures));
    line(utf8_of(u8"意外失败：") + std::to_string(counts.unexpected_failures));
    line(utf8_of(u8"与 V10 的差异：") + std::to_string(r.differences.size()));
    for (const std::string& l : safety_lines(r)) line(l);
    for (const std::string& l : r.notes) line(l);
    line("");
    line(utf8_of(u8"意外失败（") + std::to_string(counts.unexpected_failures) + utf8_of(u8"）："));
    for (const auto& e : entries)
        if (e.outcome == Outcome::UnexpectedFailure) line("  " + entry_label(e) + ": " + messages_text(e));
    line("");
    line(utf8_of(u8"与 V10 的差异（") + std::to_string(r.differences.size()) + utf8_of(u8"）："));
    for (const auto& d : r.differences) line("  " + text::to_utf8(difference_line(d)));
    line("");
    line(utf8_of(u8"全部请求（") + std::to_string(entries.size()) + utf8_of(u8"）："));
    for (const auto& e : entries) {
        char ms[32];
        std::snprintf(ms, sizeof ms, "%.2f ms", e.milliseconds);
        std::string l = "  " + timestamp(e.started) + "  " + ms + "  " + entry_label(e) + "  " +
                        std::string(outcome_name(e.outcome));
        if (const std::string m = messages_text(e); !m.empty()) l += "  " + m;
        line(l);
    }
    return out;
}

std::string report_json(const RunReport& r) {
    const LedgerCounts counts = counts_of(r);
    json::Array differences;
    for (const auto& d : r.differences)
        differences.push_back(json::Object{{"object", json::from_gbk(d.object)},
                                           {"expected", json::from_gbk(d.expected)},
                                           {"found", json::from_gbk(d.found)}});
    json::Lines statements;
    for (const auto& e : entries_of(r)) {
        const bool done = e.outcome == Outcome::Done;
        json::Array messages;
        for (const auto& m : e.messages)
            messages.push_back(json::Object{{"number", m.number},
                                            {"state", m.state},
                                            {"severity", m.severity},
                                            {"text", json::from_gbk(m.text)}});
        statements.items.push_back(json::Object{
            {"item", json::from_gbk(e.item)},
            {"object", json::from_gbk(e.object)},
            {"kind", kind_name(e.kind)},
            {"outcome", outcome_name(e.outcome)},
            {"error", done ? json::Value() : json::Value(e.error)},
            {"message", done ? json::Value() : json::from_gbk(e.message)},
            {"messages", std::move(messages)},
            {"started", timestamp(e.started)},
            {"ms", json::Decimal{e.milliseconds, 3}},
        });
    }
    json::Value backup;
    if (r.safety && r.safety->backup) {
        const VerifiedBackup& b = *r.safety->backup;
        backup = json::Object{{"path", json::from_gbk(b.path)},
                              {"size", b.size},
                              {"backup_set_id", json::from_gbk(b.backup_set_id)},
                              {"database_guid", json::from_gbk(b.database_guid)},
                              {"family_guid", json::from_gbk(b.family_guid)},
                              {"finished", json::from_gbk(b.finished)},
                              {"compressed", b.compressed},
                              {"verified", b.verified}};
    }
    json::Array reasons;
    for (const auto& reason : r.reasons)
        reasons.push_back(json::Object{{"kind", reason.kind}, {"text", reason.text}});
    const json::Value doc = json::Object{
        {"verdict", r.verdict.empty() ? json::Value() : json::Value(r.verdict)},
        {"reasons", std::move(reasons)},
        {"tool_version", r.tool_version},
        {"package_digest", r.package_digest.empty() ? json::Value() : json::Value(r.package_digest)},
        {"scripts_skipped", r.scripts_skipped},
        {"server", json::from_gbk(r.server)},
        {"database", json::from_gbk(r.database)},
        {"level_before", json::from_gbk(r.level_before)},
        {"level_after", json::from_gbk(r.level_after)},
        {"started", timestamp(r.started)},
        {"ended", timestamp(r.ended)},
        {"counts", json::Object{{"done", counts.done},
                                {"expected_failures", counts.expected_failures},
                                {"unexpected_failures", counts.unexpected_failures},
                                {"differences", r.differences.size()}}},
        {"run_id", r.run_id.empty() ? json::Value() : json::from_gbk(r.run_id)},
        {"no_backup", r.no_backup},
        {"backup", backup},
        {"snapshot",
         r.safety && !r.safety->snapshot.empty() ? json::from_gbk(r.safety->snapshot) : json::Value()},
        {"snapshot_note", r.safety && !r.safety->snapshot_note.empty()
                              ? json::from_gbk(r.safety->snapshot_note)
                              : json::Value()},
        {"fingerprint_before",
         r.safety && r.safety->before.complete ? json::Value(r.safety->before.serialized()) : json::Value()},
        {"fingerprint_after",
         r.fingerprint_after.complete ? json::Value(r.fingerprint_after.serialized()) : json::Value()},
        {"differences", std::move(differences)},
        {"statements", std::move(statements)},
    };
    return doc.dump() + "\n";
}

WrittenReport write_report(const RunReport& report, const std::filesystem::path& dir) {
    WrittenReport written;
    auto failed = [&](const std::filesystem::path& where, const std::string& reason) {
        written.ok = false;
        written.error = text::from_utf8(text::path_to_utf8(where) + ": " + reason);
        return written;
    };
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return failed(dir, ec.message());

    const std::string stem = report_file_stem(report.database, report.server, report.started);
    auto named = [&](const std::string& name) {
        return dir / std::filesystem::path(std::u8string(name.begin(), name.end()));
    };
    const std::string json = report_json(report);
    const std::string text = report_text(report);
    // Each file is created only where no file of its name is: a second report of the same
    // database and server within the same second (another run, another thread of a chain)
    // takes the next number instead of replacing it.
    for (int n = 1; n < 1000; ++n) {
        const std::string name = n == 1 ? stem : stem + "-" + std::to_string(n);
        const std::filesystem::path text_path = named(name + ".txt");
        const std::filesystem::path json_path = named(name + ".json");
        if (auto st = create_file(tool_path(json_path), json); !st) {
            if (st.error().step == ReplaceFileError::Step::Exists) continue;
            return failed(json_path, st.error().cause);
        }
        if (auto st = create_file(tool_path(text_path), text); !st) {
            std::filesystem::remove(json_path, ec);
            if (st.error().step == ReplaceFileError::Step::Exists) continue;
            return failed(text_path, st.error().cause);
        }
        written.ok = true;
        written.text_path = text_path;
        written.json_path = json_path;
        return written;
    }
    return failed(named(stem + ".txt"), "999 reports of this name are there already");
}

std::vector<RunFile> run_files(const Text& database, const Text& server, std::string_view extension,
                               const std::filesystem::path& dir) {
    // The stem without its stamp "YYYYMMDD-HHMMSS": every file of this database and server.
    const std::string stem = report_file_stem(database, server, {});
    const std::string prefix = stem.substr(0, stem.size() - 15);
    std::vector<RunFile> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const auto u8name = entry.path().filename().u8string();
        const std::string name(u8name.begin(), u8name.end());
        if (name.size() < prefix.size() + 15 + extension.size() ||
            name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
            continue;
        const std::string rest =
            name.substr(prefix.size(), name.size() - prefix.size() - extension.size());  // stamp[-n]
        if (rest.size() < 15 || (rest.size() > 15 && rest[15] != '-')) continue;
        out.push_back(
            {entry.path(), {rest.substr(0, 15), rest.size() > 15 ? std::atol(rest.c_str() + 16) : 1}});
    }
    std::sort(out.begin(), out.end(), [](const RunFile& a, const RunFile& b) { return a.key < b.key; });
    return out;
}

bool last_report_clean(Host& host, const Text& database, const Text& server, const Text& final_level,
                       const std::filesystem::path& dir) {
    const std::vector<RunFile> reports = run_files(database, server, ".json", dir);
    Text content;
    if (reports.empty() || !package::read_file(host, tool_path(reports.back().path), content)) return false;
    // A run that did not end after it (a journal without its end, newer than the report) makes
    // the report no longer the last word on the database.
    for (const RunFile& journal : run_files(database, server, kJournalExtension, dir))
        if (journal.key > reports.back().key)
            if (const auto record = read_journal(journal.path); !record || !record->ended) return false;
    // The first occurrences are the report's own fields: every text before them is a JSON
    // string, whose quotes are escaped.
    const auto level = content.find("\"level_after\":");
    const auto counts = content.find("\"counts\":{");
    if (level == Text::npos || counts == Text::npos) return false;
    std::string expected_level;
    json::append_string(expected_level, text::to_utf8(final_level));
    const std::string counts_object = content.substr(counts, content.find('}', counts) - counts);
    return content.compare(level + 14, expected_level.size(), expected_level) == 0 &&
           counts_object.find("\"unexpected_failures\":0,") != std::string::npos &&
           counts_object.find("\"differences\":0") != std::string::npos;
}

WrittenReport write_report(const RunReport& report) {
    const auto dir = report_directory();
    if (!dir) {
        WrittenReport written;
        written.error = gbk(u8"没有报告目录（HOME 与 XDG_STATE_HOME 均未设置）");
        return written;
    }
    return write_report(report, *dir);
}

Text summary_line(const RunReport& report, const WrittenReport& written) {
    const LedgerCounts counts = counts_of(report);
    Text line = gbk(u8"数据库 ") + report.database + gbk(u8"：完成 ") + std::to_string(counts.done) +
                gbk(u8"，预期失败 ") + std::to_string(counts.expected_failures) + gbk(u8"，意外失败 ") +
                std::to_string(counts.unexpected_failures) + gbk(u8"，与 V10 的差异 ") +
                std::to_string(report.differences.size());
    if (written.ok)
        line += gbk(u8"；报告 ") + tool_path(written.text_path);
    else
        line += gbk(u8"；报告未能写入：") + written.error;
    return line;
}

std::vector<Text> detail_lines(const RunReport& report, std::size_t limit) {
    std::vector<Text> lines;
    std::size_t shown = 0;
    for (const auto& e : entries_of(report)) {
        if (e.outcome != Outcome::UnexpectedFailure) continue;
        if (shown++ == limit) break;
        lines.push_back(gbk(u8"意外失败 ") + text::from_utf8(entry_label(e)) + gbk(u8"：") +
                        std::to_string(e.error) + " " + e.message);
    }
    for (std::size_t i = 0; i < report.differences.size() && i < limit; ++i)
        lines.push_back(gbk(u8"差异 ") + difference_line(report.differences[i]));
    return lines;
}

Text backup_line(const SafetyRecord& safety) {
    if (!safety.backup) return {};
    const VerifiedBackup& b = *safety.backup;
    return gbk(u8"备份 ") + safety.database + gbk(u8"：") + b.path + gbk(u8"，") + std::to_string(b.size) +
           gbk(u8" 字节") + (b.verified ? gbk(u8"，已校验 (verified)") : Text{});
}

}  // namespace schemalift
