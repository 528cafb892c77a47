// The parser's rules of one statement family. Data statements: INSERT, UPDATE, DELETE, MERGE, OUTPUT, BULK
// INSERT and the text statements.
#include "parser_impl.h"

namespace tsql::parsing {

StmtP Parser::insert_stmt(const Token& start) {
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
        do s.rows.push_back(values_row());
        while (accept_op(","));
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
OutputP Parser::output_clause() {
    if (!is("output")) return nullptr;
    auto out = std::make_shared<OutputClause>();
    while (accept("output")) {
        std::vector<SelectItem> items;
        do items.push_back(select_item());
        while (accept_op(","));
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
std::vector<ExprP> Parser::values_row() {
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
ExprP Parser::compound_assignment(Expr target) {
    static constexpr std::string_view kCompound[] = {"+=", "-=", "*=", "/=", "%=", "&=", "|=", "^="};
    const Token& tk = cur();
    if (tk.type != T::Op ||
        std::find(std::begin(kCompound), std::end(kCompound), tk.text) == std::end(kCompound))
        return nullptr;
    ++p_;
    Expr e;
    e.kind = Expr::Kind::Binary;
    e.op = tk.text.substr(0, 1);
    e.args = {make(std::move(target)), expr()};
    return make(std::move(e));
}

// SET's list: column | @variable = value | DEFAULT, or column += value.
std::vector<Assignment> Parser::assignments() {
    std::vector<Assignment> list;
    do {
        Assignment a;
        a.line = cur().line;
        if (cur().type == T::Variable) {
            a.column = {cur().text};
            ++p_;
        } else
            a.column = multipart();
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
        col.kind = a.column.size() == 1 && a.column.front().rfind('@', 0) == 0 ? Expr::Kind::Variable
                                                                               : Expr::Kind::Column;
        col.name = a.column;
        col.line = a.line;
        if (ExprP v = compound_assignment(std::move(col))) {
            a.value = std::move(v);
        } else {
            expect_op("=");
            if (is("default")) {
                ++p_;
                a.value = nullptr;
            } else
                a.value = expr();
        }
        list.push_back(std::move(a));
    } while (accept_op(","));
    return list;
}

StmtP Parser::merge_stmt(const Token& start) {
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
    if (accept("as"))
        s.target_alias = identifier();
    else if (at_identifier() && !is("using"))
        s.target_alias = identifier();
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

MergeClause Parser::merge_clause() {
    MergeClause c;
    using W = MergeClause::When;
    using A = MergeClause::Action;
    if (accept("not")) {
        expect("matched");
        c.when = W::NotMatchedByTarget;
        if (accept("by")) {
            if (accept("source"))
                c.when = W::NotMatchedBySource;
            else
                expect("target");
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

std::vector<std::string> Parser::column_names() {
    std::vector<std::string> names;
    do names.push_back(identifier());
    while (accept_op(","));
    return names;
}

// BULK INSERT table FROM 'file' [WITH (option [= value], ...)]; READTEXT table.column ptr
// offset size [HOLDLOCK]; WRITETEXT [BULK] table.column ptr [WITH LOG] data; UPDATETEXT
// [BULK] table.column ptr {NULL | offset} {NULL | length} [WITH LOG] [data | table.column ptr].
StmtP Parser::text_stmt(const Token& start) {
    const std::string w = fold(start.text);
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

void Parser::bulk_options() {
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

StmtP Parser::update_stmt(const Token& start) {
    ++p_;
    // UPDATE STATISTICS: this server keeps no statistics.
    if (accept("statistics")) return skipped_stmt(start);
    UpdateStmt s;
    if (accept("top")) {
        expect_op("(");
        expr();
        expect_op(")");
        accept("percent");
    }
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
void Parser::where_clause(ExprP& where, std::optional<CursorName>& current_of) {
    if (is("current") && word_is(peek(), "of")) {
        p_ += 2;
        current_of = cursor_name();
        return;
    }
    where = expr();
}

StmtP Parser::delete_stmt(const Token& start) {
    ++p_;
    DeleteStmt s;
    if (accept("top")) {
        expect_op("(");
        expr();
        expect_op(")");
        accept("percent");
    }
    accept("from");
    s.table = table_name();
    if (at_identifier() && !is("where") && !is("from") && !is("output") && !at_label())
        s.alias = identifier();
    table_hints();
    s.output = output_clause();
    if (accept("from")) s.from = from_list();
    if (accept("where")) where_clause(s.where, s.current_of);
    query_options();
    return finish(start, std::move(s));
}

StmtP Parser::truncate_stmt(const Token& start) {
    ++p_;
    expect("table");
    return finish(start, TruncateStmt{multipart()});
}

}  // namespace tsql::parsing
