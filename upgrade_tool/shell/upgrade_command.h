// The upgrade command: the clicked handler of cb_1. The run (run/run.h) on the connected suite
// database and on lakeside when the connection found one, its notices shown as the window's
// boxes and its lines in lb_1 and lb_2.
#pragma once

#include "run/run.h"

namespace schemalift {

class WSchemalift;

// safety: the backup step's result; each pass records it, and after a run that did not end
// clean the list says what was backed up and the command line that undoes it.
RunOutcome upgrade_command(WSchemalift& w, const SafeStart* safety = nullptr);

// The window's upgrade: the run lock on every database it changes (refused with a message when
// another tool holds it), the pre-flight findings as warnings in lb_2, the verified backup of
// each database (refused in one box when it fails), then the upgrade command.
void guarded_upgrade_command(WSchemalift& w);

}  // namespace schemalift
