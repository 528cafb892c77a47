#include "programs.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <unordered_set>
#include <vector>

#include "lexer.h"

namespace tsql::programs {
namespace {

// T-SQL's reserved keywords (the words that make SQL Server say "near the keyword"), for the
// program headers and for the engine's parser alike.
constexpr std::array kReserved = {
    "ADD",
    "ALL",
    "ALTER",
    "AND",
    "ANY",
    "AS",
    "ASC",
    "AUTHORIZATION",
    "BACKUP",
    "BEGIN",
    "BETWEEN",
    "BREAK",
    "BROWSE",
    "BULK",
    "BY",
    "CASCADE",
    "CASE",
    "CHECK",
    "CHECKPOINT",
    "CLOSE",
    "CLUSTERED",
    "COALESCE",
    "COLLATE",
    "COLUMN",
    "COMMIT",
    "COMPUTE",
    "CONSTRAINT",
    "CONTAINS",
    "CONTAINSTABLE",
    "CONTINUE",
    "CONVERT",
    "CREATE",
    "CROSS",
    "CURRENT",
    "CURRENT_DATE",
    "CURRENT_TIME",
    "CURRENT_TIMESTAMP",
    "CURRENT_USER",
    "CURSOR",
    "DATABASE",
    "DBCC",
    "DEALLOCATE",
    "DECLARE",
    "DEFAULT",
    "DELETE",
    "DENY",
    "DESC",
    "DISK",
    "DISTINCT",
    "DISTRIBUTED",
    "DOUBLE",
    "DROP",
    "DUMP",
    "ELSE",
    "END",
    "ERRLVL",
    "ESCAPE",
    "EXCEPT",
    "EXEC",
    "EXECUTE",
    "EXISTS",
    "EXIT",
    "EXTERNAL",
    "FETCH",
    "FILE",
    "FILLFACTOR",
    "FOR",
    "FOREIGN",
    "FREETEXT",
    "FREETEXTTABLE",
    "FROM",
    "FULL",
    "FUNCTION",
    "GOTO",
    "GRANT",
    "GROUP",
    "HAVING",
    "HOLDLOCK",
    "IDENTITY",
    "IDENTITY_INSERT",
    "IDENTITYCOL",
    "IF",
    "IN",
    "INDEX",
    "INNER",
    "INSERT",
    "INTERSECT",
    "INTO",
    "IS",
    "JOIN",
    "KEY",
    "KILL",
    "LEFT",
    "LIKE",
    "LINENO",
    "LOAD",
    "MERGE",
    "NATIONAL",
    "NOCHECK",
    "NONCLUSTERED",
    "NOT",
    "NULL",
    "NULLIF",
    "OF",
    "OFF",
    "OFFSETS",
    "ON",
    "OPEN",
    "OPENDATASOURCE",
    "OPENQUERY",
    "OPENROWSET",
    "OPENXML",
    "OPTION",
    "OR",
    "ORDER",
    "OUTER",
    "OVER",
    "PERCENT",
    "PIVOT",
    "PLAN",
    "PRECISION",
    "PRIMARY",
    "PRINT",
    "PROC",
    "PROCEDURE",
    "PUBLIC",
    "RAISERROR",
    "READ",
    "READTEXT",
    "RECONFIGURE",
    "REFERENCES",
    "REPLICATION",
    "RESTORE",
    "RESTRICT",
    "RETURN",
    "REVERT",
    "REVOKE",
    "RIGHT",
    "ROLLBACK",
    "ROWCOUNT",
    "ROWGUIDCOL",
    "RULE",
    "SAVE",
    "SCHEMA",
    "SECURITYAUDIT",
    "SELECT",
    "SEMANTICKEYPHRASETABLE",
    "SEMANTICSIMILARITYDETAILSTABLE",
    "SEMANTICSIMILARITYTABLE",
    "SESSION_USER",
    "SET",
    "SETUSER",
    "SHUTDOWN",
    "SOME",
    "STATISTICS",
    "SYSTEM_USER",
    "TABLE",
    "TABLESAMPLE",
    "TEXTSIZE",
    "THEN",
    "TO",
    "TOP",
    "TRAN",
    "TRANSACTION",
    "TRIGGER",
    "TRUNCATE",
    "TRY_CONVERT",
    "TSEQUAL",
    "UNION",
    "UNIQUE",
    "UNPIVOT",
    "UPDATE",
    "UPDATETEXT",
    "USE",
    "USER",
    "VALUES",
    "VARYING",
    "VIEW",
    "WAITFOR",
    "WHEN",
    "WHERE",
    "WHILE",
    "WITH",
    "WRITETEXT",
};

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

struct Token {
    enum class Kind { Word, QuotedIdent, Variable, String, Number, Punct, LexError, End };
    Kind kind = Kind::End;
    std::string_view raw;  // as written
    std::string value;     // identifiers without brackets, strings without quotes
    int line = 1;
    Error lex_error;  // for LexError
};

// The batch's tokens as the header check reads them, from the test server's one lexer. An
// unclosed string, quoted identifier or comment ends the list with a LexError token.
std::vector<Token> tokens_of(std::string_view text) {
    tsql::Lexed lexed = tsql::lex(text);
    std::vector<Token> out;
    out.reserve(lexed.tokens.size());
    using Type = tsql::Token::Type;
    for (const tsql::Token& t : lexed.tokens) {
        Token p;
        p.line = t.line;
        p.raw = text.substr(t.begin, t.end - t.begin);
        switch (t.type) {
            case Type::Ident: p.kind = Token::Kind::Word; break;
            case Type::QuotedIdent: p.kind = Token::Kind::QuotedIdent; break;
            case Type::String:
            case Type::NString: p.kind = Token::Kind::String; break;
            case Type::Integer:
            case Type::Decimal:
            case Type::Float:
            case Type::Binary: p.kind = Token::Kind::Number; break;
            case Type::Variable:
            case Type::GlobalVariable: p.kind = Token::Kind::Variable; break;
            case Type::Op: p.kind = Token::Kind::Punct; break;
            case Type::End:
                if (lexed.error) {
                    p.kind = Token::Kind::LexError;
                    p.lex_error = Error{lexed.error->number, lexed.error->text, lexed.error->line};
                    p.line = lexed.error->line;
                }
                break;
        }
        p.value =
            p.kind == Token::Kind::QuotedIdent || p.kind == Token::Kind::String ? t.text : std::string(p.raw);
        out.push_back(std::move(p));
    }
    return out;
}

bool is_reserved(const Token& t) { return t.kind == Token::Kind::Word && is_reserved_keyword(t.raw); }

// A recursive-descent check of the program header. Each rule returns false after recording
// the first error; the caller stops there.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text), tokens_(tokens_of(text)) {}

