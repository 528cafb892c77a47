// Query forms beyond the plain SELECT: common table expressions (WITH, recursive ones with
// their MAXRECURSION limit) and FOR XML PATH.
#include <algorithm>
#include <stdexcept>

#include "engine_impl.h"

namespace tsql {

void not_run(const std::string& what) { throw std::runtime_error(what + " is not run by the test server"); }

namespace {

// Whether a query names `name` as one of its FROM clause's tables.
bool reads_table(const Select& s, const std::string& name) {
    auto named = [&](const TableRef& r) {
        return !r.derived && r.name.size() == 1 && iequals(r.name.front(), name);
    };
    for (const auto& f : s.from) {
        if (named(f.first)) return true;
        for (const auto& j : f.joins)
            if (named(j.table)) return true;
    }
    return false;
}

// A common table's columns: named by its column list, else by its query's (8155 for one
// without a name; 8158 / 8159 when the list's length differs).
std::shared_ptr<Table> shaped_table(const CommonTable& c, const QueryResult& q) {
    auto t = std::make_shared<Table>();
    t->name = c.name;
    if (!c.columns.empty() && c.columns.size() < q.types.size()) raise(8158, {c.name});
    if (!c.columns.empty() && c.columns.size() > q.types.size()) raise(8159, {c.name});
    for (std::size_t i = 0; i < q.types.size(); ++i) {
        Column col;
        col.name = c.columns.empty() ? q.rs.columns[i].name : c.columns[i];
        if (col.name.empty()) raise(8155, {std::to_string(i + 1), c.name});
        col.type = q.types[i];
        t->columns.push_back(std::move(col));
    }
    return t;
}

void add_rows(Table& t, std::vector<Row>& rows) {
    for (auto& r : rows) t.rows.push_back(std::make_shared<const Row>(std::move(r)));
}

// A recursive common table grows by at most this many rows: a query that would go on without
// end (MAXRECURSION 0) stops with an error instead of exhausting the memory.
constexpr std::size_t kMaxRecursiveRows = 1'000'000;
constexpr int kMaxRecursionLevels = 32767;

}  // namespace

std::shared_ptr<const Table> Executor::named_common_table(const std::vector<std::string>& name) {
    if (name.size() != 1 || (recursion_steps_.empty() && with_tables_.empty())) return nullptr;
    if (auto it = recursion_steps_.find(fold(name.front())); it != recursion_steps_.end()) return it->second;
    for (auto w = with_tables_.rbegin(); w != with_tables_.rend(); ++w)
        for (const auto& c : (*w)->tables)
            if (iequals(c.name, name.front())) return common_table(c, (*w)->max_recursion);
    return nullptr;
}

// Runs a common table's query. A recursive one (a UNION ALL whose later queries read the table
// itself) runs its anchor, then its recursive queries over the rows of the step before, until
// a step gives no rows; a step beyond MAXRECURSION is SQL Server's 530.
std::shared_ptr<const Table> Executor::common_table(const CommonTable& c, int max_recursion) {
    std::string key = fold(c.name);
    // A common table that reads itself other than through its recursive part (its anchor, a
    // subquery, a derived table) has no top-level UNION ALL to recurse by.
    if (!computing_tables_.insert(key).second) raise(252, {c.name});
    struct Done {
        std::set<std::string>& computing;
        std::map<std::string, std::shared_ptr<const Table>>& steps;
        std::string key;
        ~Done() {
            computing.erase(key);
            steps.erase(key);
        }
    } done{computing_tables_, recursion_steps_, key};
    std::vector<const Select*> parts;
    for (const Select* m = c.select.get(); m; m = m->union_next.get()) parts.push_back(m);
    std::size_t first_recursive = parts.size();
    for (std::size_t i = 0; i < parts.size() && first_recursive == parts.size(); ++i)
        if (reads_table(*parts[i], c.name)) first_recursive = i;
    if (first_recursive == parts.size()) {
        QueryResult q = run_query(*c.select, nullptr);
        auto t = shaped_table(c, q);
        add_rows(*t, q.rs.rows);
        return t;
    }
    const Select* before = first_recursive > 0 ? parts[first_recursive - 1] : nullptr;
    if (!before || before->set_op != Select::SetOp::Union || !before->union_all) raise(252, {c.name});
    QueryResult anchor = run_query(*c.select, nullptr, parts[first_recursive]);
    auto result = shaped_table(c, anchor);
    std::vector<Row> step = anchor.rs.rows;
    add_rows(*result, anchor.rs.rows);
    std::size_t total = result->rows.size();
    int limit = max_recursion > 0 ? max_recursion : kMaxRecursionLevels;
    for (int level = 1; !step.empty(); ++level) {
        auto previous = std::make_shared<Table>();
        previous->name = c.name;
        previous->columns = result->columns;
        add_rows(*previous, step);
        recursion_steps_[key] = previous;
        computing_tables_.erase(key);
        std::vector<Row> next;
        for (std::size_t i = first_recursive; i < parts.size(); ++i) {
            QueryResult q = run_query(*parts[i], nullptr, parts[i]->union_next.get());
            for (auto& r : q.rs.rows) next.push_back(std::move(r));
        }
        computing_tables_.insert(key);
        if (next.empty()) break;
        if (level > limit) {
            if (max_recursion > 0) raise(530, {std::to_string(max_recursion)});
            not_run("a recursion deeper than " + std::to_string(kMaxRecursionLevels) + " levels");
        }
        total += next.size();
        if (total > kMaxRecursiveRows) not_run("a recursive common table of more than a million rows");
        step = next;
        add_rows(*result, next);
    }
    return result;
}

Flow Executor::run_with(const WithStmt& s) {
    with_tables_.push_back(&s);
    struct Pop {
        std::vector<const WithStmt*>& tables;
        ~Pop() { tables.pop_back(); }
    } pop{with_tables_};
    // Writing through a common table changes the rows of the table under it, which this server
    // does not trace back.
    const Name* target = nullptr;
    if (const auto* u = std::get_if<UpdateStmt>(&s.statement->body))
        target = &u->table;
    else if (const auto* d = std::get_if<DeleteStmt>(&s.statement->body))
        target = &d->table;
    else if (const auto* i = std::get_if<InsertStmt>(&s.statement->body))
        target = &i->table;
    if (target && target->size() == 1)
        for (const auto& c : s.tables)
            if (iequals(c.name, target->front()))
                return run_leaf([] { not_run("A change through a common table expression"); }, true);
    return run_statement(*s.statement);
}

// ---------------------------------------------------------------- PIVOT / UNPIVOT

std::shared_ptr<const Table> Executor::pivot_table(const PivotClause& p, const Scope* outer) {
    std::shared_ptr<const Table> src = resolve_table(*p.source, outer);
    auto out = std::make_shared<Table>();
    auto index_of = [&](const std::string& name) {
        int i = src->column_index(name);
        if (i < 0) raise(207, {name});
        return static_cast<std::size_t>(i);
    };
    if (p.unpivot) {
        // Each row gives a row per listed column whose value is not NULL: the other columns, the
        // listed column's name and its value.
        std::vector<std::size_t> turned;
        for (const auto& v : p.values) turned.push_back(index_of(v));
        std::vector<std::size_t> kept;
        for (std::size_t c = 0; c < src->columns.size(); ++c)
            if (std::find(turned.begin(), turned.end(), c) == turned.end()) kept.push_back(c);
        for (std::size_t c : kept) out->columns.push_back(src->columns[c]);
        Column name, value;
        name.name = p.column;
        name.type = SqlType{TypeId::NVarChar, 128, 0, 0};
        value.name = p.value_column;
        value.type = src->columns[turned.front()].type;
        out->columns.push_back(name);
        out->columns.push_back(value);
        for (const auto& r : src->rows)
            for (std::size_t k = 0; k < turned.size(); ++k) {
                if (is_null((*r)[turned[k]])) continue;
                Row row;
                for (std::size_t c : kept) row.push_back((*r)[c]);
                row.push_back(Value{p.values[k]});
                row.push_back((*r)[turned[k]]);
                out->rows.push_back(std::make_shared<const Row>(std::move(row)));
            }
        return out;
    }
    // PIVOT: the rows grouped by every column but the FOR column and the aggregated one, a column
    // per IN value holding the aggregate over the group's rows with that value.
    std::size_t pivot_column = index_of(p.column);
    std::vector<bool> grouping(src->columns.size(), true);
    grouping[pivot_column] = false;
    for (const auto& a : p.aggregate->args)
        if (a->kind == Expr::Kind::Column) grouping[index_of(a->name.back())] = false;
    for (std::size_t c = 0; c < src->columns.size(); ++c)
        if (grouping[c]) out->columns.push_back(src->columns[c]);
    std::map<Row, std::vector<const Row*>, RowLess> groups;
    for (const auto& r : src->rows) {
        Row key;
        for (std::size_t c = 0; c < src->columns.size(); ++c)
            if (grouping[c]) key.push_back((*r)[c]);
        groups[key].push_back(r.get());
    }
    std::vector<Source> sources(1);
    sources[0].table = src;
    sources[0].null_row.resize(src->columns.size());
    Scope sc;
    sc.sources = &sources;
    sc.outer = outer;
    const SqlType& pivot_type = src->columns[pivot_column].type;
    SqlType value_type{TypeId::NVarChar, 128, 0, 0};
    auto aggregate_over = [&](const std::vector<const Row*>& rows, const std::string& value) {
        std::vector<std::vector<const Row*>> members;
        for (const Row* r : rows)
            if (!is_null((*r)[pivot_column]) &&
                compare_values((*r)[pivot_column], pivot_type, Value{value}, value_type) == 0)
                members.push_back({r});
        sc.group = &members;
        sc.rows = {members.empty() ? &sources[0].null_row : members.front().front()};
        return eval(*p.aggregate, sc);
    };
    std::vector<SqlType> types;
    for (const auto& v : p.values) types.push_back(aggregate_over({}, v).t);
    for (const auto& [key, rows] : groups) {
        Row row = key;
        for (std::size_t k = 0; k < p.values.size(); ++k) {
            TV v = aggregate_over(rows, p.values[k]);
            if (!is_null(v.v)) types[k] = v.t;
            row.push_back(std::move(v.v));
        }
        out->rows.push_back(std::make_shared<const Row>(std::move(row)));
    }
    for (std::size_t k = 0; k < p.values.size(); ++k) {
        Column c;
        c.name = p.values[k];
        c.type = types[k];
        out->columns.push_back(std::move(c));
    }
    return out;
}

// ---------------------------------------------------------------- OUTPUT

void Executor::send_output(const OutputClause& o, const Table& t,
                           const std::vector<std::pair<const Row*, const Row*>>& rows) {
    auto shape = std::make_shared<Table>();
    shape->name = t.name;
    shape->columns = t.columns;
    std::vector<Source> sources(2);
    sources[0].alias = "inserted";
    sources[1].alias = "deleted";
    for (auto& src : sources) {
        src.table = shape;
        src.null_row.resize(t.columns.size());
    }
    // The output columns: an expression, or a column of inserted.* / deleted.*.
    struct Out {
        const Expr* expr = nullptr;
        std::size_t source = 0, column = 0;
        std::string name;
    };
    std::vector<Out> outs;
    for (const auto& it : o.items) {
        if (it.star) {
            std::size_t src = iequals(it.star_qualifier, "deleted") ? 1 : 0;
            for (std::size_t c = 0; c < t.columns.size(); ++c)
                outs.push_back(Out{nullptr, src, c, t.columns[c].name});
            continue;
        }
        Out out{it.expr.get(), 0, 0, it.alias};
        if (out.name.empty() && it.expr->kind == Expr::Kind::Column) out.name = it.expr->name.back();
        outs.push_back(std::move(out));
    }
    ColumnCache columns;
    Scope sc;
    sc.sources = &sources;
    sc.columns = &columns;
    std::vector<SqlType> types(outs.size(), SqlType{TypeId::Int});
    ResultSet rs;
    auto row_of = [&](const Row* inserted, const Row* deleted, bool keep) {
        sc.rows = {inserted ? inserted : &sources[0].null_row, deleted ? deleted : &sources[1].null_row};
        Row out;
        for (std::size_t i = 0; i < outs.size(); ++i) {
            if (outs[i].expr) {
                TV v = eval(*outs[i].expr, sc);
                types[i] = v.t;
                out.push_back(std::move(v.v));
            } else {
                types[i] = t.columns[outs[i].column].type;
                out.push_back((*sc.rows[outs[i].source])[outs[i].column]);
            }
        }
        if (keep) rs.rows.push_back(std::move(out));
    };
    if (rows.empty()) row_of(nullptr, nullptr, false);  // the columns' types
    for (const auto& [inserted, deleted] : rows) row_of(inserted, deleted, true);
    for (std::size_t i = 0; i < outs.size(); ++i)
        rs.columns.push_back(to_column_info(types[i], outs[i].name));
    if (sink_) sink_->result_set(rs);
}

// ---------------------------------------------------------------- FOR XML PATH

namespace {

void append_escaped(std::string& out, std::string_view text) {
    for (char ch : text) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\r': out += "&#x0D;"; break;
            default: out += ch;
        }
    }
}

