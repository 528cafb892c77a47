// The rebuild's transaction, watched from batch to batch. The rebuild runs in one transaction
// of the session (auto_commit off); a batch can end it: an error that rolls the transaction
// back (a conversion error, a deadlock victim's 1205), or a script's own COMMIT or ROLLBACK.
// The session opens a new transaction with the next statement, so the rebuild goes on, but the
// programs created before the end may be gone. After each batch the watch reads @@TRANCOUNT;
// when the transaction it saw open is gone, it asks the server which of the programs created
// in it are no longer there, each through a statement that fails, for the ledger and the
// report, when its program is missing.
#pragma once

#include <vector>

#include "../host/session.h"

namespace schemalift {

// A program created by a batch of the rebuild and undone with the transaction it was made in.
struct UndoneProgram {
    Text file;      // the script it came from
    int batch = 0;  // the batch of that file, from 1
    Text name;      // the program's name as its CREATE gives it
    Text reason;    // the server's message of its loss: both batches named
};

class TransactionWatch {
public:
    explicit TransactionWatch(Session& session) : session_(session) {}

    // After a batch of file (its number from 1) that the server ran; create is its text.
    // A batch that succeeded and creates a program adds the program to the open
    // transaction's. Returns the programs the end of the transaction took with it (empty when
    // the transaction holds, or when its end lost nothing, as a script's COMMIT does).
    std::vector<UndoneProgram> after_batch(const Text& file, int batch, const Text& text, bool succeeded);

    // The rebuild's own commit made the transaction's programs lasting.
    void committed() { created_.clear(); }

private:
    Session& session_;
    std::vector<UndoneProgram> created_;  // in the open transaction, in order
};

}  // namespace schemalift
