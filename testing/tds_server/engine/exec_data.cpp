// Table variables, SELECT ... INTO, INSERT ... EXEC and cursors.
#include <algorithm>
#include <set>

#include "engine_impl.h"
#include "functions.h"
#include "value.h"

namespace tsql {

// ---------------------------------------------------------------- table variables

std::shared_ptr<Table>* Executor::table_variable(const std::vector<std::string>& name) {
    if (name.size() != 1 || name.front().empty() || name.front()[0] != '@') return nullptr;
    auto it = session_.table_variables.find(name.front());
    if (it == session_.table_variables.end()) raise(1087, {name.front()});
    return &it->second;
}

void Executor::declare_table_variable(const Declaration& d) {
    struct Restore {
        DbState*& slot;
        DbState* saved;
        ~Restore() { slot = saved; }
    } restore{stmt_db_, stmt_db_};
    stmt_db_ = &table_variable_db_;
    session_.table_variables[d.variable] = build_table(d.variable, d.table->columns, d.table->constraints);
}

std::vector<std::string> Executor::target_table(const std::vector<std::string>& table,
                                                const std::vector<FromItem>& from) const {
    if (table.size() != 1) return table;
    auto alias_of = [&](const TableRef& r) {
        return !r.derived && !r.alias.empty() && iequals(r.alias, table.front());
    };
    for (const auto& f : from) {
        if (alias_of(f.first)) return f.first.name;
        for (const auto& j : f.joins)
            if (alias_of(j.table)) return j.table.name;
    }
    return table;
}

// The data types of SQL Server 2008 R2 (sys.types' system types) and the synonyms its grammar
// takes for them. A type the engine cannot hold (date, xml, geometry ...) is still one SQL
// Server knows: naming it is no compile error. The synonyms come last, with the words of the
// multi-word ones (double precision, national character varying).
bool is_system_type_name(std::string_view folded) {
    static constexpr std::string_view kNames[] = {
        "bigint",           "binary",         "bit",     "char",          "date",      "datetime",
        "datetime2",        "datetimeoffset", "decimal", "float",         "geography", "geometry",
        "hierarchyid",      "image",          "int",     "money",         "nchar",     "ntext",
        "numeric",          "nvarchar",       "real",    "smalldatetime", "smallint",  "smallmoney",
        "sql_variant",      "sysname",        "text",    "time",          "timestamp", "tinyint",
        "uniqueidentifier", "varbinary",      "varchar", "xml",           "character", "dec",
        "integer",          "rowversion",     "double",  "national",      "varying"};
    for (auto n : kNames)
        if (n == folded) return true;
    return false;
}

namespace {

// Walks statements in the order they are written, as SQL Server compiles a batch or a body: a
// variable is known from its DECLARE on, whatever block the DECLARE is in, and one used before
// (or without) its DECLARE fails the whole batch or body before any of it runs: 137 for a
// scalar (or cursor) variable, 1087 for a table variable. The same walk refuses what the
// compilation of a statement refuses whatever its tables: a data type that is neither a system
// type nor an alias type of the database (2715 in DECLARE and a table's columns, 243 in CAST and
// CONVERT) and an INSERT whose VALUES rows do not match its column list (109, 110) or one
// another (10709), or whose SELECT list does not match it (120, 121).
class VariableCheck {
public:
    // The names known before the statements (parameters, a function's RETURNS @r TABLE) may
    // be scalars or tables.
    VariableCheck(std::set<std::string> declared, const KnownTypes& types)
        : declared_(declared), tables_(std::move(declared)), types_(types) {}

    // The scalar variables' first DECLAREs met so far.
    BatchDeclarations take_declarations() { return std::move(scalars_); }

