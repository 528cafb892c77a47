// Binding of a stored program's body at CREATE: SQL Server compiles a procedure, function or
// trigger when it is created, and every column a statement names must then resolve in the
// tables of that statement, unless a table of the statement does not exist yet (deferred name
// resolution: the whole statement is compiled when it first runs).
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ast.h"
#include "lexer.h"
#include "state.h"

namespace tsql {

// The byte where a procedure's, function's, trigger's or view's body starts: after the first
// AS outside parentheses that follows the header's kind word (a function's: after RETURNS),
// other than the AS of a parameter's type (@p AS int) and of EXECUTE AS; `none` when there is
// none.
std::size_t program_body_start(const std::vector<Token>& tokens, std::string_view kind, std::size_t none);

// Calls f with a statement and with every statement nested in it (IF, WHILE, BEGIN ... END,
// TRY ... CATCH).
template <typename F>
void for_each_statement(const Stmt& st, const F& f) {
    f(st);
    if (const auto* s = std::get_if<IfStmt>(&st.body)) {
        if (s->then) for_each_statement(*s->then, f);
        if (s->otherwise) for_each_statement(*s->otherwise, f);
    } else if (const auto* w = std::get_if<WhileStmt>(&st.body)) {
        if (w->body) for_each_statement(*w->body, f);
    } else if (const auto* blk = std::get_if<BlockStmt>(&st.body)) {
        for (const auto& inner : blk->body) for_each_statement(*inner, f);
    } else if (const auto* t = std::get_if<TryStmt>(&st.body)) {
        for (const auto& inner : t->body) for_each_statement(*inner, f);
        for (const auto& inner : t->handler) for_each_statement(*inner, f);
    }
}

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
    // A batch's statement, compiled before the batch runs: only what a grouped query refuses
    // (8120, 8121, 8127, 130) is thrown; a name that does not resolve is left to its run.
    void bind_grouping(const Stmt& st) const;
    // Whether a batch's text may hold a grouped query (GROUP BY, HAVING, an aggregate call).
    static bool may_group(const std::vector<Token>& tokens);
    // A view's column names: its column list, else its SELECT's names; empty when a name is not
    // known (SELECT *, a text this parser does not read). `text` is the view's CREATE.
    static std::vector<std::string> columns_of_view(std::string_view text);

private:
    friend class StatementBinding;
    void bind_statements(const Stmt& st, bool grouping_only) const;
    // A table of the current database the body leaves as it is, or nullptr.
    const Table* existing(const Name& name) const;
    // The column names of a view of the current database (empty: not known), or nullptr.
    const std::vector<std::string>* view_columns(const Name& name) const;
    const DbState& db_;
    const Table* trigger_;
    std::set<std::string> changed_;  // tables the body creates, alters, drops or selects into
    void find_unbound(std::string_view text, const std::vector<Token>& tokens, std::size_t body);
    std::vector<std::size_t> unbound_at_;  // where the body writes what leaves its statement unbound
    mutable std::map<std::string, std::vector<std::string>> views_;  // view_columns, by folded name
};

}  // namespace tsql
