// Binding of a stored program's body at CREATE: SQL Server compiles a procedure, function or
// trigger when it is created, and every column a statement names must then resolve in the
// tables of that statement, unless a table of the statement does not exist yet (deferred name
// resolution: the whole statement is compiled when it first runs).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ast.h"
#include "lexer.h"
#include "state.h"

namespace tsql {

class BodyBinder {
public:
    // `tokens` from byte `body` on are the program's body; `trigger_table` is the table a
    // trigger is on (its `inserted` and `deleted` rows have its columns), nullptr otherwise.
    // `text` is the batch the tokens were read from.
    BodyBinder(const DbState& db, std::string_view text, const std::vector<Token>& tokens, std::size_t body,
               const Table* trigger_table);

    // Binds a statement and the statements nested in it; throws the statement's SqlError (207,
    // 209, 4104) when a column it names does not resolve.
    void bind(const Stmt& st) const;

private:
    friend class StatementBinding;
    // A table of the current database the body leaves as it is, or nullptr.
    const Table* existing(const Name& name) const;
    const DbState& db_;
    const Table* trigger_;
    std::set<std::string> changed_;  // tables the body creates, alters, drops or selects into
    // Where the body writes a "double-quoted" name: a string when the program is created with
    // QUOTED_IDENTIFIER OFF, which this server does not track, so a statement holding one is
    // not bound.
    std::vector<std::size_t> double_quoted_;
};

}  // namespace tsql