    std::variant<Definition, Error> run() {
        def_.text = std::string(text_);
        if (statement()) return std::move(def_);
        return *error_;
    }

private:
    // --- token access ---------------------------------------------------------------------
    const Token& cur() const { return tokens_[pos_]; }
    const Token& ahead(std::size_t n) const { return tokens_[std::min(pos_ + n, tokens_.size() - 1)]; }
    bool at_end() const { return cur().kind == Token::Kind::End || cur().kind == Token::Kind::LexError; }
    void advance() {
        if (!at_end()) ++pos_;
    }
    static bool is_kw(const Token& t, std::string_view kw) {
        return t.kind == Token::Kind::Word && iequals(t.raw, kw);
    }
    bool kw(std::string_view word) const { return is_kw(cur(), word); }
    bool punct(char c) const { return cur().kind == Token::Kind::Punct && cur().raw[0] == c; }
    bool accept_kw(std::string_view word) {
        if (!kw(word)) return false;
        advance();
        return true;
    }
    bool accept_punct(char c) {
        if (!punct(c)) return false;
        advance();
        return true;
    }
    bool expect_kw(std::string_view word) { return accept_kw(word) || fail(); }
    bool expect_punct(char c) { return accept_punct(c) || fail(); }

    // Records the error SQL Server reports at the current token: at the end of the batch it
    // names the last token; a lexical error is reported as itself.
    bool fail() {
        if (error_) return false;
        const Token& t = cur();
        if (t.kind == Token::Kind::LexError) {
            error_ = t.lex_error;
        } else if (t.kind == Token::Kind::End) {
            error_ = near(pos_ > 0 ? tokens_[pos_ - 1] : t);
        } else {
            error_ = near(t);
        }
        return false;
    }
    static Error near(const Token& t) { return Error{is_reserved(t) ? 156 : 102, t.value, t.line}; }

