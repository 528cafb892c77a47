// The engine's T-SQL parser: one recursive-descent class whose rules live in one file per statement
// family (parser_expressions.cpp, parser_queries.cpp, parser_data.cpp, parser_definitions.cpp,
// parser_control.cpp, parser_other.cpp; parser.cpp holds the shared reading of tokens and the
// table that dispatches a statement by its first word). Only the parser's files include this.
#pragma once

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "errors.h"
#include "function_table.h"
#include "parser.h"

namespace tsql::parsing {

using T = Token::Type;

class Parser {
public:
    Parser(std::string_view sql, std::vector<Token> tokens) : sql_(sql), t_(std::move(tokens)) {}
    Batch batch();

private:
    std::string_view sql_;
    std::vector<Token> t_;
    std::size_t p_ = 0;

    // Past the end every read sees the End token, whatever a rule consumed.
    const Token& cur() const { return t_[std::min(p_, t_.size() - 1)]; }
    const Token& peek(std::size_t n = 1) const { return t_[std::min(p_ + n, t_.size() - 1)]; }
    bool at_end() const { return cur().type == T::End; }
    static bool word_is(const Token& t, std::string_view w) {
        return t.type == T::Ident && iequals(t.text, w);
    }
    bool is(std::string_view w) const { return word_is(cur(), w); }
    bool is_op(std::string_view op) const { return cur().type == T::Op && cur().text == op; }

    [[noreturn]] void fail() const { fail_at(cur()); }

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

    static bool is_op_at(const Token& t, std::string_view op) { return t.type == T::Op && t.text == op; }

    // MAXRECURSION n of the statement's OPTION clause, kept for WITH.
    int max_recursion_ = 100;

    struct Goto {
        std::string label;  // as written
        int line = 1;
        std::vector<int> scopes;
    };
    std::map<std::string, int> labels_;  // folded name: the TRY or CATCH block it is in, 0 for none
    std::vector<Goto> gotos_;
    std::vector<int> scopes_;         // the TRY and CATCH blocks being parsed, innermost last
    std::set<std::string> declared_;  // the variables DECLAREd so far (lower case)
    int last_scope_ = 0;

    // ---- parser.cpp: the tokens, names and types, and the statements' framing and dispatch
    bool accept(std::string_view w);
    bool accept_op(std::string_view op);
    [[noreturn]] void fail_at(const Token& tk) const;
    void expect(std::string_view w);
    void expect_op(std::string_view op);
    std::string identifier();
    bool at_identifier() const;
    std::vector<std::string> multipart();
    std::vector<std::string> table_name();
    std::int64_t integer_literal();
    TypeRef type_ref();
    void skip_parenthesised();
    static std::string upper_word(std::string w);
    std::shared_ptr<Stmt> make_stmt(const Token& start, StmtBody body);
    StmtP with_end(const Token& start, StmtBody body, std::size_t end);
    StmtP finish(const Token& start, StmtBody body);
    void refuse_unterminated_with(bool follows_statement) const;
    StmtP statement(bool first);
    void refuse_program_statement(const Token& start);
    using StatementRule = StmtP (Parser::*)(const Token& start);
    static const std::unordered_map<std::string_view, StatementRule>& statement_rules();
    StmtP skipped_stmt(const Token& start);
    bool starts_statement() const;
    void skip_to_statement_end();
    [[noreturn]] void compile_error(int number, const std::vector<std::string>& args, const Token& at) const;

    // ---- parser_expressions.cpp
    ExprP make(Expr e);
    ExprP expr();
    ExprP or_expr();
    ExprP and_expr();
    ExprP not_expr();
    bool at_select_start() const;
    ExprP predicate();
    ExprP additive();
    ExprP multiplicative();
    ExprP unary();
    ExprP literal_string(const Token& tk);
    static bool exact_collation(const Expr& operand);
    ExprP primary();
    ExprP primary_core();
    ExprP number_literal(const Token& tk);
    ExprP xml_method(ExprP target);
    static bool is_xml_method(std::string_view name);
    ExprP xml_call(ExprP target, const std::string& method);
    ExprP money_literal();
    ExprP odbc_escape();
    ExprP keyword_expr(const std::string& w);
    ExprP name_or_call(const Token& tk);
    ExprP identity_function();
    ExprP signed_number();
    std::shared_ptr<const Window> window(bool aggregate);
    std::vector<OrderItem> order_items();
    ExprP case_expr();

