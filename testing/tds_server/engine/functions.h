// Inside the built-in functions: the call a handler receives, the value helpers the families
// share, and each family's registration (functions_<family>.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine_impl.h"
#include "function_table.h"
#include "value.h"

namespace tsql {

// One call of a built-in function: the expression, the scope it runs in and, for all but the
// aggregates, its arguments' values.
struct FunctionCall {
    Executor& executor;
    const Expr& expr;
    const Scope& scope;
    std::vector<TV> args;

    const std::string& name() const { return expr.name.front(); }
    // SQL Server's 174 when the call has fewer than lo or more than hi arguments.
    void need(std::size_t lo, std::size_t hi) const;
    std::string text(std::size_t i) const { return to_text(args[i].v, args[i].t); }
    bool any_null() const;
};

using FunctionTable = std::unordered_map<std::string, FunctionDef>;

void add_string_functions(FunctionTable& table);
void add_date_functions(FunctionTable& table);
void add_conversion_functions(FunctionTable& table);
void add_metadata_functions(FunctionTable& table);
void add_aggregate_functions(FunctionTable& table);
void add_trigger_functions(FunctionTable& table);  // triggers.cpp

inline const SqlType kInt{TypeId::Int, 0, 0, 0};

inline SqlType varchar(int n) { return SqlType{TypeId::VarChar, std::max(n, 1), 0, 0}; }
inline SqlType nvarchar(int n) { return SqlType{TypeId::NVarChar, std::max(n, 1), 0, 0}; }

inline TV null_of(SqlType t) { return TV{Value{}, t}; }
inline TV int_tv(std::int64_t v) { return TV{v, kInt}; }
inline TV text_tv(std::string s, bool unicode = false) {
    int n = static_cast<int>(unicode ? char_length(s) : gbk_length(s));
    return TV{std::move(s), unicode ? nvarchar(n) : varchar(n)};
}
std::int64_t as_int(const TV& x);
// A string function's result typed like its string argument (varying, at most 8000 bytes).
TV string_result(std::string s, const SqlType& like_type);
// + - * / % of two typed values with SQL Server's result types and overflow errors.
TV arithmetic(const std::string& op, const TV& a, const TV& b);

}  // namespace tsql
