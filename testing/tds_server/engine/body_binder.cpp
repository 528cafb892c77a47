// Binds the column names of a stored program's statements when the program is created. A
// statement is bound only when every table it names (subqueries included) is a table of the
// current database that the body does not create or alter itself; any other statement (a
// temp table, a table variable, a view, a table of another database, a table that does not
// exist yet, a construct this binder does not know) is left to the time it runs, as SQL Server
// defers it. Names are resolved as SQL Server resolves them: in the innermost query first, then
// outward; a select list's names in ORDER BY; the trigger table's columns in `inserted` and
// `deleted`.
#include "body_binder.h"

#include <optional>
#include <string_view>

#include "errors.h"
#include "parser.h"
#include "value.h"

namespace tsql {

namespace {

// Thrown when a statement cannot be bound at CREATE: it is compiled when it runs.
struct Deferred {};

bool has_name(const std::vector<std::string>& names, std::string_view n) {
    for (const auto& s : names)
        if (iequals(s, n)) return true;
    return false;
}

std::string dotted(const std::vector<std::string>& parts) {
    std::string s;
    for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? "." : "") + parts[i];
    return s;
}

// A table of a FROM clause as a query sees it.
struct Source {
    std::string exposed;                           // the alias, or the table's own name
    std::string written;                           // the alias, or the table's name as written
    std::string table;                             // the base table's name; empty for a derived table
    const std::vector<Column>* columns = nullptr;  // a base table's (or the trigger table's)
    std::vector<std::string> names;                // a derived table's select list
    bool any_column = false;                       // columns not known (SELECT * in a derived table)

    bool holds(std::string_view c) const {
        if (any_column) return true;
        if (columns) {
            for (const auto& col : *columns)
                if (iequals(col.name, c)) return true;
            return false;
        }
        return has_name(names, c);
    }
};

// The names one query level sees; `outer` is the enclosing query's (correlation).
struct Frame {
    std::vector<Source> sources;
    // Tables seen after `sources`, whose names make no ambiguity: the earlier FROM items of a
    // JOIN's ON clause (which SQL Server may not let it name; accepted rather than refused),
    // and an UPDATE's or DELETE's target outside its FROM.
    std::vector<Source> lenient;
    const std::vector<std::string>* aliases = nullptr;  // ORDER BY: the select list's names
    const Frame* outer = nullptr;
};

// SQL Server 2008 R2's aggregate functions (a user-defined aggregate has a two-part name).
bool is_aggregate_name(std::string_view n) {
    for (std::string_view a : {"avg", "checksum_agg", "count", "count_big", "grouping", "grouping_id", "max",
                               "min", "stdev", "stdevp", "sum", "var", "varp"})
        if (a == n) return true;
    return false;
}

// The first argument of the date functions is a date part (day, mm ...), not a column.
bool takes_date_part(std::string_view n) {
    return n == "dateadd" || n == "datediff" || n == "datepart" || n == "datename";
}

// A call of a built-in aggregate without OVER (with OVER it is computed per row).
bool is_aggregate_call(const Expr& e) {
    return e.kind == Expr::Kind::Function && e.name.size() == 1 && !e.over && is_aggregate_name(e.name[0]);
}

bool holds_aggregate(const ExprP& e) {
    if (!e) return false;
    if (is_aggregate_call(*e)) return true;
    for (const auto& a : e->args)
        if (holds_aggregate(a)) return true;
    return false;
}

// An expression made of its arguments alone (operators, CASE, CAST, COLLATE ...).
bool is_operation(Expr::Kind k) {
    switch (k) {
        case Expr::Kind::Negate:
        case Expr::Kind::BitNot:
        case Expr::Kind::Binary:
        case Expr::Kind::And:
        case Expr::Kind::Or:
        case Expr::Kind::Not:
        case Expr::Kind::Compare:
        case Expr::Kind::Like:
        case Expr::Kind::IsNull:
        case Expr::Kind::InList:
        case Expr::Kind::Case:
        case Expr::Kind::Between:
        case Expr::Kind::Cast:
        case Expr::Kind::Collate: return true;
        default: return false;
    }
}

}  // namespace