    // ---- parser_queries.cpp
    TableRef table_ref();
    TableRef pivot_clause(TableRef source);
    static bool is_rowset_function(std::string_view w);
    void table_arguments(TableRef& r);
    ExprP default_marker();
    static bool is_table_hint(std::string_view w);
    bool at_old_style_hints() const;
    void table_hints();
    bool is_clause_word() const;
    bool at_joined_table() const;
    void joined_table(FromItem& f, bool first);
    void join_steps(FromItem& f);
    std::vector<FromItem> from_list();
    std::optional<JoinStep::Type> join_word();
    SelectP select_stmt();
    SelectP select_body();
    std::shared_ptr<Select> select_term();
    std::shared_ptr<Select> derived_wrapper(SelectP inner);
    SelectItem select_item();
    void group_by(Select& s);
    ForXml for_xml();
    void query_options();
    StmtP select_statement(const Token& start);
    StmtP with_stmt(const Token& start);
    StmtP with_body(const Token& start, WithStmt s);
    TableRef values_source();

    // ---- parser_data.cpp
    StmtP insert_stmt(const Token& start);
    OutputP output_clause();
    std::vector<ExprP> values_row();
    ExprP compound_assignment(Expr target);
    std::vector<Assignment> assignments();
    StmtP merge_stmt(const Token& start);
    MergeClause merge_clause();
    std::vector<std::string> column_names();
    StmtP text_stmt(const Token& start);
    void bulk_options();
    StmtP update_stmt(const Token& start);
    void where_clause(ExprP& where, std::optional<CursorName>& current_of);
    StmtP delete_stmt(const Token& start);
    StmtP truncate_stmt(const Token& start);

    // ---- parser_definitions.cpp
    void skip_on_filegroup(Placement* placement = nullptr);
    bool at_key_options() const;
    void key_options();
    std::vector<std::string> column_list();
    std::vector<std::pair<std::string, std::string>> index_options(std::string_view statement);
    std::optional<bool> clustered_word();
    ExprP default_expr();
    ConstraintDef table_constraint();
    void check_constraint(ConstraintDef& c);
    void references_constraint(ConstraintDef& c);
    bool at_constraint_start() const;
    ColumnDef column_def();
    StmtP create_stmt(const Token& start);
    StmtP unrun_index_kind(const Token& start, std::string_view verb);
    std::optional<bool> null_word();
    StmtP alter_stmt(const Token& start);
    StmtP alter_database(const Token& start);
    std::vector<DatabaseFileSpec> database_files();
    StmtP alter_login(const Token& start);
    StmtP alter_index(const Token& start);
    StmtP drop_stmt(const Token& start);
    std::shared_ptr<const TableTypeDef> table_type();

    // ---- parser_control.cpp
    StmtP control_stmt(const Token& start);
    void transaction_name(TransactionStmt& s);
    StmtP begin_stmt(const Token& start);
    StmtP transaction_stmt(const Token& start);
    StmtP goto_stmt(const Token& start);
    StmtP return_stmt(const Token& start);
    StmtP loop_exit_stmt(const Token& start);
    StmtP waitfor_stmt(const Token& start);
    bool at_label() const;
    StmtP label_stmt(const Token& start);
    void check_gotos() const;
    StmtP try_stmt(const Token& start);
    std::vector<StmtP> statements_until_end();
    StmtP raiserror_stmt(const Token& start);

    // ---- parser_other.cpp
    StmtP broker_stmt(const Token& start);
    StmtP permission_stmt(const Token& start);
    StmtP set_stmt(const Token& start);
    StmtP declare_stmt(const Token& start);
    StmtP declare_cursor_stmt(const Token& start);
    CursorDefP cursor_def(bool insensitive, bool scroll);
    CursorName cursor_name();
    StmtP cursor_stmt(const Token& start);
    StmtP exec_call(const Token& start, std::string return_variable = {});
    StmtP exec_stmt(const Token& start);
    StmtP use_stmt(const Token& start);
    StmtP print_stmt(const Token& start);
    StmtP trigger_switch_stmt(const Token& start);
    StmtP word_skipped_stmt(const Token& start);
    StmtP unrun_stmt(const Token& start);
    StmtP backup_stmt(const Token& start);
    StmtP restore_stmt(const Token& start);
    void backup_database_name(std::string& name, ExprP& variable);
    ExprP backup_device();
    int stats_option();
};

}  // namespace tsql::parsing
