#include <functional>
#include "parser.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <unordered_set>

#include "errors.h"
#include "function_table.h"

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

namespace {

using T = Token::Type;

class Parser {
public:
    Parser(std::string_view sql, std::vector<Token> tokens) : sql_(sql), t_(std::move(tokens)) {}

    Batch batch() {
        Batch b;
        while (!at_end()) {
            if (accept_op(";")) continue;
            refuse_unterminated_with(!b.statements.empty());
            b.statements.push_back(statement(b.statements.empty()));
        }
        check_gotos();
        return b;
    }

private:
    std::string_view sql_;
    std::vector<Token> t_;
    std::size_t p_ = 0;

    // Past the end every read sees the End token, whatever a rule consumed.
    const Token& cur() const { return t_[std::min(p_, t_.size() - 1)]; }
    const Token& peek(std::size_t n = 1) const { return t_[std::min(p_ + n, t_.size() - 1)]; }
    bool at_end() const { return cur().type == T::End; }
    static bool word_is(const Token& t, std::string_view w) { return t.type == T::Ident && iequals(t.text, w); }
    bool is(std::string_view w) const { return word_is(cur(), w); }
    bool is_op(std::string_view op) const { return cur().type == T::Op && cur().text == op; }
    bool accept(std::string_view w) {
        if (!is(w)) return false;
        ++p_;
        return true;
    }
    bool accept_op(std::string_view op) {
        if (!is_op(op)) return false;
        ++p_;
        return true;
    }

    [[noreturn]] void fail() const { fail_at(cur()); }
    [[noreturn]] void fail_at(const Token& tk) const {
        SqlError e;
        if (tk.type == T::End) {
            // At the end SQL Server names the last token of the batch.
            const Token& last = p_ > 0 ? t_[std::min(p_, t_.size() - 1) - (p_ >= t_.size() - 1 ? 1 : 0)] : tk;
            std::string text = last.type == T::End ? std::string() : std::string(sql_.substr(last.begin, last.end - last.begin));
            if (last.type == T::Ident && is_reserved_keyword(last.text))
                e.messages.push_back(make_message(156, {last.text}));
            else
                e.messages.push_back(make_message(102, {text}));
        } else if (tk.type == T::Ident && is_reserved_keyword(tk.text)) {
            e.messages.push_back(make_message(156, {tk.text}));
        } else {
            std::string text = tk.type == T::String || tk.type == T::NString ? tk.text
                                                                            : std::string(sql_.substr(tk.begin, tk.end - tk.begin));
            if (tk.type == T::QuotedIdent) text = tk.text;
            e.messages.push_back(make_message(102, {text}));
        }
        e.messages.front().line = tk.line;
        e.aborts_batch = true;
        throw e;
    }
    void expect(std::string_view w) {
        if (!accept(w)) fail();
    }
    void expect_op(std::string_view op) {
        if (!accept_op(op)) fail();
    }

    std::string identifier() {
        const Token& tk = cur();
        if (tk.type == T::QuotedIdent) { ++p_; return tk.text; }
        if (tk.type == T::Ident && !is_reserved_keyword(tk.text)) { ++p_; return tk.text; }
        fail();
    }
    bool at_identifier() const {
        return cur().type == T::QuotedIdent || (cur().type == T::Ident && !is_reserved_keyword(cur().text));
    }
    std::vector<std::string> multipart() {
        std::vector<std::string> parts{identifier()};
        while (is_op(".")) {
            ++p_;
            if (is_op(".")) { parts.emplace_back(); continue; }  // db..table
            parts.push_back(identifier());
        }
        return parts;
    }

    // A table's name, or a table variable's "@t".
    std::vector<std::string> table_name() {
        if (cur().type == T::Variable) {
            ++p_;
            return {t_[p_ - 1].text};
        }
        return multipart();
    }

    std::int64_t integer_literal() {
        bool neg = accept_op("-");
        if (cur().type != T::Integer) fail();
        std::int64_t v = 0;
        std::from_chars(cur().text.data(), cur().text.data() + cur().text.size(), v);
        ++p_;
        return neg ? -v : v;
    }

    TypeRef type_ref() {
        TypeRef r;
        r.name = multipart();
        if (r.name.size() == 1 && iequals(r.name.back(), "xml") && is_op("(")) {
            // xml ([CONTENT | DOCUMENT] schema_collection): typed xml, kept as xml.
            skip_parenthesised();
            return r;
        }
        if (accept_op("(")) {
            if (accept("max")) r.max = true;
            else {
                r.args.push_back(static_cast<int>(integer_literal()));
                if (accept_op(",")) r.args.push_back(static_cast<int>(integer_literal()));
            }
            expect_op(")");
        }
        // "double precision", "national character varying" and similar are not needed here.
        return r;
    }

    // ---- expressions

    // A flat chain (1+1+..., a AND b AND ...) builds a tree as deep as it is long, which
    // evaluating, analysing and freeing it walk recursively: trees deeper than this are
    // refused, as SQL Server refuses what exceeds its stack.
    static constexpr int kMaxExpressionDepth = 1000;
    // The deepest expression of the SELECT being parsed, and of the last one parsed (which the
    // subquery expression built next holds).
    int select_max_ = 0;
    int last_select_depth_ = 0;
    // The SELECT parsed next is a statement of its own, which may hold INTO.
    bool into_allowed_ = false;
    // The SELECT parsed next follows UNION: INTO there is 196.
    bool union_branch_ = false;

    ExprP make(Expr e) {
        int below = 0;
        for (const auto& a : e.args)
            if (a) below = std::max(below, a->depth);
        if (e.select) below = std::max(below, last_select_depth_);
        e.depth = below + 1;
        if (e.depth > kMaxExpressionDepth) {
            SqlError err;
            err.messages.push_back(make_message(8631));
            err.messages.front().line = cur().line;
            err.aborts_batch = true;
            throw err;
        }
        select_max_ = std::max(select_max_, e.depth);
        return std::make_shared<const Expr>(std::move(e));
    }

    // Nesting is bounded so that no text can exhaust the stack.
    int depth_ = 0;
    struct DepthGuard {
        int& d;
        explicit DepthGuard(int& depth, const Parser& p) : d(depth) {
            if (++d > 256) {
                SqlError e;
                e.messages.push_back(make_message(191));
                e.messages.front().line = p.cur().line;
                e.aborts_batch = true;
                --d;
                throw e;
            }
        }
        ~DepthGuard() { --d; }
    };
    ExprP expr() {
        DepthGuard g(depth_, *this);
        // A constant or variable that a comma or closing parenthesis follows is the whole
        // expression (the lists of VALUES and of function arguments are mostly such), so the
        // operator levels have nothing to look for.
        switch (cur().type) {
        case T::String: case T::NString: case T::Integer: case T::Decimal: case T::Float: case T::Variable:
            if (const Token& next = peek(); next.type == T::Op && (next.text == "," || next.text == ")")) return primary();
            break;
        default: break;
        }
        return or_expr();
    }
    ExprP or_expr() {
        ExprP l = and_expr();
        while (accept("or")) {
            Expr e;
            e.kind = Expr::Kind::Or;
            e.args = {l, and_expr()};
            l = make(std::move(e));
        }
        return l;
    }
    ExprP and_expr() {
        ExprP l = not_expr();
        while (accept("and")) {
            Expr e;
            e.kind = Expr::Kind::And;
            e.args = {l, not_expr()};
            l = make(std::move(e));
        }
        return l;
    }
    ExprP not_expr() {
        if (accept("not")) {
            Expr e;
            e.kind = Expr::Kind::Not;
            e.args = {not_expr()};
            return make(std::move(e));
        }
        return predicate();
    }
    bool at_select_start() const {
        return is("select") || (is_op("(") && word_is(peek(), "select"));
    }
    ExprP predicate() {
        // Full-text predicates: CONTAINS ( columns, 'condition' [, LANGUAGE x] ), FREETEXT (...).
        if ((is("contains") || is("freetext")) && peek().type == T::Op && peek().text == "(") {
            Expr e;
            e.kind = Expr::Kind::NotRun;
            e.op = "full-text predicate " + fold(cur().text);
            ++p_;
            skip_parenthesised();
            return make(std::move(e));
        }
        if (accept("exists")) {
            expect_op("(");
            Expr e;
            e.kind = Expr::Kind::Exists;
            e.select = select_stmt();
            expect_op(")");
            return make(std::move(e));
        }
        ExprP l = additive();
        // The old outer join operators *= and =*, which compatibility level 90 and later refuse.
        if (is_op("*=") || (is_op("=") && peek().type == T::Op && peek().text == "*" && peek().begin == cur().end)) {
            SqlError e;
            e.messages.push_back(make_message(4147));
            e.messages.front().line = cur().line;
            e.aborts_batch = true;
            throw e;
        }
        static constexpr std::string_view kCmp[] = {"=", "<>", "!=", "<", ">", "<=", ">=", "!<", "!>"};
        for (auto op : kCmp) {
            if (is_op(op)) {
                ++p_;
                Expr e;
                e.kind = Expr::Kind::Compare;
                e.op = op == "!=" ? "<>" : op == "!<" ? ">=" : op == "!>" ? "<=" : std::string(op);
                e.args = {l, additive()};
                e.exact = exact_collation(*e.args[0]) || exact_collation(*e.args[1]);
                return make(std::move(e));
            }
        }
        bool neg = false;
        if (is("not") && (word_is(peek(), "in") || word_is(peek(), "like") || word_is(peek(), "between"))) {
            ++p_;
            neg = true;
        }
        if (accept("in")) {
            expect_op("(");
            Expr e;
            e.negated = neg;
            if (is("select")) {
                e.kind = Expr::Kind::InSelect;
                e.select = select_stmt();
                e.args = {l};
            } else {
                e.kind = Expr::Kind::InList;
                e.args.push_back(l);
                do e.args.push_back(expr()); while (accept_op(","));
            }
            expect_op(")");
            return make(std::move(e));
        }
        if (accept("like")) {
            Expr e;
            e.kind = Expr::Kind::Like;
            e.negated = neg;
            e.args = {l, additive()};
            if (accept("escape")) e.args.push_back(additive());
            return make(std::move(e));
        }
        if (accept("between")) {
            Expr e;
            e.kind = Expr::Kind::Between;
            e.negated = neg;
            ExprP lo = additive();
            expect("and");
            e.args = {l, lo, additive()};
            return make(std::move(e));
        }
        if (neg) fail();
        if (accept("is")) {
            Expr e;
            e.kind = Expr::Kind::IsNull;
            e.negated = accept("not");
            expect("null");
            e.args = {l};
            return make(std::move(e));
        }
        return l;
    }
    ExprP additive() {
        ExprP l = multiplicative();
        while (is_op("+") || is_op("-") || is_op("&") || is_op("|") || is_op("^")) {
            Expr e;
            e.kind = Expr::Kind::Binary;
            e.op = cur().text;
            ++p_;
            e.args = {l, multiplicative()};
            l = make(std::move(e));
        }
        return l;
    }
    ExprP multiplicative() {
        ExprP l = unary();
        while (is_op("*") || is_op("/") || is_op("%")) {
            Expr e;
            e.kind = Expr::Kind::Binary;
            e.op = cur().text;
            ++p_;
            e.args = {l, unary()};
            l = make(std::move(e));
        }
        return l;
    }
    ExprP unary() {
        DepthGuard g(depth_, *this);
        if (accept_op("-")) {
            ExprP inner = unary();
            if (inner->kind == Expr::Kind::Literal && !is_null(inner->value) && !std::holds_alternative<std::string>(inner->value)) {
                Expr e = *inner;
                if (auto i = std::get_if<std::int64_t>(&e.value)) *i = -*i;
                else if (auto d = std::get_if<double>(&e.value)) *d = -*d;
                else if (auto x = std::get_if<Decimal>(&e.value)) x->unscaled = -x->unscaled;
                return make(std::move(e));
            }
            Expr e;
            e.kind = Expr::Kind::Negate;
            e.args = {inner};
            return make(std::move(e));
        }
        if (accept_op("+")) return unary();
        if (accept_op("~")) {
            Expr e;
            e.kind = Expr::Kind::BitNot;
            e.args = {unary()};
            return make(std::move(e));
        }
        return primary();
    }

    ExprP literal_string(const Token& tk) {
        Expr e;
        e.value = tk.text;
        bool n = tk.type == T::NString;
        std::size_t len = n ? char_length(tk.text) : gbk_length(tk.text);
        e.type = SqlType{n ? TypeId::NVarChar : TypeId::VarChar, static_cast<int>(std::max<std::size_t>(len, 1)), 0, 0};
        return make(std::move(e));
    }

