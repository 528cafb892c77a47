#include "check_v10.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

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
            if (text::lower_ascii(word) == "null") out.emplace_back(std::nullopt);
            else out.emplace_back(Text(word));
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

// The position of a keyword of a statement text outside its literals, from `from`.
std::size_t keyword(const Text& sql, std::string_view word, std::size_t from = 0) {
    const Text lowered = text::lower_ascii(sql);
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
    Text item;                        // the step that inserted it
    Text table;
    std::vector<Text> columns;        // the columns the insert wrote (empty: the table's order)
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
            const std::size_t values_at = keyword(s.sql, "values");
            if (values_at == Text::npos) continue;  // the grants insert what they select
            std::size_t table_at = keyword(s.sql, "into");
            table_at = table_at == Text::npos ? 6 : table_at + 4;
            SeedRow row{s.item, table_after(s.sql, table_at), {}, {}};
            const std::size_t open = s.sql.find('(', table_at);
            if (open != Text::npos && open < values_at) row.columns = name_list(parenthesized(s.sql, table_at));
            row.values = literal_values(parenthesized(s.sql, values_at));
            rows.push_back(std::move(row));
        } else if (lowered.rfind("update", 0) == 0 || lowered.rfind("delete", 0) == 0) {
            const bool update = lowered[0] == 'u';
            const std::size_t where = keyword(s.sql, "where");
            if (where == Text::npos || keyword(s.sql, "and", where) != Text::npos) continue;
            const Text table = table_after(s.sql, update ? 6 : keyword(s.sql, "from") + 4);
            auto [key, keys] = where_key(s.sql, where);
            std::vector<std::pair<Text, Target>> sets;
            if (update) {
                const std::size_t set = keyword(s.sql, "set");
                std::string_view list = std::string_view(s.sql).substr(set + 4, where - set - 4);
                // "a = 'x' , b = N'y'": every assignment names one column and one literal.
                for (std::size_t i = 0; i < list.size();) {
                    const std::size_t eq = list.find('=', i);
                    if (eq == std::string_view::npos) break;
                    Text column(text::trim_blanks(list.substr(i, eq - i)));
                    if (!column.empty() && column.front() == ',') column = Text(text::trim_blanks(column.substr(1)));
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

Text quoted_list(const std::set<Text>& names) {
    Text out;
    for (const auto& n : names) {
        if (!out.empty()) out += " , ";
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
    return {text::lower_ascii(c.type), c.nullable, bare_default(c.default_value), c.identity, Text(c.collation)};
}

bool same_shape(const ColumnShape& want, const ColumnShape& got) {
    return want.type == got.type && want.nullable == got.nullable && want.default_value == got.default_value &&
           want.identity == got.identity &&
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
    const std::vector<SeedRow> seeds = v10_seed_rows();

    // Every table whose shape V10 names, and the seed tables (for the order of their columns).
    std::set<Text> table_names;
    for (const auto& t : tables()) table_names.insert(Text(t.name));
    for (const auto& c : added_columns()) table_names.insert(Text(c.table));
    for (const auto& c : altered_columns()) table_names.insert(Text(c.table));
    for (const auto& s : seeds) table_names.insert(s.table);
    std::set<Text> program_names(programs.begin(), programs.end());

    const Text tables_in = quoted_list(table_names);
    std::vector<Rows> results;
    if (!reader.read(
            "select db_name ( ) "
            "select TABLE_NAME , COLUMN_NAME , DATA_TYPE , CHARACTER_MAXIMUM_LENGTH , NUMERIC_PRECISION , "
            "NUMERIC_SCALE , IS_NULLABLE , COLUMN_DEFAULT , DOMAIN_NAME , COLLATION_NAME , "
            "COLUMNPROPERTY ( OBJECT_ID ( TABLE_NAME ) , COLUMN_NAME , 'IsIdentity' ) from "
            "INFORMATION_SCHEMA.COLUMNS where TABLE_SCHEMA = 'dbo' and TABLE_NAME in ( " + tables_in +
                " ) order by TABLE_NAME , ORDINAL_POSITION "
                "select object_name ( i.object_id ) , i.name , i.is_primary_key , c.name from sys.indexes i , "
                "sys.index_columns ic , sys.columns c where i.object_id = ic.object_id and i.index_id = "
                "ic.index_id and c.object_id = ic.object_id and c.column_id = ic.column_id and "
                "object_name ( i.object_id ) in ( " + tables_in + " ) order by object_name ( i.object_id ) , "
                "i.name , ic.key_ordinal "
                "select name , OBJECTPROPERTY ( id , 'IsEncrypted' ) from sysobjects where name in ( " +
                quoted_list(program_names) + " )",
            results, "catalogue") ||
        results.size() < 4) {
        if (check.complete) {
            check.complete = false;
            check.differences.push_back({"catalogue", "readable", "incomplete answer"});
        }
        return check;
    }
    if (!results[0].empty() && !results[0][0].empty()) check.database = results[0][0][0];

    // table -> column (lower case) -> shape, and the columns in order
    std::map<Text, std::map<Text, ColumnShape>> columns;
    std::map<Text, std::vector<Text>> column_order;
    for (const Row& r : results[1]) {
        if (r.size() < 11) continue;
        const Text table = text::lower_ascii(value_or(r[0]));
        ColumnShape c;
        Text type = text::lower_ascii(value_or(r[2]));
        if (r[8]) {
            type = text::lower_ascii(*r[8]);
        } else if (type == "char" || type == "varchar" || type == "nchar" || type == "nvarchar") {
            type += "(" + (value_or(r[3]) == "-1" ? Text("max") : value_or(r[3])) + ")";
        } else if (type == "numeric" || type == "decimal") {
            type += "(" + value_or(r[4]) + "," + value_or(r[5]) + ")";
        }
        c.type = type;
        c.nullable = value_or(r[6]) == "YES";
        c.default_value = bare_default(value_or(r[7]));
        c.collation = r[8] ? Text{} : value_or(r[9]);
        c.identity = value_or(r[10]) == "1";
        columns[table][text::lower_ascii(value_or(r[1]))] = c;
        column_order[table].push_back(value_or(r[1]));
    }
    // table -> index name -> "a,b", and the key's columns
    std::map<Text, std::map<Text, Text>> index_columns;
    std::map<Text, Text> key_columns;
    for (const Row& r : results[2]) {
        if (r.size() < 4) continue;
        const Text table = text::lower_ascii(value_or(r[0]));
        Text& cols = value_or(r[2]) == "1" ? key_columns[table] : index_columns[table][text::lower_ascii(value_or(r[1]))];
        cols += (cols.empty() ? "" : ",") + value_or(r[3]);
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
                check.differences.push_back({name + " primary key", "primary key (" + Text(t.key_columns) + ")", found});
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
    for (const auto& c : altered_columns()) check_column(Text(c.table), c.column, !c.column.collation.empty());
    for (const auto& i : indexes()) {
        const Text table = text::lower_ascii(i.table);
        if (!columns.count(table)) continue;
        const auto& found = index_columns[table];
        const auto f = found.find(text::lower_ascii(i.name));
        const Text want = "index (" + Text(i.columns) + ")";
        if (f == found.end()) check.differences.push_back({Text(i.table) + "." + Text(i.name), want, "missing"});
        else if (!same_list(f->second, i.columns))
            check.differences.push_back({Text(i.table) + "." + Text(i.name), want, "index (" + f->second + ")"});
    }

    // The package's programs: present and encrypted.
    std::map<Text, Text> encrypted;
    for (const Row& r : results[3])
        if (r.size() >= 2) encrypted[text::lower_ascii(value_or(r[0]))] = value_or(r[1]);
    for (const auto& p : program_names) {
        const auto e = encrypted.find(text::lower_ascii(p));
        if (e == encrypted.end()) check.differences.push_back({p, "program, encrypted", "missing"});
        else if (e->second != "1") check.differences.push_back({p, "program, encrypted", "not encrypted"});
    }

    // The level and the three stamps.
    if (reader.read("select sys_var_id , sys_var_value from t_sys_system where sys_var_id in ( 'UPGRADE_DATE' , "
                    "'DataBase_Version' , 'DataBase_Version_Pos' , 'update_all_flag' )",
                    results, "t_sys_system")) {
        std::map<Text, Target> values;
        for (const Row& r : results.empty() ? Rows{} : results[0])
            if (r.size() >= 2) values[value_or(r[0])] = r[1];
        static constexpr std::pair<std::string_view, std::string_view> kStamps[] = {
            {"UPGRADE_DATE", "20200702"},
            {"DataBase_Version", "V10 20211118"},
            {"DataBase_Version_Pos", "V10 20221212"},
            {"update_all_flag", "1"},
        };
        for (const auto& [id, want] : kStamps) {
            const auto v = values.find(Text(id));
            if (id == "UPGRADE_DATE" && v != values.end()) check.level = v->second;
            const Text object = id == "UPGRADE_DATE" ? Text("level") : "t_sys_system " + Text(id);
            if (v == values.end()) check.differences.push_back({object, "'" + Text(want) + "'", "missing"});
            else if (!same_value(Target(Text(want)), v->second))
                check.differences.push_back({object, "'" + Text(want) + "'", shown(v->second)});
        }
    }

    // The seed rows, one read per table: the rows whose first written column holds a value
    // that a step inserted.
    std::map<Text, std::vector<const SeedRow*>> by_table;
    for (const auto& s : seeds) by_table[s.table].push_back(&s);
    for (const auto& [table, rows] : by_table) {
        const auto order = column_order.find(text::lower_ascii(table));
        if (order == column_order.end()) {
            for (const SeedRow* s : rows)
                check.differences.push_back({table + " " + value_or(s->values.front()), "row", "table missing"});
            continue;
        }
        std::vector<std::vector<Text>> written;  // each row's columns, named
        std::set<Text> wanted_columns;
        std::set<Text> keys;
        for (const SeedRow* s : rows) {
            std::vector<Text> cols = s->columns.empty() ? order->second : s->columns;
            cols.resize(std::min(cols.size(), s->values.size()));
            for (const auto& c : cols) wanted_columns.insert(text::lower_ascii(c));
            if (!cols.empty() && s->values.front()) keys.insert(*s->values.front());
            written.push_back(std::move(cols));
        }
        const Text key_column = written.empty() || written.front().empty() ? Text{} : written.front().front();
        std::vector<Text> select_columns;
        for (const auto& c : order->second)
            if (wanted_columns.count(text::lower_ascii(c))) select_columns.push_back(c);
        Text list;
        for (const auto& c : select_columns) list += (list.empty() ? "[" : " , [") + c + "]";
        if (list.empty() || key_column.empty()) continue;
        if (!reader.read("select " + list + " from [" + table + "] where [" + key_column + "] in ( " +
                             quoted_list(keys) + " )",
                         results, table))
            continue;
        const Rows found = results.empty() ? Rows{} : results[0];
        auto found_value = [&](const Row& r, const Text& column) -> const Target* {
            for (std::size_t i = 0; i < select_columns.size() && i < r.size(); ++i)
                if (text::lower_ascii(select_columns[i]) == text::lower_ascii(column)) return &r[i];
            return nullptr;
        };
        for (std::size_t n = 0; n < rows.size(); ++n) {
            const SeedRow& s = *rows[n];
            const auto& cols = written[n];
            const Text object = table + " " + value_or(s.values.front(), "NULL");
            const Row* best = nullptr;
            std::size_t best_mismatches = cols.size() + 1;
            for (const Row& r : found) {
                const Target* k = found_value(r, key_column);
                if (!k || !same_value(s.values.front(), *k)) continue;
                std::size_t mismatches = 0;
                for (std::size_t i = 0; i < cols.size(); ++i) {
                    const Target* v = found_value(r, cols[i]);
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
                const Target* v = found_value(*best, cols[i]);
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
