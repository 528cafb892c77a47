// The main window's logic, w_schemalift: its fifteen controls as models, its instance
// variables, the open event, ue_postopen and the connection (wf_connect_db). The connection and
// the upgrade are the run's (run/run.h); the window shows what the run tells it through sink.
//
// The logic runs on a Host and a Session and knows no window toolkit: the Qt view
// (w_schemalift_view.h) mirrors the models, and tests drive it with the TestHost.
#pragma once

#include <array>
#include <filesystem>
#include <vector>
#include <functional>

#include "host/host.h"
#include "host/session.h"
#include "host/suite.h"
#include "host/tool_settings.h"
#include "run/run.h"

namespace schemalift {

enum class ControlKind { ListBox, StaticText, CheckBox, Button, GroupBox };

struct ControlRef {
    const char* name;
    ControlKind kind;
    Control* control;  // state: visible, enabled, checked, text
    ListBox* items;    // list boxes only: their items
};

class WSchemalift {
public:
    // tool_settings gives the login password (wiped once handed to the Session) and the package
    // source directory; developer_mode shows the four developer controls.
    WSchemalift(Host& host, Session& session, ToolSettings& tool_settings, bool developer_mode);
    WSchemalift(const WSchemalift&) = delete;
    WSchemalift& operator=(const WSchemalift&) = delete;

    Host& host;
    Session& session;
    ToolSettings& tool_settings;
    const bool developer_mode;
    const Text gs_appname;

    // The controls, declared in creation order. A list box is its items (lb_1 sorted, lb_2
    // unsorted) with a Control beside them for its visible and enabled state.
    ListBox lb_2;
    Control lb_2_control;
    Control st_5, st_4, st_8, st_7, cbx_proc;
    ListBox lb_1;
    Control lb_1_control;
    Control cb_put, cb_get, st_3, st_2, st_1, cb_2, cb_1, gb_1;

    // The fifteen controls in creation order, with their names.
    std::array<ControlRef, 15> controls();

    // Instance variables.
    Text is_runpath;             // start directory + one separator
    bool ib_lakeside = false;    // the server holds a database named lakeside (any case)
    Target is_lakeside = Text{};  // its name as the server stores it; empty when none

    // The sink of the window's notices and lines: its boxes (through the host), lb_1 and lb_2.
    ListBoxSink sink;

    // The run's options as the window gives them: the run directory, lakeside when the
    // connection found it, the package when cbx_proc is checked.
    RunOptions run_options() const;

    // Closes the window; set by the view. cb_2 clicked calls it.
    std::function<void()> close_window;

    // Window open event (before the window is on screen): developer controls, is_runpath,
    // and ue_postopen queued.
    void open();
    // Runs once the window is on screen: connects; on failure says so and disables cb_1.
    void ue_postopen();
    // Connects as connect_suite does and keeps what it found; true when the connect succeeded.
    bool wf_connect_db();
};

}  // namespace schemalift
