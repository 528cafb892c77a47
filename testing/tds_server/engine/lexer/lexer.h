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
    enum class Type { Ident, QuotedIdent, String, NString, Integer, Decimal, Float, Binary, Variable, GlobalVariable, Op, End };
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
    int line = 1;      // where the quote or comment starts
    char quote = 0;    // ' " or [ for 105
};

struct Lexed {
    std::vector<Token> tokens;      // ends with an End token, also after an error
    std::optional<LexError> error;  // the tokens before it were read
};

Lexed lex(std::string_view sql);

}  // namespace tsql
