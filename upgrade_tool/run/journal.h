// The journal of one pass: the ledger written as the run goes, so that a run that is killed
// (SIGKILL, a power cut, the window ended from the task manager) still leaves a record of what
// it sent. It lies beside the pass's reports, named as they are, with the extension .journal,
// and is created only where no file of its name is (the next number "-2" otherwise).
//
// UTF-8 text, one line per request, each field of text as console::printable shows it (so no
// field holds a tab or a line break) and the fields separated by tabs:
//   schemalift_v10 journal 1 <server> <database> <started> <run id>     the first line
//   <n> <sent at> <kind> <item> <object>                                written before it is sent,
//       <outcome> <ms> <messages>                                        completed once answered
//   end <ended at> <verdict>                                             the pass ended
// A line without its end is the request that was in flight when the run stopped.
//
// Each line goes straight to the system as it is written (a killed process loses none). Flushes
// to disk are made by a thread of the journal, which the run does not wait for: the first, of the
// first line and the journal's name in its directory, is asked for when the journal is created,
// before the first request; another after each commit. A power cut can so lose the lines written
// since the last flush that ended (a flush takes a few milliseconds), never a line before it.
// When the pass's report is written the journal is removed (the report holds
// all of it); when the report could not be written the journal is kept, with its end line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/ledger.h"
#include "host/host.h"
#include "host/native_file.h"
#include "host/result.h"

namespace schemalift {

inline constexpr char kJournalExtension[] = ".journal";

class RunJournal final : public LedgerJournal {
public:
    // Creates the journal of a pass on database of server that started at started, in dir
    // (created when missing), with its first line on disk; why not (GBK) when it cannot be.
    static Result<std::unique_ptr<RunJournal>, Text> create(const std::filesystem::path& dir,
                                                            const Text& server, const Text& database,
                                                            std::chrono::system_clock::time_point started,
                                                            const Text& run_id);
    ~RunJournal() override;
    RunJournal(const RunJournal&) = delete;
    RunJournal& operator=(const RunJournal&) = delete;

    void sending(const LedgerEntry& entry) override;
    void answered(const LedgerEntry& entry) override;

    // The pass ended with verdict: the end line, then the journal removed, or kept (flushed to
    // disk) when keep.
    void finish(std::string_view verdict, bool keep);

    const std::filesystem::path& path() const { return path_; }
    // Why a line could not be written (GBK); empty while every line was.
    const Text& error() const { return error_; }

private:
    RunJournal(native::NativeFile file, std::filesystem::path path);
    void write(const std::string& bytes);
    void flush_later();
    void flush_loop();
    void stop_flusher();

    native::NativeFile file_;
    std::filesystem::path path_;
    Text error_;
    std::size_t sent_ = 0;
    bool open_line_ = false;  // a request's line waits for its outcome
    // The flushes to disk the start and the commits ask for, made by flusher_ in their order.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::size_t flushes_wanted_ = 0;
    std::size_t flushes_done_ = 0;
    bool stopping_ = false;
    bool dropped_ = false;  // removed: what is left unflushed no longer matters
    std::thread flusher_;
};

// What a journal says of its run, as status shows a run that did not end (UTF-8).
struct JournalRecord {
    std::filesystem::path path;
    std::string server;
    std::string database;
    std::string started;
    std::string run_id;
    std::size_t sent = 0;                  // requests sent, the one in flight counted
    LedgerCounts counts;                   // of the answered ones
    std::size_t commits = 0;               // commits done
    std::string last_commit;               // the item of the last commit done; empty when none
    std::optional<std::string> in_flight;  // "A12 create table t_x": sent, no answer in the journal
    std::string in_flight_sent;            // when it was sent
    bool ended = false;                    // the end line is there
    std::string verdict;                   // the end line's verdict
    bool running = false;                  // a process is writing it now
};

// Reads a journal; nullopt when it cannot be read or is not a journal. A line cut short at its
// end (a power cut) counts as the request in flight.
std::optional<JournalRecord> read_journal(const std::filesystem::path& path);

// The runs on database of server whose journals in dir have no end line and are newer than the
// newest report of that database: runs that were killed (or run now: running), oldest first.
std::vector<JournalRecord> unfinished_runs(const Text& database, const Text& server,
                                           const std::filesystem::path& dir);

}  // namespace schemalift
