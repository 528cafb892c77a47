// The schema upgrade: the driver with its date gates and the three schema functions.
#pragma once

#include "../host/line_sink.h"
#include "../host/session.h"
#include "suite_collation.h"

#include <string_view>
#include <vector>

namespace schemalift {

// What the driver did: the level it read and the steps it ran ("ABC", "BC", "C"); no steps
// when the level is not one the upgrade knows.
struct StepsRun {
    Target level;
    std::string_view steps;
    bool level_known() const { return !steps.empty(); }
};

// Reads UPGRADE_DATE, picks the entry point (levels.h) and runs its steps with their commits.
// A level the upgrade does not know runs nothing and is told to sink as a notice. collations:
// the pass's, read before it (read_suite_collations); by default the statements go as written.
StepsRun wf_dbupgrade_2007(Session& session, LineSink& sink, const SuiteCollations& collations = {});

// The base schema step (step A1), and the dated steps (B1 and C12).
void wf_create_table(Session& session);
void wf_create_table_20200405(Session& session);
void wf_create_table_20210130(Session& session);

// One statement of the step lists, named as the ledger names it.
struct UpgradeStatement {
    Text item;    // "A12", "A1/5", "C12/17"
    Text object;  // "menu V101", "create table t_sys_qzpay", "update V101"
    Text sql;     // the statement text as sent
};

// Every statement of a run from the start (A1 to C18), in order.
std::vector<UpgradeStatement> upgrade_statements();

}  // namespace schemalift