// The binding of one statement: the errors it finds, or Deferred.
class StatementBinding {
public:
    StatementBinding(const BodyBinder& owner, int line) : owner_(owner), line_(line) {}
    std::vector<Message> errors;

    void statement(const StmtBody& body) {
        if (const auto* s = std::get_if<SelectStmt>(&body))
            select(*s->select, nullptr);
        else if (const auto* i = std::get_if<InsertStmt>(&body))
            insert(*i);
        else if (const auto* u = std::get_if<UpdateStmt>(&body))
            modify(u->table, u->alias, u->from, u->where, &u->assignments);
        else if (const auto* d = std::get_if<DeleteStmt>(&body))
            modify(d->table, d->alias, d->from, d->where, nullptr);
        else if (const auto* v = std::get_if<SetVariableStmt>(&body)) {
            expr(v->value, nullptr);
            cursor(v->cursor);
        } else if (const auto* c = std::get_if<DeclareCursorStmt>(&body))
            cursor(c->cursor);
        else if (const auto* dc = std::get_if<DeclareStmt>(&body)) {
            for (const auto& var : dc->variables) expr(var.initial, nullptr);
        } else if (const auto* f = std::get_if<IfStmt>(&body))
            expr(f->condition, nullptr);
        else if (const auto* w = std::get_if<WhileStmt>(&body))
            expr(w->condition, nullptr);
        else if (const auto* r = std::get_if<ReturnStmt>(&body))
            expr(r->value, nullptr);
        else if (const auto* p = std::get_if<PrintStmt>(&body))
            expr(p->value, nullptr);
        else if (const auto* cte = std::get_if<WithStmt>(&body))
            with(*cte);
        // Other statements name no columns of a query (EXEC's arguments may be bare words, which
        // are strings there).
    }

private:
    // WITH common tables: each is a table of its column list's or its query's names, seen by
    // the tables after it, by its own query (recursion) and by the statement.
    void with(const WithStmt& s) {
        for (const auto& t : s.tables) {
            if (!t.select) throw Deferred{};
            Source c;
            c.exposed = t.name;
            c.names = t.columns.empty() ? select_names(*t.select, c.any_column) : t.columns;
            common_.push_back(std::move(c));
            select(*t.select, nullptr);
        }
        if (s.statement) statement(s.statement->body);
    }

    // A query's column names; `any` when one is not known (SELECT *).
    static std::vector<std::string> select_names(const Select& s, bool& any) {
        std::vector<std::string> names;
        for (const auto& item : s.items) {
            if (item.star)
                any = true;
            else if (!item.alias.empty())
                names.push_back(item.alias);
            else if (item.expr && item.expr->kind == Expr::Kind::Column)
                names.push_back(item.expr->name.back());
        }
        return names;
    }

    // A cursor's query is bound like any SELECT.
    void cursor(const CursorDefP& c) {
        if (c && c->select) select(*c->select, nullptr);
    }

    void error(int number, const std::string& arg, int line) {
        Message m = make_message(number, {arg});
        m.line = line ? line : line_;
        errors.push_back(std::move(m));
    }

    void insert(const InsertStmt& s) {
        const Table* t = owner_.existing(s.table);
        if (!t) throw Deferred{};
        for (std::size_t i = 0; i < s.columns.size(); ++i)
            if (t->column_index(s.columns[i]) < 0)
                error(207, s.columns[i], i < s.column_lines.size() ? s.column_lines[i] : 0);
        if (s.columns.empty()) supplied_values(*t, s);
        // VALUES may not name columns at all (another error); only their subqueries are bound.
        for (const auto& row : s.rows)
            for (const auto& e : row) expr(e, nullptr);
        if (s.select) select(*s.select, nullptr);
    }

