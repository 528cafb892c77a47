// The parsed form of a T-SQL batch: expressions and statements of the subset the engine runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "value.h"

namespace tsql {

struct Expr;
struct Select;
struct Stmt;
using ExprP = std::shared_ptr<const Expr>;
using SelectP = std::shared_ptr<const Select>;
using StmtP = std::shared_ptr<const Stmt>;

// A written type: a built-in name with its arguments, or an alias type's name.
struct TypeRef {
    std::vector<std::string> name;  // parts, last is the type name
    std::vector<int> args;
    bool max = false;
    std::string text() const;
};

struct Expr {
    enum class Kind {
        Literal, Column, Variable, GlobalVariable, Negate, BitNot, Binary, And, Or, Not, Compare,
        Like, IsNull, InList, InSelect, Exists, Subquery, Function, Case, Between, Cast, Star,
    };
    Kind kind = Kind::Literal;
    Value value;                    // Literal
    SqlType type;                   // Literal's type; Cast's target
    std::vector<std::string> name;  // Column parts; Function / Variable name (lower case)
    std::string op;                 // Binary / Compare operator
    std::vector<ExprP> args;
    SelectP select;                 // InSelect, Exists, Subquery
    bool negated = false;           // NOT IN, NOT LIKE, IS NOT NULL, NOT BETWEEN
    bool distinct = false;          // COUNT(DISTINCT x)
    bool has_else = false;          // Case: last arg is the ELSE value
    bool simple_case = false;       // Case: first arg is the operand
    TypeRef cast_type;              // Cast target as written (alias types resolved at run time)
    int style = -1;                 // CONVERT style
};

struct SelectItem {
    ExprP expr;
    std::string alias;
    bool star = false;
    std::string star_qualifier;
    std::string assign_variable;  // SELECT @v = expr
};

struct TableRef {
    std::vector<std::string> name;
    std::string alias;
    SelectP derived;  // ( select ) alias
};

struct JoinStep {
    enum class Type { Cross, Inner, Left, Right } type = Type::Inner;
    TableRef table;
    ExprP on;
};

struct FromItem {
    TableRef first;
    std::vector<JoinStep> joins;
};

struct OrderItem {
    ExprP expr;
    bool descending = false;
};

struct Select {
    bool distinct = false;
    ExprP top;
    std::vector<SelectItem> items;
    std::vector<FromItem> from;
    ExprP where;
    std::vector<ExprP> group_by;
    ExprP having;
    std::vector<OrderItem> order_by;
    SelectP union_next;
    bool union_all = false;
};

struct ColumnDef {
    std::string name;
    TypeRef type;
    std::string collation;
    std::optional<bool> nullable;
    bool identity = false;
    std::int64_t seed = 1, increment = 1;
    ExprP default_value;
    std::string default_name;
    bool primary_key = false;
    bool unique = false;
    std::string key_name;
    std::optional<bool> key_clustered;
};

struct ConstraintDef {
    enum class Kind { PrimaryKey, Unique, Default, Check, Foreign } kind = Kind::PrimaryKey;
    std::string name;
    std::optional<bool> clustered;
    std::vector<std::string> columns;
    ExprP default_value;
    std::string for_column;
};

struct Assignment {
    std::vector<std::string> column;  // column parts or variable
    ExprP value;
};

struct Stmt {
    enum class Kind {
        Select, Insert, Update, Delete, Truncate,
        CreateTable, CreateDatabase, CreateIndex, CreateLogin, CreateType, CreateProgram,
        AlterTableAdd, AlterTableAlterColumn, AlterTableDrop,
        Drop, Use, SetOption, SetVariable, Declare, Print, If, While, Block,
        BeginTran, Commit, Rollback, Exec, ExecString, Return, Raiserror, Noop,
        Break, Continue, WaitFor,
    };
    Kind kind = Kind::Noop;
    int line = 1;
    std::size_t begin = 0, end = 0;  // byte range in the batch text

    // Names: target table / database / index / program / login / type.
    std::vector<std::string> name;
    std::string word;  // option name, drop object kind ("table", "procedure", ...), ...
    std::vector<std::string> words;  // SET option list / option values
    bool flag = false;               // ON for SET options; IF EXISTS for DROP; UNIQUE index; WITH VALUES
    std::optional<bool> clustered;

    SelectP select;                 // Select; Insert ... SELECT; IF condition subqueries live in expr
    std::vector<std::string> columns;
    std::vector<std::vector<ExprP>> rows;  // INSERT VALUES
    bool default_values = false;
    std::vector<Assignment> assignments;   // UPDATE SET; DECLARE initial values
    std::vector<FromItem> from;            // UPDATE/DELETE ... FROM
    ExprP where;
    ExprP expr;                            // IF/WHILE condition, PRINT, SET @v, RETURN
    std::vector<StmtP> body;               // Block; If: [then, else]
    std::vector<ColumnDef> column_defs;
    std::vector<ConstraintDef> constraints;
    std::vector<std::pair<std::string, TypeRef>> declarations;  // DECLARE
    std::vector<ExprP> args;               // EXEC arguments, RAISERROR
    std::vector<std::string> arg_names;    // EXEC @name = value
    std::vector<std::pair<std::string, std::string>> options;  // CREATE LOGIN options
    TypeRef type;                          // CREATE TYPE / ALTER COLUMN
    std::optional<bool> nullable;
    std::string collation;
};

struct Batch {
    std::vector<StmtP> statements;
};

}  // namespace tsql
