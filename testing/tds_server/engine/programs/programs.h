// Header checking of stored-program batches for the test server's engine: a CREATE or ALTER
// of a PROCEDURE (PROC), FUNCTION, TRIGGER or VIEW is checked as SQL Server checks it, and its
// parts (kind, name, trigger table, options) are handed back for the catalogue. The body is
// not compiled: it only has to hold balanced BEGIN/END (CASE ... END counts), quotes,
// [quoted] identifiers and comments, as SQL Server's deferred name resolution leaves the rest
// for later.
//
// Pure text processing over UTF-8; no state, no catalogue access.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace tsql::programs {

struct Definition {
    enum class Kind { Procedure, Function, Trigger, View };
    Kind kind = Kind::Procedure;
    bool is_alter = false;      // ALTER ... (CREATE OR ALTER sets or_alter instead)
    std::string schema;         // as written, without brackets; empty when not given
    std::string name;           // without brackets
    std::string trigger_table;  // triggers: the table after ON, its parts without brackets
                                // joined by '.', as written ("t_rm_saleflow", "dbo.t_x")
    bool encrypted = false;     // WITH ENCRYPTION among the options
    std::string function_kind;  // functions: "FN" scalar, "IF" inline table, "TF" table variable
    std::string text;           // the whole batch text, as SQL Server keeps it for the module

    // Additions beyond the catalogue's needs.
    bool or_alter = false;           // CREATE OR ALTER
    std::string trigger_schema;      // triggers: the schema part of the table, empty when not given
    std::string trigger_table_name;  // triggers: the table's own name
};

struct Error {
    int number = 102;   // 102, 156, 105, 113
    std::string token;  // the text near which the syntax is wrong (the %.*ls argument)
    int line = 1;       // 1-based line within the batch
};

// Checks the batch whose first statement is the CREATE/ALTER (leading comments and blank lines
// are allowed) and returns its parts, or the first syntax error SQL Server would report.
std::variant<Definition, Error> parse_definition(std::string_view batch_utf8);

// SQL Server's message text of an error: 102 "Incorrect syntax near '%.*ls'.", 156 "Incorrect
// syntax near the keyword '%.*ls'.", 105 "Unclosed quotation mark after the character string
// '%.*ls'.", 113 "Missing end comment mark '*/'.".
std::string message_text(const Error& error);

// Whether a word is one of T-SQL's reserved keywords (ASCII letters compared case-insensitively).
bool is_reserved_keyword(std::string_view word);

}  // namespace tsql::programs