    // An INSERT without a column list fills every column but the identity: 213 when its VALUES
    // rows or its SELECT list (without *) hold another number of values. A count that would
    // include the identity is left to run time (SET IDENTITY_INSERT).
    void supplied_values(const Table& t, const InsertStmt& s) {
        std::size_t count = 0;
        if (!s.rows.empty())
            count = s.rows.front().size();
        else if (s.select) {
            for (const auto& item : s.select->items)
                if (item.star) return;
            count = s.select->items.size();
        } else
            return;
        std::size_t filled = 0;
        for (const auto& c : t.columns)
            if (!c.identity) ++filled;
        if (count != filled && count != t.columns.size()) error(213, std::string(), 0);
    }

    // UPDATE and DELETE: the target is a FROM table named by its alias or name, or a table of
    // its own.
    void modify(const Name& table, const std::string& alias, const std::vector<FromItem>& from,
                const ExprP& where, const std::vector<Assignment>* sets) {
        Frame f;
        from_clause(from, f, nullptr);
        std::optional<std::size_t> target;
        if (alias.empty())
            for (std::size_t i = 0; i < f.sources.size() && !target; ++i)
                if (iequals(f.sources[i].exposed, table.back()) &&
                    (table.size() == 1 || iequals(f.sources[i].table, table.back())))
                    target = i;
        if (!target) {
            const Table* t = owner_.existing(table);
            if (!t) throw Deferred{};
            // The target's table also in FROM under an alias: which instance is meant is left to
            // run time.
            for (const auto& s : f.sources)
                if (iequals(s.table, t->name)) throw Deferred{};
            // A target outside FROM is one more table; a name it shares with a FROM table is
            // not refused as ambiguous.
            f.lenient.push_back(table_source(*t, alias.empty() ? table.back() : alias));
        }
        const Source& into = target ? f.sources[*target] : f.lenient.back();
        if (sets) {
            for (const auto& a : *sets) {
                const std::string& c = a.column.empty() ? std::string() : a.column.back();
                if (!c.empty() && c[0] != '@' && !into.holds(c)) error(207, c, a.line);
                expr(a.value, &f);
            }
        }
        expr(where, &f);
    }

    static Source table_source(const Table& t, const std::string& exposed) {
        Source s;
        s.exposed = exposed;
        s.written = exposed;
        s.table = t.name;
        s.columns = &t.columns;
        return s;
    }

    // A FROM table's source, named in messages as written (its alias, else its name's parts).
    Source source(const TableRef& r, const Frame* outer) {
        Source s = source_of(r, outer);
        s.written = !r.alias.empty() || r.name.empty() ? s.exposed : dotted(r.name);
        return s;
    }

    Source source_of(const TableRef& r, const Frame* outer) {
        // OPENQUERY, TABLESAMPLE, PIVOT / UNPIVOT, a table-valued function ...: left to run time.
        if (!r.not_run.empty() || r.function || r.pivot) throw Deferred{};
        if (r.derived) {
            select(*r.derived, outer);
            Source s;
            s.exposed = r.alias;
            if (r.columns.empty())
                s.names = select_names(*r.derived, s.any_column);
            else
                s.names = r.columns;
            return s;
        }
        if (r.name.empty()) throw Deferred{};
        std::string exposed = r.alias.empty() ? r.name.back() : r.alias;
        if (r.name.size() == 1)
            for (auto c = common_.rbegin(); c != common_.rend(); ++c)
                if (iequals(c->exposed, r.name[0])) {
                    Source s = *c;
                    s.exposed = exposed;
                    return s;
                }
        const Table* trigger = owner_.trigger_;
        if (trigger && r.name.size() == 1 &&
            (iequals(r.name[0], "inserted") || iequals(r.name[0], "deleted")) && !owner_.existing(r.name)) {
            Source s = table_source(*trigger, exposed);
            s.table.clear();
            return s;
        }
        if (const Table* t = owner_.existing(r.name)) return table_source(*t, exposed);
        const auto* view = owner_.view_columns(r.name);
        if (!view) throw Deferred{};
        Source s;
        s.exposed = exposed;
        s.names = *view;
        s.any_column = s.names.empty();
        return s;
    }

