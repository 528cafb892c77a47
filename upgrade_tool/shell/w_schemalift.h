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
    //
    // The names follow the window's naming scheme. Prefixes: w_ a window, cb_ a command button,
    // cbx_ a check box, st_ a static text, lb_ a list box, gb_ a group box; wf_ a function of
    // the window, ue_ a user event (posted to the window, run by the event loop); is_ an
    // instance variable holding a string, ib_ one holding a boolean, gs_ a global string.
    //   lb_2      the run's list at the bottom: warnings, each pass's summary, failures and
    //             differences, newest at the top
    //   st_5      red notice: 升级数据库之前，其他电脑不要进行业务操作，升级完后在重新进入软件
    //   st_4      数据库更新日期： (the caption of st_3)
    //   st_8      the banner text 云杉V10连锁管理系统 (blue, on the light-blue panel)
    //   st_7      the banner's light-blue sunken panel, no text
    //   cbx_proc  Proc&Trigger (developer): whether the upgrade applies the package db.dat (put)
    //   lb_1      the file list (developer, sorted): the scripts get packs or the rebuild runs
    //   cb_put    put (developer): applies the package db.dat to the database
    //   cb_get    get (developer): builds db.dat from the package source directory
    //   st_3      2022-12-12, the release the upgrade brings the database to
    //   st_2      运行本程序前，请先备份数据库！
    //   st_1      此程序把用户数据库升级到最新版本，并保留其原有数据。
    //   cb_2      退出(&E): closes the window
    //   cb_1      数据库升级(&U): the upgrade of both databases
    //   gb_1      the group box around the notices and the developer controls
    ListBox lb_2;
    Control lb_2_control;
    Control st_5, st_4, st_8, st_7, cbx_proc;
    ListBox lb_1;
    Control lb_1_control;
    Control cb_put, cb_get, st_3, st_2, st_1, cb_2, cb_1, gb_1;

    // The fifteen controls in creation order, with their names.
    std::array<ControlRef, 15> controls();

    // Instance variables.
    Text is_runpath;              // start directory + one separator
    bool ib_lakeside = false;     // the server holds a database named lakeside (any case)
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
