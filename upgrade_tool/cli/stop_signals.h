// SIGINT (Ctrl+C) and SIGTERM stop a run between statements: the statement being sent ends,
// nothing more is sent, the passes end with their checks and reports and the chain's table is
// printed; the exit status is then 128 plus the signal's number. A second signal ends the
// program at once, as the system's default does.
#pragma once

namespace schemalift::cli {

// Catches both signals from now on.
void catch_stop_signals();

// The signal that asked the run to stop; 0 while none has.
int stop_signal();

}  // namespace schemalift::cli
