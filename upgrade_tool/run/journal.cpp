#include "journal.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "host/console.h"
#include "host/replace_file.h"
#include "report.h"

namespace schemalift {

namespace {

constexpr char kFirstLine[] = "schemalift_v10 journal 1";

// A field of text as one journal field: UTF-8, no tab and no line break in it.
std::string field(const Text& gbk_text) { return console::printable(text::to_utf8(gbk_text)); }
std::string field_utf8(std::string_view utf8) { return console::printable(utf8); }

std::vector<std::string> split_tabs(std::string_view line) {
    std::vector<std::string> out;
    for (;;) {
        const auto tab = line.find('\t');
        out.emplace_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return out;
        line.remove_prefix(tab + 1);
    }
}

}  // namespace

RunJournal::RunJournal(native::NativeFile file, std::filesystem::path path)
    : file_(std::move(file)), path_(std::move(path)), flusher_([this] { flush_loop(); }) {}

RunJournal::~RunJournal() { stop_flusher(); }

// The flushes asked for are made first.
void RunJournal::stop_flusher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (flusher_.joinable()) flusher_.join();
}

Result<std::unique_ptr<RunJournal>, Text> RunJournal::create(const std::filesystem::path& dir,
                                                             const Text& server, const Text& database,
                                                             std::chrono::system_clock::time_point started,
                                                             const Text& run_id) {
    using Created = Result<std::unique_ptr<RunJournal>, Text>;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Created::failure(tool_path(dir) + ": " + text::from_utf8(ec.message()));
    const std::string stem = report_file_stem(database, server, started);
    for (int n = 1; n < 1000; ++n) {
        const std::string name = (n == 1 ? stem : stem + "-" + std::to_string(n)) + kJournalExtension;
        const std::filesystem::path path =
            dir / std::filesystem::path(std::u8string(name.begin(), name.end()));
        auto file = create_append_file(tool_path(path));
        if (!file) {
            if (file.error().step == ReplaceFileError::Step::Exists) continue;
            return Created::failure(tool_path(path) + ": " + text::from_utf8(file.error().cause));
        }
        const std::string first = std::string(kFirstLine) + "\t" + field(server) + "\t" + field(database) +
                                  "\t" + timestamp(started) + "\t" + field(run_id) + "\n";
        if (!file->write(first)) {
            file->close();
            std::filesystem::remove(path, ec);
            return Created::failure(tool_path(path) + gbk(u8"：写入失败"));
        }
        std::unique_ptr<RunJournal> journal(new RunJournal(std::move(*file), path));
        journal->flush_later();  // the first line and the journal's name, before anything else
        return journal;
    }
    return Created::failure(tool_path(dir) + gbk(u8"：已有 999 个同名的运行日志"));
}

void RunJournal::write(const std::string& bytes) {
    if (!error_.empty()) return;
    if (!file_.write(bytes)) error_ = tool_path(path_) + gbk(u8"：写入失败");
}

void RunJournal::sending(const LedgerEntry& e) {
    if (open_line_) write("\n");  // a request never answered: its line stays without an outcome
    write(std::to_string(++sent_) + "\t" + timestamp(e.started) + "\t" + std::string(kind_name(e.kind)) +
          "\t" + field(e.item) + "\t" + field(e.object) + "\t");
    open_line_ = true;
}

void RunJournal::answered(const LedgerEntry& e) {
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.3f", e.milliseconds);
    write(std::string(outcome_name(e.outcome)) + "\t" + ms + "\t" + field_utf8(messages_text(e)) + "\n");
    open_line_ = false;
    if (e.kind == RequestKind::Transaction && e.object == "commit") flush_later();
}

void RunJournal::flush_later() {
    {
        std::lock_guard lock(mutex_);
        ++flushes_wanted_;
    }
    wake_.notify_one();
}

// Flushes as often as the journal's start and its commits ask, several asks at once when they
// come faster than the disk.
void RunJournal::flush_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || flushes_wanted_ > flushes_done_; });
        if (dropped_ || flushes_wanted_ == flushes_done_) return;  // stopping, nothing left to flush
        const std::size_t wanted = flushes_wanted_;
        const bool first = flushes_done_ == 0;
        lock.unlock();
        (void)flush_to_disk(file_, first ? tool_path(path_) : Text{});  // the first: its name too
        lock.lock();
        flushes_done_ = wanted;
    }
}

void RunJournal::finish(std::string_view verdict, bool keep) {
    if (keep) {
        if (open_line_) write("\n");
        open_line_ = false;
        write("end\t" + timestamp(std::chrono::system_clock::now()) + "\t" + field_utf8(verdict) + "\n");
        (void)flush_to_disk(file_);
        return;
    }
    // The report holds all of it: the name goes at once and the flushes still asked for are
    // dropped. The flusher ends, and the file is closed, when the journal is destroyed, so the
    // run does not wait here for a flush under way.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    {
        std::lock_guard lock(mutex_);
        dropped_ = true;
        stopping_ = true;
    }
    wake_.notify_all();
}

std::optional<JournalRecord> read_journal(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    const std::string all = content.str();
    if (all.compare(0, sizeof kFirstLine - 1, kFirstLine) != 0) return std::nullopt;

    JournalRecord r;
    r.path = path;
    r.running = held_for_appending(tool_path(path));
    std::size_t at = 0;
    bool first = true;
    while (at < all.size()) {
        const auto end = all.find('\n', at);
        const bool whole = end != std::string::npos;
        const std::string_view line(all.data() + at, (whole ? end : all.size()) - at);
        at = whole ? end + 1 : all.size();
        const std::vector<std::string> f = split_tabs(line);
        if (first) {
            first = false;
            if (f.size() >= 5) {
                r.server = f[1];
                r.database = f[2];
                r.started = f[3];
                r.run_id = f[4];
            }
            continue;
        }
        if (f[0] == "end") {
            r.ended = true;
            r.verdict = f.size() > 2 ? f[2] : std::string();
            continue;
        }
        if (f.size() < 5) continue;  // torn before its item: nothing to name
        ++r.sent;
        const std::string label = f[3] + (f[4].empty() ? "" : " " + f[4]);
        // Answered: the outcome after the object. A line without it was in flight (it is the
        // last one of a journal whose run was killed while the request ran).
        if (f.size() < 8 || f[5].empty()) {
            r.in_flight = label;
            r.in_flight_sent = f[1];
            continue;
        }
        r.in_flight.reset();
        if (f[5] == outcome_name(Outcome::Done)) {
            ++r.counts.done;
            if (f[2] == kind_name(RequestKind::Transaction) && f[4] == "commit") {
                ++r.commits;
                r.last_commit = f[3];
            }
        } else if (f[5] == outcome_name(Outcome::ExpectedFailure)) {
            ++r.counts.expected_failures;
        } else {
            ++r.counts.unexpected_failures;
        }
    }
    return r;
}

std::vector<JournalRecord> unfinished_runs(const Text& database, const Text& server,
                                           const std::filesystem::path& dir) {
    const std::vector<RunFile> reports = run_files(database, server, ".json", dir);
    std::vector<JournalRecord> out;
    for (const RunFile& journal : run_files(database, server, kJournalExtension, dir)) {
        if (!reports.empty() && journal.key < reports.back().key) continue;
        if (auto record = read_journal(journal.path); record && !record->ended)
            out.push_back(std::move(*record));
    }
    return out;
}

}  // namespace schemalift
