// Views: read like tables in every query (their query run where they are named, under their
// column names), and changed by INSERT, UPDATE and DELETE through their INSTEAD OF triggers or,
// where SQL Server allows it, in the one base table the change touches (4403, 4405, 4406 where not).

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "body_binder.h"
#include "engine_impl.h"
#include "parser.h"

namespace tsql {

// A view's query, parsed once per stored text, and its column list.
struct Executor::CompiledView {
    Batch batch;
    const Select* select = nullptr;
    const WithStmt* with = nullptr;  // the common tables its query begins with, if any
    std::vector<std::string> columns;
};

namespace {

std::string joined_name(const std::vector<std::string>& parts) {
    std::string s;
    for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? "." : "") + parts[i];
    return s;
}

// The tables of a view's FROM clause, in the order of its sources, and where each view column
// comes from.
struct ViewBase {
    static constexpr int kDerived = -1;            // an expression or a constant
    static constexpr int kNotTable = -2;           // a column of another view or of a derived table
    std::vector<std::vector<std::string>> tables;  // per source: its table, qualified; empty: not a table
    std::vector<int> source;                       // per view column: its source, or kDerived / kNotTable
    std::vector<std::string> columns;              // per view column: its base table's column
    // The one source the view columns at `cols` come from: 4406 when one is derived, 4405 when
    // they come from two tables.
    std::size_t only_source(const std::vector<int>& cols, const std::string& view) const {
        std::optional<int> one;
        for (int c : cols) {
            int from = source[static_cast<std::size_t>(c)];
            if (from == kNotTable) not_run("A change through a view of a view or of a derived table");
            if (from == kDerived) raise(4406, {view});
            if (one && *one != from) raise(4405, {view});
            one = from;
        }
        return static_cast<std::size_t>(one.value_or(0));
    }
};

}  // namespace

std::shared_ptr<const Executor::CompiledView> Executor::compiled_view(
    const std::shared_ptr<const Program>& v) {
    auto it = views_.find(v.get());
    if (it != views_.end() && it->second.first == v) return it->second.second;
    auto c = std::make_shared<CompiledView>();
    std::vector<Token> tokens;
    std::size_t body = 0;
    c->batch = parse_program_body(*v, "view", tokens, body);
    if (c->batch.statements.size() == 1) {
        const StmtBody* b = &c->batch.statements.front()->body;
        if (const auto* w = std::get_if<WithStmt>(b)) {
            c->with = w;
            b = &w->statement->body;
        }
        if (const auto* s = std::get_if<SelectStmt>(b)) c->select = s->select.get();
    }
    c->columns = BodyBinder::columns_of_view(v->text);
    views_[v.get()] = {v, c};
    return c;
}

std::shared_ptr<const Program> Executor::find_view(const DbState& db, const std::vector<std::string>& name) {
    if (name.empty()) return nullptr;
    auto it = db.programs.find(fold(name.back()));
    if (!it || it->second->xtype != "V" || !in_schema(it->second->schema, name)) return nullptr;
    return it->second;
}

std::shared_ptr<const Program> Executor::view_target(const std::vector<std::string>& name) {
    if (name.empty() || name.back().empty() || name.back()[0] == '@' || name.back()[0] == '#') return nullptr;
    const DbState* db = catalogue_.find_db(catalogue_.db_key(name));
    if (!db) return nullptr;
    auto t = db->tables.find(fold(name.back()));
    if (t && in_schema(t->second->schema, name)) return nullptr;
    return find_view(*db, name);
}