    // Whether an operand names a case-sensitive or binary collation (COLLATE Latin1_General_CS_AS,
    // ..._BIN); the server's own collation ignores case.
    static bool exact_collation(const Expr& operand) {
        if (operand.kind != Expr::Kind::Collate) return false;
        std::string n = fold(operand.name.front());
        return n.find("_cs") != std::string::npos || n.find("_bin") != std::string::npos;
    }

    // A primary expression with the COLLATE clauses that follow it.
    ExprP primary() {
        ExprP e = primary_core();
        while (is("collate")) {
            ++p_;
            Expr c;
            c.kind = Expr::Kind::Collate;
            c.name = {identifier()};
            c.args = {e};
            e = make(std::move(c));
        }
        return e;
    }

    ExprP primary_core() {
        const Token& tk = cur();  // the tokens stay put while the batch is parsed
        switch (tk.type) {
        case T::String: case T::NString: ++p_; return literal_string(tk);
        case T::Integer: case T::Decimal: case T::Float: ++p_; return number_literal(tk);
        case T::Binary: {
            // The engine has no binary types: a binary constant parses, and evaluating one is
            // refused by name.
            ++p_;
            Expr e;
            e.kind = Expr::Kind::NotRun;
            e.op = "The binary constant 0x" + tk.text;
            return make(std::move(e));
        }
        case T::Variable: case T::GlobalVariable: {
            ++p_;
            Expr e;
            e.kind = tk.type == T::Variable ? Expr::Kind::Variable : Expr::Kind::GlobalVariable;
            e.name = {tk.text};
            ExprP v = make(std::move(e));
            return tk.type == T::Variable ? xml_method(v) : v;
        }
        case T::Op:
            if (tk.text == "(") {
                ++p_;
                if (is("select")) {
                    Expr e;
                    e.kind = Expr::Kind::Subquery;
                    e.select = select_stmt();
                    expect_op(")");
                    return xml_method(make(std::move(e)));
                }
                ExprP inner = expr();
                expect_op(")");
                return inner;
            }
            if (tk.text == "*") {
                ++p_;
                Expr e;
                e.kind = Expr::Kind::Star;
                return make(std::move(e));
            }
            if (tk.text == "$") return money_literal();
            if (tk.text == "{") return odbc_escape();
            fail();
        case T::QuotedIdent: case T::Ident: break;
        default: fail();
        }
        if (tk.type == T::Ident) {
            if (ExprP e = keyword_expr(fold(tk.text))) return e;
        }
        return name_or_call(tk);
    }

    // An integer (int, or decimal beyond int's range), decimal or float constant.
    ExprP number_literal(const Token& tk) {
        Expr e;
        if (tk.type == T::Integer) {
            std::int64_t v = 0;
            auto r = std::from_chars(tk.text.data(), tk.text.data() + tk.text.size(), v);
            if (r.ec != std::errc() || v > INT32_MAX) {
                Decimal d;
                parse_decimal(tk.text, d);
                e.value = d;
                e.type = SqlType{TypeId::Decimal, 0, std::max(d.precision, 1), 0};
            } else {
                e.value = v;
                // A constant counts its own digits in decimal arithmetic (5.0 / 2 has scale 6).
                e.type = SqlType{TypeId::Int, 0, static_cast<int>(tk.text.size()), 0};
            }
        } else if (tk.type == T::Decimal) {
            Decimal d;
            parse_decimal(tk.text, d);
            e.value = d;
            e.type = SqlType{TypeId::Decimal, 0, d.precision, d.scale};
        } else {
            e.value = std::strtod(tk.text.c_str(), nullptr);
            e.type = SqlType{TypeId::Float, 0, 0, 0};
        }
        return make(std::move(e));
    }

    // (subquery).method(...): an xml method of a FOR XML ... TYPE subquery. value('.', 'type')
    // is the text of the XML as that type; the other methods parse and are not run.
    ExprP xml_method(ExprP target) {
        if (!is_op(".") || peek().type != T::Ident || !(peek(2).type == T::Op && peek(2).text == "(")) return target;
        ++p_;
        std::string method = fold(cur().text);
        ++p_;
        return xml_call(std::move(target), method);
    }
    // The xml methods; col.value(...) is a method of the column, where a schema's function
    // would be dbo.f(...) or sys.f(...).
    static bool is_xml_method(std::string_view name) {
        return iequals(name, "value") || iequals(name, "query") || iequals(name, "exist") || iequals(name, "modify") ||
               iequals(name, "nodes");
    }
    // method(args) on target, at the "(".
    ExprP xml_call(ExprP target, const std::string& method) {
        ++p_;
        std::vector<ExprP> args;
        if (!accept_op(")")) {
            do args.push_back(expr()); while (accept_op(","));
            expect_op(")");
        }
        auto text_of = [](const ExprP& a) -> const std::string* {
            return a->kind == Expr::Kind::Literal ? std::get_if<std::string>(&a->value) : nullptr;
        };
        // A column's method is not bound as the body compiles: t.x.value(...) may be a function.
        if (method == "value" && target->kind != Expr::Kind::Column && args.size() == 2 && text_of(args[0]) &&
            *text_of(args[0]) == "." && text_of(args[1])) {
            std::string type_text = *text_of(args[1]);
            try {
                Parser type_parser(type_text, tokenize(type_text));
                Expr cast;
                cast.kind = Expr::Kind::Cast;
                cast.cast_type = type_parser.type_ref();
                Expr text;
                text.kind = Expr::Kind::Function;
                text.name = {"$xml_value"};
                text.function = find_function("$xml_value");
                text.args = {target};
                cast.args = {make(std::move(text))};
                return make(std::move(cast));
            } catch (const SqlError&) {
            }
        }
        Expr e;
        e.kind = Expr::Kind::NotRun;
        e.op = "The xml method " + method + "()";
        e.args = {target};
        return make(std::move(e));
    }

    // $12.50, $.5, $3: a money constant. `$` before a word is a pseudo-column ($IDENTITY,
    // $ROWGUID, MERGE's $ACTION), which this server does not evaluate.
    ExprP money_literal() {
        const Token& dollar = cur();
        ++p_;
        const Token& tk = cur();
        Expr e;
        if (tk.begin == dollar.end && tk.type == T::Ident) {
            ++p_;
            e.kind = Expr::Kind::NotRun;
            e.op = "$" + tk.text;
            return make(std::move(e));
        }
        Decimal d;
        if (tk.type == T::Integer || tk.type == T::Decimal) {
            parse_decimal(tk.text, d);
            ++p_;
        }
        e.type = SqlType{TypeId::Money, 0, 19, 4};
        e.value = convert(Value{d}, SqlType{TypeId::Decimal, 0, 38, d.scale}, e.type);
        return make(std::move(e));
    }

    // ODBC escapes: {fn name(args)}, {d 'date'}, {t 'time'}, {ts 'timestamp'}.
    ExprP odbc_escape() {
        ++p_;
        if (cur().type != T::Ident) fail();
        std::string kind = fold(cur().text);
        ExprP e;
        if (kind == "fn") {
            ++p_;
            if (cur().type != T::Ident && cur().type != T::QuotedIdent) fail();
            // ODBC's names for functions SQL Server calls otherwise.
            static const std::pair<std::string_view, std::string_view> kOdbcNames[] = {
                {"ucase", "upper"}, {"lcase", "lower"}, {"now", "getdate"}, {"ifnull", "isnull"}, {"length", "len"}};
            e = keyword_expr(fold(cur().text));
            if (!e) e = name_or_call(cur());
            if (e->kind == Expr::Kind::Function)
                for (const auto& [odbc, ours] : kOdbcNames)
                    if (e->name.front() == odbc) {
                        Expr renamed = *e;
                        renamed.name = {std::string(ours)};
                        renamed.function = find_function(renamed.name.front());
                        e = make(std::move(renamed));
                    }
        } else if (kind == "d" || kind == "t" || kind == "ts") {
            ++p_;
            if (cur().type != T::String && cur().type != T::NString) fail();
            Expr c;
            c.kind = Expr::Kind::Cast;
            c.cast_type.name = {"datetime"};
            c.args = {literal_string(cur())};
            ++p_;
            e = make(std::move(c));
        } else {
            fail();
        }
        expect_op("}");
        return e;
    }

    // NULL, CASE, CAST, CONVERT and the niladic functions (CURRENT_TIMESTAMP, USER ...), at the
    // word `w`; nullptr when the word starts none of them. A reserved word that is no function
    // name is a syntax error here.
    ExprP keyword_expr(const std::string& w) {
        bool call = peek().type == T::Op && peek().text == "(";
        if (w == "null") {
            ++p_;
            Expr e;
            e.type = SqlType{TypeId::Int, 0, 0, 0};
            return make(std::move(e));
        }
        if (w == "case") return case_expr();
        if (w == "identity" && call) return identity_function();
        if (w == "cast" && call) {
            p_ += 2;
            Expr e;
            e.kind = Expr::Kind::Cast;
            e.args = {expr()};
            expect("as");
            e.cast_type = type_ref();
            expect_op(")");
            return make(std::move(e));
        }
        if (w == "convert" && call) {
            p_ += 2;
            Expr e;
            e.kind = Expr::Kind::Cast;
            e.cast_type = type_ref();
            expect_op(",");
            e.args = {expr()};
            if (accept_op(",")) e.style = static_cast<int>(integer_literal());
            expect_op(")");
            return make(std::move(e));
        }
        if ((w == "current_timestamp" || w == "current_user" || w == "user" || w == "session_user" ||
             w == "system_user") && !call) {
            ++p_;
            Expr e;
            e.kind = Expr::Kind::Function;
            e.name = {w == "current_timestamp" ? "getdate" : "user_name"};
            e.function = find_function(e.name.front());
            return make(std::move(e));
        }
        // UPDATE(column): in a trigger, whether the statement set the column.
        bool function_keyword = w == "left" || w == "right" || w == "coalesce" || w == "nullif" ||
                                w == "user_name" || w == "exists" || w == "update";
        if (is_reserved_keyword(w) && !(function_keyword && call)) fail();
        return nullptr;
    }

    // A name: a column reference (db.dbo.t.c, t.*), or a function call.
    ExprP name_or_call(const Token& tk) {
        std::vector<std::string> parts;
        parts.push_back(tk.text);
        ++p_;
        while (is_op(".")) {
            ++p_;
            if (accept_op("*")) {
                Expr e;
                e.kind = Expr::Kind::Star;
                e.name = parts;
                return make(std::move(e));
            }
            if (is_op(".")) { parts.emplace_back(); continue; }
            const Token& nt = cur();
            if (nt.type == T::QuotedIdent || nt.type == T::Ident) { parts.push_back(nt.text); ++p_; }
            else fail();
        }
        if (is_op("(") && parts.size() >= 2 && is_xml_method(parts.back()) && !iequals(parts.front(), "dbo") &&
            !iequals(parts.front(), "sys")) {
            std::string method = fold(parts.back());
            parts.pop_back();
            Expr c;
            c.kind = Expr::Kind::Column;
            c.name = std::move(parts);
            c.line = tk.line;
            return xml_call(make(std::move(c)), method);
        }
        if (is_op("(") ) {
            ++p_;
            Expr e;
            e.kind = Expr::Kind::Function;
            e.name = {fold(parts.back())};
            e.function = find_function(e.name.front());
            if (!accept_op(")")) {
                if (accept("distinct")) e.distinct = true;
                else accept("all");
                do e.args.push_back(expr()); while (accept_op(","));
                expect_op(")");
            }
            if (is("over")) e.over = window(e.function && e.function->aggregate);
            return make(std::move(e));
        }
        Expr e;
        e.kind = Expr::Kind::Column;
        e.name = std::move(parts);
        e.line = tk.line;
        return make(std::move(e));
    }

    // IDENTITY(type [, seed, increment]) in the select list of SELECT ... INTO: the new table's
    // identity column. The type is the cast type, the seed and increment its arguments.
    ExprP identity_function() {
        p_ += 2;
        Expr e;
        e.kind = Expr::Kind::Function;
        e.name = {"identity"};
        e.cast_type = type_ref();
        if (accept_op(",")) {
            e.args.push_back(signed_number());
            expect_op(",");
            e.args.push_back(signed_number());
        }
        expect_op(")");
        return make(std::move(e));
    }
    ExprP signed_number() {
        bool neg = accept_op("-");
        if (cur().type != T::Integer && cur().type != T::Decimal) fail();
        ExprP n = number_literal(cur());
        ++p_;
        if (!neg) return n;
        Expr e;
        e.kind = Expr::Kind::Negate;
        e.args = {n};
        return make(std::move(e));
    }

