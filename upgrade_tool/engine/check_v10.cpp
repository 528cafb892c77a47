#include "check_v10.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "levels.h"
#include "schema_model.h"
#include "upgrade.h"

namespace schemalift {

namespace {

using namespace engine;

// ---------------------------------------------------------------- statement texts

// A SQL literal list ("'a' , N'b' , NULL , 0") cut at its top-level commas; each value as
// the tool's text, std::nullopt for NULL. Quotes are undoubled; N'' loses its N.
std::vector<Target> literal_values(std::string_view list) {
    std::vector<Target> out;
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && (list[i] == ' ' || list[i] == ',')) ++i;
        if (i >= list.size()) break;
        if ((list[i] == 'N' || list[i] == 'n') && i + 1 < list.size() && list[i + 1] == '\'') ++i;
        if (list[i] == '\'') {
            Text value;
            for (++i; i < list.size(); ++i) {
                if (list[i] == '\'') {
                    if (i + 1 < list.size() && list[i + 1] == '\'') {
                        value += '\'';
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                value += list[i];
            }
            out.emplace_back(std::move(value));
        } else {
            std::size_t end = list.find(',', i);
            if (end == std::string_view::npos) end = list.size();
            std::string_view word = text::trim_blanks(list.substr(i, end - i));
            if (text::lower_ascii(word) == "null")
                out.emplace_back(std::nullopt);
            else
                out.emplace_back(Text(word));
            i = end;
        }
    }
    return out;
}

std::vector<Text> name_list(std::string_view list) {
    std::vector<Text> out;
    std::size_t i = 0;
    while (i < list.size()) {
        std::size_t end = list.find(',', i);
        if (end == std::string_view::npos) end = list.size();
        std::string_view name = text::trim_blanks(list.substr(i, end - i));
        if (!name.empty()) out.emplace_back(name);
        i = end + 1;
    }
    return out;
}

// The position of a keyword in a statement text (given in lower case) outside its literals,
// from `from`.
std::size_t keyword(const Text& lowered, std::string_view word, std::size_t from = 0) {
    bool quoted = false;
    for (std::size_t i = from; i + word.size() <= lowered.size(); ++i) {
        if (lowered[i] == '\'') quoted = !quoted;
        if (quoted) continue;
        if (lowered.compare(i, word.size(), word) == 0 && (i == 0 || lowered[i - 1] == ' ') &&
            (i + word.size() == lowered.size() || lowered[i + word.size()] == ' '))
            return i;
    }
    return Text::npos;
}

// The part between the first "(" at or after from and its closing ")" outside literals.
std::string_view parenthesized(const Text& sql, std::size_t from, std::size_t* end_out = nullptr) {
    const std::size_t open = sql.find('(', from);
    if (open == Text::npos) return {};
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = open; i < sql.size(); ++i) {
        if (sql[i] == '\'') quoted = !quoted;
        if (quoted) continue;
        if (sql[i] == '(') ++depth;
        if (sql[i] == ')' && --depth == 0) {
            if (end_out) *end_out = i + 1;
            return std::string_view(sql).substr(open + 1, i - open - 1);
        }
    }
    return {};
}

// ---------------------------------------------------------------- the V10 seed rows

struct SeedRow {
    Text item;  // the step that inserted it
    Text table;
    std::vector<Text> columns;  // the columns the insert wrote (empty: the table's order)
    std::vector<Target> values;
};

// "menu_id = 'V101'" or "menu_id in ( 'V103' , 'V104' )": the column and its values.
std::pair<Text, std::vector<Target>> where_key(const Text& sql, std::size_t where) {
    std::string_view rest = std::string_view(sql).substr(where + 6);
    const std::size_t space = rest.find(' ');
    Text column(text::trim_blanks(rest.substr(0, space)));
    rest = text::trim_blanks(rest.substr(space == std::string_view::npos ? rest.size() : space));
    if (rest.rfind("=", 0) == 0) return {column, literal_values(text::trim_blanks(rest.substr(1)))};
    const Text tail(rest);
    return {column, literal_values(parenthesized(tail, 0))};
}

Text table_after(const Text& sql, std::size_t at) {
    std::size_t i = at;
    while (i < sql.size() && sql[i] == ' ') ++i;
    std::size_t end = i;
    while (end < sql.size() && sql[end] != ' ' && sql[end] != '(') ++end;
    return sql.substr(i, end - i);
}

// Position of a column in the insert's columns; SIZE_MAX when it wrote none of that name.
std::size_t column_index(const SeedRow& row, std::string_view column) {
    for (std::size_t i = 0; i < row.columns.size(); ++i)
        if (text::lower_ascii(row.columns[i]) == text::lower_ascii(column)) return i;
    return static_cast<std::size_t>(-1);
}

// The rows the steps leave in the suite's tables with fixed values: each insert with literal
// values, then changed by the updates and removed by the deletes that follow it in the run.
std::vector<SeedRow> v10_seed_rows() {
    std::vector<SeedRow> rows;
    for (const auto& s : upgrade_statements()) {
        const Text lowered = text::lower_ascii(s.sql);
        if (lowered.rfind("insert", 0) == 0) {
            const std::size_t values_at = keyword(lowered, "values");
            if (values_at == Text::npos) continue;  // the grants insert what they select
            std::size_t table_at = keyword(lowered, "into");
            table_at = table_at == Text::npos ? 6 : table_at + 4;
            SeedRow row{s.item, table_after(s.sql, table_at), {}, {}};
            const std::size_t open = s.sql.find('(', table_at);
            if (open != Text::npos && open < values_at)
                row.columns = name_list(parenthesized(s.sql, table_at));
            row.values = literal_values(parenthesized(s.sql, values_at));
            rows.push_back(std::move(row));
        } else if (lowered.rfind("update", 0) == 0 || lowered.rfind("delete", 0) == 0) {
            const bool update = lowered[0] == 'u';
            const std::size_t where = keyword(lowered, "where");
            if (where == Text::npos || keyword(lowered, "and", where) != Text::npos) continue;
            const Text table = table_after(s.sql, update ? 6 : keyword(lowered, "from") + 4);
            auto [key, keys] = where_key(s.sql, where);
            std::vector<std::pair<Text, Target>> sets;
            if (update) {
                const std::size_t set = keyword(lowered, "set");
                std::string_view list = std::string_view(s.sql).substr(set + 4, where - set - 4);
                // "a = 'x' , b = N'y'": every assignment names one column and one literal.
                for (std::size_t i = 0; i < list.size();) {
                    const std::size_t eq = list.find('=', i);
                    if (eq == std::string_view::npos) break;
                    Text column(text::trim_blanks(list.substr(i, eq - i)));
                    if (!column.empty() && column.front() == ',')
                        column = Text(text::trim_blanks(column.substr(1)));
                    std::vector<Target> one = literal_values(list.substr(eq + 1));
                    // The literal ends where the next assignment begins.
                    std::size_t next = eq + 1;
                    bool quoted = false;
                    for (; next < list.size(); ++next) {
                        if (list[next] == '\'') quoted = !quoted;
                        if (!quoted && list[next] == ',') break;
                    }
                    if (!one.empty()) sets.emplace_back(column, one.front());
                    i = next + 1;
                }
            }
            for (auto it = rows.begin(); it != rows.end();) {
                const std::size_t k = column_index(*it, key);
                const bool hit = it->table == table && k < it->values.size() &&
                                 std::find(keys.begin(), keys.end(), it->values[k]) != keys.end();
                if (hit && !update) {
                    it = rows.erase(it);
                    continue;
                }
                if (hit) {
                    for (auto& [column, value] : sets) {
                        const std::size_t c = column_index(*it, column);
                        if (c < it->values.size()) it->values[c] = value;
                    }
                }
                ++it;
            }
        }
    }
    return rows;
}

// ---------------------------------------------------------------- reading

struct Reader {
    Session& session;
    V10Check& check;

