// The T-SQL lexer of the test server, for the engine's parser and the stored programs' header
// checker alike: identifiers, [quoted] and "quoted" names, 'strings' and N'strings', numbers,
// binary constants (0x0A2F: text holds the hex digits),
// @variables and @@globals, operators; comments (-- and nested /* */) and white space are
// dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsql {

struct Token {
    enum class Type {
        Ident,
        QuotedIdent,
        String,
        NString,
        Integer,
        Decimal,
        Float,
        Binary,
        Variable,
        GlobalVariable,
        Op,
        End
    };
    Type type = Type::End;
    std::string text;       // identifier without brackets, string contents, operator text
    std::size_t begin = 0;  // byte range in the batch
    std::size_t end = 0;
    int line = 1;
};

// A quotation mark or comment that is not closed.
struct LexError {
    int number = 105;  // 105: a quote (text: what follows it); 113: a comment (text: "*/")
    std::string text;
    int line = 1;    // where the quote or comment starts
    char quote = 0;  // ' " or [ for 105
};

struct Lexed {
    std::vector<Token> tokens;      // ends with an End token, also after an error
    std::optional<LexError> error;  // the tokens before it were read
};

// Lexes a batch. A "double-quoted" text is a QuotedIdent while QUOTED_IDENTIFIER is on and a
// String while it is off, as SQL Server reads it: the setting starts as the innermost
// QuotedIdentifierScope of the thread gives it (on without one) and follows every
// SET QUOTED_IDENTIFIER ON|OFF of the batch from that point on.
Lexed lex(std::string_view sql);

// The session's QUOTED_IDENTIFIER for everything the thread lexes while the scope lives: the
// engine sets it around a batch, so that every lexing of the batch's texts (the parser's, the
// stored programs' checks) reads double quotes alike.
class QuotedIdentifierScope {
public:
    explicit QuotedIdentifierScope(bool on);
    ~QuotedIdentifierScope();
    QuotedIdentifierScope(const QuotedIdentifierScope&) = delete;
    QuotedIdentifierScope& operator=(const QuotedIdentifierScope&) = delete;

private:
    bool previous_;
};

}  // namespace tsql
