// The report of one upgrade run on one database: a text file an administrator opens in Notepad
// (UTF-8 with a byte-order mark, CR LF line ends) and a JSON file beside it, both named by the
// database, the server and the start time (report_file_stem), in the reports directory:
//   Linux:   $XDG_STATE_HOME/schemalift_v10/reports/ (~/.local/state/... when unset or relative)
//   Windows: %ProgramData%\schemalift_v10\reports\ (the folder reports below ProgramData)
// It holds the server, the database, the level before and after, start and end, the counts,
// every unexpected failure and every difference from V10 in full, then the whole ledger. It
// never holds a password or the connection string: only the fields named here are written.
#pragma once

#include <chrono>
#include <utility>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/check_v10.h"
#include "engine/ledger.h"
#include "host/host.h"
#include "safe_upgrade.h"

namespace schemalift {

struct RunReport {
    Text server;  // the server name as the registry gives it
    Text database;
    Target level_before;
    Target level_after;
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point ended;
    const Ledger* ledger = nullptr;       // the run's requests; none: an empty ledger
    std::vector<Difference> differences;  // from verify_v10 after the run
    // The way back: the verified backup, the snapshot and the fingerprint before the first
    // change; none when the run was not started with the backup step (a plan, a test).
    const SafetyRecord* safety = nullptr;
    bool no_backup = false;  // --no-backup: the run went without a backup
    Text run_id;
    Fingerprint fingerprint_after;                  // after the pass
    std::string title = "schemalift_v10 升级报告";  // the text's first line (UTF-8)
    std::vector<std::string> notes;                 // lines of their own after the counts (UTF-8)
    // The report's first lines: this pass's verdict with every reason, the tool's version and
    // the package's digest, and whether the script directory was skipped on purpose.
    std::string verdict;  // "clean" or "failed"; empty: not given
    struct Reason {
        std::string kind;  // the reason's name (not_entered, level_not_final, ...)
        std::string text;  // what it means for this database (UTF-8, the report's language)
    };
    std::vector<Reason> reasons;
    std::string tool_version;
    std::string package_digest;  // SHA-256 of db.dat in hex; empty: not read
    bool scripts_skipped = false;
};

// The two documents (UTF-8). The text has its byte-order mark and CR LF line ends.
std::string report_text(const RunReport& report);
std::string report_json(const RunReport& report);

// The directory reports go to (see above); nullopt when no home or ProgramData is known.
// The platform's half of the report (report_posix.cpp, report_win32.cpp).
std::optional<std::filesystem::path> report_directory();

// "2026-12-18 21:45:00.123" in local time, as the report and the journal give times.
std::string timestamp(std::chrono::system_clock::time_point t);
// A request's messages as one line (UTF-8): "2714/1 There is already ... | 1750/0 Could not ...".
std::string messages_text(const LedgerEntry& entry);
// A request's item and object as one label (UTF-8): "A12 create table t_sys_qzpay".
std::string entry_label(const LedgerEntry& entry);
// A path as the tool's text (GBK), for the host's file services.
Text tool_path(const std::filesystem::path& path);

struct WrittenReport {
    bool ok = false;
    std::filesystem::path text_path;  // set when ok
    std::filesystem::path json_path;
    Text error;  // GBK: why the report could not be written
};

// The file name both files share before their number and extension (UTF-8): the database, the
// server (so that two stores whose databases have one name never meet) and the start time
// ("qzpos_127_0_0_1_1433_20261218-214500"), every byte that could leave the directory made "_",
// and a long name shortened with a digest of the whole so that it still cannot collide.
std::string report_file_stem(const Text& database, const Text& server,
                             std::chrono::system_clock::time_point started);

// Writes both files into dir (created when missing), each whole or not at all, and each only
// where no file of its name is (create_file): a name taken gets the next number "-2", "-3". A
// failure is returned, never thrown.
WrittenReport write_report(const RunReport& report, const std::filesystem::path& dir);
// Into report_directory().
WrittenReport write_report(const RunReport& report);

// The files in dir of the runs on database of server whose names end in extension (".json",
// ".journal"), oldest first, each with the start stamp and number its name gives.
struct RunFile {
    std::filesystem::path path;
    std::pair<std::string, long> key;  // "20261218-214500" and the number (1 without one)
};
std::vector<RunFile> run_files(const Text& database, const Text& server, std::string_view extension,
                               const std::filesystem::path& dir);

// Whether the newest report of database on server in dir says its run ended clean: the level
// after it final_level, no unexpected failure and no difference from V10. False when there is
// none (a run that was interrupted writes none), it cannot be read, or a run that did not end
// (its journal) came after it.
bool last_report_clean(Host& host, const Text& database, const Text& server, const Text& final_level,
                       const std::filesystem::path& dir);

// The window's summary line of a run (GBK): done, expected and unexpected failures,
// differences from V10 and the report's path, or why the report could not be written.
Text summary_line(const RunReport& report, const WrittenReport& written);

// The lines the window shows below the summary (GBK): the first `limit` unexpected failures,
// then the first `limit` differences, one per line. Empty when all went well.
std::vector<Text> detail_lines(const RunReport& report, std::size_t limit);

// The list's line on a database's backup before the first change: "备份 <database>：<path>，<size>
// 字节，已校验 (verified)"; empty when it has none.
Text backup_line(const SafetyRecord& safety);

}  // namespace schemalift
