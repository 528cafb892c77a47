// The built-in functions by name. The parser looks each call's function up once, so that a
// query evaluates a call per row without finding its function again.
#pragma once

#include <string_view>

namespace tsql {

struct FunctionCall;
struct TV;

struct FunctionDef {
    TV (*call)(FunctionCall& call) = nullptr;
    // Aggregates evaluate their argument over the rows of a group themselves; every other
    // function gets its arguments evaluated once, in order.
    bool aggregate = false;
    // DATEADD, DATEDIFF, DATEPART: the first argument is a date part written as a bare word,
    // read as written and never evaluated (it would be looked up as a column).
    bool date_part_first = false;
};

// nullptr for a name that is no built-in function (an error only when the call runs: 195).
const FunctionDef* find_function(std::string_view lower_name);

}  // namespace tsql