std::shared_ptr<const Table> Executor::view_table(const DbState& db, const std::shared_ptr<const Program>& v,
                                                  QueryResult* tracked, std::size_t source) {
    if (procedure_ids_.size() + static_cast<std::size_t>(view_depth_) >= 32) raise(217, {"32"});
    auto c = compiled_view(v);
    if (!c->select) not_run("The query of view " + v->name);
    // The view's names are its database's, and the statement's common tables are not its own.
    std::vector<const WithStmt*> outer_with;
    std::swap(outer_with, with_tables_);
    if (c->with) with_tables_.push_back(c->with);
    std::string database = db.name;
    std::swap(database, session_.database);
    ++view_depth_;
    auto restore = [&] {
        --view_depth_;
        std::swap(database, session_.database);
        std::swap(outer_with, with_tables_);
        track_base_rows_ = false;
        tracked_source_.reset();
    };
    QueryResult q;
    try {
        track_base_rows_ = tracked != nullptr;
        if (tracked) tracked_source_ = source;
        q = run_query(*c->select, nullptr);
    } catch (...) {
        restore();
        throw;
    }
    restore();
    auto t = std::make_shared<Table>();
    t->name = v->name;
    t->schema = v->schema;
    t->object_id = v->object_id;
    const bool listed = c->columns.size() == q.rs.columns.size();
    for (std::size_t i = 0; i < q.rs.columns.size(); ++i) {
        Column col;
        col.name = listed ? c->columns[i] : q.rs.columns[i].name;
        col.type = q.types[i];
        t->columns.push_back(std::move(col));
    }
    for (auto& r : q.rs.rows) t->rows.push_back(std::make_shared<const Row>(std::move(r)));
    if (tracked) {
        tracked->base_table = q.base_table;
        tracked->base_rows = std::move(q.base_rows);
    }
    return t;
}

namespace {

// Where the columns of view v come from: 4403 for a view that groups, has DISTINCT, an
// aggregate in its select list or PIVOT; not run for a view of a UNION.
ViewBase view_base(const Select& s, const DbState& db, const Program& v) {
    bool grouped = s.distinct || !s.group_by.empty() || s.having;
    for (const auto& item : s.items) grouped = grouped || (item.expr && contains_aggregate(*item.expr));
    for (const auto& f : s.from) grouped = grouped || f.first.pivot;
    if (grouped) raise(4403, {v.name});
    if (s.union_next) not_run("A change through a view of a UNION");
    // The sources in the order the query binds them: each FROM item's table, then its joins'.
    std::vector<const TableRef*> refs;
    for (const auto& f : s.from) {
        refs.push_back(&f.first);
        for (const auto& j : f.joins) refs.push_back(&j.table);
    }
    ViewBase b;
    std::vector<const Table*> bases;
    for (const TableRef* ref : refs) {
        const Table* base = nullptr;
        if (!ref->derived && !ref->function && ref->not_run.empty() && !ref->pivot && !ref->name.empty())
            if (auto t = db.tables.find(fold(ref->name.back())); t && in_schema(t->second->schema, ref->name))
                base = t->second.get();
        bases.push_back(base);
        b.tables.push_back(base ? std::vector<std::string>{db.name,
                                                           ref->name.size() >= 2
                                                               ? ref->name[ref->name.size() - 2]
                                                               : std::string(),
                                                           base->name}
                                : std::vector<std::string>{});
    }
    auto exposed = [&](std::size_t i) {
        return refs[i]->alias.empty() ? (refs[i]->name.empty() ? std::string() : refs[i]->name.back())
                                      : refs[i]->alias;
    };
    auto add = [&](int from, std::string column) {
        b.source.push_back(from);
        b.columns.push_back(std::move(column));
    };
    for (const auto& item : s.items) {
        if (item.star) {
            for (std::size_t i = 0; i < refs.size(); ++i) {
                if (!item.star_qualifier.empty() && !iequals(item.star_qualifier, exposed(i))) continue;
                if (!bases[i]) not_run("A change through a view of a view or of a derived table");
                for (const auto& col : bases[i]->columns) add(static_cast<int>(i), col.name);
            }
            continue;
        }
        const Expr* e = item.expr.get();
        if (!e || e->kind != Expr::Kind::Column || e->name.size() > 2) {
            add(ViewBase::kDerived, {});
            continue;
        }
        int from = ViewBase::kDerived;
        for (std::size_t i = 0; i < refs.size(); ++i) {
            if (e->name.size() == 2 && !iequals(e->name.front(), exposed(i))) continue;
            if (!bases[i]) {
                from = ViewBase::kNotTable;
                break;
            }
            if (bases[i]->column_index(e->name.back()) >= 0) {
                from = static_cast<int>(i);
                break;
            }
        }
        add(from, from >= 0 ? bases[static_cast<std::size_t>(from)]
                                  ->columns[static_cast<std::size_t>(
                                      bases[static_cast<std::size_t>(from)]->column_index(e->name.back()))]
                                  .name
                            : std::string());
    }
    return b;
}

// Calls fn with each row of a view in a scope of its own (the view under `alias`).
void for_each_view_row(const std::shared_ptr<const Table>& view, const std::string& alias,
                       const std::function<void(std::size_t, const Scope&)>& fn) {
    std::vector<Source> sources(1);
    sources[0].alias = alias;
    sources[0].table = view;
    sources[0].null_row.resize(view->columns.size());
    ColumnCache columns;
    Scope sc;
    sc.sources = &sources;
    sc.columns = &columns;
    sc.rows.resize(1);
    for (std::size_t i = 0; i < view->rows.size(); ++i) {
        sc.rows[0] = view->rows[i].get();
        fn(i, sc);
    }
}

}  // namespace