    void statement(const Stmt& st) {
        try {
            statement_body(st.body);
        } catch (SqlError& e) {
            for (auto& m : e.messages)
                if (m.line <= 1) m.line = st.line;
            throw;
        }
    }

private:
    void statement_body(const StmtBody& b) {
        if (const auto* d = std::get_if<DeclareStmt>(&b)) {
            for (std::size_t i = 0; i < d->variables.size(); ++i) {
                const Declaration& v = d->variables[i];
                if (v.table)
                    columns(v.table->columns);
                else if (!v.cursor)
                    type(v.type, 2715, static_cast<int>(i + 1));
                expr(v.initial.get());
                declared_.insert(v.variable);
                if (v.table)
                    tables_.insert(v.variable);
                else if (!v.cursor)
                    scalars_.emplace(v.variable, BatchDeclarations::mapped_type{&v, static_cast<int>(i + 1)});
            }
        } else if (const auto* p = std::get_if<PrintStmt>(&b)) {
            expr(p->value.get());
        } else if (const auto* r = std::get_if<RaiserrorStmt>(&b)) {
            for (const auto& a : r->args) expr(a.get());
            expr(r->number.get());
        } else if (const auto* x = std::get_if<ExecStmt>(&b)) {
            for (const auto& a : x->args) expr(a.get());
            scalar(x->return_variable);
            if (x->procedure.size() == 1) scalar(x->procedure.front());
        } else if (const auto* xs = std::get_if<ExecStringStmt>(&b)) {
            expr(xs->text.get());
        } else if (const auto* wf = std::get_if<WaitForStmt>(&b)) {
            expr(wf->delay.get());
        } else if (const auto* fetch = std::get_if<FetchStmt>(&b)) {
            expr(fetch->offset.get());
            for (const auto& v : fetch->into) scalar(v);
        } else if (const auto* q = std::get_if<SelectStmt>(&b)) {
            select(q->select.get());
        } else if (const auto* ct = std::get_if<CreateTableStmt>(&b)) {
            if (types_.table_columns) columns(ct->columns);
        } else if (const auto* i = std::get_if<InsertStmt>(&b)) {
            name(i->table);
            counts(*i);
            for (const auto& row : i->rows)
                for (const auto& e : row) expr(e.get());
            select(i->select.get());
            if (i->exec) statement(*i->exec);
        } else if (const auto* u = std::get_if<UpdateStmt>(&b)) {
            name(u->table);
            for (const auto& a : u->assignments) {
                expr(a.value.get());
                if (a.column.size() == 1) scalar(a.column.front());  // SET @v = ...
            }
            from(u->from);
            expr(u->where.get());
        } else if (const auto* del = std::get_if<DeleteStmt>(&b)) {
            name(del->table);
            from(del->from);
            expr(del->where.get());
        } else if (const auto* f = std::get_if<IfStmt>(&b)) {
            expr(f->condition.get());
            if (f->then) statement(*f->then);
            if (f->otherwise) statement(*f->otherwise);
        } else if (const auto* loop = std::get_if<WhileStmt>(&b)) {
            expr(loop->condition.get());
            if (loop->body) statement(*loop->body);
        } else if (const auto* blk = std::get_if<BlockStmt>(&b)) {
            for (const auto& inner : blk->body) statement(*inner);
        } else if (const auto* set = std::get_if<SetVariableStmt>(&b)) {
            expr(set->value.get());
            if (set->cursor) select(set->cursor->select.get());
            scalar(set->variable);
        } else if (const auto* c = std::get_if<DeclareCursorStmt>(&b)) {
            select(c->cursor->select.get());
        } else if (const auto* r = std::get_if<ReturnStmt>(&b)) {
            expr(r->value.get());
        } else if (const auto* t = std::get_if<TryStmt>(&b)) {
            for (const auto& inner : t->body) statement(*inner);
            for (const auto& inner : t->handler) statement(*inner);
        } else if (const auto* w = std::get_if<WithStmt>(&b)) {
            for (const auto& c : w->tables) select(c.select.get());
            if (w->statement) statement(*w->statement);
        }
    }