    // OVER ( [PARTITION BY expr, ...] [ORDER BY item, ...] ). SQL Server 2008 R2 orders only the
    // ranking functions: an aggregate's OVER ends after PARTITION BY, so ORDER BY there is a
    // syntax error.
    std::shared_ptr<const Window> window(bool aggregate) {
        ++p_;
        expect_op("(");
        auto w = std::make_shared<Window>();
        if (accept("partition")) {
            expect("by");
            do w->partition.push_back(expr()); while (accept_op(","));
        }
        if (is("order") && aggregate) {
            // 2008 R2 names the word as a plain token here ("Incorrect syntax near 'order'.").
            SqlError e;
            e.messages.push_back(make_message(102, {std::string(sql_.substr(cur().begin, cur().end - cur().begin))}));
            e.messages.front().line = cur().line;
            e.aborts_batch = true;
            throw e;
        }
        if (is("order")) {
            ++p_;
            expect("by");
            w->order = order_items();
        }
        expect_op(")");
        return w;
    }

    std::vector<OrderItem> order_items() {
        std::vector<OrderItem> items;
        do {
            OrderItem o;
            o.expr = expr();
            if (accept("desc")) o.descending = true;
            else accept("asc");
            items.push_back(std::move(o));
        } while (accept_op(","));
        return items;
    }

    // Skips a parenthesised group from its "(" to past its ")".
    void skip_parenthesised() {
        expect_op("(");
        for (int depth = 1; depth > 0; ++p_) {
            if (at_end()) fail();
            if (is_op("(")) ++depth;
            else if (is_op(")")) --depth;
        }
    }

    ExprP case_expr() {
        expect("case");
        Expr e;
        e.kind = Expr::Kind::Case;
        if (!is("when")) {
            e.simple_case = true;
            e.args.push_back(expr());
        }
        while (accept("when")) {
            e.args.push_back(expr());
            expect("then");
            e.args.push_back(expr());
        }
        if (accept("else")) {
            e.has_else = true;
            e.args.push_back(expr());
        }
        expect("end");
        return make(std::move(e));
    }

    // ---- SELECT

    TableRef table_ref() {
        TableRef r;
        if (is_op("(") && word_is(peek(), "values")) {
            r = values_source();
            table_hints();
            return r;
        }
        if (accept_op("(")) {
            r.derived = select_stmt();
            expect_op(")");
        } else if (cur().type == T::Ident && is_rowset_function(cur().text) && peek().type == T::Op && peek().text == "(") {
            // OPENQUERY, OPENROWSET, CONTAINSTABLE ... (reserved words).
            r.name = {cur().text};
            ++p_;
            table_arguments(r);
        } else if (cur().type == T::Variable && is_op_at(peek(), ".") && word_is(peek(2), "nodes") &&
                   is_op_at(peek(3), "(")) {
            // @x.nodes('path') alias (column): the rows of an xml variable's nodes.
            r.name = {cur().text, "nodes"};
            p_ += 3;
            table_arguments(r);
            r.not_run = "The xml method nodes()";
        } else if (is_op(":") && is_op_at(peek(), ":")) {
            // ::fn_name (args): the old way to call a system table-valued function.
            p_ += 2;
            r.name = multipart();
            if (!is_op("(")) fail();
            table_arguments(r);
        } else {
            r.name = table_name();
            if (is_op("(") && r.name.front()[0] != '@' && !at_old_style_hints()) table_arguments(r);
            // t.column.nodes('path') alias (column): the rows of an xml column's nodes.
            if (r.function && r.name.size() >= 2 && iequals(r.name.back(), "nodes")) r.not_run = "The xml method nodes()";
        }
        if (accept("as")) r.alias = identifier();
        else if (at_identifier() && !is_clause_word()) r.alias = identifier();
        // (select ...) d (a, b), and the column of an xml method's rows.
        if ((r.derived || r.not_run == "The xml method nodes()") && !r.alias.empty() && is_op("("))
            r.columns = column_list();
        if (is("tablesample")) {
            // TABLESAMPLE [SYSTEM] (n [PERCENT | ROWS]) [REPEATABLE (seed)]
            ++p_;
            accept("system");
            skip_parenthesised();
            if (accept("repeatable")) skip_parenthesised();
            r.not_run = "TABLESAMPLE";
        }
        if (r.not_run == "OPENXML" && is("with")) {
            // OPENXML (...) WITH (column type ['pattern'], ...) | WITH table: the rowset's shape.
            ++p_;
            if (is_op("(")) skip_parenthesised();
            else multipart();
            if (accept("as")) r.alias = identifier();
            else if (at_identifier() && !is_clause_word()) r.alias = identifier();
        }
        if (!accept("holdlock")) table_hints();  // FROM t HOLDLOCK: the old form of the hint
        if (r.alias.empty() && !r.derived && (accept("as") || (at_identifier() && !is_clause_word()))) r.alias = identifier();
        while (is("pivot") || is("unpivot")) r = pivot_clause(std::move(r));
        return r;
    }

    // PIVOT (aggregate(column) FOR column IN ([a], ...)) [AS] alias,
    // UNPIVOT (value FOR column IN (a, ...)) [AS] alias: a table source of its own over `source`.
    TableRef pivot_clause(TableRef source) {
        auto pv = std::make_shared<PivotClause>();
        pv->unpivot = is("unpivot");
        ++p_;
        expect_op("(");
        if (pv->unpivot) {
            pv->value_column = identifier();
        } else {
            const Token& at = cur();
            pv->aggregate = expr();
            if (pv->aggregate->kind != Expr::Kind::Function) fail_at(at);
        }
        expect("for");
        pv->column = identifier();
        expect("in");
        expect_op("(");
        do pv->values.push_back(identifier()); while (accept_op(","));
        expect_op(")");
        expect_op(")");
        pv->source = std::make_shared<const TableRef>(std::move(source));
        TableRef r;
        r.pivot = pv;
        accept("as");
        r.alias = identifier();
        return r;
    }

    // The arguments of a table source written as a call: a table-valued function's expressions,
    // or the provider text of a rowset function (OPENQUERY, OPENROWSET, CONTAINSTABLE ...).
    static bool is_rowset_function(std::string_view w) {
        static constexpr std::string_view kRowsetFunctions[] = {"openquery", "openrowset", "opendatasource", "openxml",
                                                                "containstable", "freetexttable"};
        for (auto f : kRowsetFunctions)
            if (iequals(w, f)) return true;
        return false;
    }
    void table_arguments(TableRef& r) {
        if (r.name.size() == 1 && is_rowset_function(r.name.back())) {
            skip_parenthesised();
            r.not_run = upper_word(r.name.back());
            while (accept_op(".")) r.name.push_back(identifier());  // OPENDATASOURCE(...).db.schema.table
            return;
        }
        ++p_;
        r.function = true;
        if (!accept_op(")")) {
            do r.args.push_back(is("default") ? (++p_, default_marker()) : expr()); while (accept_op(","));
            expect_op(")");
        }
    }
    // DEFAULT as a table-valued function's argument.
    ExprP default_marker() {
        Expr e;
        e.kind = Expr::Kind::NotRun;
        e.op = "DEFAULT argument";
        return make(std::move(e));
    }

    static std::string upper_word(std::string w) {
        for (char& c : w)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return w;
    }

    static bool is_table_hint(std::string_view w) {
        static constexpr std::string_view kHints[] = {
            "noexpand",  "index",          "fastfirstrow",     "forceseek",         "forcescan",     "holdlock",
            "nolock",    "nowait",         "paglock",          "readcommitted",     "readcommittedlock",
            "readpast",  "readuncommitted", "repeatableread",  "rowlock",           "serializable",  "tablock",
            "tablockx",  "updlock",        "xlock",            "keepidentity",      "keepdefaults",
            "ignore_constraints", "ignore_triggers", "spatial_window_max_cells"};
        for (auto h : kHints)
            if (iequals(w, h)) return true;
        return false;
    }
    // ( NOLOCK ) after a table name: table hints written without WITH.
    bool at_old_style_hints() const {
        return is_op("(") && peek().type == T::Ident && is_table_hint(peek().text) &&
               !(peek(2).type == T::Op && (peek(2).text == "." || (peek(2).text == "(" && !word_is(peek(), "index"))));
    }

    // [WITH] ( hint [[,] hint ...] ): accepted and without effect, as statements here never
    // wait for one another. A word that is no table hint is SQL Server's 321.
    void table_hints() {
        if (is("with") && peek().type == T::Op && peek().text == "(") ++p_;
        else if (!at_old_style_hints()) return;
        expect_op("(");
        do {
            if (cur().type != T::Ident) fail();
            if (!is_table_hint(cur().text)) {
                SqlError e;
                e.messages.push_back(make_message(321, {cur().text}));
                e.messages.front().line = cur().line;
                e.aborts_batch = true;
                throw e;
            }
            std::string h = fold(cur().text);
            ++p_;
            if (h == "index") {
                // INDEX (ix [, ix ...]) or INDEX = ix; an index by name or number.
                auto index_name = [&] {
                    if (cur().type == T::Integer) ++p_;
                    else identifier();
                };
                if (accept_op("=")) {
                    index_name();
                } else {
                    expect_op("(");
                    do index_name(); while (accept_op(","));
                    expect_op(")");
                }
            } else if (h == "forceseek" && is_op("(")) {
                skip_parenthesised();
            } else if (h == "spatial_window_max_cells") {
                expect_op("=");
                integer_literal();
            }
            accept_op(",");
        } while (!accept_op(")"));
    }

    bool is_clause_word() const {
        if (at_label()) return true;
        static constexpr std::string_view kWords[] = {"where", "group", "order", "having", "inner", "left", "right",
                                                      "join", "cross", "on", "union", "full", "outer", "set"};
        for (auto w : kWords)
            if (is(w)) return true;
        return false;
    }

    // ( table_source joins ): a joined table in parentheses, read into `f` as if written
    // without them; one that a join reads (JOIN (a JOIN b ON ...) ON ...) parses and is not run.
    bool at_joined_table() const {
        return is_op("(") && !word_is(peek(), "select") && !word_is(peek(), "values") && !is_op_at(peek(), "(");
    }
    static bool is_op_at(const Token& t, std::string_view op) { return t.type == T::Op && t.text == op; }
    void joined_table(FromItem& f, bool first) {
        DepthGuard g(depth_, *this);
        expect_op("(");
        FromItem inner;
        if (at_joined_table()) joined_table(inner, true);
        else inner.first = table_ref();
        join_steps(inner);
        expect_op(")");
        if (first) {
            f = std::move(inner);
            return;
        }
        JoinStep j;
        j.table = std::move(inner.first);
        j.table.not_run = "A join of a parenthesised joined table";
        f.joins.push_back(std::move(j));
    }

    void join_steps(FromItem& f) {
        while (auto type = join_word()) {
            JoinStep j;
            j.type = *type;
            if (at_joined_table()) {
                joined_table(f, false);
                j = std::move(f.joins.back());
                f.joins.pop_back();
                j.type = *type;
            } else {
                j.table = table_ref();
            }
            if (j.type != JoinStep::Type::Cross && j.type != JoinStep::Type::CrossApply &&
                j.type != JoinStep::Type::OuterApply) {
                expect("on");
                j.on = expr();
            }
            f.joins.push_back(std::move(j));
        }
    }

    std::vector<FromItem> from_list() {
        std::vector<FromItem> items;
        do {
            FromItem f;
            if (at_joined_table()) joined_table(f, true);
            else f.first = table_ref();
            join_steps(f);
            items.push_back(std::move(f));
        } while (accept_op(","));
        return items;
    }

    // The words of a join or APPLY, read up to the table source that follows them.
    std::optional<JoinStep::Type> join_word() {
        using J = JoinStep::Type;
        if (accept("join")) return J::Inner;
        if (is("inner") && word_is(peek(), "join")) { p_ += 2; return J::Inner; }
        if (is("left") || is("right") || is("full")) {
            J type = is("left") ? J::Left : is("right") ? J::Right : J::Full;
            ++p_;
            accept("outer");
            // Join hints: LEFT LOOP JOIN, INNER HASH JOIN ...
            if (is("loop") || is("hash") || is("merge") || is("remote")) ++p_;
            expect("join");
            return type;
        }
        if (is("cross") && word_is(peek(), "join")) { p_ += 2; return J::Cross; }
        if ((is("cross") || is("outer")) && word_is(peek(), "apply")) {
            J type = is("cross") ? J::CrossApply : J::OuterApply;
            p_ += 2;
            return type;
        }
        if (is("inner") && (word_is(peek(), "loop") || word_is(peek(), "hash") || word_is(peek(), "merge") ||
                            word_is(peek(), "remote")) && word_is(peek(2), "join")) {
            p_ += 3;
            return J::Inner;
        }
        return std::nullopt;
    }

