#include "lexer.h"

namespace tsql {

namespace {

// Character classes by table: the lexer sees every byte of every batch, and the C library's
// classification goes through the locale on each call.
struct CharClasses {
    bool start[256] = {}, part[256] = {}, space[256] = {}, digit[256] = {};
    constexpr CharClasses() {
        for (int c = 0; c < 256; ++c) {
            bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            digit[c] = c >= '0' && c <= '9';
            start[c] = alpha || c == '_' || c == '#' || c >= 0x80;
            part[c] = start[c] || digit[c] || c == '$' || c == '@';
            space[c] = c == ' ' || (c >= '\t' && c <= '\r');
        }
    }
};
constexpr CharClasses kClasses;
bool ident_start(unsigned char c) { return kClasses.start[c]; }
bool ident_char(unsigned char c) { return kClasses.part[c]; }
bool is_digit(unsigned char c) { return kClasses.digit[c]; }

// Reads from `at` up to the closing `quote`, a doubled one standing for itself, into `text`;
// leaves `at` past the closing quote. False (and `at` at the end) when it is not closed.
bool read_quoted(std::string_view s, char quote, std::size_t& at, std::string& text) {
    while (at < s.size()) {
        std::size_t q = s.find(quote, at);
        if (q == std::string_view::npos) break;
        text.append(s.substr(at, q - at));
        if (q + 1 < s.size() && s[q + 1] == quote) {
            text += quote;
            at = q + 2;
            continue;
        }
        at = q + 1;
        return true;
    }
    at = s.size();
    return false;
}

// Variables are found in any case: their names are kept in lower case.
std::string lowered(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// Skips a /* comment */ starting at `at` (comments nest); false when it is not closed.
bool skip_block_comment(std::string_view s, std::size_t& at) {
    int depth = 0;
    while (at < s.size()) {
        char d = s[at];
        bool pair = at + 1 < s.size();
        if (d == '/' && pair && s[at + 1] == '*') {
            ++depth;
            at += 2;
        } else if (d == '*' && pair && s[at + 1] == '/') {
            --depth;
            at += 2;
            if (depth == 0) return true;
        } else
            ++at;
    }
    return depth == 0;
}

// Reads a number from `at`: digits with at most one '.', then an exponent; leaves `at` past it.
Token::Type read_number(std::string_view s, std::size_t& at) {
    bool dot = false, exp = false;
    while (at < s.size()) {
        char d = s[at];
        if (is_digit(static_cast<unsigned char>(d))) {
            ++at;
            continue;
        }
        if (d == '.' && !dot && !exp) {
            dot = true;
            ++at;
            continue;
        }
        if ((d == 'e' || d == 'E') && !exp) {
            exp = true;
            ++at;
            if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
            continue;
        }
        break;
    }
    return exp ? Token::Type::Float : dot ? Token::Type::Decimal : Token::Type::Integer;
}

// The session's QUOTED_IDENTIFIER for the batches this thread lexes (see lexer.h).
thread_local bool session_quoted_identifier = true;

}  // namespace

QuotedIdentifierScope::QuotedIdentifierScope(bool on) : previous_(session_quoted_identifier) {
    session_quoted_identifier = on;
}

QuotedIdentifierScope::~QuotedIdentifierScope() { session_quoted_identifier = previous_; }

Lexed lex(std::string_view s) {
    Lexed result;
    bool quoted_identifier = session_quoted_identifier;
    std::vector<Token>& out = result.tokens;
    // Statements average well over four bytes a token; one allocation covers most batches.
    out.reserve(s.size() / 4 + 2);
    std::size_t i = 0;
    int line = 1;
    auto count_lines = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k)
            if (s[k] == '\n') ++line;
    };
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
            ++line;
            ++i;
            continue;
        }
        if (kClasses.space[c]) {
            ++i;
            continue;
        }
        if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            std::size_t nl = s.find('\n', i);
            i = nl == std::string_view::npos ? s.size() : nl;
            continue;
        }
        if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            std::size_t start = i;
            if (!skip_block_comment(s, i)) {
                result.error = LexError{113, "*/", line, 0};
                break;
            }
            count_lines(start, i);
            continue;
        }
        Token t;
        t.begin = i;
        t.line = line;
        if (c == '\'' || ((c == 'N' || c == 'n') && i + 1 < s.size() && s[i + 1] == '\'')) {
            t.type = c == '\'' ? Token::Type::String : Token::Type::NString;
            std::size_t k = c == '\'' ? i + 1 : i + 2;
            std::string v;
            if (!read_quoted(s, '\'', k, v)) {
                result.error = LexError{
                    105, std::string(s.substr(t.type == Token::Type::String ? i + 1 : i + 2)), line, '\''};
                break;
            }
            count_lines(i, k);
            t.text = std::move(v);
            i = k;
        } else if (c == '[') {
            std::size_t k = i + 1;
            std::string v;
            if (!read_quoted(s, ']', k, v)) {
                result.error = LexError{105, std::string(s.substr(i + 1)), line, '['};
                break;
            }
            t.type = Token::Type::QuotedIdent;
            t.text = std::move(v);
            i = k;
        } else if (c == '"') {
            // An identifier under QUOTED_IDENTIFIER ON, a string under OFF; "" stands for ".
            std::size_t k = i + 1;
            std::string v;
            if (!read_quoted(s, '"', k, v)) {
                result.error = LexError{105, std::string(s.substr(i + 1)), line, '"'};
                break;
            }
            count_lines(i, k);
            t.type = quoted_identifier ? Token::Type::QuotedIdent : Token::Type::String;
            t.text = std::move(v);
            i = k;
        } else if (c == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
            // A binary constant: 0x and any number of hex digits (0x alone is an empty one).
            std::size_t k = i + 2;
            auto hex = [](char d) {
                return (d >= '0' && d <= '9') || (d >= 'a' && d <= 'f') || (d >= 'A' && d <= 'F');
            };
            while (k < s.size() && hex(s[k])) ++k;
            t.type = Token::Type::Binary;
            t.text = std::string(s.substr(i + 2, k - i - 2));
            i = k;
        } else if (is_digit(c) ||
                   (c == '.' && i + 1 < s.size() && is_digit(static_cast<unsigned char>(s[i + 1])))) {
            std::size_t k = i;
            t.type = read_number(s, k);
            t.text = std::string(s.substr(i, k - i));
            i = k;
        } else if (c == '@') {
            std::size_t k = i + 1;
            bool global = k < s.size() && s[k] == '@';
            if (global) ++k;
            while (k < s.size() && ident_char(static_cast<unsigned char>(s[k]))) ++k;
            t.type = global ? Token::Type::GlobalVariable : Token::Type::Variable;
            t.text = lowered(s.substr(i, k - i));
            i = k;
        } else if (ident_start(c)) {
            std::size_t k = i + 1;
            while (k < s.size() && ident_char(static_cast<unsigned char>(s[k]))) ++k;
            t.type = Token::Type::Ident;
            t.text = std::string(s.substr(i, k - i));
            i = k;
        } else {
            static constexpr std::string_view kTwo[] = {
                "<>", "!=", "<=", ">=", "!<", "!>", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^="};
            t.type = Token::Type::Op;
            std::size_t len = 1;
            if (i + 1 < s.size())
                for (auto op : kTwo)
                    if (op[0] == s[i] && op[1] == s[i + 1]) len = 2;
            t.text = std::string(s.substr(i, len));
            i += len;
        }
        t.end = i;
        out.push_back(std::move(t));
        // SET QUOTED_IDENTIFIER takes effect as the batch is parsed: from the next token on,
        // whether or not the statement runs.
        if (std::size_t n = out.size();
            n >= 3 && out[n - 1].type == Token::Type::Ident && out[n - 2].type == Token::Type::Ident &&
            out[n - 3].type == Token::Type::Ident && lowered(out[n - 3].text) == "set" &&
            lowered(out[n - 2].text) == "quoted_identifier") {
            const std::string value = lowered(out[n - 1].text);
            if (value == "on" || value == "off") quoted_identifier = value == "on";
        }
    }
    Token end;
    end.type = Token::Type::End;
    end.begin = end.end = s.size();
    end.line = line;
    out.push_back(end);
    return result;
}

}  // namespace tsql
