#include "program_header.h"

#include "errors.h"
#include "parser.h"
#include "value.h"

namespace tsql {

namespace {
Message syntax_near(const Token& t, std::string_view sql) {
    std::string text = t.type == Token::Type::End ? std::string() : std::string(sql.substr(t.begin, t.end - t.begin));
    if (t.type == Token::Type::QuotedIdent || t.type == Token::Type::String) text = t.text;
    Message m = t.type == Token::Type::Ident && is_reserved_keyword(fold(t.text)) ? make_message(156, {t.text})
                                                                                  : make_message(102, {text});
    m.line = t.line;
    return m;
}
}  // namespace

// A lenient reading: name, trigger table, WITH ENCRYPTION before the AS that opens the body.
std::variant<ProgramHeader, Message> read_program_header(std::string_view sql) {
    std::vector<Token> t;
    try {
        t = tokenize(sql);
    } catch (const SqlError& e) {
        return e.messages.front();
    }
    ProgramHeader h;
    h.kind = program_statement_kind(t, h.alter);
    if (h.kind.empty()) return make_message(102, {t.empty() ? std::string() : t[0].text});
    std::size_t p = 2;
    auto is_name = [&](std::size_t i) { return t[i].type == Token::Type::Ident || t[i].type == Token::Type::QuotedIdent; };
    if (!is_name(p)) return syntax_near(t[p], sql);
    std::vector<std::string> parts{t[p++].text};
    while (t[p].type == Token::Type::Op && t[p].text == "." && is_name(p + 1)) {
        parts.push_back(t[p + 1].text);
        p += 2;
    }
    h.name = parts.back();
    if (parts.size() > 1) h.schema = parts[parts.size() - 2];
    auto word = [&](std::size_t i, std::string_view w) { return t[i].type == Token::Type::Ident && iequals(t[i].text, w); };
    if (h.kind == "trigger") {
        if (!word(p, "on")) return syntax_near(t[p], sql);
        ++p;
        if (!is_name(p)) return syntax_near(t[p], sql);
        std::string table = t[p++].text;
        while (t[p].type == Token::Type::Op && t[p].text == "." && is_name(p + 1)) {
            table = t[p + 1].text;
            p += 2;
        }
        h.table = table;
    }
    h.xtype = h.kind == "procedure" ? "P" : h.kind == "trigger" ? "TR" : h.kind == "view" ? "V" : "FN";
    int depth = 0;
    for (; t[p].type != Token::Type::End; ++p) {
        if (t[p].type == Token::Type::Op && t[p].text == "(") ++depth;
        if (t[p].type == Token::Type::Op && t[p].text == ")") --depth;
        if (depth != 0) continue;
        if (h.kind == "function" && word(p, "returns")) {
            if (word(p + 1, "table")) h.xtype = "IF";
            else if (t[p + 1].type == Token::Type::Variable) h.xtype = "TF";
        }
        if (word(p, "with") && word(p + 1, "encryption")) h.encrypted = true;
        if (word(p, "as") && !(h.kind == "procedure" && p > 0 && t[p - 1].type == Token::Type::Variable)) break;
    }
    if (t[p].type == Token::Type::End) return syntax_near(t[p], sql);
    return h;
}

}  // namespace tsql