    // A SELECT, with the depth of its deepest expression (unions included) in last_select_depth_.
    SelectP select_stmt() {
        struct Scope {
            Parser& p;
            int saved;
            explicit Scope(Parser& parser) : p(parser), saved(parser.select_max_) { p.select_max_ = 0; }
            ~Scope() {
                p.last_select_depth_ = p.select_max_;
                p.select_max_ = saved;
            }
        } scope(*this);
        return select_body();
    }
    // A query: SELECT ... [UNION | EXCEPT | INTERSECT ...] [ORDER BY] [COMPUTE] [FOR XML], the
    // chain's clauses after its last query kept by its first.
    SelectP select_body() {
        DepthGuard g(depth_, *this);
        std::shared_ptr<Select> head = select_term(), tail = head;
        if (cur().type != T::Ident) return head;  // every clause that may follow starts with a word
        for (;;) {
            if (accept("union")) tail->set_op = Select::SetOp::Union;
            else if (accept("except")) tail->set_op = Select::SetOp::Except;
            else if (accept("intersect")) tail->set_op = Select::SetOp::Intersect;
            else break;
            tail->union_all = tail->set_op == Select::SetOp::Union && accept("all");
            union_branch_ = true;
            std::shared_ptr<Select> next = select_term();
            if (tail->set_op != Select::SetOp::Intersect && is("intersect")) {
                // INTERSECT binds tighter than UNION and EXCEPT: its run is one derived query.
                std::shared_ptr<Select> last = next;
                while (accept("intersect")) {
                    last->set_op = Select::SetOp::Intersect;
                    auto following = select_term();
                    last->union_next = following;
                    last = following;
                }
                next = derived_wrapper(next);
            }
            tail->union_next = next;
            tail = next;
        }
        if (is("order")) {
            ++p_;
            expect("by");
            head->order_by = order_items();
        }
        if (accept("compute")) {
            // COMPUTE aggregate(expr) [, ...] [BY expr, ...]
            do expr(); while (accept_op(","));
            if (accept("by")) do expr(); while (accept_op(","));
            head->not_run = "COMPUTE";
        }
        if (is("for") && (word_is(peek(), "xml") || word_is(peek(), "browse"))) {
            ++p_;
            if (accept("browse")) return head;
            ++p_;
            head->for_xml = std::make_shared<const ForXml>(for_xml());
        }
        return head;
    }

    // One query of a chain: a SELECT up to HAVING, or a query in parentheses (taken whole as a
    // derived table when it is a chain or ordered itself).
    std::shared_ptr<Select> select_term() {
        if (accept_op("(")) {
            SelectP inner = select_stmt();
            select_max_ = std::max(select_max_, last_select_depth_);
            expect_op(")");
            if (!inner->union_next && inner->order_by.empty() && !inner->for_xml) return std::make_shared<Select>(*inner);
            return derived_wrapper(inner);
        }
        expect("select");
        // INTO belongs to the statement's own (first) SELECT only, never to a subquery.
        bool into_allowed = into_allowed_, union_branch = union_branch_;
        into_allowed_ = union_branch_ = false;
        auto s = std::make_shared<Select>();
        if (accept("distinct")) s->distinct = true;
        else accept("all");
        if (accept("top")) {
            if (accept_op("(")) {
                s->top = expr();
                expect_op(")");
            } else {
                s->top = primary();
            }
            accept("percent");
            if (accept("with")) {
                expect("ties");
                s->not_run = "TOP WITH TIES";
            }
        }
        do s->items.push_back(select_item()); while (accept_op(","));
        if (accept("into")) {
            if (union_branch) {
                SqlError e;
                e.messages.push_back(make_message(196));
                e.messages.front().line = t_[p_ - 1].line;
                e.aborts_batch = true;
                throw e;
            }
            if (!into_allowed) fail_at(t_[p_ - 1]);
            s->into = multipart();
        }
        if (accept("from")) s->from = from_list();
        if (accept("where")) s->where = expr();
        if (is("group")) {
            ++p_;
            expect("by");
            group_by(*s);
        }
        if (accept("having")) s->having = expr();
        return s;
    }

    // SELECT * FROM (inner) derived: a query taken whole as one query of a chain.
    std::shared_ptr<Select> derived_wrapper(SelectP inner) {
        auto wrapper = std::make_shared<Select>();
        SelectItem all;
        all.star = true;
        Expr star;
        star.kind = Expr::Kind::Star;
        all.expr = make(std::move(star));
        wrapper->items.push_back(std::move(all));
        FromItem f;
        f.first.derived = std::move(inner);
        f.first.alias = "derived";
        wrapper->from.push_back(std::move(f));
        return wrapper;
    }

    SelectItem select_item() {
        SelectItem item;
        if (cur().type == T::Variable && peek().type == T::Op && peek().text == "=") {
            item.assign_variable = cur().text;
            p_ += 2;
            item.expr = expr();
        } else if (at_identifier() && peek().type == T::Op && peek().text == "=") {
            item.alias = identifier();  // alias = expr
            ++p_;
            item.expr = expr();
        } else if (cur().type == T::String && peek().type == T::Op && peek().text == "=") {
            item.alias = cur().text;
            p_ += 2;
            item.expr = expr();
        } else {
            item.expr = expr();
            if (item.expr->kind == Expr::Kind::Star) {
                item.star = true;
                if (!item.expr->name.empty()) item.star_qualifier = item.expr->name.back();
            } else if (accept("as")) {
                item.alias = cur().type == T::String ? cur().text : identifier();
                if (cur().type == T::String) ++p_;
            } else if (cur().type == T::String) {
                item.alias = cur().text;
                ++p_;
            } else if (at_identifier() && !is("from") && !is_clause_word()) {
                item.alias = identifier();
            }
        }
        return item;
    }

    // GROUP BY [ALL] expr | ROLLUP (...) | CUBE (...) | GROUPING SETS (...) | () [, ...]
    // [WITH ROLLUP | WITH CUBE]; the grouping extensions parse and are not run.
    void group_by(Select& s) {
        if (accept("all")) s.not_run = "GROUP BY ALL";
        bool first = true;
        do {
            if (is("rollup") && peek().type == T::Op && peek().text == "(" && first) {
                // ROLLUP (a, b) as the whole GROUP BY runs as GROUP BY a, b WITH ROLLUP.
                p_ += 2;
                do s.group_by.push_back(expr()); while (accept_op(","));
                expect_op(")");
                s.rollup = true;
                if (is_op(",")) s.not_run = "ROLLUP with other grouping sets";
            } else if ((is("rollup") || is("cube")) && peek().type == T::Op && peek().text == "(") {
                s.not_run = fold(cur().text) == "rollup" ? "ROLLUP with other grouping sets" : "CUBE";
                ++p_;
                skip_parenthesised();
            } else if (is("grouping") && word_is(peek(), "sets")) {
                s.not_run = "GROUPING SETS";
                p_ += 2;
                skip_parenthesised();
            } else if (is_op("(") && peek().type == T::Op && peek().text == ")") {
                s.not_run = "GROUP BY ()";
                p_ += 2;
            } else {
                s.group_by.push_back(expr());
            }
            first = false;
        } while (accept_op(","));
        if (is("with") && (word_is(peek(), "rollup") || word_is(peek(), "cube"))) {
            if (word_is(peek(), "rollup")) s.rollup = true;
            else s.not_run = "WITH CUBE";
            p_ += 2;
        }
    }

    // FOR XML's mode and options, after the words FOR XML.
    ForXml for_xml() {
        ForXml x;
        if (cur().type != T::Ident) fail();
        x.mode = fold(cur().text);
        if (x.mode != "raw" && x.mode != "auto" && x.mode != "explicit" && x.mode != "path") fail();
        ++p_;
        auto name_in_parentheses = [&]() -> std::string {
            expect_op("(");
            if (cur().type != T::String && cur().type != T::NString) fail();
            std::string name = cur().text;
            ++p_;
            expect_op(")");
            return name;
        };
        if ((x.mode == "raw" || x.mode == "path") && is_op("(")) x.element = name_in_parentheses();
        while (accept_op(",")) {
            if (accept("type")) x.type = true;
            else if (accept("root")) x.root = is_op("(") ? name_in_parentheses() : std::string("root");
            else if (accept("elements")) {
                x.elements = true;
                if (!accept("xsinil")) accept("absent");
            }
            else if (accept("binary")) expect("base64");
            else if (accept("xmldata")) continue;
            else if (accept("xmlschema")) { if (is_op("(")) name_in_parentheses(); }
            else fail();
        }
        return x;
    }

    // ---- statements

    std::shared_ptr<Stmt> make_stmt(const Token& start, StmtBody body) {
        auto s = std::make_shared<Stmt>();
        s->body = std::move(body);
        s->line = start.line;
        s->begin = start.begin;
        return s;
    }

    // A statement that ends at byte `end` (its last part already took its ';').
    StmtP with_end(const Token& start, StmtBody body, std::size_t end) {
        auto s = make_stmt(start, std::move(body));
        s->end = end;
        return s;
    }

    // A statement that ends here (at an optional ';').
    StmtP finish(const Token& start, StmtBody body) {
        auto s = make_stmt(start, std::move(body));
        s->end = p_ > 0 ? t_[std::min(p_, t_.size()) - 1].end : 0;
        accept_op(";");
        return s;
    }

    // A WITH that follows another statement of the same list needs a ';' before it (319).
    void refuse_unterminated_with(bool follows_statement) const {
        if (!follows_statement || !is("with") || (p_ > 0 && t_[p_ - 1].type == T::Op && t_[p_ - 1].text == ";")) return;
        SqlError e;
        e.messages.push_back(make_message(319, {cur().text}));
        e.messages.front().line = cur().line;
        e.aborts_batch = true;
        throw e;
    }

    // OPTION ( hint [, ...] ) at the end of a statement; MAXRECURSION n is kept for WITH.
    int max_recursion_ = 100;
    void query_options() {
        if (!is("option") || !(peek().type == T::Op && peek().text == "(")) return;
        p_ += 2;
        static constexpr std::string_view kHints[] = {
            "hash", "order", "merge", "concat", "loop", "expand", "fast", "force", "keep", "keepfixed", "maxdop",
            "optimize", "parameterization", "querytraceon", "recompile", "robust", "use", "table",
            "ignore_nonclustered_columnstore_index", "max_grant_percent", "min_grant_percent"};
        do {
            if (accept("maxrecursion")) {
                max_recursion_ = static_cast<int>(integer_literal());
                continue;
            }
            bool known = false;
            for (auto h : kHints) known = known || is(h);
            if (!known) fail();
            // The hint's words, numbers and parenthesised parts (OPTIMIZE FOR (@a = 1, @b UNKNOWN)).
            while (!is_op(",") && !is_op(")")) {
                if (at_end()) fail();
                if (is_op("(")) skip_parenthesised();
                else ++p_;
            }
        } while (accept_op(","));
        expect_op(")");
    }

    StmtP select_statement(const Token& start) {
        into_allowed_ = true;  // a statement's own SELECT may hold INTO
        SelectP s = select_stmt();
        query_options();
        return finish(start, SelectStmt{std::move(s)});
    }

    // WITH [XMLNAMESPACES (...),] name [(columns)] AS (query) [, ...] statement
    StmtP with_stmt(const Token& start) {
        ++p_;
        WithStmt s;
        if (accept("xmlnamespaces")) {
            skip_parenthesised();
            if (!accept_op(",")) return with_body(start, std::move(s));
        }
        do {
            CommonTable t;
            t.name = identifier();
            if (accept_op("(")) {
                do t.columns.push_back(identifier()); while (accept_op(","));
                expect_op(")");
            }
            expect("as");
            expect_op("(");
            t.select = select_stmt();
            expect_op(")");
            s.tables.push_back(std::move(t));
        } while (accept_op(","));
        return with_body(start, std::move(s));
    }
    StmtP with_body(const Token& start, WithStmt s) {
        if (!is("select") && !is("insert") && !is("update") && !is("delete") && !is("merge") &&
            !(is_op("(") && word_is(peek(), "select")))
            fail();
        max_recursion_ = 100;
        s.statement = statement(false);
        s.max_recursion = max_recursion_;
        auto st = make_stmt(start, std::move(s));
        st->end = t_[std::min(p_, t_.size()) - 1].end;
        return st;
    }