    // --- shared pieces --------------------------------------------------------------------
    static bool is_identifier(const Token& t) {
        return t.kind == Token::Kind::QuotedIdent || (t.kind == Token::Kind::Word && !is_reserved(t));
    }

    // [part.]...part with at most max_parts parts.
    bool object_name(std::vector<std::string>& parts, std::size_t max_parts) {
        while (true) {
            if (!is_identifier(cur())) return fail();
            parts.push_back(cur().value);
            advance();
            if (!punct('.') || parts.size() == max_parts) return true;
            advance();
        }
    }

    // A data type: [schema.]name [(n | MAX [, n])], DOUBLE PRECISION, CURSOR [VARYING].
    bool data_type(bool allow_cursor) {
        if (kw("DOUBLE") && is_kw(ahead(1), "PRECISION")) {
            pos_ += 2;
            return true;
        }
        if (allow_cursor && kw("CURSOR")) {
            advance();
            accept_kw("VARYING");
            return true;
        }
        std::vector<std::string> parts;
        if (!object_name(parts, 2)) return false;
        if (accept_punct('(')) {
            if (!accept_kw("MAX")) {
                if (cur().kind != Token::Kind::Number) return fail();
                advance();
                if (accept_punct(',')) {
                    if (cur().kind != Token::Kind::Number) return fail();
                    advance();
                }
            }
            if (!expect_punct(')')) return false;
        }
        return true;
    }

    // = [+|-] constant | NULL | word
    bool default_value() {
        if (!accept_punct('=')) return true;
        if (punct('-') || punct('+')) advance();
        const Token& t = cur();
        if (t.kind == Token::Kind::Number || t.kind == Token::Kind::String || is_kw(t, "NULL") ||
            (t.kind == Token::Kind::Word && !is_reserved(t))) {
            advance();
            return true;
        }
        return fail();
    }

    // @p [AS] type [VARYING] [= default] [OUT | OUTPUT] [READONLY]
    bool parameter(bool procedure) {
        if (cur().kind != Token::Kind::Variable) return fail();
        advance();
        accept_kw("AS");
        if (!data_type(procedure)) return false;
        if (!default_value()) return false;
        if (procedure && (kw("OUT") || kw("OUTPUT"))) advance();
        accept_kw("READONLY");
        return true;
    }

    // EXECUTE AS {CALLER | SELF | OWNER | 'user'}
    bool execute_as() {
        advance();  // EXEC / EXECUTE
        if (!expect_kw("AS")) return false;
        if (kw("CALLER") || kw("SELF") || kw("OWNER") || cur().kind == Token::Kind::String) {
            advance();
            return true;
        }
        return fail();
    }

    // WITH option [, option ...]; `extra` handles the options that are not single words.
    template <typename Extra>
    bool options(std::initializer_list<std::string_view> words, Extra extra) {
        if (!accept_kw("WITH")) return true;
        do {
            if (kw("ENCRYPTION")) def_.encrypted = true;
            if (kw("EXEC") || kw("EXECUTE")) {
                if (!execute_as()) return false;
                continue;
            }
            const bool word =
                std::any_of(words.begin(), words.end(), [&](std::string_view w) { return kw(w); });
            if (word) {
                advance();
                continue;
            }
            const std::optional<bool> handled = extra();
            if (!handled) return fail();
            if (!*handled) return false;
        } while (accept_punct(','));
        return true;
    }
    bool options(std::initializer_list<std::string_view> words) {
        return options(words, [] { return std::optional<bool>{}; });
    }

