// The application object schemalift_pos, the one start of both windows (the Qt program
// shell/main.cpp and the Win32 program win32/win_main.cpp): it reads the tool's settings,
// makes the one Session with the settings' ODBC driver and transport security and the
// program name the server lists it under, builds w_schemalift for the toolkit's window and,
// when the application closes, disconnects the Session, which commits the work the last
// rebuild left open. Each program's main keeps only what its toolkit needs: its host, its
// view of the window and its event loop.
#pragma once

#include <functional>
#include <string_view>

#include "host/host.h"
#include "host/odbc_session.h"
#include "host/tool_settings.h"
#include "w_schemalift.h"

namespace schemalift {

// The program name the server lists for the window's session, so that the command line can
// tell who holds the run lock.
inline constexpr std::string_view kWindowProgramName = "schemalift_v10";

class schemalift_pos {
public:
    schemalift_pos();
    // Application close: the Session is disconnected, committing open work.
    ~schemalift_pos();
    schemalift_pos(const schemalift_pos&) = delete;
    schemalift_pos& operator=(const schemalift_pos&) = delete;

    // Application open: builds w_schemalift on host (the developer controls shown in the
    // developer build) and hands it to run_window, which puts the toolkit's window around it,
    // calls its open event, shows it and runs until no window is left. Returns run_window's
    // exit status.
    int open(Host& host, const std::function<int(WSchemalift&)>& run_window);

    const ToolSettings& tool_settings() const { return tool_settings_; }
    const OdbcSession& session() const { return session_; }

private:
    ToolSettings tool_settings_;
    OdbcSession session_;
};

}  // namespace schemalift