    StmtP statement(bool first) {
        DepthGuard g(depth_, *this);
        const Token start = cur();
        if (start.type == T::Op && start.text == "(" && word_is(peek(), "select")) return select_statement(start);
        if (at_label()) return label_stmt(start);
        if (start.type != T::Ident) fail();
        std::string w = fold(start.text);
        if (w == "select") return select_statement(start);
        if (w == "with") return with_stmt(start);
        if (w == "insert") return insert_stmt(start);
        if (w == "update") return update_stmt(start);
        if (w == "delete") return delete_stmt(start);
        if (w == "create" || w == "alter") {
            refuse_program_statement(start);
            if (w == "create") return create_stmt(start);
            return alter_stmt(start);
        }
        if (w == "drop") return drop_stmt(start);
        if (w == "set") return set_stmt(start);
        if (w == "declare") return declare_stmt(start);
        if (StmtP s = broker_stmt(start, w)) return s;
        if (w == "if" || w == "while" || w == "begin") return control_stmt(start, w);
        if (w == "exec" || w == "execute") return exec_stmt(start);
        if (w == "open" || w == "close" || w == "deallocate" || w == "fetch") return cursor_stmt(start, w);
        if (w == "merge") return merge_stmt(start);
        if (w == "bulk" || w == "readtext" || w == "writetext" || w == "updatetext") return text_stmt(start, w);
        if (auto s = simple_stmt(start, w)) return s;
        // A bare procedure name at the start of a batch runs it, as EXEC does.
        if (first && at_identifier()) return exec_call(start);
        fail();
    }

    // CREATE/ALTER of a stored program must be the only statement of its batch (such a batch is
    // taken apart before parsing, so meeting one here means it is not first).
    void refuse_program_statement(const Token& start) {
        std::string obj = fold(peek().text);
        if (obj != "proc" && obj != "procedure" && obj != "function" && obj != "trigger" && obj != "view") return;
        SqlError e;
        std::string what = obj == "trigger" ? "CREATE TRIGGER" : obj == "view" ? "CREATE VIEW"
                           : obj == "function" ? "CREATE FUNCTION" : "CREATE/ALTER PROCEDURE";
        e.messages.push_back(make_message(111, {what}));
        e.messages.front().line = start.line;
        e.aborts_batch = true;
        throw e;
    }

    // Service Broker's statements: BEGIN DIALOG [CONVERSATION], BEGIN CONVERSATION TIMER, END
    // CONVERSATION, SEND ON CONVERSATION, RECEIVE, GET / MOVE CONVERSATION and WAITFOR (RECEIVE
    // ... | GET CONVERSATION GROUP ...) [, TIMEOUT n]: read to the statement's end, not run.
    StmtP broker_stmt(const Token& start, const std::string& w) {
        bool conversation = word_is(peek(), "conversation");
        if (!((w == "begin" && (conversation || word_is(peek(), "dialog"))) ||
              ((w == "end" || w == "get" || w == "move") && conversation) || (w == "send" && word_is(peek(), "on")) ||
              w == "receive" || (w == "waitfor" && is_op_at(peek(), "("))))
            return nullptr;
        std::string what = upper_word(w) + (w == "receive" || w == "waitfor" ? "" : " " + upper_word(peek().text));
        ++p_;
        if (w == "waitfor") {
            if (!word_is(peek(), "receive") && !(word_is(peek(), "get") && word_is(peek(2), "conversation"))) {
                ++p_;
                fail();
            }
            skip_parenthesised();
            if (accept_op(",")) {
                expect("timeout");
                expr();
            }
        } else {
            skip_to_statement_end();
        }
        return finish(start, UnrunStmt{what});
    }

