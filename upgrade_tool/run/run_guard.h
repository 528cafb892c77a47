// What stands before an upgrade changes a database, for the window and the command line alike:
// the run lock (an exclusive application lock owned by the session, so it goes with the
// connection) and the pre-flight findings (other sessions on the database, its last full
// backup).
#pragma once

#include <optional>
#include <vector>

#include "host/session.h"

namespace schemalift {

// The application lock's resource: one per database, whichever tool takes it.
inline constexpr char kRunLockResource[] = "schemalift_v10 upgrade";
// A full backup older than this many hours does not count as recent.
inline constexpr int kRecentBackupHours = 24;

// A user session the server lists for a database, other than the caller's own.
struct OtherSession {
    long session_id = 0;
    Target host_name;
    Target program_name;
};

struct RunLock {
    bool held = false;
    Target code;  // sp_getapplock's return code as the server gave it; nullopt when none came
    // When it is not held: the sessions of the tools that may hold it (those whose program name
    // begins with "schemalift"), where the server lists them.
    std::vector<OtherSession> holders;
};

struct Preflight {
    bool sessions_read = false;  // the server's session list could be read
    std::vector<OtherSession> other_sessions;
    bool backup_read = false;    // msdb's backup history could be read
    Target last_full_backup;     // "yyyy-mm-dd hh:mi:ss.mmm" of the newest full backup; nullopt: none
    bool backup_recent = false;  // that backup finished less than kRecentBackupHours ago

    bool clear() const { return sessions_read && other_sessions.empty() && backup_read && backup_recent; }
};

// Takes the run lock on database without waiting. Taking it again on the same session succeeds.
RunLock take_run_lock(Session& session, const Text& database);

// The user sessions connected to database other than this one and other than the tools' own
// (which wait for the run lock before they change anything), in session order; nullopt when
// the server does not let this login see other sessions (VIEW SERVER STATE) or the list fails.
std::optional<std::vector<OtherSession>> other_sessions(Session& session, const Text& database);
// Every user session connected to database other than this one, the tools' own included (a
// restore needs the database to itself); nullopt as for other_sessions.
std::optional<std::vector<OtherSession>> every_other_session(Session& session, const Text& database);

Preflight read_preflight(Session& session, const Text& database);

// "host/program" of a session as the server lists it ("?" for what it does not tell).
Text describe_session(const OtherSession& s);

}  // namespace schemalift