    // The result sets of a fixed query; false when the read failed (recorded as a difference).
    bool read(const Text& sql, std::vector<Rows>& results, std::string_view what) {
        session.execute_query(sql, results);
        if (session.sql_code() == 0) return true;
        check.complete = false;
        check.differences.push_back({Text(what), "readable", gbk(u8"unreadable: ") + session.sql_err_text()});
        return false;
    }
};

Text value_or(const Target& v, std::string_view none = "") { return v ? *v : Text(none); }

// The names as a list of SQL literals, N'...' for a name that is not ASCII (a non-Unicode
// literal goes through the code page of the database's default collation, which need not hold
// Chinese).
Text quoted_list(const std::set<Text>& names) {
    Text out;
    for (const auto& n : names) {
        if (!out.empty()) out += " , ";
        if (std::any_of(n.begin(), n.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            out += 'N';
        out += '\'';
        for (char c : n) {
            out += c;
            if (c == '\'') out += '\'';
        }
        out += '\'';
    }
    return out.empty() ? Text("''") : out;
}

// A default as the catalogue shows it, "('0')" or "((0))", without its parentheses.
Text bare_default(std::string_view d) {
    d = text::trim_blanks(d);
    while (d.size() >= 2 && d.front() == '(' && d.back() == ')') d = d.substr(1, d.size() - 2);
    return Text(d);
}

struct ColumnShape {
    Text type;  // "varchar(4)", "numeric(16,2)", an alias type's name
    bool nullable = true;
    Text default_value;  // bare
    bool identity = false;
    Text collation;
};

Text shape_text(const ColumnShape& c, bool with_collation) {
    Text out = c.type + (c.nullable ? " NULL" : " NOT NULL");
    if (!c.default_value.empty()) out += " default " + c.default_value;
    if (c.identity) out += " identity";
    if (with_collation && !c.collation.empty()) out += " collate " + c.collation;
    return out;
}

ColumnShape expected_shape(const Column& c) {
    return {text::lower_ascii(c.type), c.nullable, bare_default(c.default_value), c.identity,
            Text(c.collation)};
}

bool same_shape(const ColumnShape& want, const ColumnShape& got) {
    return want.type == got.type && want.nullable == got.nullable &&
           want.default_value == got.default_value && want.identity == got.identity &&
           (want.collation.empty() || text::lower_ascii(want.collation) == text::lower_ascii(got.collation));
}

// Values compare as SQL Server compares them for these columns: trailing blanks do not count,
// and numbers compare by value ("0" and "0.00").
bool same_value(const Target& want, const Target& got) {
    if (!want || !got) return !want && !got;
    auto trimmed = [](std::string_view s) {
        while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
        return s;
    };
    if (trimmed(*want) == trimmed(*got)) return true;
    char* end_a = nullptr;
    char* end_b = nullptr;
    const double a = std::strtod(want->c_str(), &end_a);
    const double b = std::strtod(got->c_str(), &end_b);
    return !want->empty() && !got->empty() && *end_a == 0 && *end_b == 0 && a == b;
}

Text shown(const Target& v) { return v ? "'" + *v + "'" : Text("NULL"); }

}  // namespace

Text difference_line(const Difference& d) { return d.object + ": V10 " + d.expected + ", found " + d.found; }

V10Check verify_v10(Session& session, std::span<const Text> programs) {
    V10Check check;
    Reader reader{session, check};
    // Constants of the program, derived once.
    static const std::vector<SeedRow> seeds = v10_seed_rows();

    // Every table whose shape V10 names, and the seed tables (for the order of their columns).
    std::set<Text> table_names;
    for (const auto& t : tables()) table_names.insert(Text(t.name));
    for (const auto& c : added_columns()) table_names.insert(Text(c.table));
    for (const auto& c : altered_columns()) table_names.insert(Text(c.table));
    for (const auto& s : seeds) table_names.insert(s.table);
    table_names.insert("t_sys_system");
    std::set<Text> program_names(programs.begin(), programs.end());

    const Text tables_in = quoted_list(table_names);
    std::vector<Rows> results;
    // Two requests for the catalogue: the tables by name, then each view filtered by their
    // object ids, which the tool joins: a server that scans would join the views row by row,
    // or build the list of tables again for every view, at a high price.
    auto incomplete = [&](std::string_view what) {
        if (check.complete) {
            check.complete = false;
            check.differences.push_back({Text(what), "readable", "incomplete answer"});
        }
        return check;
    };
    if (!reader.read(
            "select db_name ( ) select object_id , name from sys.tables where name in ( " + tables_in + " )",
            results, "catalogue") ||
        results.size() < 2)
        return incomplete("catalogue");
    if (!results[0].empty() && !results[0][0].empty()) check.database = results[0][0][0];
    std::map<Text, Text> table_of;  // object id -> table name, lower case
    Text ids;
    for (const Row& r : results[1]) {
        if (r.size() < 2) continue;
        table_of[value_or(r[0])] = text::lower_ascii(value_or(r[1]));
        ids += (ids.empty() ? "" : " , ") + value_or(r[0]);
    }
    const Text objects_in = "object_id in ( " + (ids.empty() ? Text("0") : ids) + " )";
    if (!reader.read(
            "select object_id , column_id , name , user_type_id , max_length , [precision] , [scale] , "
            "collation_name , is_nullable , is_identity , default_object_id from sys.columns where " +
                objects_in +
                " select user_type_id , name , is_user_defined from sys.types "
                "select object_id , definition from sys.default_constraints where parent_" +
                objects_in +
                " select object_id , index_id , name , is_primary_key from sys.indexes where type > 0 and " +
                objects_in +
                " select object_id , index_id , column_id , key_ordinal from sys.index_columns where " +
                objects_in +
                " select name , OBJECTPROPERTY ( id , 'IsEncrypted' ) from sysobjects where name in ( " +
                quoted_list(program_names) + " )",
            results, "catalogue") ||
        results.size() < 6)
        return incomplete("catalogue");
    // results: 0 columns, 1 types, 2 defaults, 3 indexes, 4 index columns, 5 programs

    struct TypeName {
        Text name;
        bool alias = false;
    };
    std::map<Text, TypeName> type_names;  // user_type_id -> name
    for (const Row& r : results[1])
        if (r.size() >= 3)
            type_names[value_or(r[0])] = {text::lower_ascii(value_or(r[1])), value_or(r[2]) == "1"};
    std::map<Text, Text> defaults;  // default constraint's object_id -> definition
    for (const Row& r : results[2])
        if (r.size() >= 2) defaults[value_or(r[0])] = value_or(r[1]);

    // table -> column (lower case) -> shape, the columns in order, and every column's name by
    // (object id, column id) for the indexes
    std::map<Text, std::map<Text, ColumnShape>> columns;
    std::map<Text, std::vector<Text>> column_order;
    std::map<std::pair<Text, Text>, Text> column_names;
    // In column order within each table (an insert without a column list fills them so).
    std::vector<const Row*> column_rows;
    for (const Row& r : results[0])
        if (r.size() >= 11) column_rows.push_back(&r);
    std::stable_sort(column_rows.begin(), column_rows.end(), [](const Row* a, const Row* b) {
        return std::atoi(value_or((*a)[1]).c_str()) < std::atoi(value_or((*b)[1]).c_str());
    });
    for (const Row* row : column_rows) {
        const Row& r = *row;
        const Text table = table_of[value_or(r[0])];
        const TypeName& t = type_names[value_or(r[3])];
        ColumnShape c;
        c.type = t.name;
        const int length = std::atoi(value_or(r[4]).c_str());
        if (t.alias) {
            // an alias type of the suite, named as such
        } else if (t.name == "char" || t.name == "varchar" || t.name == "binary" || t.name == "varbinary") {
            c.type += "(" + (length < 0 ? Text("max") : std::to_string(length)) + ")";
        } else if (t.name == "nchar" || t.name == "nvarchar") {
            c.type += "(" + (length < 0 ? Text("max") : std::to_string(length / 2)) + ")";
        } else if (t.name == "numeric" || t.name == "decimal") {
            c.type += "(" + value_or(r[5]) + "," + value_or(r[6]) + ")";
        }
        c.collation = t.alias ? Text{} : value_or(r[7]);
        c.nullable = value_or(r[8]) == "1";
        c.identity = value_or(r[9]) == "1";
        if (const auto d = defaults.find(value_or(r[10])); d != defaults.end())
            c.default_value = bare_default(d->second);
        columns[table][text::lower_ascii(value_or(r[2]))] = c;
        column_order[table].push_back(value_or(r[2]));
        column_names[{value_or(r[0]), value_or(r[1])}] = value_or(r[2]);
    }
    // table -> index name -> "a,b", and the key's columns, from the indexes and their columns
    // in key order.
    std::map<std::pair<Text, Text>, std::map<int, Text>>
        key_parts;  // (object id, index id) -> ordinal -> column
    for (const Row& r : results[4])
        if (r.size() >= 4)
            key_parts[{value_or(r[0]), value_or(r[1])}][std::atoi(value_or(r[3]).c_str())] =
                column_names[{value_or(r[0]), value_or(r[2])}];
    std::map<Text, std::map<Text, Text>> index_columns;
    std::map<Text, Text> key_columns;
    for (const Row& r : results[3]) {
        const auto table = r.size() >= 4 ? table_of.find(value_or(r[0])) : table_of.end();
        if (table == table_of.end()) continue;
        Text cols;
        for (const auto& [ordinal, name] : key_parts[{value_or(r[0]), value_or(r[1])}]) {
            (void)ordinal;
            cols += (cols.empty() ? "" : ",") + name;
        }
        if (value_or(r[3]) == "1")
            key_columns[table->second] = cols;
        else
            index_columns[table->second][text::lower_ascii(value_or(r[2]))] = cols;
    }

    auto check_column = [&](const Text& table, const Column& want, bool with_collation) {
        const auto t = columns.find(text::lower_ascii(table));
        const ColumnShape expected = expected_shape(want);
        const Text object = table + "." + Text(want.name);
        if (t == columns.end()) return;  // the missing table is one difference of its own
        const auto c = t->second.find(text::lower_ascii(want.name));
        if (c == t->second.end()) {
            check.differences.push_back({object, shape_text(expected, with_collation), "missing"});
        } else if (!same_shape(expected, c->second)) {
            check.differences.push_back(
                {object, shape_text(expected, with_collation), shape_text(c->second, with_collation)});
        }
    };
    auto same_list = [](const Text& a, std::string_view b) {
        return text::lower_ascii(a) == text::lower_ascii(b);
    };

    for (const auto& t : tables()) {
        const Text name(t.name);
        if (!columns.count(text::lower_ascii(name))) {
            check.differences.push_back({name, "table", "missing"});
            continue;
        }
        for (const auto& c : t.columns) check_column(name, c, !c.collation.empty());
        if (!t.key_columns.empty()) {
            const auto k = key_columns.find(text::lower_ascii(name));
            const Text found = k == key_columns.end() ? Text("none") : "primary key (" + k->second + ")";
            if (k == key_columns.end() || !same_list(k->second, t.key_columns))
                check.differences.push_back(
                    {name + " primary key", "primary key (" + Text(t.key_columns) + ")", found});
        }
    }
    for (const auto& c : added_columns()) {
        if (!columns.count(text::lower_ascii(c.table))) {
            check.differences.push_back({Text(c.table) + "." + Text(c.column.name),
                                         shape_text(expected_shape(c.column), false), "table missing"});
            continue;
        }
        check_column(Text(c.table), c.column, !c.column.collation.empty());
    }
    for (const auto& c : altered_columns())
        check_column(Text(c.table), c.column, !c.column.collation.empty());
    for (const auto& i : indexes()) {
        const Text table = text::lower_ascii(i.table);
        if (!columns.count(table)) continue;
        const auto& found = index_columns[table];
        const auto f = found.find(text::lower_ascii(i.name));
        const Text want = "index (" + Text(i.columns) + ")";
        if (f == found.end())
            check.differences.push_back({Text(i.table) + "." + Text(i.name), want, "missing"});
        else if (!same_list(f->second, i.columns))
            check.differences.push_back(
                {Text(i.table) + "." + Text(i.name), want, "index (" + f->second + ")"});
    }

    // The package's programs: present and encrypted.
    std::map<Text, Text> encrypted;
    for (const Row& r : results[5])
        if (r.size() >= 2) encrypted[text::lower_ascii(value_or(r[0]))] = value_or(r[1]);
    for (const auto& p : program_names) {
        const auto e = encrypted.find(text::lower_ascii(p));
        if (e == encrypted.end())
            check.differences.push_back({p, "program, encrypted", "missing"});
        else if (e->second != "1")
            check.differences.push_back({p, "program, encrypted", "not encrypted"});
    }

    // The level, the three stamps and the seed rows in one request: one select for t_sys_system
    // and one per seed table, for the rows whose first written column holds a value that a
    // step inserted, over the columns the catalogue shows (a missing table is a difference of
    // its own and is not read).
    struct TableRead {
        Text table;
        std::vector<const SeedRow*> rows;
        std::vector<std::vector<Text>> written;  // each row's columns, named
        std::vector<Text> select_columns;
        Text key_column;
        std::vector<std::vector<std::size_t>> at;  // each row's columns' places in select_columns
    };
    std::map<Text, std::vector<const SeedRow*>> by_table;
    for (const auto& s : seeds) by_table[s.table].push_back(&s);
    std::vector<TableRead> reads;
    Text batch =
        "select sys_var_id , sys_var_value from t_sys_system where sys_var_id in ( 'UPGRADE_DATE' , "
        "'DataBase_Version' , 'DataBase_Version_Pos' , 'update_all_flag' )";
    for (const auto& [table, rows] : by_table) {
        const auto order = column_order.find(text::lower_ascii(table));
        if (order == column_order.end()) {
            for (const SeedRow* s : rows)
                check.differences.push_back(
                    {table + " " + value_or(s->values.front()), "row", "table missing"});
            continue;
        }
        TableRead read{table, rows, {}, {}, {}, {}};
        std::set<Text> wanted_columns;
        std::set<Text> keys;
        for (const SeedRow* s : rows) {
            std::vector<Text> cols = s->columns.empty() ? order->second : s->columns;
            cols.resize(std::min(cols.size(), s->values.size()));
            for (const auto& c : cols) wanted_columns.insert(text::lower_ascii(c));
            if (!cols.empty() && s->values.front()) keys.insert(*s->values.front());
            read.written.push_back(std::move(cols));
        }
        read.key_column =
            read.written.empty() || read.written.front().empty() ? Text{} : read.written.front().front();
        for (const auto& c : order->second)
            if (wanted_columns.count(text::lower_ascii(c))) read.select_columns.push_back(c);
        Text list;
        std::map<Text, std::size_t> place;
        for (const auto& c : read.select_columns) {
            place.emplace(text::lower_ascii(c), place.size());
            list += (list.empty() ? "[" : " , [") + c + "]";
        }
        if (list.empty() || read.key_column.empty()) continue;
        for (const auto& cols : read.written) {
            std::vector<std::size_t> at;
            for (const auto& c : cols) {
                const auto p = place.find(text::lower_ascii(c));
                at.push_back(p == place.end() ? read.select_columns.size() : p->second);
            }
            read.at.push_back(std::move(at));
        }
        batch += " select " + list + " from [" + table + "] where [" + read.key_column + "] in ( " +
                 quoted_list(keys) + " )";
        reads.push_back(std::move(read));
    }
    if (!columns.count("t_sys_system")) {
        check.differences.push_back({"t_sys_system", "table", "missing"});
        return check;
    }
    if (!reader.read(batch, results, "seed tables")) return check;
    if (results.size() != reads.size() + 1) {
        check.complete = false;
        check.differences.push_back({"seed tables", "readable", "incomplete answer"});
        return check;
    }

    std::map<Text, Target> values;
    for (const Row& r : results[0])
        if (r.size() >= 2) values[value_or(r[0])] = r[1];
    static constexpr std::pair<std::string_view, std::string_view> kStamps[] = {
        {"UPGRADE_DATE", kFinalLevel},
        {"DataBase_Version", "V10 20211118"},
        {"DataBase_Version_Pos", "V10 20221212"},
        {"update_all_flag", "1"},
    };
    for (const auto& [id, want] : kStamps) {
        const auto v = values.find(Text(id));
        if (id == "UPGRADE_DATE" && v != values.end()) check.level = v->second;
        const Text object = id == "UPGRADE_DATE" ? Text("level") : "t_sys_system " + Text(id);
        if (v == values.end())
            check.differences.push_back({object, "'" + Text(want) + "'", "missing"});
        else if (!same_value(Target(Text(want)), v->second))
            check.differences.push_back({object, "'" + Text(want) + "'", shown(v->second)});
    }

    for (std::size_t t = 0; t < reads.size(); ++t) {
        const TableRead& read = reads[t];
        const Rows& found = results[t + 1];
        // The value of the row's i-th written column in a row read; null when it was not read.
        auto found_value = [&](const Row& r, std::size_t n, std::size_t i) -> const Target* {
            const std::size_t at = read.at[n][i];
            return at < r.size() ? &r[at] : nullptr;
        };
        for (std::size_t n = 0; n < read.rows.size(); ++n) {
            const SeedRow& s = *read.rows[n];
            const auto& cols = read.written[n];
            const Text object = read.table + " " + value_or(s.values.front(), "NULL");
            const Row* best = nullptr;
            std::size_t best_mismatches = cols.size() + 1;
            for (const Row& r : found) {
                const Target* k = found_value(r, n, 0);
                if (!k || !same_value(s.values.front(), *k)) continue;
                std::size_t mismatches = 0;
                for (std::size_t i = 0; i < cols.size(); ++i) {
                    const Target* v = found_value(r, n, i);
                    if (!v || !same_value(s.values[i], *v)) ++mismatches;
                }
                if (mismatches < best_mismatches) {
                    best = &r;
                    best_mismatches = mismatches;
                }
            }
            if (!best) {
                check.differences.push_back({object, "row (" + s.item + ")", "missing"});
                continue;
            }
            if (best_mismatches == 0) continue;
            Text want;
            Text got;
            for (std::size_t i = 0; i < cols.size(); ++i) {
                const Target* v = found_value(*best, n, i);
                if (v && same_value(s.values[i], *v)) continue;
                if (!want.empty()) {
                    want += ", ";
                    got += ", ";
                }
                want += cols[i] + " " + shown(s.values[i]);
                got += cols[i] + " " + (v ? shown(*v) : Text("missing"));
            }
            check.differences.push_back({object, want, got});
        }
    }
    return check;
}

}  // namespace schemalift
