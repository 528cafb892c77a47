#include "upgrade_command.h"

#include "w_schemalift.h"

namespace schemalift {

RunOutcome upgrade_command(WSchemalift& w) {
    SinkObserver observer(w.sink);
    RunOutcome outcome = run_upgrade(w.host, w.session, w.run_options(), observer);
    w.cb_1.set_enabled(false);
    return outcome;
}

}  // namespace schemalift
