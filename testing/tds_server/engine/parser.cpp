#include "parser_impl.h"

namespace tsql {

std::string TypeRef::text() const {
    std::string s = name.empty() ? std::string() : name.back();
    if (max) return s + "(max)";
    if (!args.empty()) {
        s += "(";
        for (std::size_t i = 0; i < args.size(); ++i) s += (i ? "," : "") + std::to_string(args[i]);
        s += ")";
    }
    return s;
}

std::vector<Token> tokenize(std::string_view sql) {
    Lexed lexed = lex(sql);
    if (!lexed.error) return std::move(lexed.tokens);
    const LexError& error = *lexed.error;
    SqlError e;
    if (error.number == 113) {
        e.messages.push_back(make_message(113, {}));
        e.messages.front().text = "Missing end comment mark '*/'.";
        e.messages.front().severity = 15;
    } else if (error.quote == '[') {
        e.messages.push_back(make_message(105, {error.text}));
        e.messages.front().text = "Unclosed quotation mark after the character string '" + error.text + "'.";
    } else {
        e.messages.push_back(make_message(105, {error.text}));
        e.messages.push_back(make_message(102, {error.text}));
    }
    e.aborts_batch = true;
    throw e;
}

std::string program_statement_kind(const std::vector<Token>& t, bool& is_alter) {
    if (t.size() < 3 || t[0].type != Token::Type::Ident || t[1].type != Token::Type::Ident) return {};
    std::string w0 = fold(t[0].text), w1 = fold(t[1].text);
    if (w0 != "create" && w0 != "alter") return {};
    is_alter = w0 == "alter";
    if (w0 == "create" && w1 == "or" && t.size() > 3 && fold(t[2].text) == "alter") {
        is_alter = true;
        w1 = fold(t[3].text);
    }
    if (w1 == "proc" || w1 == "procedure") return "procedure";
    if (w1 == "function" || w1 == "trigger" || w1 == "view") return w1;
    return {};
}

namespace parsing {

Batch Parser::batch() {
    Batch b;
    while (!at_end()) {
        if (accept_op(";")) continue;
        refuse_unterminated_with(!b.statements.empty());
        b.statements.push_back(statement(b.statements.empty()));
    }
    check_gotos();
    return b;
}

bool Parser::accept(std::string_view w) {
    if (!is(w)) return false;
    ++p_;
    return true;
}

bool Parser::accept_op(std::string_view op) {
    if (!is_op(op)) return false;
    ++p_;
    return true;
}

void Parser::fail_at(const Token& tk) const {
    SqlError e;
    if (tk.type == T::End) {
        // At the end SQL Server names the last token of the batch.
        const Token& last = p_ > 0 ? t_[std::min(p_, t_.size() - 1) - (p_ >= t_.size() - 1 ? 1 : 0)] : tk;
        std::string text =
            last.type == T::End ? std::string() : std::string(sql_.substr(last.begin, last.end - last.begin));
        if (last.type == T::Ident && is_reserved_keyword(last.text))
            e.messages.push_back(make_message(156, {last.text}));
        else
            e.messages.push_back(make_message(102, {text}));
    } else if (tk.type == T::Ident && is_reserved_keyword(tk.text)) {
        e.messages.push_back(make_message(156, {tk.text}));
    } else {
        std::string text = tk.type == T::String || tk.type == T::NString
                               ? tk.text
                               : std::string(sql_.substr(tk.begin, tk.end - tk.begin));
        if (tk.type == T::QuotedIdent) text = tk.text;
        e.messages.push_back(make_message(102, {text}));
    }
    e.messages.front().line = tk.line;
    e.aborts_batch = true;
    throw e;
}

void Parser::expect(std::string_view w) {
    if (!accept(w)) fail();
}

void Parser::expect_op(std::string_view op) {
    if (!accept_op(op)) fail();
}

std::string Parser::identifier() {
    const Token& tk = cur();
    if (tk.type == T::QuotedIdent) {
        ++p_;
        return tk.text;
    }
    if (tk.type == T::Ident && !is_reserved_keyword(tk.text)) {
        ++p_;
        return tk.text;
    }
    fail();
}

bool Parser::at_identifier() const {
    return cur().type == T::QuotedIdent || (cur().type == T::Ident && !is_reserved_keyword(cur().text));
}

std::vector<std::string> Parser::multipart() {
    std::vector<std::string> parts{identifier()};
    while (is_op(".")) {
        ++p_;
        if (is_op(".")) {
            parts.emplace_back();
            continue;
        }  // db..table
        parts.push_back(identifier());
    }
    return parts;
}

// A table's name, or a table variable's "@t".
std::vector<std::string> Parser::table_name() {
    if (cur().type == T::Variable) {
        ++p_;
        return {t_[p_ - 1].text};
    }
    return multipart();
}

std::int64_t Parser::integer_literal() {
    bool neg = accept_op("-");
    if (cur().type != T::Integer) fail();
    std::int64_t v = 0;
    std::from_chars(cur().text.data(), cur().text.data() + cur().text.size(), v);
    ++p_;
    return neg ? -v : v;
}

TypeRef Parser::type_ref() {
    TypeRef r;
    r.name = multipart();
    if (r.name.size() == 1 && iequals(r.name.back(), "xml") && is_op("(")) {
        // xml ([CONTENT | DOCUMENT] schema_collection): typed xml, kept as xml.
        skip_parenthesised();
        return r;
    }
    if (accept_op("(")) {
        if (accept("max"))
            r.max = true;
        else {
            r.args.push_back(static_cast<int>(integer_literal()));
            if (accept_op(",")) r.args.push_back(static_cast<int>(integer_literal()));
        }
        expect_op(")");
    }
    // "double precision", "national character varying" and similar are not needed here.
    return r;
}

// Skips a parenthesised group from its "(" to past its ")".
void Parser::skip_parenthesised() {
    expect_op("(");
    for (int depth = 1; depth > 0; ++p_) {
        if (at_end()) fail();
        if (is_op("("))
            ++depth;
        else if (is_op(")"))
            --depth;
    }
}

std::string Parser::upper_word(std::string w) {
    for (char& c : w)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return w;
}

std::shared_ptr<Stmt> Parser::make_stmt(const Token& start, StmtBody body) {
    auto s = std::make_shared<Stmt>();
    s->body = std::move(body);
    s->line = start.line;
    s->begin = start.begin;
    return s;
}

// A statement that ends at byte `end` (its last part already took its ';').
StmtP Parser::with_end(const Token& start, StmtBody body, std::size_t end) {
    auto s = make_stmt(start, std::move(body));
    s->end = end;
    return s;
}

// A statement that ends here (at an optional ';').
StmtP Parser::finish(const Token& start, StmtBody body) {
    auto s = make_stmt(start, std::move(body));
    s->end = p_ > 0 ? t_[std::min(p_, t_.size()) - 1].end : 0;
    accept_op(";");
    return s;
}

// A WITH that follows another statement of the same list needs a ';' before it (319).
void Parser::refuse_unterminated_with(bool follows_statement) const {
    if (!follows_statement || !is("with") || (p_ > 0 && t_[p_ - 1].type == T::Op && t_[p_ - 1].text == ";"))
        return;
    SqlError e;
    e.messages.push_back(make_message(319, {cur().text}));
    e.messages.front().line = cur().line;
    e.aborts_batch = true;
    throw e;
}

StmtP Parser::statement(bool first) {
    DepthGuard g(depth_, *this);
    const Token start = cur();
    if (start.type == T::Op && start.text == "(" && word_is(peek(), "select")) return select_statement(start);
    if (at_label()) return label_stmt(start);
    if (start.type != T::Ident) fail();
    const auto& rules = statement_rules();
    if (auto rule = rules.find(fold(start.text)); rule != rules.end())
        if (StmtP s = (this->*rule->second)(start)) return s;
    // A bare procedure name at the start of a batch runs it, as EXEC does.
    if (first && at_identifier()) return exec_call(start);
    fail();
}

// The statements by their first word. A rule gives nullptr when the words that follow start no
// statement of its kind (GET without CONVERSATION): the word may then name a procedure.
const std::unordered_map<std::string_view, Parser::StatementRule>& Parser::statement_rules() {
    static const std::unordered_map<std::string_view, StatementRule> rules = {
        {"select", &Parser::select_statement},
        {"with", &Parser::with_stmt},
        {"insert", &Parser::insert_stmt},
        {"update", &Parser::update_stmt},
        {"delete", &Parser::delete_stmt},
        {"merge", &Parser::merge_stmt},
        {"truncate", &Parser::truncate_stmt},
        {"bulk", &Parser::text_stmt},
        {"readtext", &Parser::text_stmt},
        {"writetext", &Parser::text_stmt},
        {"updatetext", &Parser::text_stmt},
        {"create", &Parser::create_stmt},
        {"alter", &Parser::alter_stmt},
        {"drop", &Parser::drop_stmt},
        {"if", &Parser::control_stmt},
        {"while", &Parser::control_stmt},
        {"begin", &Parser::begin_stmt},
        {"commit", &Parser::transaction_stmt},
        {"rollback", &Parser::transaction_stmt},
        {"save", &Parser::transaction_stmt},
        {"goto", &Parser::goto_stmt},
        {"return", &Parser::return_stmt},
        {"break", &Parser::loop_exit_stmt},
        {"continue", &Parser::loop_exit_stmt},
        {"waitfor", &Parser::waitfor_stmt},
        {"raiserror", &Parser::raiserror_stmt},
        {"set", &Parser::set_stmt},
        {"declare", &Parser::declare_stmt},
        {"open", &Parser::cursor_stmt},
        {"close", &Parser::cursor_stmt},
        {"deallocate", &Parser::cursor_stmt},
        {"fetch", &Parser::cursor_stmt},
        {"exec", &Parser::exec_stmt},
        {"execute", &Parser::exec_stmt},
        {"use", &Parser::use_stmt},
        {"print", &Parser::print_stmt},
        {"grant", &Parser::permission_stmt},
        {"revoke", &Parser::permission_stmt},
        {"deny", &Parser::permission_stmt},
        {"end", &Parser::broker_stmt},
        {"send", &Parser::broker_stmt},
        {"receive", &Parser::broker_stmt},
        {"get", &Parser::broker_stmt},
        {"move", &Parser::broker_stmt},
        {"enable", &Parser::trigger_switch_stmt},
        {"disable", &Parser::trigger_switch_stmt},
        {"reconfigure", &Parser::word_skipped_stmt},
        {"dbcc", &Parser::word_skipped_stmt},
        {"checkpoint", &Parser::word_skipped_stmt},
        {"backup", &Parser::backup_stmt},
        {"restore", &Parser::restore_stmt},
        {"kill", &Parser::unrun_stmt},
        {"setuser", &Parser::unrun_stmt},
        {"revert", &Parser::unrun_stmt},
    };
    return rules;
}

// CREATE/ALTER of a stored program must be the only statement of its batch (such a batch is
// taken apart before parsing, so meeting one here means it is not first).
void Parser::refuse_program_statement(const Token& start) {
    std::string obj = fold(peek().text);
    if (obj != "proc" && obj != "procedure" && obj != "function" && obj != "trigger" && obj != "view") return;
    SqlError e;
    std::string what = obj == "trigger"    ? "CREATE TRIGGER"
                       : obj == "view"     ? "CREATE VIEW"
                       : obj == "function" ? "CREATE FUNCTION"
                                           : "CREATE/ALTER PROCEDURE";
    e.messages.push_back(make_message(111, {what}));
    e.messages.front().line = start.line;
    e.aborts_batch = true;
    throw e;
}

// A statement accepted and skipped to its end.
StmtP Parser::skipped_stmt(const Token& start) {
    skip_to_statement_end();
    return finish(start, NoopStmt{});
}

bool Parser::starts_statement() const {
    static constexpr std::string_view kWords[] = {
        "select",  "insert",   "update",    "delete",     "create",      "alter", "drop",     "if",
        "begin",   "end",      "commit",    "rollback",   "use",         "set",   "declare",  "print",
        "exec",    "execute",  "grant",     "return",     "while",       "else",  "truncate", "raiserror",
        "revoke",  "deny",     "break",     "continue",   "waitfor",     "goto",  "save",     "merge",
        "bulk",    "readtext", "writetext", "updatetext", "open",        "close", "fetch",    "deallocate",
        "receive", "send",     "backup",    "restore",    "reconfigure", "kill",  "setuser",  "revert"};
    if (at_label()) return true;
    for (auto w : kWords)
        if (is(w)) return true;
    return false;
}

void Parser::skip_to_statement_end() {
    int depth = 0;
    while (!at_end()) {
        if (is_op("("))
            ++depth;
        else if (is_op(")"))
            --depth;
        else if (depth == 0 && (is_op(";") || starts_statement()))
            return;
        ++p_;
    }
}

// An error found while the batch is compiled: the batch fails as on a syntax error.
void Parser::compile_error(int number, const std::vector<std::string>& args, const Token& at) const {
    SqlError e;
    e.messages.push_back(make_message(number, args));
    e.messages.front().line = at.line;
    e.aborts_batch = true;
    throw e;
}

}  // namespace parsing

Batch parse_batch(std::string_view sql) { return parse_batch(sql, tokenize(sql)); }

Batch parse_batch(std::string_view sql, std::vector<Token> tokens) {
    parsing::Parser p(sql, std::move(tokens));
    return p.batch();
}

}  // namespace tsql