    // The FROM tables into f; each JOIN's ON sees its own FROM item's tables up to that join.
    void from_clause(const std::vector<FromItem>& from, Frame& f, const Frame* outer) {
        for (const auto& item : from) {
            std::size_t first = f.sources.size();
            f.sources.push_back(source(item.first, outer));
            for (const auto& j : item.joins) {
                switch (j.type) {
                    case JoinStep::Type::Cross:
                    case JoinStep::Type::Inner:
                    case JoinStep::Type::Left:
                    case JoinStep::Type::Right:
                    case JoinStep::Type::Full: break;
                    default:
                        throw Deferred{};  // a join this binder does not know (APPLY sees the tables before
                                           // it)
                }
                f.sources.push_back(source(j.table, outer));
                if (!j.on) continue;
                Frame on;
                on.sources.assign(f.sources.begin() + static_cast<std::ptrdiff_t>(first), f.sources.end());
                on.lenient.assign(f.sources.begin(), f.sources.begin() + static_cast<std::ptrdiff_t>(first));
                on.outer = outer;
                expr(j.on, &on);
            }
        }
    }

    void select(const Select& s, const Frame* outer, bool union_member = false) {
        if (!s.not_run.empty()) throw Deferred{};  // WITH ROLLUP, COMPUTE ...
        Frame f;
        f.outer = outer;
        from_clause(s.from, f, outer);
        expr(s.top, &f);
        expr(s.where, &f);
        for (const auto& g : s.group_by) expr(g, &f);
        expr(s.having, &f);
        for (const auto& item : s.items)
            if (!item.star) expr(item.expr, &f);
        if (s.union_next) select(*s.union_next, outer, true);
        bool ordered = !union_member && !s.union_next;  // a union's ORDER BY is left to run time
        bool any = false;
        std::vector<std::string> names = select_names(s, any);
        f.aliases = &names;
        if (ordered)
            for (const auto& o : s.order_by) expr(o.expr, &f);
        if (errors.empty()) grouping(s, f, ordered);
    }

    // A query that groups (GROUP BY, HAVING) or aggregates in its select list: every column of
    // its own tables in the select list (8120), HAVING (8121) and ORDER BY (8127) must be inside
    // an aggregate or named by a GROUP BY expression (loosely: by any column of the same name
    // there); an aggregate of an aggregate is 130. Columns of outer queries are constants here;
    // subqueries, window functions and user-defined functions are not looked into.
    void grouping(const Select& s, const Frame& f, bool ordered) {
        bool grouped = !s.group_by.empty() || s.having;
        for (const auto& item : s.items)
            if (!item.star && holds_aggregate(item.expr)) grouped = true;
        if (!grouped) return;
        std::vector<std::string> keys;
        for (const auto& g : s.group_by) key_columns(g, keys);
        for (const auto& item : s.items)
            if (!item.star) ungrouped(item.expr, f, keys, 8120);
        ungrouped(s.having, f, keys, 8121);
        if (ordered)
            for (const auto& o : s.order_by) {
                const Expr& e = *o.expr;
                bool alias = e.kind == Expr::Kind::Column && e.name.size() == 1 && f.aliases &&
                             has_name(*f.aliases, e.name[0]);
                if (!alias) ungrouped(o.expr, f, keys, 8127);
            }
    }

    static void key_columns(const ExprP& e, std::vector<std::string>& keys) {
        if (!e) return;
        if (e->kind == Expr::Kind::Column && !e->name.empty()) keys.push_back(e->name.back());
        for (const auto& a : e->args) key_columns(a, keys);
    }