std::vector<std::string> path_steps(const std::string& name) {
    std::vector<std::string> steps;
    std::size_t from = 0;
    for (std::size_t slash; (slash = name.find('/', from)) != std::string::npos; from = slash + 1)
        steps.push_back(name.substr(from, slash - from));
    steps.push_back(name.substr(from));
    return steps;
}

}  // namespace

// FOR XML PATH: each row an element (PATH('') none), each named column an element of the row
// (a/b nested ones, @a attributes of the row), an unnamed column's value text of the row.
// RAW (and AUTO over one table, its element named after the table): each row an element, each
// column an attribute (with ELEMENTS an element); an unnamed column is not run. NULLs leave
// nothing; an element without content closes itself. The result is one nvarchar(max) value (a
// query without rows gives none), in a ROOT element when asked for.
QueryResult for_xml_path(const ForXml& x, QueryResult q, const std::string& auto_name) {
    bool path = x.mode == "path";
    std::string row_name = x.mode == "auto" ? auto_name : x.element.value_or("row");
    std::string xml;
    auto add_attribute = [](std::string& attributes, const std::string& name, const std::string& text) {
        attributes += " " + name + "=\"";
        for (char ch : text) {
            if (ch == '"')
                attributes += "&quot;";
            else
                append_escaped(attributes, std::string_view(&ch, 1));
        }
        attributes += "\"";
    };
    for (const auto& r : q.rs.rows) {
        std::string attributes, content;
        for (std::size_t i = 0; i < r.size(); ++i) {
            const std::string& name = q.rs.columns[i].name;
            if (!path && name.empty())
                not_run("FOR XML " + std::string(x.mode == "raw" ? "RAW" : "AUTO") + " of an unnamed column");
            if (is_null(r[i])) continue;
            std::string text = to_text(r[i], q.types[i]);
            if (!path && !x.elements) {
                add_attribute(attributes, name, text);
            } else if (path && !name.empty() && name[0] == '@') {
                add_attribute(attributes, name.substr(1), text);
            } else if (path && (name.empty() || name == "*" || name == "text()" || name == "data()")) {
                append_escaped(content, text);
            } else {
                std::vector<std::string> steps = path ? path_steps(name) : std::vector<std::string>{name};
                for (const auto& st : steps) content += "<" + st + ">";
                append_escaped(content, text);
                for (auto st = steps.rbegin(); st != steps.rend(); ++st) content += "</" + *st + ">";
            }
        }
        if (row_name.empty())
            xml += content;
        else if (content.empty())
            xml += "<" + row_name + attributes + "/>";
        else
            xml += "<" + row_name + attributes + ">" + content + "</" + row_name + ">";
    }
    if (x.root) xml = "<" + *x.root + ">" + xml + "</" + *x.root + ">";
    QueryResult out;
    SqlType t{TypeId::NVarChar, -1, 0, 0};
    out.types = {t};
    out.rs.columns = {to_column_info(t, "XML_F52E2B61-18A1-11d1-B105-00805F49916B")};
    if (!q.rs.rows.empty()) out.rs.rows.push_back(Row{Value{xml}});
    return out;
}

}  // namespace tsql
