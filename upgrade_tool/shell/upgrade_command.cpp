#include "upgrade_command.h"

#include "engine/upgrade.h"
#include "rebuild/rebuild.h"
#include "w_schemalift.h"

namespace schemalift {

namespace {

constexpr char kNeverUpgraded[] = "00000000";

// The UPGRADE_DATE row for a database that has none, in t_sys_system's column order.
Text level_row_insert() {
    return gbk(u8"insert t_sys_system values ( 'UPGRADE_DATE' , 'UPGRADE_DATE' , '00000000' , '是' , '' , '' , null , null , null )");
}

}  // namespace

void upgrade_command(WSchemalift& w) {
    Host& host = w.host;
    Session& session = w.session;

    Target ls_upgrade_date = Text{};  // not reset between the two passes
    bool lb_too = false;

    for (;;) {
        const Pointer oldpointer = host.set_pointer(Pointer::HourGlass);

        // A failed select leaves the level as it was.
        session.execute_statement(kLevelSelect, {&ls_upgrade_date});
        if (ls_upgrade_date && *ls_upgrade_date == kNeverUpgraded) {
            session.execute_statement(level_row_insert());
            session.commit();
        }

        wf_dbupgrade_2007(host, session);

        // The package is applied with every statement committing itself.
        session.set_auto_commit(true);
        if (w.cbx_proc.checked()) w.cb_put.trigger_event("clicked");
        // The rebuild from the script directory stays in one open transaction until the next
        // commit: the next pass's first commit, or the disconnect when the tool closes.
        session.set_auto_commit(false);
        session.commit();
        wf_exec_sql(host, session, w.lb_1, w.lb_2);

        host.set_pointer(oldpointer);

        if (!lb_too && w.ib_lakeside && w.is_lakeside) {
            session.execute_immediate("use " + quote_identifier(*w.is_lakeside));
            lb_too = true;
            continue;
        }
        w.cb_1.set_enabled(false);
        return;
    }
}

}  // namespace schemalift