    void ungrouped(const ExprP& e, const Frame& f, const std::vector<std::string>& keys, int number) {
        if (!e || !errors.empty()) return;
        switch (e->kind) {
            case Expr::Kind::Column: {
                const Source* s = own_source(*e, f);
                if (s && !has_name(keys, e->name.back()))
                    error(number, s->written + "." + e->name.back(), e->line);
                return;
            }
            case Expr::Kind::Function:
                if (is_aggregate_call(*e)) {
                    for (const auto& a : e->args)
                        if (holds_aggregate(a) || (a && a->kind == Expr::Kind::Subquery))
                            return error(130, {}, e->line);
                    return;
                }
                if (e->over || e->name.size() != 1) return;
                for (std::size_t i = takes_date_part(e->name[0]) ? 1 : 0; i < e->args.size(); ++i)
                    ungrouped(e->args[i], f, keys, number);
                return;
            default:  // constants, variables and subqueries are not looked into
                if (e->kind == Expr::Kind::InSelect || is_operation(e->kind))
                    for (const auto& a : e->args) ungrouped(a, f, keys, number);
        }
    }

    // The table of the query's own FROM a column name resolves to; nullptr for a column of an
    // outer query or one that may be (a table whose columns are not known).
    static const Source* own_source(const Expr& e, const Frame& f) {
        const auto& n = e.name;
        if (n.size() > 2) return nullptr;
        const Source* hit = nullptr;
        for (const auto& s : f.sources) {
            if (n.size() == 2 ? iequals(s.exposed, n[0]) : (s.any_column || s.holds(n[0]))) {
                if (s.any_column || hit) return nullptr;
                hit = &s;
            }
        }
        return hit;
    }

    // An expression's names; with no frame (a statement that is no query: IF, SET, RETURN ...),
    // only its subqueries are bound.
    void expr(const ExprP& e, const Frame* f) {
        if (!e) return;
        switch (e->kind) {
            case Expr::Kind::Literal:
            case Expr::Kind::Variable:
            case Expr::Kind::GlobalVariable:
            case Expr::Kind::Star: return;
            case Expr::Kind::Column:
                if (f) column(*e, *f);
                return;
            case Expr::Kind::Function: function(*e, f); return;
            case Expr::Kind::InSelect:
            case Expr::Kind::Exists:
            case Expr::Kind::Subquery:
                for (const auto& a : e->args) expr(a, f);
                if (e->select) select(*e->select, f);
                return;
            default:
                if (!is_operation(e->kind)) throw Deferred{};  // an expression this binder does not know
                for (const auto& a : e->args) expr(a, f);
        }
    }

    void function(const Expr& e, const Frame* f) {
        const std::string& n = e.name.empty() ? std::string() : e.name.front();
        const Table* trigger = owner_.trigger_;
        // UPDATE(column) in a trigger names a column of the trigger's table.
        if (n == "update" && trigger && e.args.size() == 1 && e.args[0]->kind == Expr::Kind::Column) {
            const std::string& c = e.args[0]->name.back();
            if (trigger->column_index(c) < 0) error(207, c, e.args[0]->line);
            return;
        }
        for (std::size_t i = takes_date_part(n) ? 1 : 0; i < e.args.size(); ++i) expr(e.args[i], f);
        if (e.over) {
            for (const auto& p : e.over->partition) expr(p, f);
            for (const auto& o : e.over->order) expr(o.expr, f);
        }
    }

    void column(const Expr& e, const Frame& f) {
        const auto& n = e.name;
        if (n.empty()) return;
        if (n.back().rfind('$', 0) == 0) throw Deferred{};  // $IDENTITY, $ROWGUID
        if (n.size() == 1) {
            for (const Frame* fr = &f; fr; fr = fr->outer) {
                if (fr->aliases && has_name(*fr->aliases, n[0])) return;
                int hits = 0;
                for (const auto& s : fr->sources) {
                    if (s.any_column) return;
                    if (s.holds(n[0])) ++hits;
                }
                if (hits > 1) return error(209, n[0], e.line);
                if (hits == 1) return;
                for (const auto& s : fr->lenient)
                    if (s.holds(n[0])) return;
            }
            return error(207, n[0], e.line);
        }
        const std::string& q = n[n.size() - 2];
        if (q.empty()) throw Deferred{};
        for (const Frame* fr = &f; fr; fr = fr->outer)
            for (const auto* list : {&fr->sources, &fr->lenient})
                for (const auto& s : *list)
                    if (iequals(s.exposed, q)) {
                        if (!s.holds(n.back())) error(207, n.back(), e.line);
                        return;
                    }
        // db.schema.table.column forms are matched loosely by SQL Server's rules; left to run time.
        if (n.size() > 2) throw Deferred{};
        error(4104, dotted(n), e.line);
    }

