#include "suite_collation.h"

#include <algorithm>
#include <functional>

#include "schema_model.h"

namespace schemalift {
namespace {

// The end of the word of sql that starts at i: a bracketed name or a quoted literal whole, a
// parenthesized part whole; it ends at a blank, or at a comma or a ")" outside parentheses.
std::size_t word_end(std::string_view sql, std::size_t i) {
    int depth = 0;
    bool quoted = false;
    bool bracketed = false;
    for (; i < sql.size(); ++i) {
        const char c = sql[i];
        if (text::is_lead_byte(static_cast<unsigned char>(c)) && i + 1 < sql.size()) {
            ++i;  // a double-byte character: its second byte may be a "]" or a "[", never a quote
            continue;
        }
        if (quoted) {
            quoted = c != '\'';
        } else if (bracketed) {
            bracketed = c != ']';
        } else if (c == '\'') {
            quoted = true;
        } else if (c == '[') {
            bracketed = true;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth == 0) break;
            --depth;
        } else if (depth == 0 && (c == ' ' || c == ',')) {
            break;
        }
    }
    return i;
}

std::size_t skip_blanks(std::string_view sql, std::size_t i) {
    while (i < sql.size() && sql[i] == ' ') ++i;
    return i;
}

// "t" from "t", "[t]" or "[dbo].[t]", in lower case.
Text plain_name(std::string_view name) {
    if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    return text::lower_ascii(name);
}

// The character types, whose values compare and sort by their collation; char, varchar and
// text also hold their values in its code page. An alias type keeps its own rule.
bool character_type(std::string_view type) {
    Text base = text::lower_ascii(type.substr(0, type.find('(')));
    if (base.size() > 1 && base.front() == 'n') base.erase(0, 1);
    return base == "char" || base == "varchar" || base == "text";
}

// The column definitions of sql from `from` ("name type ...", separated by commas) up to the
// ")" that closes their list or the end: " COLLATE c" goes after the type of each character
// column that names no collation, where collation_for(its name) gives one.
Text with_collations(std::string_view sql, std::size_t from,
                     const std::function<Text(const Text& column)>& collation_for) {
    Text out(sql.substr(0, from));
    std::size_t i = from;
    while (i < sql.size()) {
        const std::size_t name_end = word_end(sql, skip_blanks(sql, i));
        const std::size_t type_start = skip_blanks(sql, name_end);
        const std::size_t type_end = word_end(sql, type_start);
        bool has_collation = false;
        std::size_t end = type_end;
        for (;;) {
            end = skip_blanks(sql, end);
            if (end >= sql.size() || sql[end] == ',' || sql[end] == ')') break;
            const std::size_t word = word_end(sql, end);
            has_collation = has_collation || text::equal_ignore_case(sql.substr(end, word - end), "collate");
            end = word;
        }
        const std::string_view name = text::trim_blanks(sql.substr(i, name_end - i));
        const Text collation = character_type(sql.substr(type_start, type_end - type_start)) && !has_collation
                                   ? collation_for(plain_name(name))
                                   : Text{};
        if (collation.empty()) {
            out += sql.substr(i, end - i);
        } else {
            out += sql.substr(i, type_end - i);
            out += " COLLATE " + collation;
            out += sql.substr(type_end, end - type_end);
        }
        if (end < sql.size() && sql[end] == ',') {
            out += ',';
            i = end + 1;
        } else {
            out += sql.substr(end);
            break;
        }
    }
    return out;
}

// The words of a statement's head, from the start: each with where it ends.
struct Word {
    std::string_view text;
    std::size_t end;
};
Word next_word(std::string_view sql, std::size_t from) {
    const std::size_t start = skip_blanks(sql, from);
    const std::size_t end = word_end(sql, start);
    return {sql.substr(start, end - start), end};
}

constexpr std::string_view kSuiteColumn = "t_sys_system.sys_var_value";

// A collation's name is a word of letters, digits and underscores; the server's answer goes
// into statement texts only as one.
bool collation_name(const Target& name) {
    return name && !name->empty() && std::all_of(name->begin(), name->end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
           });
}

}  // namespace

const Text& suite_collation_query() {
    static const Text query = [] {
        Text q =
            "select collation_name from sys.databases where name = db_name ( ) "
            "select object_name ( object_id ) , name , collation_name from sys.columns where "
            "( object_id = object_id ( 't_sys_system' ) and name = 'sys_var_value' )";
        for (const auto& c : engine::altered_columns())
            q += " or ( object_id = object_id ( '" + Text(c.table) + "' ) and name = '" +
                 Text(c.column.name) + "' )";
        return q;
    }();
    return query;
}

SuiteCollations suite_collations(const std::vector<Rows>& answer) {
    SuiteCollations out;
    if (answer.size() != 2 || answer[0].size() != 1 || answer[0][0].empty() ||
        !collation_name(answer[0][0][0]))
        return out;
    out.database_default = *answer[0][0][0];
    for (const Row& r : answer[1]) {
        if (r.size() < 3 || !r[0] || !r[1] || !collation_name(r[2])) continue;
        const Text column = text::lower_ascii(*r[0] + "." + *r[1]);
        if (column == kSuiteColumn)
            out.suite = *r[2];
        else
            out.columns[column] = *r[2];
    }
    return out;
}

SuiteCollations read_suite_collations(Session& session) {
    std::vector<Rows> answer;
    session.execute_query(suite_collation_query(), answer);
    if (session.sql_code() != 0) return {};
    return suite_collations(answer);
}

Text with_suite_collation(const Text& sql, const SuiteCollations& collations) {
    // The collation a column is to have, where the default would give it another.
    auto unless_default = [&](const Text& collation) {
        return text::equal_ignore_case(collation, collations.database_default) ? Text{} : collation;
    };
    const bool nothing_to_add = unless_default(collations.suite).empty() &&
                                std::all_of(collations.columns.begin(), collations.columns.end(),
                                            [&](const auto& c) { return unless_default(c.second).empty(); });
    if (collations.database_default.empty() || nothing_to_add) return sql;
    auto suite = [&](const Text&) { return unless_default(collations.suite); };

    const Word first = next_word(sql, 0);
    const Word second = next_word(sql, first.end);
    if (!text::equal_ignore_case(second.text, "table")) return sql;
    const Word table = next_word(sql, second.end);
    if (text::equal_ignore_case(first.text, "create")) {
        const std::size_t open = skip_blanks(sql, table.end);
        return open < sql.size() && sql[open] == '(' ? with_collations(sql, open + 1, suite) : sql;
    }
    if (!text::equal_ignore_case(first.text, "alter")) return sql;
    const Word action = next_word(sql, table.end);
    if (text::equal_ignore_case(action.text, "add")) {
        const Word column = next_word(sql, action.end);
        return text::equal_ignore_case(column.text, "constraint") ? sql
                                                                  : with_collations(sql, action.end, suite);
    }
    const Word column_word = next_word(sql, action.end);
    if (!text::equal_ignore_case(action.text, "alter") ||
        !text::equal_ignore_case(column_word.text, "column"))
        return sql;
    const Text table_name = plain_name(table.text);
    return with_collations(sql, column_word.end, [&](const Text& column) {
        const auto found = collations.columns.find(table_name + "." + column);
        return unless_default(found != collations.columns.end() ? found->second : collations.suite);
    });
}

}  // namespace schemalift