    // A written type: 2715 (#position) or 243 when SQL Server does not know it.
    void type(const TypeRef& t, int number, int position) {
        if (!types_.aliases || t.name.empty() || t.name.size() > 2) return;
        std::string n = fold(t.name.back());
        if (is_system_type_name(n) || types_.aliases->count(n)) return;
        if (number == 243) raise(243, {t.name.back()});
        raise(2715, {std::to_string(position), t.name.back()});
    }
    void columns(const std::vector<ColumnDef>& cols) {
        for (std::size_t k = 0; k < cols.size(); ++k) {
            if (!cols[k].computed) type(cols[k].type, 2715, static_cast<int>(k + 1));
            expr(cols[k].computed.get());
            expr(cols[k].default_value.get());
        }
    }
    // INSERT's VALUES rows against its column list and one another, its SELECT list against the
    // column list (a SELECT * is counted when it runs).
    static void counts(const InsertStmt& s) {
        for (const auto& row : s.rows) {
            if (!s.columns.empty() && row.size() != s.columns.size())
                raise(row.size() < s.columns.size() ? 109 : 110);
            if (row.size() != s.rows.front().size()) raise(10709);
        }
        if (!s.select || s.columns.empty()) return;
        for (const auto& item : s.select->items)
            if (item.star) return;
        if (s.select->items.size() != s.columns.size())
            raise(s.select->items.size() < s.columns.size() ? 120 : 121);
    }

    // A name in a table's place: a table variable when it starts with @.
    void name(const std::vector<std::string>& n) {
        if (n.size() == 1 && !n.front().empty() && n.front()[0] == '@' && !tables_.count(n.front()))
            raise(1087, {n.front()});
    }
    // A name in a scalar variable's place (empty: none).
    void scalar(const std::string& v) {
        if (!v.empty() && v[0] == '@' && !declared_.count(v)) raise(137, {v});
    }
    void from(const std::vector<FromItem>& items) {
        auto ref = [&](const TableRef& r) {
            if (r.derived)
                select(r.derived.get());
            else
                name(r.name);
        };
        for (const auto& f : items) {
            ref(f.first);
            for (const auto& j : f.joins) {
                ref(j.table);
                expr(j.on.get());
            }
        }
    }
    void select(const Select* s) {
        for (; s; s = s->union_next.get()) {
            expr(s->top.get());
            for (const auto& it : s->items) {
                expr(it.expr.get());
                scalar(it.assign_variable);
            }
            from(s->from);
            expr(s->where.get());
            for (const auto& g : s->group_by) expr(g.get());
            expr(s->having.get());
            for (const auto& o : s->order_by) expr(o.expr.get());
        }
    }
    void expr(const Expr* e) {
        if (!e) return;
        if (e->kind == Expr::Kind::Variable && !e->name.empty()) scalar(e->name.front());
        // An xml value() method's type is the method's own argument, checked by its own rules.
        bool xml_method = !e->args.empty() && e->args[0] && e->args[0]->kind == Expr::Kind::Function &&
                          !e->args[0]->name.empty() && e->args[0]->name.front().rfind('$', 0) == 0;
        if (e->kind == Expr::Kind::Cast && !xml_method) type(e->cast_type, 243, 1);
        for (const auto& a : e->args) expr(a.get());
        select(e->select.get());
    }
    std::set<std::string> declared_;  // every variable declared so far
    std::set<std::string> tables_;    // the table variables among them
    KnownTypes types_;
    BatchDeclarations scalars_;  // the scalar variables' first DECLAREs
};

}  // namespace

bool changes_known_types(const std::vector<Token>& tokens, std::size_t from) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        if (t.begin < from || t.type != Token::Type::Ident) continue;
        const std::string& w = t.text;
        if (iequals(w, "use") || iequals(w, "sp_addtype") || iequals(w, "sp_droptype") ||
            (iequals(w, "type") && i > 0 && tokens[i - 1].type == Token::Type::Ident &&
             (iequals(tokens[i - 1].text, "create") || iequals(tokens[i - 1].text, "drop"))))
            return true;
    }
    return false;
}

BatchDeclarations check_compilation(const std::vector<StmtP>& statements, std::set<std::string> declared,
                                    const KnownTypes& types) {
    VariableCheck check(std::move(declared), types);
    for (const auto& st : statements) check.statement(*st);
    return check.take_declarations();
}

// ---------------------------------------------------------------- SELECT ... INTO

namespace {

bool is_identity_function(const Expr& e) {
    return e.kind == Expr::Kind::Function && !e.function && e.name.front() == "identity";
}

// An integer argument (FETCH ABSOLUTE / RELATIVE, an identity's seed); NULL counts as 0.
std::int64_t integer_of(const TV& v) {
    if (is_null(v.v)) return 0;
    return std::get<std::int64_t>(convert(v.v, v.t, SqlType{TypeId::BigInt}));
}

}  // namespace

