// The window's stored-program rebuild: the package builder (get), the package applier (put)
// and the rebuild from the suite's script directory.
#pragma once

#include "../host/host.h"
#include "../host/session.h"
#include "../host/suite.h"

namespace schemalift {

// Builds db.dat in is_runpath from the *.sql files of source_dir (which ends in a separator).
// lb_1 receives and keeps the listing. The package is written beside db.dat first and takes its
// place only when complete; scripts the package cannot hold (or that cannot be read) are refused
// with one message box and db.dat is left as it was.
void cb_get_clicked(Host& host, ListBox& lb_1, const Text& is_runpath, const Text& source_dir,
                    const Text& gs_appname);

// Installs the programs of is_runpath + "db.dat" meant for the session's interface. The whole
// package is read and checked before any statement runs, against its digest file
// db.dat.sha256 when there is one; without one the package is installed and lb_2 (when given)
// gets a line saying that it was not verified.
void cb_put_clicked(Host& host, Session& session, const Text& is_runpath, const Text& gs_appname,
                    ListBox* lb_2 = nullptr);

// The names of the stored programs that cb_put_clicked installs from is_runpath + "db.dat" on
// this session's interface: the name its CREATE statement gives (without an owner or brackets).
// Empty when the package is missing or damaged; shows nothing.
std::vector<Text> package_programs(Host& host, const Session& session, const Text& is_runpath);

// Runs every batch of every *.sql file of the registry value PATH + "32k" + separator.
void wf_exec_sql(Host& host, Session& session, ListBox& lb_1, ListBox& lb_2);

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
