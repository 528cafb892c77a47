// The parser's rules of one statement family. Control flow: IF, WHILE, BEGIN ... END, TRY ... CATCH, labels
// and GOTO, transactions, RETURN, BREAK, CONTINUE, WAITFOR and RAISERROR.
#include "parser_impl.h"

namespace tsql::parsing {

// IF, WHILE, BEGIN ... END, BEGIN TRY ... END CATCH and BEGIN TRAN.
StmtP Parser::control_stmt(const Token& start) {
    const std::string w = fold(start.text);
    ++p_;
    if (w == "begin" && accept("try")) return try_stmt(start);
    if (w == "if") {
        IfStmt s;
        s.condition = expr();
        s.then = statement(false);
        if (accept("else")) s.otherwise = statement(false);
        return make_stmt(start, std::move(s));
    }
    if (w == "while") {
        WhileStmt s;
        s.condition = expr();
        s.body = statement(false);
        return make_stmt(start, std::move(s));
    }
    if (accept("tran") || accept("transaction") || accept("distributed")) {
        accept("tran");
        accept("transaction");
        TransactionStmt s;
        transaction_name(s);
        // BEGIN TRAN name WITH MARK ['description'] marks the log; the mark is not kept.
        if (!s.name.empty() || s.name_variable) {
            if (accept("with")) {
                expect("mark");
                if (cur().type == T::String || cur().type == T::NString) ++p_;
            }
        }
        return finish(start, std::move(s));
    }
    BlockStmt s;
    s.body = statements_until_end();
    ++p_;
    return finish(start, std::move(s));
}

// A transaction's or savepoint's name or @variable, when one is written.
void Parser::transaction_name(TransactionStmt& s) {
    if (at_identifier() && !starts_statement()) {
        s.name = identifier();
    } else if (cur().type == T::Variable) {
        Expr e;
        e.kind = Expr::Kind::Variable;
        e.name = {cur().text};
        ++p_;
        s.name_variable = make(std::move(e));
    }
}

// A label: a name and a colon at the start of a statement.
bool Parser::at_label() const {
    return (cur().type == T::QuotedIdent || (cur().type == T::Ident && !is_reserved_keyword(cur().text))) &&
           peek().type == T::Op && peek().text == ":" && !(peek(2).type == T::Op && peek(2).text == ":");
}

StmtP Parser::label_stmt(const Token& start) {
    std::string name = fold(cur().text);
    if (!labels_.emplace(name, scopes_.empty() ? 0 : scopes_.back()).second)
        compile_error(132, {cur().text}, start);
    p_ += 2;
    return finish(start, LabelStmt{std::move(name)});
}

// Every GOTO of the batch names a label the batch declares (133), outside any TRY or CATCH
// block or in one the GOTO is in (1026), as the batch is compiled.
void Parser::check_gotos() const {
    for (const auto& g : gotos_) {
        auto label = labels_.find(fold(g.label));
        int number = label == labels_.end() ? 133 : 0;
        if (!number && label->second &&
            std::find(g.scopes.begin(), g.scopes.end(), label->second) == g.scopes.end())
            number = 1026;
        if (!number) continue;
        Token at;
        at.line = g.line;
        compile_error(number, {g.label}, at);
    }
}

// BEGIN TRY has been read: statements up to END TRY (at least one), then BEGIN CATCH,
// statements (maybe none) and END CATCH.
StmtP Parser::try_stmt(const Token& start) {
    TryStmt s;
    scopes_.push_back(++last_scope_);
    s.body = statements_until_end();
    scopes_.pop_back();
    if (s.body.empty()) fail();
    expect("end");
    expect("try");
    accept_op(";");
    expect("begin");
    expect("catch");
    scopes_.push_back(++last_scope_);
    s.handler = statements_until_end();
    scopes_.pop_back();
    expect("end");
    expect("catch");
    return finish(start, std::move(s));
}

std::vector<StmtP> Parser::statements_until_end() {
    std::vector<StmtP> body;
    while (!is("end") || word_is(peek(), "conversation")) {
        if (at_end()) fail();
        if (accept_op(";")) continue;
        refuse_unterminated_with(!body.empty());
        body.push_back(statement(false));
    }
    return body;
}

// RAISERROR (message, severity, state [, argument ...]) [WITH option [, option ...]], or the
// older RAISERROR number 'text' [, argument ...] (severity 16).
StmtP Parser::raiserror_stmt(const Token& start) {
    ++p_;
    RaiserrorStmt s;
    if (accept_op("(")) {
        do s.args.push_back(expr());
        while (accept_op(","));
        expect_op(")");
        if (s.args.size() < 3) fail_at(t_[p_ - 1]);
    } else {
        if (cur().type != T::Integer && cur().type != T::Variable) fail();
        s.number = primary();
        if (cur().type != T::String && cur().type != T::NString && cur().type != T::Variable) fail();
        s.args.push_back(primary());
        while (accept_op(",")) s.args.push_back(expr());
    }
    if (accept("with")) {
        do {
            if (accept("seterror"))
                s.seterror = true;
            else if (accept("log"))
                s.log = true;
            else if (!accept("nowait"))
                fail();
        } while (accept_op(","));
    }
    return finish(start, std::move(s));
}

// BEGIN: a Service Broker statement (BEGIN DIALOG, BEGIN CONVERSATION TIMER), else BEGIN ... END,
// BEGIN TRY or BEGIN TRAN.
StmtP Parser::begin_stmt(const Token& start) {
    if (StmtP s = broker_stmt(start)) return s;
    return control_stmt(start);
}

// COMMIT | ROLLBACK [TRAN | TRANSACTION [name] | WORK], SAVE TRAN | TRANSACTION name.
StmtP Parser::transaction_stmt(const Token& start) {
    const std::string w = fold(start.text);
    ++p_;
    using A = TransactionStmt::Action;
    TransactionStmt s;
    s.action = w == "commit" ? A::Commit : w == "rollback" ? A::Rollback : A::Save;
    if (accept("tran") || accept("transaction"))
        transaction_name(s);
    else if (w == "save")
        fail();
    else
        accept("work");
    if (w == "save" && s.name.empty() && !s.name_variable) fail();
    return finish(start, std::move(s));
}

StmtP Parser::goto_stmt(const Token& start) {
    ++p_;
    const Token& name = cur();
    std::string label = identifier();
    gotos_.push_back({label, name.line, scopes_});
    return finish(start, GotoStmt{fold(label)});
}

StmtP Parser::return_stmt(const Token& start) {
    ++p_;
    ReturnStmt s;
    if (!at_end() && !starts_statement() && !is_op(";")) s.value = expr();
    return finish(start, std::move(s));
}

// BREAK and CONTINUE.
StmtP Parser::loop_exit_stmt(const Token& start) {
    ++p_;
    if (word_is(start, "break")) return finish(start, BreakStmt{});
    return finish(start, ContinueStmt{});
}

// WAITFOR DELAY | TIME value; WAITFOR (RECEIVE ...) is Service Broker's.
StmtP Parser::waitfor_stmt(const Token& start) {
    if (StmtP s = broker_stmt(start)) return s;
    ++p_;
    WaitForStmt s;
    if (accept("time"))
        s.until_time = true;
    else if (!accept("delay"))
        fail();
    s.delay = primary();
    return finish(start, std::move(s));
}

}  // namespace tsql::parsing
