// The window's stored-program rebuild: the package builder (get), the package applier (put)
// and the rebuild from the suite's script directory.
#pragma once

#include "../host/host.h"
#include "../host/session.h"

namespace schemalift {

// Builds db.dat in is_runpath from the *.sql files of source_dir (which ends in a separator).
// lb_1 receives and keeps the listing.
void cb_get_clicked(Host& host, ListBox& lb_1, const Text& is_runpath, const Text& source_dir,
                    const Text& gs_appname);

// Installs the programs of is_runpath + "db.dat" meant for the session's interface.
void cb_put_clicked(Host& host, Session& session, const Text& is_runpath, const Text& gs_appname);

// Runs every batch of every *.sql file of the registry value PATH + "32k" + separator.
void wf_exec_sql(Host& host, Session& session, ListBox& lb_1, ListBox& lb_2);

}  // namespace schemalift