    const BodyBinder& owner_;
    int line_;
    std::vector<Source> common_;  // the statement's WITH common tables
};

std::size_t program_body_start(const std::vector<Token>& tokens, std::string_view kind, std::size_t none) {
    auto is_word = [](const Token& t, std::string_view w) {
        return t.type == Token::Type::Ident && iequals(t.text, w);
    };
    auto is_op = [](const Token& t, std::string_view op) {
        return t.type == Token::Type::Op && t.text == op;
    };
    int depth = 0;
    bool after_head = false, after_returns = kind != "function";
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        if (is_op(t, "("))
            ++depth;
        else if (is_op(t, ")"))
            --depth;
        else if (!after_head && (is_word(t, kind) || (kind == "procedure" && is_word(t, "proc"))))
            after_head = true;
        else if (after_head && depth == 0 && is_word(t, "returns"))
            after_returns = true;
        else if (after_head && after_returns && depth == 0 && is_word(t, "as") && i > 0 &&
                 tokens[i - 1].type != Token::Type::Variable && !is_word(tokens[i - 1], "execute") &&
                 !is_word(tokens[i - 1], "exec"))
            return t.end;
    }
    return none;
}

BodyBinder::BodyBinder(const DbState& db, std::string_view text, const std::vector<Token>& tokens,
                       std::size_t body, const Table* trigger_table)
    : db_(db), trigger_(trigger_table) {
    find_unbound(text, tokens, body);
    // Tables the body creates, alters or drops, or fills by SELECT ... INTO: their columns at
    // CREATE are not the ones its statements see.
    auto word = [&](std::size_t i) {
        return tokens[i].type == Token::Type::Ident ? fold(tokens[i].text) : std::string();
    };
    auto is_name = [&](std::size_t i) {
        return tokens[i].type == Token::Type::Ident || tokens[i].type == Token::Type::QuotedIdent;
    };
    auto is_dot = [&](std::size_t i) { return tokens[i].type == Token::Type::Op && tokens[i].text == "."; };
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        if (tokens[i].begin < body) continue;
        std::string w = word(i), before = word(i - 1);
        if (!((w == "table" && (before == "create" || before == "alter" || before == "drop")) ||
              (w == "into" && before != "insert")))
            continue;
        std::string last;
        std::size_t j = i + 1;
        while (j < tokens.size() && is_name(j)) {
            last = tokens[j].text;
            if (++j >= tokens.size() || !is_dot(j)) break;
            while (j < tokens.size() && is_dot(j)) ++j;
        }
        if (!last.empty()) changed_.insert(fold(last));
    }
}

// Statements left to run time for their text: SELECT ... INTO (its target is a new table;
// OUTPUT ... INTO too). A "double-quoted" text is a name here only under QUOTED_IDENTIFIER ON
// (the lexer reads it as a string under OFF), and is bound as any name.
void BodyBinder::find_unbound(std::string_view text, const std::vector<Token>& tokens, std::size_t body) {
    (void)text;
    auto word = [&](std::size_t i) {
        return tokens[i].type == Token::Type::Ident ? fold(tokens[i].text) : std::string();
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        if (t.begin < body) continue;
        if (word(i) == "into" && i > 0 && word(i - 1) != "insert") unbound_at_.push_back(t.begin);
    }
}