    // IF, WHILE, BEGIN ... END, BEGIN TRY ... END CATCH and BEGIN TRAN.
    StmtP control_stmt(const Token& start, const std::string& w) {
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
    void transaction_name(TransactionStmt& s) {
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
    bool at_label() const {
        return (cur().type == T::QuotedIdent || (cur().type == T::Ident && !is_reserved_keyword(cur().text))) &&
               peek().type == T::Op && peek().text == ":" && !(peek(2).type == T::Op && peek(2).text == ":");
    }
    StmtP label_stmt(const Token& start) {
        std::string name = fold(cur().text);
        if (!labels_.emplace(name, scopes_.empty() ? 0 : scopes_.back()).second) compile_error(132, {cur().text}, start);
        p_ += 2;
        return finish(start, LabelStmt{std::move(name)});
    }
    // Every GOTO of the batch names a label the batch declares (133), outside any TRY or CATCH
    // block or in one the GOTO is in (1026), as the batch is compiled.
    void check_gotos() const {
        for (const auto& g : gotos_) {
            auto label = labels_.find(fold(g.label));
            int number = label == labels_.end() ? 133 : 0;
            if (!number && label->second && std::find(g.scopes.begin(), g.scopes.end(), label->second) == g.scopes.end())
                number = 1026;
            if (!number) continue;
            Token at;
            at.line = g.line;
            compile_error(number, {g.label}, at);
        }
    }
    struct Goto {
        std::string label;  // as written
        int line = 1;
        std::vector<int> scopes;
    };
    std::map<std::string, int> labels_;  // folded name: the TRY or CATCH block it is in, 0 for none
    std::vector<Goto> gotos_;
    std::vector<int> scopes_;  // the TRY and CATCH blocks being parsed, innermost last
    std::set<std::string> declared_;  // the variables DECLAREd so far (lower case)
    int last_scope_ = 0;

    // BEGIN TRY has been read: statements up to END TRY (at least one), then BEGIN CATCH,
    // statements (maybe none) and END CATCH.
    StmtP try_stmt(const Token& start) {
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
    std::vector<StmtP> statements_until_end() {
        std::vector<StmtP> body;
        while (!is("end") || word_is(peek(), "conversation")) {
            if (at_end()) fail();
            if (accept_op(";")) continue;
            refuse_unterminated_with(!body.empty());
            body.push_back(statement(false));
        }
        return body;
    }

    // The statements of one or two clauses; nullptr when `w` starts none of them.
    StmtP simple_stmt(const Token& start, const std::string& w) {
        // ENABLE / DISABLE TRIGGER and RECONFIGURE change nothing this server keeps (triggers are
        // never run); BACKUP, RESTORE, KILL, SETUSER and REVERT are read to their end, not run.
        if (((w == "enable" || w == "disable") && word_is(peek(), "trigger")) || w == "reconfigure") {
            ++p_;
            return skipped_stmt(start);
        }
        if (w == "backup" || w == "restore" || w == "kill" || w == "setuser" || w == "revert") {
            ++p_;
            skip_to_statement_end();
            return finish(start, UnrunStmt{upper_word(w)});
        }
        if (w == "truncate") {
            ++p_;
            expect("table");
            return finish(start, TruncateStmt{multipart()});
        }
        if (w == "use") {
            ++p_;
            return finish(start, UseStmt{identifier()});
        }
        if (w == "print") {
            ++p_;
            return finish(start, PrintStmt{expr()});
        }
        if (w == "commit" || w == "rollback" || w == "save") {
            ++p_;
            using A = TransactionStmt::Action;
            TransactionStmt s;
            s.action = w == "commit" ? A::Commit : w == "rollback" ? A::Rollback : A::Save;
            if (accept("tran") || accept("transaction")) transaction_name(s);
            else if (w == "save") fail();
            else accept("work");
            if (w == "save" && s.name.empty() && !s.name_variable) fail();
            return finish(start, std::move(s));
        }
        if (w == "goto") {
            ++p_;
            const Token& name = cur();
            std::string label = identifier();
            gotos_.push_back({label, name.line, scopes_});
            return finish(start, GotoStmt{fold(label)});
        }
        if (w == "return") {
            ++p_;
            ReturnStmt s;
            if (!at_end() && !starts_statement() && !is_op(";")) s.value = expr();
            return finish(start, std::move(s));
        }
        if (w == "break" || w == "continue") {
            ++p_;
            if (w == "break") return finish(start, BreakStmt{});
            return finish(start, ContinueStmt{});
        }
        if (w == "waitfor") {
            ++p_;
            WaitForStmt s;
            if (accept("time")) s.until_time = true;
            else if (!accept("delay")) fail();
            s.delay = primary();
            return finish(start, std::move(s));
        }
        if (w == "raiserror") return raiserror_stmt(start);
        if (w == "grant" || w == "revoke" || w == "deny") return permission_stmt(start, w == "revoke");
        if (w == "dbcc" || w == "checkpoint") {
            ++p_;
            return skipped_stmt(start);
        }
        return nullptr;
    }

    // RAISERROR (message, severity, state [, argument ...]) [WITH option [, option ...]], or the
    // older RAISERROR number 'text' [, argument ...] (severity 16).
    StmtP raiserror_stmt(const Token& start) {
        ++p_;
        RaiserrorStmt s;
        if (accept_op("(")) {
            do s.args.push_back(expr()); while (accept_op(","));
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
                if (accept("seterror")) s.seterror = true;
                else if (accept("log")) s.log = true;
                else if (!accept("nowait")) fail();
            } while (accept_op(","));
        }
        return finish(start, std::move(s));
    }

    // GRANT | DENY | REVOKE [GRANT OPTION FOR] permission [(columns)] [, ...]
    //     [ON [class ::] object [(columns)]] {TO | FROM} principal [, ...]
    //     [WITH GRANT OPTION] [CASCADE] [AS principal]
    StmtP permission_stmt(const Token& start, bool revoke) {
        ++p_;
        PermissionStmt s;
        if (revoke && accept("grant")) {
            expect("option");
            expect("for");
        }
        // The permissions: words (SELECT, EXECUTE, VIEW DEFINITION, CREATE TABLE, ALL
        // PRIVILEGES ...), each with an optional column list.
        bool any = false;
        while (!at_end() && !is("on") && !is("to") && !(revoke && is("from"))) {
            if (cur().type != T::Ident) fail();
            ++p_;
            any = true;
            if (accept_op("(")) {
                identifier();
                while (accept_op(",")) identifier();
                expect_op(")");
            }
            if (!accept_op(",") && !is("on") && !is("to") && !(revoke && is("from")) && cur().type != T::Ident) fail();
        }
        if (!any) fail();
        if (accept("on")) {
            // A securable class: OBJECT::, SCHEMA:: ...
            if (cur().type == T::Ident && peek().type == T::Op && peek().text == ":") {
                s.securable_class = cur().text;
                ++p_;
                expect_op(":");
                expect_op(":");
            }
            s.object = multipart();
            if (accept_op("(")) {
                identifier();
                while (accept_op(",")) identifier();
                expect_op(")");
            }
        }
        if (!accept("to") && !(revoke && accept("from"))) fail();
        auto principal = [&] {
            if (cur().type != T::Ident && cur().type != T::QuotedIdent) fail();
            s.principals.push_back(cur().text);
            ++p_;
        };
        principal();
        while (accept_op(",")) principal();
        if (accept("with")) {
            expect("grant");
            expect("option");
        }
        accept("cascade");
        if (accept("as")) principal();
        return finish(start, std::move(s));
    }

    // A statement accepted and skipped to its end.
    StmtP skipped_stmt(const Token& start) {
        skip_to_statement_end();
        return finish(start, NoopStmt{});
    }

    bool starts_statement() const {
        static constexpr std::string_view kWords[] = {
            "select", "insert", "update", "delete", "create", "alter", "drop", "if", "begin", "end",
            "commit", "rollback", "use", "set", "declare", "print", "exec", "execute", "grant",
            "return", "while", "else", "truncate", "raiserror", "revoke", "deny", "break", "continue", "waitfor",
            "goto", "save", "merge", "bulk", "readtext", "writetext", "updatetext",
            "open", "close", "fetch", "deallocate", "receive", "send", "backup", "restore", "reconfigure",
            "kill", "setuser", "revert"};
        if (at_label()) return true;
        for (auto w : kWords)
            if (is(w)) return true;
        return false;
    }

    void skip_to_statement_end() {
        int depth = 0;
        while (!at_end()) {
            if (is_op("(")) ++depth;
            else if (is_op(")")) --depth;
            else if (depth == 0 && (is_op(";") || starts_statement())) return;
            ++p_;
        }
    }

    StmtP insert_stmt(const Token& start) {
        ++p_;
        InsertStmt s;
        accept("into");
        s.table = table_name();
        if (is("with")) table_hints();
        if (is_op("(") && !word_is(peek(), "select")) {
            ++p_;
            do {
                s.column_lines.push_back(cur().line);
                s.columns.push_back(identifier());
            } while (accept_op(","));
            expect_op(")");
        }
        s.output = output_clause();
        if (accept("values")) {
            do s.rows.push_back(values_row()); while (accept_op(","));
        } else if (is("default") && word_is(peek(), "values")) {
            p_ += 2;
            s.default_values = true;
        } else if (at_select_start()) {
            s.select = select_stmt();
            query_options();
        } else if (is("exec") || is("execute")) {
            s.exec = exec_stmt(cur());
            std::size_t end = s.exec->end;
            return with_end(start, std::move(s), end);
        } else {
            fail();
        }
        return finish(start, std::move(s));
    }

    // OUTPUT item, ... [INTO target [(columns)]], and a second OUTPUT after an OUTPUT INTO.
    OutputP output_clause() {
        if (!is("output")) return nullptr;
        auto out = std::make_shared<OutputClause>();
        while (accept("output")) {
            std::vector<SelectItem> items;
            do items.push_back(select_item()); while (accept_op(","));
            if (accept("into")) {
                if (cur().type == T::Variable) {
                    out->into = {cur().text};
                    ++p_;
                } else {
                    out->into = multipart();
                }
                if (is_op("(") && !word_is(peek(), "select")) out->into_columns = column_list();
            } else {
                out->items = std::move(items);
            }
            if (out->into.empty()) break;
        }
        return out;
    }

    // ( expr | DEFAULT, ... ) of INSERT ... VALUES; DEFAULT is a null expression.
    std::vector<ExprP> values_row() {
        expect_op("(");
        std::vector<ExprP> row;
        do {
            if (is("default")) {
                ++p_;
                row.push_back(nullptr);
            } else {
                row.push_back(expr());
            }
        } while (accept_op(","));
        expect_op(")");
        return row;
    }

    // A compound assignment at the current token (`+=`, `-=`, `*=`, `/=`, `%=`, `&=`, `|=`, `^=`):
    // `target op= value` as `target = target op value`; `target` is a column or a variable.
    // nullptr (nothing read) when the token is none of them.
    ExprP compound_assignment(Expr target) {
        static constexpr std::string_view kCompound[] = {"+=", "-=", "*=", "/=", "%=", "&=", "|=", "^="};
        const Token& tk = cur();
        if (tk.type != T::Op || std::find(std::begin(kCompound), std::end(kCompound), tk.text) == std::end(kCompound))
            return nullptr;
        ++p_;
        Expr e;
        e.kind = Expr::Kind::Binary;
        e.op = tk.text.substr(0, 1);
        e.args = {make(std::move(target)), expr()};
        return make(std::move(e));
    }

    // SET's list: column | @variable = value | DEFAULT, or column += value.
    std::vector<Assignment> assignments() {
        std::vector<Assignment> list;
        do {
            Assignment a;
            a.line = cur().line;
            if (cur().type == T::Variable) { a.column = {cur().text}; ++p_; }
            else a.column = multipart();
            if (a.column.size() >= 2 && iequals(a.column.back(), "modify") && is_op("(")) {
                // SET column.modify('xml dml'): the column takes the changed xml.
                a.column.pop_back();
                Expr col;
                col.kind = Expr::Kind::Column;
                col.name = a.column;
                col.line = a.line;
                a.value = xml_call(make(std::move(col)), "modify");
                list.push_back(std::move(a));
                continue;
            }
            Expr col;
            col.kind = a.column.size() == 1 && a.column.front().rfind('@', 0) == 0 ? Expr::Kind::Variable : Expr::Kind::Column;
            col.name = a.column;
            col.line = a.line;
            if (ExprP v = compound_assignment(std::move(col))) {
                a.value = std::move(v);
            } else {
                expect_op("=");
                if (is("default")) { ++p_; a.value = nullptr; }
                else a.value = expr();
            }
            list.push_back(std::move(a));
        } while (accept_op(","));
        return list;
    }

    StmtP merge_stmt(const Token& start) {
        ++p_;
        MergeStmt s;
        if (accept("top")) {
            expect_op("(");
            s.top = expr();
            expect_op(")");
            accept("percent");
        }
        accept("into");
        s.target = multipart();
        table_hints();
        if (accept("as")) s.target_alias = identifier();
        else if (at_identifier() && !is("using")) s.target_alias = identifier();
        expect("using");
        if (is_op("(") && word_is(peek(), "values")) {
            s.source = values_source();
        } else {
            std::size_t source_start = p_;
            s.source = table_ref();
            if (!s.source.alias.empty() && accept_op("(")) {
                s.source_columns = column_names();
                expect_op(")");
            } else if (is("join") || is("inner") || is("left") || is("right") || is("cross")) {
                p_ = source_start;
                s.joined_source = from_list();
            }
        }
        expect("on");
        s.on = expr();
        while (accept("when")) s.clauses.push_back(merge_clause());
        if (s.clauses.empty()) fail();
        if (accept("output")) {
            // The OUTPUT clause is parsed to its end only: running it is refused.
            s.output = true;
            skip_to_statement_end();
        }
        query_options();
        if (!is_op(";")) compile_error(10713, {}, cur().type == T::End ? t_[p_ > 0 ? p_ - 1 : 0] : cur());
        return finish(start, std::move(s));
    }
    // An error found while the batch is compiled: the batch fails as on a syntax error.
    [[noreturn]] void compile_error(int number, const std::vector<std::string>& args, const Token& at) const {
        SqlError e;
        e.messages.push_back(make_message(number, args));
        e.messages.front().line = at.line;
        e.aborts_batch = true;
        throw e;
    }

    // (VALUES (...), ...) [AS] alias (columns): read as the SELECTs of its rows joined by UNION ALL.
    TableRef values_source() {
        p_ += 2;
        std::vector<std::vector<ExprP>> rows;
        do {
            const Token& at = cur();
            rows.push_back(values_row());
            for (const auto& e : rows.back())
                if (!e) fail_at(at);
            if (rows.back().size() != rows.front().size()) compile_error(10709, {}, at);
        } while (accept_op(","));
        expect_op(")");
        TableRef r;
        accept("as");
        r.alias = identifier();
        // The rows' values have no names of their own: the column list names them (8155 without).
        if (!is_op("(")) compile_error(8155, {"1", r.alias}, t_[p_ - 1]);
        ++p_;
        std::vector<std::string> columns = column_names();
        expect_op(")");
        if (columns.size() != rows.front().size())
            compile_error(rows.front().size() > columns.size() ? 8158 : 8159, {r.alias}, t_[p_ - 1]);
        SelectP next;
        for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
            auto select = std::make_shared<Select>();
            for (std::size_t i = 0; i < row->size(); ++i) select->items.push_back(SelectItem{(*row)[i], columns[i]});
            select->union_next = next;
            select->union_all = next != nullptr;
            next = select;
        }
        r.derived = next;
        return r;
    }
    MergeClause merge_clause() {
        MergeClause c;
        using W = MergeClause::When;
        using A = MergeClause::Action;
        if (accept("not")) {
            expect("matched");
            c.when = W::NotMatchedByTarget;
            if (accept("by")) {
                if (accept("source")) c.when = W::NotMatchedBySource;
                else expect("target");
            }
        } else {
            expect("matched");
        }
        if (accept("and")) c.condition = expr();
        expect("then");
        if (c.when == W::NotMatchedByTarget) {
            expect("insert");
            c.action = A::Insert;
            if (accept_op("(")) {
                c.columns = column_names();
                expect_op(")");
            }
            if (is("default") && word_is(peek(), "values")) {
                p_ += 2;
                c.default_values = true;
            } else {
                expect("values");
                c.values = values_row();
            }
        } else if (accept("update")) {
            expect("set");
            c.assignments = assignments();
        } else {
            expect("delete");
            c.action = A::Delete;
        }
        return c;
    }
    std::vector<std::string> column_names() {
        std::vector<std::string> names;
        do names.push_back(identifier()); while (accept_op(","));
        return names;
    }

    // BULK INSERT table FROM 'file' [WITH (option [= value], ...)]; READTEXT table.column ptr
    // offset size [HOLDLOCK]; WRITETEXT [BULK] table.column ptr [WITH LOG] data; UPDATETEXT
    // [BULK] table.column ptr {NULL | offset} {NULL | length} [WITH LOG] [data | table.column ptr].
    StmtP text_stmt(const Token& start, const std::string& w) {
        ++p_;
        if (w == "bulk") {
            expect("insert");
            multipart();
            expect("from");
            if (cur().type != T::String && cur().type != T::NString && cur().type != T::Variable) fail();
            ++p_;
            if (accept("with")) bulk_options();
            return finish(start, UnrunStmt{"BULK INSERT"});
        }
        if (w != "readtext") accept("bulk");
        multipart();
        unary();
        if (w == "readtext") {
            unary();
            unary();
            accept("holdlock");
        } else if (w == "updatetext") {
            unary();
            unary();
        }
        if (is("with") && word_is(peek(), "log")) p_ += 2;
        if (w == "writetext") {
            expr();
        } else if (w == "updatetext" && !at_end() && !is_op(";") && !starts_statement()) {
            if (at_identifier()) {
                multipart();
                unary();
            } else {
                expr();
            }
        }
        std::string what = w == "readtext" ? "READTEXT" : w == "writetext" ? "WRITETEXT" : "UPDATETEXT";
        return finish(start, UnrunStmt{what});
    }
    void bulk_options() {
        expect_op("(");
        do {
            if (cur().type != T::Ident) fail();
            bool order = is("order");
            ++p_;
            if (order) {
                expect_op("(");
                do {
                    identifier();
                    if (!accept("asc")) accept("desc");
                } while (accept_op(","));
                expect_op(")");
            } else if (accept_op("=")) {
                if (cur().type != T::String && cur().type != T::NString && cur().type != T::Integer &&
                    cur().type != T::Ident && cur().type != T::Variable)
                    fail();
                ++p_;
            }
        } while (accept_op(","));
        expect_op(")");
    }

    StmtP update_stmt(const Token& start) {
        ++p_;
        // UPDATE STATISTICS: this server keeps no statistics.
        if (accept("statistics")) return skipped_stmt(start);
        UpdateStmt s;
        if (accept("top")) { expect_op("("); expr(); expect_op(")"); accept("percent"); }
        s.table = table_name();
        if (at_identifier() && !is("set") && !at_label()) s.alias = identifier();
        table_hints();
        expect("set");
        s.assignments = assignments();
        s.output = output_clause();
        if (accept("from")) s.from = from_list();
        if (accept("where")) where_clause(s.where, s.current_of);
        query_options();
        return finish(start, std::move(s));
    }

    // WHERE condition | WHERE CURRENT OF [GLOBAL] cursor
    void where_clause(ExprP& where, std::optional<CursorName>& current_of) {
        if (is("current") && word_is(peek(), "of")) {
            p_ += 2;
            current_of = cursor_name();
            return;
        }
        where = expr();
    }

    StmtP delete_stmt(const Token& start) {
        ++p_;
        DeleteStmt s;
        if (accept("top")) { expect_op("("); expr(); expect_op(")"); accept("percent"); }
        accept("from");
        s.table = table_name();
        if (at_identifier() && !is("where") && !is("from") && !is("output") && !at_label()) s.alias = identifier();
        table_hints();
        s.output = output_clause();
        if (accept("from")) s.from = from_list();
        if (accept("where")) where_clause(s.where, s.current_of);
        query_options();
        return finish(start, std::move(s));
    }

    void skip_on_filegroup(Placement* placement = nullptr) {
        // ON [PRIMARY] / TEXTIMAGE_ON [PRIMARY] / WITH (options)
        for (;;) {
            if (is("on") || is("textimage_on")) {
                bool textimage = is("textimage_on");
                ++p_;
                std::string name;
                if (cur().type == T::QuotedIdent || cur().type == T::Ident || cur().type == T::String) name = cur().text;
                else fail();
                ++p_;
                bool scheme = false;
                if (accept_op("(")) { identifier(); expect_op(")"); scheme = true; }
                if (placement) {
                    if (textimage) placement->textimage_on = true;
                    if (!scheme) placement->filegroups.push_back(name);
                }
                continue;
            }
            if (at_key_options()) {
                key_options();
                continue;
            }
            return;
        }
    }

    // WITH (options) or WITH FILLFACTOR = n after a key or a table: the options are skipped.
    bool at_key_options() const {
        return is("with") && (is_op_at(peek(), "(") || word_is(peek(), "fillfactor"));
    }
    // A key's old form is the one option WITH FILLFACTOR = n (a comma goes on to the next column).
    void key_options() {
        ++p_;
        if (is_op("(")) {
            skip_parenthesised();
            return;
        }
        expect("fillfactor");
        expect_op("=");
        if (cur().type != T::Integer) fail();
        ++p_;
    }

    std::vector<std::string> column_list() {
        std::vector<std::string> cols;
        expect_op("(");
        do {
            cols.push_back(identifier());
            if (!accept("asc")) accept("desc");
        } while (accept_op(","));
        expect_op(")");
        return cols;
    }

    // After WITH: ( option = value, ... ), or the old form FILLFACTOR = n, PAD_INDEX, ... An option
    // the statement does not know fails as the batch compiles (155). Gives (option, value) lower case.
    std::vector<std::pair<std::string, std::string>> index_options(std::string_view statement) {
        static const std::set<std::string, std::less<>> kOptions = {
            "pad_index",       "fillfactor",       "sort_in_tempdb", "ignore_dup_key",  "statistics_norecompute",
            "drop_existing",   "online",           "allow_row_locks", "allow_page_locks", "maxdop",
            "data_compression"};
        static const std::set<std::string, std::less<>> kOldForm = {
            "pad_index", "fillfactor", "sort_in_tempdb", "ignore_dup_key", "statistics_norecompute", "drop_existing"};
        bool listed = accept_op("(");
        std::vector<std::pair<std::string, std::string>> options;
        do {
            const Token& at = cur();
            if (at.type != T::Ident) fail();
            std::string option = fold(at.text);
            if (!(listed ? kOptions : kOldForm).count(option)) compile_error(155, {at.text, std::string(statement)}, at);
            ++p_;
            std::string value = "on";
            if (listed || option == "fillfactor" || is_op("=")) {
                expect_op("=");
                if (cur().type != T::Ident && cur().type != T::Integer) fail();
                value = fold(cur().text);
                ++p_;
            }
            if (option == "data_compression" && is("on") && word_is(peek(), "partitions")) {
                p_ += 2;  // ON PARTITIONS (n [TO m], ...)
                skip_parenthesised();
            }
            options.emplace_back(std::move(option), std::move(value));
        } while (accept_op(","));
        if (listed) expect_op(")");
        return options;
    }

    std::optional<bool> clustered_word() {
        if (accept("clustered")) return true;
        if (accept("nonclustered")) return false;
        return std::nullopt;
    }

    ExprP default_expr() {
        // DEFAULT value: a literal, a function call or a parenthesized expression.
        return unary();
    }

    ConstraintDef table_constraint() {
        ConstraintDef c;
        if (accept("constraint")) c.name = identifier();
        if (accept("primary")) {
            expect("key");
            c.kind = ConstraintDef::Kind::PrimaryKey;
            c.clustered = clustered_word();
            c.columns = column_list();
        } else if (accept("unique")) {
            c.kind = ConstraintDef::Kind::Unique;
            c.clustered = clustered_word();
            c.columns = column_list();
        } else if (accept("default")) {
            c.kind = ConstraintDef::Kind::Default;
            c.default_value = default_expr();
            expect("for");
            c.for_column = identifier();
        } else if (is("check")) {
            check_constraint(c);
        } else if (accept("foreign")) {
            expect("key");
            c.columns = column_list();
            references_constraint(c);
        } else {
            fail();
        }
        skip_on_filegroup();
        return c;
    }

    // CHECK [NOT FOR REPLICATION] (condition): the columns the condition reads.
    void check_constraint(ConstraintDef& c) {
        expect("check");
        c.kind = ConstraintDef::Kind::Check;
        if (accept("not")) { expect("for"); expect("replication"); }
        expect_op("(");
        ExprP cond = expr();
        expect_op(")");
        std::function<void(const Expr&)> walk = [&](const Expr& e) {
            if (e.kind == Expr::Kind::Column && !e.name.empty()) {
                bool seen = false;
                for (const auto& n : c.check_columns) seen = seen || iequals(n, e.name.back());
                if (!seen) c.check_columns.push_back(e.name.back());
            }
            for (const auto& a : e.args)
                if (a) walk(*a);
        };
        walk(*cond);
    }
    // REFERENCES table [(columns)] [ON DELETE | ON UPDATE {CASCADE | NO ACTION | SET NULL | SET DEFAULT}]
    void references_constraint(ConstraintDef& c) {
        expect("references");
        c.kind = ConstraintDef::Kind::Foreign;
        c.references = multipart();
        if (is_op("(")) c.referenced_columns = column_list();
        while (accept("on")) {
            if (!accept("delete")) expect("update");
            if (accept("cascade")) continue;
            if (accept("no")) { expect("action"); continue; }
            expect("set");
            if (!accept("null")) expect("default");
        }
        if (accept("not")) { expect("for"); expect("replication"); }
    }

    bool at_constraint_start() const {
        return is("constraint") || is("primary") || is("unique") || is("check") || is("foreign");
    }

    ColumnDef column_def() {
        ColumnDef c;
        c.name = identifier();
        if (accept("as")) {
            c.computed = expr();
            if (accept("persisted")) null_word();
            return c;
        }
        c.type = type_ref();
        for (;;) {
            if (accept("collate")) { c.collation = identifier(); continue; }
            if (accept("identity")) {
                c.identity = true;
                if (accept_op("(")) {
                    c.seed = integer_literal();
                    expect_op(",");
                    c.increment = integer_literal();
                    expect_op(")");
                }
                if (is("not") && word_is(peek(), "for")) {
                    p_ += 2;
                    expect("replication");
                }
                continue;
            }
            if (accept("null")) { c.nullable = true; continue; }
            if (is("not") && word_is(peek(), "null")) { p_ += 2; c.nullable = false; continue; }
            if (is("constraint") && (word_is(peek(2), "default") || word_is(peek(2), "primary") || word_is(peek(2), "unique"))) {
                ++p_;
                std::string n = identifier();
                if (is("default")) c.default_name = n;
                else c.key_name = n;
                continue;
            }
            // [CONSTRAINT name] CHECK (...) | [CONSTRAINT name] [FOREIGN KEY] REFERENCES t [(c)]
            if (is("check") || is("references") || is("foreign") ||
                (is("constraint") && (word_is(peek(2), "check") || word_is(peek(2), "references") ||
                                      word_is(peek(2), "foreign")))) {
                ConstraintDef k;
                if (accept("constraint")) k.name = identifier();
                if (is("check")) {
                    check_constraint(k);
                } else {
                    if (accept("foreign")) expect("key");
                    references_constraint(k);
                }
                k.columns = {c.name};
                c.constraints.push_back(std::move(k));
                continue;
            }
            if (accept("default")) { c.default_value = default_expr(); continue; }
            if (is("primary")) {
                ++p_;
                expect("key");
                c.primary_key = true;
                c.key_clustered = clustered_word();
                skip_on_filegroup();  // the key's WITH (options) and ON filegroup
                continue;
            }
            if (accept("unique")) {
                c.unique = true;
                c.key_clustered = clustered_word();
                skip_on_filegroup();  // the key's WITH (options) and ON filegroup
                continue;
            }
            if (accept("rowguidcol")) continue;
            return c;
        }
    }

    StmtP create_stmt(const Token& start) {
        ++p_;
        if (accept("table")) {
            CreateTableStmt s;
            s.table = multipart();
            expect_op("(");
            do {
                if (is_op(")")) break;
                if (at_constraint_start()) s.constraints.push_back(table_constraint());
                else s.columns.push_back(column_def());
            } while (accept_op(","));
            expect_op(")");
            skip_on_filegroup(&s.placement);
            return finish(start, std::move(s));
        }
        if (accept("database")) {
            CreateDatabaseStmt s{identifier()};
            if (accept("collate")) identifier();
            return finish(start, std::move(s));
        }
        if (is("unique") || is("clustered") || is("nonclustered") || is("index")) {
            CreateIndexStmt s;
            s.unique = accept("unique");
            s.clustered = clustered_word();
            expect("index");
            s.index = identifier();
            expect("on");
            s.table = multipart();
            s.columns = column_list();
            if (accept("include")) {
                expect_op("(");
                s.include = column_names();
                expect_op(")");
            }
            if (accept("where")) s.filter = expr();
            if (accept("with")) {
                for (const auto& [option, value] : index_options("CREATE INDEX")) {
                    if (option == "drop_existing") s.drop_existing = value == "on";
                    if (option == "ignore_dup_key") s.ignore_dup_key = value == "on";
                }
            }
            skip_on_filegroup(&s.placement);
            if (accept("filestream_on")) {
                if (cur().type != T::Ident && cur().type != T::QuotedIdent && cur().type != T::String) fail();
                ++p_;
            }
            return finish(start, std::move(s));
        }
        if (accept("login")) {
            CreateLoginStmt s;
            s.login = identifier();
            expect("with");
            do {
                std::string opt = fold(identifier());
                expect_op("=");
                std::string value;
                if (cur().type == T::String || cur().type == T::NString) { value = cur().text; ++p_; }
                else value = identifier();
                s.options.emplace_back(opt, value);
            } while (accept_op(","));
            return finish(start, std::move(s));
        }
        if (accept("type")) {
            CreateTypeStmt s;
            s.type = multipart();
            expect("from");
            s.base = type_ref();
            s.nullable = null_word();
            return finish(start, std::move(s));
        }
        if (is("user") || is("role")) {
            // CREATE USER name [{FOR | FROM} LOGIN login | WITHOUT LOGIN] [WITH DEFAULT_SCHEMA = s]
            // CREATE ROLE name [AUTHORIZATION owner]
            CreatePrincipalStmt s;
            s.role = accept("role");
            if (!s.role) expect("user");
            s.name = identifier();
            s.login = s.name;
            if (s.role) {
                if (accept("authorization")) identifier();
            } else {
                if (accept("for") || accept("from")) {
                    expect("login");
                    s.login = identifier();
                } else if (accept("without")) {
                    expect("login");
                    s.login.clear();
                }
                if (accept("with")) {
                    expect("default_schema");
                    expect_op("=");
                    s.default_schema = identifier();
                }
            }
            return finish(start, std::move(s));
        }
        if (accept("schema") || accept("statistics")) return skipped_stmt(start);
        if (StmtP s = unrun_index_kind(start, "CREATE")) return s;
        fail();
    }

    // CREATE / ALTER / DROP of a full-text index or catalogue, an XML or spatial index or an XML
    // schema collection: read to the statement's end; running one is refused as not run.
    StmtP unrun_index_kind(const Token& start, std::string_view verb) {
        std::string what;
        if (is("fulltext") && (word_is(peek(), "index") || word_is(peek(), "catalog"))) {
            what = "FULLTEXT " + upper_word(peek().text);
        } else if (verb == "CREATE" && is("primary") && word_is(peek(), "xml") && word_is(peek(2), "index")) {
            what = "PRIMARY XML INDEX";
        } else if (verb == "CREATE" && (is("xml") || is("spatial")) && word_is(peek(), "index")) {
            what = upper_word(cur().text) + " INDEX";
        } else if (is("xml") && word_is(peek(), "schema") && word_is(peek(2), "collection")) {
            what = "XML SCHEMA COLLECTION";
        } else {
            return nullptr;
        }
        skip_to_statement_end();
        return finish(start, UnrunStmt{std::string(verb) + " " + what});
    }

    // [NOT] NULL after a type; nullopt when neither is written.
    std::optional<bool> null_word() {
        if (accept("null")) return true;
        if (is("not") && word_is(peek(), "null")) {
            p_ += 2;
            return false;
        }
        return std::nullopt;
    }

    StmtP alter_stmt(const Token& start) {
        ++p_;
        if (accept("database")) return alter_database(start);
        if (accept("login") || accept("user")) return skipped_stmt(start);
        if (accept("index")) return alter_index(start);
        if (StmtP s = unrun_index_kind(start, "ALTER")) return s;
        expect("table");
        auto name = multipart();
        if (accept("with")) {
            if (!accept("nocheck")) expect("check");
        }
        if (accept("add")) {
            AlterTableAddStmt s;
            s.table = std::move(name);
            do {
                if (at_constraint_start()) s.constraints.push_back(table_constraint());
                else {
                    accept("column");
                    s.columns.push_back(column_def());
                    if (is("with") && word_is(peek(), "values")) { p_ += 2; s.with_values = true; }
                }
            } while (accept_op(","));
            return finish(start, std::move(s));
        }
        if (accept("alter")) {
            expect("column");
            AlterColumnStmt s;
            s.table = std::move(name);
            s.column = identifier();
            s.type = type_ref();
            if (accept("collate")) s.collation = identifier();
            s.nullable = null_word();
            return finish(start, std::move(s));
        }
        if (accept("drop")) {
            AlterTableDropStmt s;
            s.table = std::move(name);
            if (accept("column")) s.columns = true;
            else accept("constraint");
            bool mixed = false;
            do {
                // DROP CONSTRAINT a, COLUMN b: each name may say its kind again.
                if (accept("column")) mixed = mixed || !s.columns;
                else if (accept("constraint")) mixed = mixed || s.columns;
                s.names.push_back(identifier());
            } while (accept_op(","));
            if (mixed) return finish(start, UnrunStmt{"ALTER TABLE DROP of constraints and columns together"});
            return finish(start, std::move(s));
        }
        // CHECK / NOCHECK CONSTRAINT, and ENABLE / DISABLE TRIGGER (triggers are never run here).
        if (accept("nocheck") || accept("check")) return skipped_stmt(start);
        if ((is("enable") || is("disable")) && word_is(peek(), "trigger")) return skipped_stmt(start);
        fail();
    }

    // ALTER DATABASE name SET option [, option ...] [WITH {ROLLBACK IMMEDIATE | ROLLBACK AFTER n
    // [SECONDS] | NO_WAIT}], or another ALTER DATABASE form: skipped, changing nothing. SET here is
    // the statement's own, not the start of a SET statement.
    StmtP alter_database(const Token& start) {
        if (!at_identifier()) fail();
        ++p_;
        if (!accept("set")) return skipped_stmt(start);
        int depth = 0;
        for (;;) {
            if (at_end() || (depth == 0 && (is_op(";") || is("with") || starts_statement()))) break;
            if (is_op("(")) ++depth;
            else if (is_op(")")) --depth;
            ++p_;
        }
        if (accept("with")) {
            if (accept("rollback")) {
                if (accept("after")) {
                    if (cur().type != T::Integer) fail();
                    ++p_;
                    accept("seconds");
                } else {
                    expect("immediate");
                }
            } else {
                expect("no_wait");
            }
        }
        return finish(start, NoopStmt{});
    }

    // ALTER INDEX {name | ALL} ON table
    //   {REBUILD [PARTITION = {ALL | n}] [WITH (options)] | REORGANIZE [PARTITION = n] [WITH (LOB_COMPACTION = ...)]
    //    | DISABLE | SET (options)}
    StmtP alter_index(const Token& start) {
        AlterIndexStmt s;
        if (!accept("all")) s.index = identifier();
        expect("on");
        s.table = multipart();
        if (cur().type != T::Ident) fail();
        s.action = fold(cur().text);
        if (s.action != "rebuild" && s.action != "reorganize" && s.action != "disable" && s.action != "set") fail();
        ++p_;
        if (s.action == "set") {
            if (!is_op("(")) fail();
            index_options("ALTER INDEX");
        } else if (s.action != "disable") {
            if (accept("partition")) {
                expect_op("=");
                if (!accept("all")) expr();
            }
            if (accept("with")) {
                if (s.action == "reorganize") {
                    expect_op("(");
                    expect("lob_compaction");
                    expect_op("=");
                    if (!accept("on")) expect("off");
                    expect_op(")");
                } else {
                    if (!is_op("(")) fail();
                    index_options("ALTER INDEX");
                }
            }
        }
        return finish(start, std::move(s));
    }

    StmtP drop_stmt(const Token& start) {
        ++p_;
        if (StmtP u = unrun_index_kind(start, "DROP")) return u;
        DropStmt s;
        std::string kind = fold(cur().text);
        if (cur().type != T::Ident) fail();
        ++p_;
        if (kind == "proc") kind = "procedure";
        static constexpr std::string_view kKinds[] = {"table", "database", "index", "procedure", "function",
                                                      "trigger", "view", "type", "login", "user", "role",
                                                      "default", "statistics", "rule", "schema"};
        if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds)) fail_at(t_[p_ - 1]);
        if (is("if") && word_is(peek(), "exists")) { p_ += 2; s.if_exists = true; }
        do {
            auto n = multipart();
            if (kind == "index" && accept("on")) {
                auto t = multipart();
                t.push_back(n.back());
                n = t;
            }
            s.objects.push_back(std::move(n));
        } while (accept_op(","));
        s.object_kind = std::move(kind);
        return finish(start, std::move(s));
    }

