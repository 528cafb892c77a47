// The window's stored-program rebuild: the package builder (get), the package applier (put)
// and the rebuild from the suite's script directory.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "../host/host.h"
#include "../host/line_sink.h"
#include "../host/session.h"
#include "../host/suite.h"
#include "transaction_watch.h"

namespace schemalift {

// The three commands tell the user through a LineSink: its notices are the window's boxes, its
// listing is lb_1 and its lines are lb_2's. What they did comes back as a value.

// Builds db.dat in is_runpath from the *.sql files of source_dir (which ends in a separator).
// The sink's listing receives the files. The package is written beside db.dat first and takes
// its place only when complete; scripts the package cannot hold (or that cannot be read) are
// refused with one notice and db.dat is left as it was.
void cb_get_clicked(Host& host, LineSink& sink, const Text& is_runpath, const Text& source_dir,
                    const Text& gs_appname);

// What the package applier did.
struct PackageOutcome {
    enum class Result {
        Applied,  // every record meant for the interface was run to its end
        Missing,  // no db.dat: nothing ran
        Damaged,  // db.dat could not be read or failed its checks: nothing ran
        Stopped,  // a program's CREATE failed: the records after it did not run
    };
    Result result = Result::Missing;
    bool verified = false;      // db.dat matched its digest file db.dat.sha256
    Text reason;                // Damaged: the damage; Stopped: the server's error
    Text stopped_by;            // Stopped: the record whose CREATE failed
    std::vector<Text> skipped;  // records whose text did not split into drop and create
    std::size_t installed = 0;  // programs created
    bool applied() const { return result == Result::Applied; }
};

// Installs the programs of is_runpath + "db.dat" meant for the session's interface. The whole
// package is read and checked before any statement runs, against its digest file
// db.dat.sha256 when there is one; without one the package is installed and the sink gets a
// line saying that it was not verified.
PackageOutcome cb_put_clicked(Host& host, Session& session, const Text& is_runpath, const Text& gs_appname,
                              LineSink& sink);

// The names of the stored programs that cb_put_clicked installs from is_runpath + "db.dat" on
// this session's interface: the name its CREATE statement gives (without an owner or brackets).
// Empty when the package is missing or damaged; shows nothing.
std::vector<Text> package_programs(Host& host, const Session& session, const Text& is_runpath);

// The program's name from its CREATE statement: the word after CREATE PROCEDURE, PROC,
// FUNCTION, TRIGGER or VIEW, without an owner and brackets; empty when it creates none of these.
Text created_name(const Text& create);

// The names of the programs the script directory's batches create (created_name of each
// batch of each *.sql file of PATH + "32k"), in file order; nullopt when the directory is not
// configured or a file cannot be listed or read. Shows nothing.
std::optional<std::vector<Text>> script_directory_programs(Host& host);

// A batch of the script directory that failed, with the reason; batch 0 stands for the file as
// a whole (it could not be opened, or read to its end).
struct FailedBatch {
    Text file;
    int batch = 0;
    long code = 0;  // the Session's sql_code for a batch the server refused; kFileError otherwise
    Text reason;
};

// What the rebuild from the script directory did.
struct RebuildOutcome {
    enum class Result {
        NotConfigured,  // the registry value PATH is empty: nothing ran
        Unreadable,     // the script directory could not be listed: nothing ran
        Uncommitted,    // the batches ran but their commit failed (commit_error)
        Committed,      // the batches ran and were committed
    };
    Result result = Result::NotConfigured;
    Text directory;                     // the script directory, ending in a separator
    std::vector<Text> files;            // the files run, in order
    std::vector<FailedBatch> failed;    // in the order they failed (an undone program's batch too)
    std::vector<UndoneProgram> undone;  // programs the end of a transaction inside the rebuild undid
    Text commit_error;
    bool clean() const { return result == Result::Committed && failed.empty(); }
};

// Runs every batch of every *.sql file of the registry value PATH + "32k" + separator.
RebuildOutcome wf_exec_sql(Host& host, Session& session, LineSink& sink);

// ---- shared by the three commands ----

// Sends the tool's session options (tool_session_options) before a package record or a script
// file, named item in a ledger, so that no script's SET carries over into the next one or into
// the next pass. False when the server refused them (the session's status says why).
inline bool set_tool_session_options(Session& session, const Text& item) {
    session.name_request({item, "set session options"});
    session.execute_immediate(tool_session_options(session.auto_commit()));
    return session.sql_code() == 0;
}

// head + "(错误信息：" + reason + ")": how the failure boxes carry the reason.
inline Text with_reason(Text head, const Text& reason) {
    head += gbk(u8"(错误信息：");
    head += reason;
    head += ')';
    return head;
}

// The directory separator of the platform, as the tool writes paths.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

}  // namespace schemalift
