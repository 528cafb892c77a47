// The suite's collation on the character columns the upgrade creates, adds and alters.
//
// SQL Server gives a character column that a CREATE TABLE or an ALTER TABLE ADD writes without
// COLLATE the database's default collation, and an ALTER COLUMN without COLLATE gives it the
// default too, converting the values it holds. In a suite database whose default is not the
// suite's own (moved to a server installed with an English default, the suite's columns Chinese
// still), the tables the upgrade creates would hold their Chinese seed rows as '?', an ALTER
// COLUMN would turn a store's Chinese text into '?' without a word, and a new column compared
// with a suite column would meet a collation conflict.
//
// Each pass therefore reads the collations once, before its steps, and every schema statement
// of the step lists goes through with_suite_collation: where the default is the suite's and the
// columns the upgrade alters have it too (every normal store) the statements are sent exactly as
// the step lists write them.
#pragma once

#include <map>
#include <vector>

#include "../host/session.h"

namespace schemalift {

// The suite's own collation, where it cannot be read from the database.
inline constexpr char kSuiteCollation[] = "Chinese_PRC_CI_AS";

struct SuiteCollations {
    Text database_default;         // the current database's; empty: not known, nothing is changed
    Text suite = kSuiteCollation;  // the collation of t_sys_system.sys_var_value
    // Each column the upgrade alters, as "table.column" in lower case, with its collation.
    std::map<Text, Text> columns;
};

// The one query that reads them, on the current database: the database's default collation,
// then the collations of t_sys_system.sys_var_value and of the columns the upgrade alters.
const Text& suite_collation_query();
// Its answer as SuiteCollations; an answer that is not one leaves the default unknown, and only
// names of collations (letters, digits, underscores) are taken.
SuiteCollations suite_collations(const std::vector<Rows>& answer);
// Runs the query; a failed read leaves the default unknown.
SuiteCollations read_suite_collations(Session& session);

// A schema statement of the step lists as it is sent under those collations: each char,
// varchar, text, nchar, nvarchar and ntext column without COLLATE of a "create table", an
// "alter table ... add" and an "alter table ... alter column" gets COLLATE and the collation it
// is to keep (the suite's for the columns created and added, the column's own for one altered)
// where the database's default is another. Every other statement, and every statement where
// the default is not known, comes back as it is.
Text with_suite_collation(const Text& sql, const SuiteCollations& collations);

}  // namespace schemalift