    StmtP set_stmt(const Token& start) {
        ++p_;
        if (cur().type == T::Variable && is_op_at(peek(), ".")) {
            // SET @x.modify('xml dml')
            ExprP call = primary();
            if (call->kind != Expr::Kind::NotRun) fail();
            return finish(start, UnrunStmt{"SET @variable.modify()"});
        }
        if (cur().type == T::Variable) {
            SetVariableStmt s;
            s.variable = cur().text;
            ++p_;
            Expr v;
            v.kind = Expr::Kind::Variable;
            v.name = {s.variable};
            if (ExprP value = compound_assignment(std::move(v))) {
                s.value = std::move(value);
            } else {
                expect_op("=");
                if (accept("cursor")) s.cursor = cursor_def(false, false);
                else s.value = expr();
            }
            return finish(start, std::move(s));
        }
        if (cur().type != T::Ident) fail();
        std::string first = fold(cur().text);
        if (first == "transaction") {
            ++p_;
            expect("isolation");
            expect("level");
            SetIsolationStmt s;
            while (cur().type == T::Ident && (is("read") || is("uncommitted") || is("committed") || is("repeatable") ||
                                              is("serializable") || is("snapshot"))) {
                s.level += (s.level.empty() ? "" : " ") + fold(cur().text);
                ++p_;
            }
            if (s.level.empty()) fail();
            return finish(start, std::move(s));
        }
        if (first == "identity_insert") {
            ++p_;
            SetIdentityInsertStmt s;
            s.table = multipart();
            if (accept("on")) s.on = true;
            else expect("off");
            return finish(start, std::move(s));
        }
        SetOptionStmt s;
        do {
            if (cur().type != T::Ident) fail();
            s.options.push_back(fold(cur().text));
            ++p_;
        } while (accept_op(","));
        if (accept("on")) s.on = true;
        else if (accept("off")) s.on = false;
        else if (cur().type == T::Integer || cur().type == T::Ident || cur().type == T::String ||
                 cur().type == T::QuotedIdent || is_op("-")) {
            std::string v = cur().text;
            if (accept_op("-")) {
                if (cur().type != T::Integer) fail();  // SET DEADLOCK_PRIORITY -5
                v = "-" + cur().text;
            }
            ++p_;
            s.value = std::move(v);
        } else {
            fail();
        }
        return finish(start, std::move(s));
    }

