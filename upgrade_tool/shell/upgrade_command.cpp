#include "upgrade_command.h"

#include "host/suite.h"
#include "run_guard.h"
#include "w_schemalift.h"

namespace schemalift {

RunOutcome upgrade_command(WSchemalift& w, const SafeStart* safety) {
    SinkObserver observer(w.sink);
    RunOptions options = w.run_options();
    options.safety = safety;
    // The window's store is the registry's; the line names its server and database.
    options.undo_command = text::from_utf8(undo_command_line(
        {text::to_utf8(w.session.settings.server_name), text::to_utf8(w.session.settings.database), {}}));
    RunOutcome outcome = run_upgrade(w.host, w.session, options, observer);
    w.cb_1.set_enabled(false);
    return outcome;
}

void guarded_upgrade_command(WSchemalift& w) {
    const RunOptions options = w.run_options();
    // Without the package the upgrade would be incomplete: nothing runs, the box says so first.
    if (options.apply_package && !w.host.file_exists(options.runpath + "db.dat")) {
        w.sink.notice({w.gs_appname, gbk(u8"数据库升级程序不全，升级操作被中断。")});
        return;
    }
    const std::vector<Text> databases = upgrade_databases(w.session.settings.database, options.lakeside);
    for (const Text& db : databases) {
        RunLock lock = take_run_lock(w.session, db);
        if (lock.held) continue;
        Text who;
        for (const auto& h : lock.holders) who += (who.empty() ? "" : ", ") + describe_session(h);
        Text text = gbk(u8"数据库 ") + db + gbk(u8" 上已有升级正在运行");
        if (!who.empty()) text += gbk(u8"（") + who + gbk(u8"）");
        text += gbk(u8"，本次升级没有进行。");
        w.sink.notice({w.gs_appname, text});
        return;
    }
    // Warnings go below what is in the list; the rebuild inserts its lines above them.
    auto warn = [&](const Text& line) { w.lb_2.insert_item(line, w.lb_2.total_items() + 1); };
    Text suite_path;
    w.host.registry_get(kSuiteRegistryKey, "PATH", suite_path);
    if (text::trim_blanks(suite_path).empty())
        warn(gbk(u8"警告：未配置脚本目录（注册表值 PATH 为空），存储过程重建不会执行"));
    for (const Text& db : databases) {
        Preflight p = read_preflight(w.session, db);
        const Text head = gbk(u8"警告：数据库 ") + db;
        if (!p.sessions_read) warn(head + gbk(u8" 的连接列表不能读取"));
        for (const auto& s : p.other_sessions) warn(head + gbk(u8" 另有连接：") + describe_session(s));
        if (!p.backup_read)
            warn(head + gbk(u8" 的备份记录不能读取"));
        else if (!p.last_full_backup)
            warn(head + gbk(u8" 没有完整备份"));
        else if (!p.backup_recent)
            warn(head + gbk(u8" 的最近一次完整备份是 ") + *p.last_full_backup + gbk(u8"，已超过 24 小时"));
    }
    // The verified backup of every database before the first change, the command line's own
    // step: one that fails refuses the run in one box, with nothing changed.
    Result<SafeStart> safety = [&] {
        BusyPointer busy(w.host);
        return back_up_before_first_change(w.session, databases, w.tool_settings.backup_dir);
    }();
    if (!safety) {
        w.host.message_box(w.gs_appname, safety.error());
        return;
    }
    upgrade_command(w, &*safety);
}

}  // namespace schemalift