void Executor::insert_into_view(const InsertStmt& s, const std::shared_ptr<const Program>& v) {
    const std::string database = catalogue_.db_key(s.table);
    const DbState& db = catalogue_.readable_db(database);
    auto shape = view_table(db, v);
    std::vector<int> targets;
    if (s.columns.empty()) {
        for (std::size_t i = 0; i < shape->columns.size(); ++i) targets.push_back(static_cast<int>(i));
    } else {
        for (const auto& c : s.columns) {
            int idx = shape->column_index(c);
            if (idx < 0) raise(207, {c});
            targets.push_back(idx);
        }
    }
    TriggerSet triggers = triggers_on(database, v->object_id, kInsertEvent);
    if (!triggers.instead.empty()) {
        if (s.exec) not_run("INSERT ... EXEC into a view with an INSTEAD OF trigger");
        std::vector<std::vector<TV>> input = insert_input(s, targets);
        fire_instead_of_insert(database, triggers.instead, *shape, targets, input);
        return;
    }
    ViewBase b = view_base(*compiled_view(v)->select, db, *v);
    if (b.columns.size() != shape->columns.size()) not_run("An INSERT into this view");
    // The INSERT of the one base table the columns come from, named by their base columns.
    InsertStmt base = s;
    base.table = b.tables[b.only_source(targets, v->name)];
    base.columns.clear();
    for (int t : targets) base.columns.push_back(b.columns[static_cast<std::size_t>(t)]);
    if (base.column_lines.size() != base.columns.size()) base.column_lines.clear();
    exec(base);
}