    StmtP declare_stmt(const Token& start) {
        ++p_;
        if (cur().type != T::Variable) return declare_cursor_stmt(start);
        DeclareStmt s;
        do {
            if (cur().type != T::Variable) fail();
            Declaration d;
            d.variable = cur().text;
            // Variables are the batch's, whatever block declares them (134 as the batch compiles).
            if (!declared_.insert(d.variable).second) compile_error(134, {d.variable}, cur());
            ++p_;
            accept("as");
            if (is("table")) {
                ++p_;
                d.table = table_type();
            } else if (accept("cursor")) {
                d.cursor = true;
            } else {
                d.type = type_ref();
                if (accept_op("=")) d.initial = expr();
            }
            s.variables.push_back(std::move(d));
        } while (accept_op(","));
        return finish(start, std::move(s));
    }

    // ( column definitions and table constraints ) of a table variable.
    std::shared_ptr<const TableTypeDef> table_type() {
        auto t = std::make_shared<TableTypeDef>();
        expect_op("(");
        do {
            if (is_op(")") && !t->columns.empty()) break;  // a trailing comma, as CREATE TABLE allows
            if (at_constraint_start()) t->constraints.push_back(table_constraint());
            else t->columns.push_back(column_def());
        } while (accept_op(","));
        expect_op(")");
        return t;
    }

    // DECLARE name [INSENSITIVE] [SCROLL] CURSOR FOR select ... (the ISO form), or
    // DECLARE name CURSOR [options] FOR select ...
    StmtP declare_cursor_stmt(const Token& start) {
        DeclareCursorStmt s;
        s.name = identifier();
        bool insensitive = accept("insensitive");
        bool scroll = accept("scroll");
        expect("cursor");
        s.cursor = cursor_def(insensitive, scroll);
        return finish(start, std::move(s));
    }

    // The options after CURSOR, FOR select and its FOR READ ONLY / FOR UPDATE [OF columns].
    CursorDefP cursor_def(bool insensitive, bool scroll) {
        // FORWARD_ONLY unless SCROLL, STATIC, KEYSET or DYNAMIC says otherwise (the ISO form:
        // unless SCROLL).
        auto c = std::make_shared<CursorDef>();
        c->scroll = scroll;
        c->snapshot = c->read_only = insensitive;
        bool iso = insensitive || scroll, forward_only = false;
        while (!iso && cur().type == T::Ident && !is("for")) {
            std::string w = fold(cur().text);
            if (w == "local") c->local = true;
            else if (w == "forward_only") forward_only = true;
            else if (w == "scroll" || w == "dynamic") c->scroll = true;
            else if (w == "keyset") c->scroll = c->snapshot = true;
            else if (w == "static") c->scroll = c->snapshot = c->read_only = true;
            else if (w == "fast_forward" || w == "read_only") c->read_only = true;
            else if (w != "global" && w != "scroll_locks" && w != "optimistic" && w != "type_warning")
                fail();
            ++p_;
        }
        if (forward_only) c->scroll = false;
        expect("for");
        c->select = select_stmt();
        if (accept("for")) {
            if (accept("read")) {
                expect("only");
                c->read_only = true;
            } else {
                expect("update");
                if (accept("of")) do c->update_columns.push_back(identifier()); while (accept_op(","));
            }
        }
        return c;
    }

    // [GLOBAL] cursor_name | @cursor_variable
    CursorName cursor_name() {
        CursorName n;
        if (cur().type == T::Variable) {
            n.name = cur().text;
            ++p_;
            return n;
        }
        if (is("global") && (peek().type == T::Ident || peek().type == T::QuotedIdent)) {
            ++p_;
            n.global = true;
        }
        n.name = identifier();
        return n;
    }

    // OPEN, CLOSE, DEALLOCATE cursor; FETCH [NEXT | PRIOR | FIRST | LAST | ABSOLUTE n |
    // RELATIVE n] [FROM] cursor [INTO @v, ...]
    StmtP cursor_stmt(const Token& start, const std::string& w) {
        ++p_;
        if (w != "fetch") {
            using A = CursorStmt::Action;
            CursorStmt s{w == "open" ? A::Open : w == "close" ? A::Close : A::Deallocate, cursor_name()};
            return finish(start, std::move(s));
        }
        FetchStmt s;
        using D = FetchStmt::Direction;
        static constexpr std::pair<std::string_view, D> kDirections[] = {
            {"next", D::Next}, {"prior", D::Prior}, {"first", D::First},
            {"last", D::Last}, {"absolute", D::Absolute}, {"relative", D::Relative}};
        for (const auto& [word, direction] : kDirections) {
            if (!is(word)) continue;
            // A direction word that FROM, a cursor or its number follows (else it names the cursor).
            const Token& next = peek();
            bool number = direction == D::Absolute || direction == D::Relative;
            bool names_cursor = next.type == T::Ident || next.type == T::QuotedIdent || next.type == T::Variable;
            if (!number && !names_cursor) break;
            ++p_;
            s.direction = direction;
            if (number) s.offset = unary();
            break;
        }
        accept("from");
        s.cursor = cursor_name();
        if (accept("into")) {
            do {
                if (cur().type != T::Variable) fail();
                s.into.push_back(cur().text);
                ++p_;
            } while (accept_op(","));
        }
        return finish(start, std::move(s));
    }

    // return_variable: EXEC @r = procedure, where the procedure's return code goes.
    StmtP exec_call(const Token& start, std::string return_variable = {}) {
        ExecStmt s;
        s.return_variable = std::move(return_variable);
        s.procedure = table_name();  // EXEC @name: the procedure whose name the variable holds
        if (!at_end() && !is_op(";") && !starts_statement()) {
            do {
                std::string nm;
                if (cur().type == T::Variable && peek().type == T::Op && peek().text == "=") {
                    nm = cur().text;
                    p_ += 2;
                }
                s.arg_names.push_back(nm);
                if (at_identifier() && !(peek().type == T::Op && (peek().text == "(" || peek().text == "."))) {
                    // A bare word argument is a string, as in EXEC sp_addtype u_x, 'varchar(10)'.
                    s.args.push_back(literal_string(cur()));
                    ++p_;
                } else if (is("default")) {
                    // DEFAULT: the parameter's own default, which for the system procedures
                    // here is the same as not giving it (NULL).
                    ++p_;
                    Expr null;
                    null.type = SqlType{TypeId::Int, 0, 0, 0};
                    s.args.push_back(make(std::move(null)));
                } else {
                    s.args.push_back(expr());
                }
                accept("output");
                accept("out");
            } while (accept_op(","));
        }
        if (is("with") && word_is(peek(), "recompile")) p_ += 2;
        return finish(start, std::move(s));
    }

    StmtP exec_stmt(const Token& start) {
        ++p_;
        if (accept("as")) {
            // EXECUTE AS {CALLER | SELF | OWNER | USER = 'name' | LOGIN = 'name'} [WITH ...]
            skip_to_statement_end();
            return finish(start, UnrunStmt{"EXECUTE AS"});
        }
        if (accept_op("(")) {
            ExecStringStmt s{expr()};
            expect_op(")");
            return finish(start, std::move(s));
        }
        std::string return_variable;
        if (cur().type == T::Variable && peek().type == T::Op && peek().text == "=") {
            return_variable = cur().text;
            p_ += 2;
        }
        return exec_call(start, return_variable);
    }
};

}  // namespace

Batch parse_batch(std::string_view sql) { return parse_batch(sql, tokenize(sql)); }

Batch parse_batch(std::string_view sql, std::vector<Token> tokens) {
    Parser p(sql, std::move(tokens));
    return p.batch();
}

}  // namespace tsql
