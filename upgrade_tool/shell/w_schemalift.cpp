#include "w_schemalift.h"

#include "rebuild/rebuild.h"
#include "upgrade_command.h"

namespace schemalift {

WSchemalift::WSchemalift(Host& host_, Session& session_, ToolSettings& tool_settings_, bool developer_mode_)
    : host(host_),
      session(session_),
      tool_settings(tool_settings_),
      developer_mode(developer_mode_),
      gs_appname(app_name()),
      lb_2(host_, false),
      st_5(gbk(u8"升级数据库之前，其他电脑不要进行业务操作，升级完后在重新进入软件")),
      st_4(gbk(u8"数据库更新日期：")),
      st_8(gbk(u8"云杉V10连锁管理系统")),
      st_7(),
      cbx_proc("Proc&&Trigger"),
      lb_1(host_, true),
      cb_put("put"),
      cb_get("get"),
      st_3("2022-12-12"),
      st_2(gbk(u8"运行本程序前，请先备份数据库！")),
      st_1(gbk(u8"此程序把用户数据库升级到最新版本，并保留其原有数据。")),
      cb_2(gbk(u8"退出(&E)")),
      cb_1(gbk(u8"数据库升级(&U)")),
      gb_1(),
      sink(host_, &lb_1, &lb_2) {
    cbx_proc.set_checked(true);
    cb_1.events["clicked"] = [this] { guarded_upgrade_command(*this); };
    cb_2.events["clicked"] = [this] {
        if (close_window) close_window();
    };
    cb_put.events["clicked"] = [this] { cb_put_clicked(host, session, is_runpath, gs_appname, sink); };
    cb_get.events["clicked"] = [this] {
        cb_get_clicked(host, sink, is_runpath, tool_settings.package_source_dir, gs_appname);
    };
}

RunOptions WSchemalift::run_options() const {
    RunOptions options;
    options.runpath = is_runpath;
    if (ib_lakeside && is_lakeside) options.lakeside = *is_lakeside;
    options.apply_package = cbx_proc.checked();
    return options;
}

std::array<ControlRef, 15> WSchemalift::controls() {
    using K = ControlKind;
    return {{
        {"lb_2", K::ListBox, &lb_2_control, &lb_2},
        {"st_5", K::StaticText, &st_5, nullptr},
        {"st_4", K::StaticText, &st_4, nullptr},
        {"st_8", K::StaticText, &st_8, nullptr},
        {"st_7", K::StaticText, &st_7, nullptr},
        {"cbx_proc", K::CheckBox, &cbx_proc, nullptr},
        {"lb_1", K::ListBox, &lb_1_control, &lb_1},
        {"cb_put", K::Button, &cb_put, nullptr},
        {"cb_get", K::Button, &cb_get, nullptr},
        {"st_3", K::StaticText, &st_3, nullptr},
        {"st_2", K::StaticText, &st_2, nullptr},
        {"st_1", K::StaticText, &st_1, nullptr},
        {"cb_2", K::Button, &cb_2, nullptr},
        {"cb_1", K::Button, &cb_1, nullptr},
        {"gb_1", K::GroupBox, &gb_1, nullptr},
    }};
}

void WSchemalift::open() {
    for (Control* c : {&cb_get, &cb_put, &lb_1_control, &cbx_proc}) c->set_visible(developer_mode);
    is_runpath = host.current_directory() + kPathSeparator;
    host.post_event([this] { ue_postopen(); });
}

void WSchemalift::ue_postopen() {
    if (!wf_connect_db()) {
        sink.notice(no_connection_notice());
        cb_1.set_enabled(false);
    }
}

bool WSchemalift::wf_connect_db() {
    const SuiteConnection found = connect_suite(host, session, tool_settings, sink);
    ib_lakeside = found.ib_lakeside;
    is_lakeside = found.is_lakeside;
    return found.connected;
}

}  // namespace schemalift