const Table* BodyBinder::existing(const Name& name) const {
    if (name.empty() || name.size() > 2) return nullptr;
    const std::string& last = name.back();
    if (last.empty() || last[0] == '#' || last[0] == '@') return nullptr;
    std::string key = fold(last);
    if (changed_.count(key)) return nullptr;
    auto it = db_.tables.find(key);
    if (it == db_.tables.end() || !in_schema(it->second->schema, name)) return nullptr;
    return it->second.get();
}

const std::vector<std::string>* BodyBinder::view_columns(const Name& name) const {
    if (name.empty() || name.size() > 2 || name.back().empty()) return nullptr;
    std::string key = fold(name.back());
    if (changed_.count(key)) return nullptr;
    auto it = db_.programs.find(key);
    if (it == db_.programs.end() || it->second->xtype != "V" || !in_schema(it->second->schema, name))
        return nullptr;
    auto cached = views_.find(key);
    if (cached == views_.end()) cached = views_.emplace(key, columns_of_view(it->second->text)).first;
    return &cached->second;
}

// A view's column names: its column list, else its SELECT's names; empty when a name is not
// known (SELECT *, a text this parser does not read).
std::vector<std::string> BodyBinder::columns_of_view(std::string_view text) {
    std::vector<Token> tokens = tokenize(text);
    std::size_t body = program_body_start(tokens, "view", text.size());
    std::vector<std::string> names;
    bool after_head = false;
    int depth = 0;
    for (const auto& t : tokens) {
        if (t.begin >= body) break;
        if (t.type == Token::Type::Ident && iequals(t.text, "view"))
            after_head = true;
        else if (t.type == Token::Type::Op && (t.text == "(" || t.text == ")"))
            depth += t.text == "(" ? 1 : -1;
        else if (after_head && depth == 1 &&
                 (t.type == Token::Type::Ident || t.type == Token::Type::QuotedIdent))
            names.push_back(t.text);
    }
    if (!names.empty() || body >= text.size()) return names;
    std::string sql(text);
    for (std::size_t i = 0; i < body; ++i)
        if (sql[i] != '\n') sql[i] = ' ';
    try {
        Batch b = parse_batch(sql);
        const SelectStmt* s =
            b.statements.size() == 1 ? std::get_if<SelectStmt>(&b.statements[0]->body) : nullptr;
        if (!s || !s->select) return {};
        for (const auto& item : s->select->items) {
            if (!item.alias.empty())
                names.push_back(item.alias);
            else if (!item.star && item.expr && item.expr->kind == Expr::Kind::Column)
                names.push_back(item.expr->name.back());
            else
                return {};
        }
    } catch (const SqlError&) {
        return {};
    }
    return names;
}

void BodyBinder::bind(const Stmt& st) const { bind_statements(st, false); }

void BodyBinder::bind_grouping(const Stmt& st) const { bind_statements(st, true); }

bool BodyBinder::may_group(const std::vector<Token>& tokens) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        if (t.type != Token::Type::Ident) continue;
        if (iequals(t.text, "group") || iequals(t.text, "having")) return true;
        if (i + 1 < tokens.size() && tokens[i + 1].type == Token::Type::Op && tokens[i + 1].text == "(" &&
            is_aggregate_name(fold(t.text)))
            return true;
    }
    return false;
}

void BodyBinder::bind_statements(const Stmt& st, bool grouping_only) const {
    for_each_statement(st, [&](const Stmt& s) {
        for (std::size_t at : unbound_at_)
            if (at >= s.begin && at < s.end) return;
        StatementBinding b(*this, s.line);
        try {
            b.statement(s.body);
        } catch (const Deferred&) {
            return;
        }
        if (b.errors.empty()) return;
        if (grouping_only) {
            int n = b.errors.front().number;
            if (n != 8120 && n != 8121 && n != 8127 && n != 130) return;
        }
        SqlError e;
        e.messages = std::move(b.errors);
        e.aborts_batch = true;
        throw e;
    });
}

}  // namespace tsql