    // Balanced BEGIN/END (CASE ... END counts) from here to the end of the batch. With
    // stop_at_close the check ends after the END that closes the first BEGIN.
    bool body(bool stop_at_close) {
        int depth = 0;
        std::size_t open_block = tokens_.size();  // position of a BEGIN that opened a block

        while (!at_end()) {
            const Token& t = cur();
            if (is_kw(t, "BEGIN")) {
                const Token& n = ahead(1);
                const bool statement_begin = is_kw(n, "TRAN") || is_kw(n, "TRANSACTION") ||
                                             is_kw(n, "DISTRIBUTED") || is_kw(n, "DIALOG") ||
                                             is_kw(n, "CONVERSATION");
                if (!statement_begin) {
                    ++depth;
                    open_block = pos_;
                }
            } else if (is_kw(t, "CASE")) {
                ++depth;
            } else if (is_kw(t, "END") && !is_kw(ahead(1), "CONVERSATION")) {
                // A block needs a statement: BEGIN END is refused at END.
                if (depth == 0 || open_block + 1 == pos_) return fail();
                --depth;
                if (depth == 0 && stop_at_close) {
                    advance();
                    if (is_kw(ahead(0), "TRY") || is_kw(ahead(0), "CATCH")) advance();
                    return true;
                }
            }
            advance();
        }
        if (cur().kind == Token::Kind::LexError || depth > 0) return fail();
        return true;
    }

    // Nothing but semicolons may follow.
    bool end_of_batch() {
        while (accept_punct(';')) {}
        return at_end() && cur().kind == Token::Kind::End ? true : fail();
    }

    // AS followed by a non-empty body.
    bool as_body() {
        if (!expect_kw("AS")) return false;
        if (cur().kind == Token::Kind::End) {
            --pos_;
            return fail();
        }
        return body(false);
    }

    bool name(std::size_t max_parts = 2) {
        std::vector<std::string> parts;
        if (!object_name(parts, max_parts)) return false;
        def_.name = parts.back();
        if (parts.size() > 1) def_.schema = parts[parts.size() - 2];
        return true;
    }

    // --- statements -----------------------------------------------------------------------
    bool statement() {
        if (accept_kw("ALTER")) {
            def_.is_alter = true;
        } else if (!expect_kw("CREATE")) {
            return false;
        } else if (accept_kw("OR")) {
            if (!expect_kw("ALTER")) return false;
            def_.or_alter = true;
        }
        if (accept_kw("PROC") || accept_kw("PROCEDURE")) return procedure();
        if (accept_kw("FUNCTION")) return function();
        if (accept_kw("TRIGGER")) return trigger();
        if (accept_kw("VIEW")) return view();
        return fail();
    }

    bool procedure() {
        def_.kind = Definition::Kind::Procedure;
        if (!name()) return false;
        if (accept_punct(';')) {
            if (cur().kind != Token::Kind::Number) return fail();
            advance();
        }
        const bool parenthesized = accept_punct('(');
        if (cur().kind == Token::Kind::Variable) {
            do {
                if (!parameter(true)) return false;
            } while (accept_punct(','));
        } else if (parenthesized) {
            return fail();
        }
        if (parenthesized && !expect_punct(')')) return false;
        if (!options({"ENCRYPTION", "RECOMPILE", "NATIVE_COMPILATION", "SCHEMABINDING"})) return false;
        if (accept_kw("FOR") && !expect_kw("REPLICATION")) return false;
        return as_body();
    }

    bool trigger() {
        def_.kind = Definition::Kind::Trigger;
        if (!name()) return false;
        if (!expect_kw("ON")) return false;
        std::vector<std::string> table;
        if (!object_name(table, 3)) return false;
        def_.trigger_table_name = table.back();
        if (table.size() > 1) def_.trigger_schema = table[table.size() - 2];
        for (std::size_t i = 0; i < table.size(); ++i) def_.trigger_table += (i ? "." : "") + table[i];
        if (!options({"ENCRYPTION", "NATIVE_COMPILATION", "SCHEMABINDING"})) return false;
        if (accept_kw("INSTEAD")) {
            if (!expect_kw("OF")) return false;
        } else if (!accept_kw("FOR") && !expect_kw("AFTER")) {
            return false;
        }
        do {
            if (!(accept_kw("INSERT") || accept_kw("UPDATE") || accept_kw("DELETE"))) return fail();
        } while (accept_punct(','));
        if (accept_kw("WITH") && !expect_kw("APPEND")) return false;
        if (accept_kw("NOT")) {
            if (!expect_kw("FOR") || !expect_kw("REPLICATION")) return false;
        }
        return as_body();
    }