void Executor::update_view(const UpdateStmt& s, const std::shared_ptr<const Program>& v) {
    if (!s.from.empty() || s.current_of) not_run("UPDATE of a view with FROM or WHERE CURRENT OF");
    const std::string database = catalogue_.db_key(s.table);
    const DbState& db = catalogue_.readable_db(database);
    QueryResult tracked;
    auto view = view_table(db, v, &tracked);
    std::vector<int> cols = assigned_columns(*view, s.assignments);
    const std::string alias = s.alias.empty() ? v->name : s.alias;
    std::vector<std::size_t> matched;
    std::vector<Row> changed;
    for_each_view_row(view, alias, [&](std::size_t i, const Scope& sc) {
        if (s.where && !truth(*s.where, sc)) return;
        matched.push_back(i);
        changed.push_back(updated_row(*view, *view->rows[i], cols, s.assignments, sc, v->name));
    });
    TriggerSet triggers = triggers_on(database, v->object_id, kUpdateEvent);
    if (!triggers.instead.empty()) {
        TriggerRows rows = set_columns_rows(view->columns.size(), cols, matched.size());
        for (std::size_t k = 0; k < matched.size(); ++k) {
            rows.deleted.push_back(view->rows[matched[k]]);
            rows.inserted.push_back(std::make_shared<const Row>(std::move(changed[k])));
        }
        return run_instead_of(database, triggers.instead, *view, rows);
    }
    ViewBase b = view_base(*compiled_view(v)->select, db, *v);
    if (b.columns.size() != view->columns.size()) not_run("An UPDATE of this view");
    // The rows of the one base table the columns set come from (the same rows in the same order).
    const std::size_t from = b.only_source(cols, v->name);
    if (from != 0) view = view_table(db, v, &tracked, from);
    if (tracked.base_rows.size() != view->rows.size()) not_run("An UPDATE of this view");
    Table& t = writable_table(b.tables[from]);
    const std::string full_name = joined_name(b.tables[from]);
    std::unordered_map<const Row*, std::size_t> position;
    for (std::size_t i = 0; i < t.rows.size(); ++i)
        if (t.rows[i]) position[t.rows[i].get()] = i;
    std::map<std::size_t, Row> updates;
    std::vector<int> base_cols;
    for (int c : cols) base_cols.push_back(t.column_index(b.columns[static_cast<std::size_t>(c)]));
    for (std::size_t k = 0; k < matched.size(); ++k) {
        auto at = position.find(tracked.base_rows[matched[k]]);
        if (at == position.end()) continue;
        Row row = *t.rows[at->second];
        for (std::size_t j = 0; j < cols.size(); ++j) {
            const auto vc = static_cast<std::size_t>(cols[j]);
            const Column& col = t.columns[static_cast<std::size_t>(base_cols[j])];
            if (col.identity) refuse_identity_update(col.name);
            Value value =
                assign_to_column(changed[k][vc], view->columns[vc].type, col, session_.options.ansi_warnings);
            if (is_null(value) && !col.nullable) raise_pair(515, {col.name, full_name, "UPDATE"}, 3621);
            row[static_cast<std::size_t>(base_cols[j])] = std::move(value);
        }
        updates.emplace(at->second, std::move(row));
    }
    TriggerSet base_triggers = triggers_on(database, t.object_id, kUpdateEvent);
    TriggerRows rows = set_columns_rows(t.columns.size(), base_cols, updates.size());
    std::vector<std::size_t> positions;
    for (const auto& [i, row] : updates) {
        positions.push_back(i);
        rows.deleted.push_back(t.rows[i]);
    }
    store_updates(t, updates);
    for (std::size_t i : positions) rows.inserted.push_back(t.rows[i]);
    fire_triggers(database, base_triggers.after, t, rows);
    session_.rowcount = rows.count;
    send_done(true, session_.rowcount);
}

void Executor::delete_from_view(const DeleteStmt& s, const std::shared_ptr<const Program>& v) {
    if (!s.from.empty() || s.current_of) not_run("DELETE of a view with FROM or WHERE CURRENT OF");
    const std::string database = catalogue_.db_key(s.table);
    const DbState& db = catalogue_.readable_db(database);
    QueryResult tracked;
    auto view = view_table(db, v, &tracked);
    const std::string alias = s.alias.empty() ? v->name : s.alias;
    std::vector<std::size_t> matched;
    for_each_view_row(view, alias, [&](std::size_t i, const Scope& sc) {
        if (!s.where || truth(*s.where, sc)) matched.push_back(i);
    });
    TriggerSet triggers = triggers_on(database, v->object_id, kDeleteEvent);
    if (!triggers.instead.empty()) {
        TriggerRows rows = set_columns_rows(view->columns.size(), {}, matched.size());
        for (std::size_t i : matched) rows.deleted.push_back(view->rows[i]);
        return run_instead_of(database, triggers.instead, *view, rows);
    }
    ViewBase b = view_base(*compiled_view(v)->select, db, *v);
    if (b.tables.size() != 1) raise(4405, {v->name});
    if (b.tables.front().empty()) not_run("A change through a view of a view or of a derived table");
    if (tracked.base_rows.size() != view->rows.size()) not_run("A DELETE of this view");
    Table& t = writable_table(b.tables.front());
    std::unordered_map<const Row*, std::size_t> position;
    for (std::size_t i = 0; i < t.rows.size(); ++i)
        if (t.rows[i]) position[t.rows[i].get()] = i;
    std::vector<std::size_t> removed;
    for (std::size_t i : matched)
        if (auto at = position.find(tracked.base_rows[i]); at != position.end())
            removed.push_back(at->second);
    TriggerRows rows = set_columns_rows(t.columns.size(), {}, removed.size());
    for (std::size_t i : removed) rows.deleted.push_back(t.rows[i]);
    TriggerSet base_triggers = triggers_on(database, t.object_id, kDeleteEvent);
    erase_rows(t, removed);
    fire_triggers(database, base_triggers.after, t, rows);
    session_.rowcount = rows.count;
    send_done(true, session_.rowcount);
}

}  // namespace tsql