// The output column of SELECT ... INTO that copies its one table's identity column, which
// then keeps the identity property: the query reads one table without a join, grouping or
// union (QueryResult::base_table) and names that column once, as itself or through *.
namespace {

std::optional<std::size_t> inherited_identity(const Select& s, const QueryResult& r, Column& identity) {
    const Table* base = r.base_table.get();
    if (!base) return std::nullopt;
    auto col =
        std::find_if(base->columns.begin(), base->columns.end(), [](const Column& c) { return c.identity; });
    if (col == base->columns.end()) return std::nullopt;
    std::vector<std::size_t> hits;
    std::size_t out = 0;
    for (const auto& item : s.items) {
        if (item.star) {
            for (const auto& c : base->columns) {
                if (&c == &*col) hits.push_back(out);
                ++out;
            }
            continue;
        }
        if (item.expr->kind == Expr::Kind::Column && iequals(item.expr->name.back(), col->name))
            hits.push_back(out);
        ++out;
    }
    if (hits.size() != 1 || out != r.rs.columns.size()) return std::nullopt;
    identity = *col;
    identity.nullable = false;
    identity.default_constraint.reset();
    return hits.front();
}

}  // namespace

// The new table takes the select list's names and types (a column's nullability from its
// source when the list expands *); IDENTITY(type, seed, increment) AS name makes its
// identity column. The query runs before the table exists.
void Executor::select_into(const Select& s) {
    Select q = s;
    q.into.clear();
    std::optional<std::size_t> identity_at;
    Column identity;
    for (std::size_t i = 0; i < q.items.size(); ++i) {
        if (!q.items[i].expr || !is_identity_function(*q.items[i].expr)) continue;
        const Expr& e = *q.items[i].expr;
        if (identity_at) raise(2744, {s.into.back()});
        identity_at = i;
        identity.identity = true;
        identity.nullable = false;
        identity.type = resolve_type(e.cast_type, static_cast<int>(i + 1), nullptr, nullptr);
        TypeId id = identity.type.id;
        bool integral = id == TypeId::TinyInt || id == TypeId::SmallInt || id == TypeId::Int ||
                        id == TypeId::BigInt || (id == TypeId::Decimal && identity.type.scale == 0);
        if (!integral) raise(2749, {q.items[i].alias});
        if (e.args.size() == 2) {
            identity.seed = integer_of(eval(*e.args[0], Scope{}));
            identity.increment = integer_of(eval(*e.args[1], Scope{}));
        }
        Expr null;
        null.type = identity.type;
        q.items[i].expr = std::make_shared<const Expr>(std::move(null));
    }
    DbState& db = writable_db(catalogue_.db_key(s.into));
    stmt_db_ = &db;
    const std::string& name = s.into.back();
    if (db.object_exists(name) || temp_object_in_scope(db, name)) raise(2714, {name});
    std::string schema = schema_for(db, s.into);
    track_base_rows_ = !identity_at;
    QueryResult r;
    try {
        r = run_query(q, nullptr);
    } catch (...) {
        track_base_rows_ = false;
        throw;
    }
    track_base_rows_ = false;
    bool inherited = false;
    if (!identity_at) {
        identity_at = inherited_identity(s, r, identity);
        inherited = identity_at.has_value();
    }
    auto t = std::make_shared<Table>();
    t->name = name;
    t->schema = std::move(schema);
    t->object_id = next_object_id();
    t->created = now_datetime();
    for (std::size_t i = 0; i < r.rs.columns.size(); ++i) {
        Column c = identity_at == i ? identity : Column{};
        c.name = r.rs.columns[i].name;
        if (c.name.empty()) raise(1038);
        if (t->column_index(c.name) >= 0) raise(2705, {c.name, name});
        if (!c.identity) {
            c.type = r.types[i];
            c.nullable = r.rs.columns[i].nullable;
        }
        c.type_name = type_name(c.type.id);
        if (is_string(c.type.id)) c.collation = kCollation;
        t->columns.push_back(std::move(c));
    }
    for (auto& row : r.rs.rows) {
        if (inherited) {
            // The copied values stand; the next identity value follows the largest of them.
            if (is_null(row[*identity_at])) continue;
            std::int64_t v = integer_of(TV{row[*identity_at], identity.type});
            bool further = identity.increment > 0 ? v > t->identity_last : v < t->identity_last;
            if (!t->identity_used || further) t->identity_last = v;
            t->identity_used = true;
        } else if (identity_at) {
            std::int64_t v = t->identity_used ? t->identity_last + identity.increment : identity.seed;
            t->identity_last = v;
            t->identity_used = true;
            session_.identity = v;
            row[*identity_at] = identity.type.id == TypeId::Decimal
                                    ? Value(Decimal{v, identity.type.precision, 0})
                                    : Value(v);
        }
        t->rows.push_back(std::make_shared<const Row>(std::move(row)));
    }
    fresh_tables_.insert(t.get());
    db.tables[new_object_key(name)] = std::move(t);
    session_.rowcount = static_cast<std::int64_t>(r.rs.rows.size());
    send_done(true, session_.rowcount);
}

