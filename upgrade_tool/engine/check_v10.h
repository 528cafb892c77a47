// The check of a database against the shape V10 gives it, taken from the engine's own tables:
// every table the steps create and every column they create, add or alter (type, length or
// precision and scale, nullability, default, identity, collation where the table names one),
// the primary keys and indexes with their columns, each seed row inserted with fixed values
// (present, with those values in the columns the insert wrote, as later updates of the steps
// leave them), the level and the three stamps, and the package's programs (present and
// encrypted).
//
// It only reads (catalogue views and the seed tables) through execute_query and changes
// nothing. Each difference names the object, what V10 expects and what the database holds:
//   t_bd_item_cls.copy_rate: V10 numeric(16,4) NULL default 0, found varchar(2) NULL
#pragma once

#include <span>
#include <vector>

#include "../host/session.h"

namespace schemalift {

struct Difference {
    Text object;    // "t_bd_item_cls.copy_rate", "t_sys_menu V101", "level"
    Text expected;  // what V10 gives it
    Text found;     // what the database holds ("missing" when it is not there)
};

// The line of a difference: "object: V10 expected, found found".
Text difference_line(const Difference& d);

struct V10Check {
    std::vector<Difference> differences;
    Target level;          // UPGRADE_DATE as read by the check (nullopt: no row or no read)
    Target database;       // the current database's name as the server gives it
    bool complete = true;  // false when a read failed; the failure is one of the differences
};

// Compares the connected database with V10. programs are the names of the package's stored
// programs (empty: the programs are not checked).
V10Check verify_v10(Session& session, std::span<const Text> programs = {});

}  // namespace schemalift