    bool function() {
        def_.kind = Definition::Kind::Function;
        if (!name()) return false;
        if (!expect_punct('(')) return false;
        if (!punct(')')) {
            do {
                if (!parameter(false)) return false;
            } while (accept_punct(','));
        }
        if (!expect_punct(')') || !expect_kw("RETURNS")) return false;
        if (accept_kw("TABLE")) {
            def_.function_kind = "IF";
        } else if (cur().kind == Token::Kind::Variable) {
            advance();
            if (!expect_kw("TABLE") || !parenthesized_list()) return false;
            def_.function_kind = "TF";
        } else {
            if (!data_type(false)) return false;
            def_.function_kind = "FN";
        }
        auto on_null_input = [this]() -> std::optional<bool> {
            // RETURNS NULL ON NULL INPUT | CALLED ON NULL INPUT | INLINE = {ON | OFF}
            if (accept_kw("RETURNS")) return expect_kw("NULL") && null_input();
            if (accept_kw("CALLED")) return null_input();
            if (accept_kw("INLINE"))
                return expect_punct('=') && (accept_kw("ON") || accept_kw("OFF") || fail());
            return std::nullopt;
        };
        if (!options({"ENCRYPTION", "SCHEMABINDING", "NATIVE_COMPILATION"}, on_null_input)) return false;
        accept_kw("AS");
        if (def_.function_kind == "IF") {
            if (!expect_kw("RETURN")) return false;
            if (!(punct('(') || kw("SELECT") || kw("WITH"))) return fail();
            return body(false);
        }
        if (!kw("BEGIN")) return fail();
        return body(true) && end_of_batch();
    }

    bool null_input() { return expect_kw("ON") && expect_kw("NULL") && expect_kw("INPUT"); }

    // ( ... ) with nested parentheses, contents unchecked.
    bool parenthesized_list() {
        if (!expect_punct('(')) return false;
        int depth = 1;
        while (depth > 0) {
            if (at_end()) return fail();
            if (punct('(')) ++depth;
            if (punct(')')) --depth;
            advance();
        }
        return true;
    }

    bool view() {
        def_.kind = Definition::Kind::View;
        if (!name()) return false;
        if (accept_punct('(')) {
            do {
                if (!is_identifier(cur())) return fail();
                advance();
            } while (accept_punct(','));
            if (!expect_punct(')')) return false;
        }
        if (!options({"ENCRYPTION", "SCHEMABINDING", "VIEW_METADATA"})) return false;
        if (!expect_kw("AS")) return false;
        if (!(punct('(') || kw("SELECT") || kw("WITH"))) return fail();
        return body(false);
    }

    std::string_view text_;
    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    Definition def_;
    std::optional<Error> error_;
};

}  // namespace

bool is_reserved_keyword(std::string_view word) {
    // The engine asks for every identifier of every batch: the word is upper-cased into a buffer
    // (the longest reserved word has 30 letters; anything longer is an identifier) and looked up.
    char raised[30];
    if (word.size() > sizeof raised) return false;
    for (std::size_t i = 0; i < word.size(); ++i) raised[i] = upper(word[i]);
    static const std::unordered_set<std::string_view> kWords(kReserved.begin(), kReserved.end());
    return kWords.count(std::string_view(raised, word.size())) > 0;
}

std::variant<Definition, Error> parse_definition(std::string_view batch_utf8) {
    return Parser(batch_utf8).run();
}

std::string message_text(const Error& error) {
    switch (error.number) {
        case 156: return "Incorrect syntax near the keyword '" + error.token + "'.";
        case 105: return "Unclosed quotation mark after the character string '" + error.token + "'.";
        case 113: return "Missing end comment mark '*/'.";
        default: return "Incorrect syntax near '" + error.token + "'.";
    }
}

}  // namespace tsql::programs