// ---------------------------------------------------------------- INSERT ... EXEC

namespace {

// Keeps the result sets a statement sends; its messages and environment changes go on to the
// client, its DONE tokens give way to the INSERT's own.
class CaptureSink final : public Sink {
public:
    explicit CaptureSink(Sink* outer) : outer_(outer) {}
    void result_set(const ResultSet& rs) override { sets.push_back(rs); }
    void message(const Message& m) override {
        if (outer_) outer_->message(m);
    }
    void done(const Done&) override {}
    void env_change(const EnvChange& e) override {
        if (outer_) outer_->env_change(e);
    }
    std::vector<ResultSet> sets;

private:
    Sink* outer_;
};

}  // namespace

std::vector<QueryResult> Executor::captured_results(const Stmt& s) {
    CaptureSink capture(sink_);
    struct Restore {
        Sink*& slot;
        Sink* saved;
        ~Restore() { slot = saved; }
    } restore{sink_, sink_};
    sink_ = &capture;
    // The EXEC is a statement of its own: its errors are sent as any statement's are.
    run_statement(s);
    std::vector<QueryResult> results;
    for (auto& rs : capture.sets) {
        QueryResult q;
        for (const auto& c : rs.columns) q.types.push_back(from_column_info(c));
        q.rs = std::move(rs);
        results.push_back(std::move(q));
    }
    return results;
}

// ---------------------------------------------------------------- cursors

Cursor& Executor::find_cursor(const CursorName& n) {
    if (n.name[0] == '@') {
        if (!cursor_variables_.count(n.name)) raise(137, {n.name});
        auto it = local_cursors_.find(n.name);
        if (it == local_cursors_.end()) raise(16950, {n.name});
        return it->second;
    }
    std::string key = fold(n.name);
    if (!n.global)
        if (auto it = local_cursors_.find(key); it != local_cursors_.end()) return it->second;
    auto it = global_cursors_.find(key);
    if (it == global_cursors_.end()) raise(16916, {n.name});
    return it->second;
}

std::int64_t Executor::cursor_status(const std::string& scope, const std::string& name) const {
    std::string kind = fold(scope);
    const Cursor* c = nullptr;
    if (kind == "variable") {
        std::string variable = fold(name);
        if (!cursor_variables_.count(variable)) return -3;
        auto it = local_cursors_.find(variable);
        if (it == local_cursors_.end()) return -2;
        c = &it->second;
    } else {
        const auto& cursors = kind == "local" ? local_cursors_ : global_cursors_;
        auto it = cursors.find(fold(name));
        if ((kind != "local" && kind != "global") || it == cursors.end()) return -3;
        c = &it->second;
    }
    if (!c->open) return -1;
    return c->rows.rs.rows.empty() ? 0 : 1;
}

void Executor::exec(const DeclareCursorStmt& s) {
    auto& cursors = s.cursor->local ? local_cursors_ : global_cursors_;
    std::string key = fold(s.name);
    if (cursors.count(key)) raise(16915, {s.name});
    cursors[key].def = s.cursor;
}

void Executor::set_cursor_variable(const SetVariableStmt& s) {
    if (!cursor_variables_.count(s.variable)) raise(137, {s.variable});
    Cursor c;
    c.def = s.cursor;
    local_cursors_[s.variable] = std::move(c);
}

void Executor::exec(const CursorStmt& s) {
    using A = CursorStmt::Action;
    Cursor& c = find_cursor(s.cursor);
    if (s.action == A::Open) {
        if (c.open) raise(16905);
        // Every cursor reads the rows as they are at OPEN (a STATIC snapshot), with the table
        // row each came from for WHERE CURRENT OF.
        track_base_rows_ = true;
        try {
            c.rows = run_query(*c.def->select, nullptr);
        } catch (...) {
            track_base_rows_ = false;
            throw;
        }
        track_base_rows_ = false;
        c.changed.clear();
        c.open = true;
        c.position = -1;
        cursor_rows_ = c.def->snapshot ? static_cast<std::int64_t>(c.rows.rs.rows.size()) : -1;
    } else if (s.action == A::Close) {
        if (!c.open) raise(16917);
        c.open = false;
        c.rows = {};
        c.position = -1;
    } else {
        const std::string& n = s.cursor.name;
        std::string key = n[0] == '@' ? n : fold(n);
        if (n[0] == '@' || (!s.cursor.global && local_cursors_.count(key)))
            local_cursors_.erase(key);
        else
            global_cursors_.erase(key);
    }
    send_done(false, 0);
}

void Executor::exec(const FetchStmt& s) {
    Cursor& c = find_cursor(s.cursor);
    if (!c.open) raise(16917);
    using D = FetchStmt::Direction;
    if (!c.def->scroll && s.direction != D::Next) {
        static constexpr const char* kNames[] = {"FETCH_NEXT", "FETCH_PRIOR",    "FETCH_FIRST",
                                                 "FETCH_LAST", "FETCH_ABSOLUTE", "FETCH_RELATIVE"};
        raise(16911, {"fetch", kNames[static_cast<int>(s.direction)]});
    }
    if (!s.into.empty() && s.into.size() != c.rows.types.size()) raise(16924);
    auto n = static_cast<std::int64_t>(c.rows.rs.rows.size());
    std::int64_t k = s.offset ? integer_of(eval(*s.offset, Scope{})) : 0;
    std::int64_t pos = c.position;
    switch (s.direction) {
        case D::Next: pos = pos + 1; break;
        case D::Prior: pos = pos - 1; break;
        case D::First: pos = 0; break;
        case D::Last: pos = n - 1; break;
        case D::Absolute: pos = k > 0 ? k - 1 : k < 0 ? n + k : -1; break;
        case D::Relative: pos = pos + k; break;
    }
    bool hit = pos >= 0 && pos < n;
    if (!hit) pos = pos < 0 ? -1 : n;
    c.position = pos;
    fetch_status_ = hit ? 0 : -1;
    if (!s.into.empty()) {
        if (!hit) return;
        const Row& row = c.rows.rs.rows[static_cast<std::size_t>(pos)];
        for (std::size_t i = 0; i < s.into.size(); ++i) {
            Variable& var = variable(s.into[i]);
            var.value = assign_to_variable(row[i], c.rows.types[i], var.type);
        }
        return;
    }
    // Without INTO the row goes to the client as a result set of its own.
    ResultSet rs;
    rs.columns = c.rows.rs.columns;
    if (hit) rs.rows.push_back(c.rows.rs.rows[static_cast<std::size_t>(pos)]);
    if (sink_) sink_->result_set(rs);
    send_done(true, static_cast<std::int64_t>(rs.rows.size()));
}

const Row* Executor::current_row(const CursorName& name, const Table& target) {
    Cursor& c = find_cursor(name);
    if (!c.open) raise(16917);
    if (c.def->read_only) raise(16929);
    auto at = static_cast<std::size_t>(c.position);
    if (c.position < 0 || at >= c.rows.rs.rows.size()) raise(16930);
    // A cursor over a join, a grouping or a union does not tell which table row a row came from.
    if (!c.rows.base_table || !iequals(c.rows.base_table->name, target.name))
        not_run("WHERE CURRENT OF for this cursor's query");
    if (!c.rows.base_rows[at]) raise(16930);
    return c.rows.base_rows[at];
}

void Executor::replace_current_row(const CursorName& name, RowP row) {
    Cursor& c = find_cursor(name);
    c.rows.base_rows[static_cast<std::size_t>(c.position)] = row.get();
    if (row) c.changed.push_back(std::move(row));
}

}  // namespace tsql
