// Functions that choose or convert values: ISNULL, COALESCE, NULLIF, the numeric rounding
// family, ISNUMERIC, ISDATE.
#include <cmath>
#include <cstdio>

#include "functions.h"

namespace tsql {

namespace {

TV isnull_function(FunctionCall& call) {
    auto& a = call.args;
    call.need(2, 2);
    if (!is_null(a[0].v)) return a[0];
    return TV{
        convert(a[1].v, a[1].t,
                a[0].t.id == TypeId::Int && is_null(a[0].v) && call.expr.args[0]->kind == Expr::Kind::Literal
                    ? a[1].t
                    : a[0].t),
        a[0].t.id == TypeId::Int && call.expr.args[0]->kind == Expr::Kind::Literal ? a[1].t : a[0].t};
}

TV coalesce_function(FunctionCall& call) {
    auto& a = call.args;
    SqlType t = a.empty() ? kInt : a[0].t;
    for (const auto& x : a)
        if (type_precedence(x.t.id) > type_precedence(t.id)) t = x.t;
    for (const auto& x : a)
        if (!is_null(x.v)) return TV{convert(x.v, x.t, t), t};
    return null_of(t);
}

TV nullif_function(FunctionCall& call) {
    auto& a = call.args;
    call.need(2, 2);
    if (!is_null(a[0].v) && !is_null(a[1].v) && compare_values(a[0].v, a[0].t, a[1].v, a[1].t) == 0)
        return null_of(a[0].t);
    return a[0];
}

TV rounding_family(FunctionCall& call) {
    auto& a = call.args;
    const std::string& f = call.name();
    if (a.empty() || is_null(a[0].v)) return a.empty() ? null_of(kInt) : a[0];
    if (std::holds_alternative<std::int64_t>(a[0].v)) {
        std::int64_t v = std::get<std::int64_t>(a[0].v);
        if (f == "abs") v = v < 0 ? -v : v;
        if (f == "sign") v = v > 0 ? 1 : v < 0 ? -1 : 0;
        return TV{v, a[0].t};
    }
    double v = to_double(a[0].v, a[0].t);
    if (f == "abs")
        v = std::fabs(v);
    else if (f == "floor")
        v = std::floor(v);
    else if (f == "ceiling")
        v = std::ceil(v);
    else if (f == "sign")
        v = v > 0 ? 1 : v < 0 ? -1 : 0;
    else {
        double p = std::pow(10.0, a.size() > 1 ? static_cast<double>(as_int(a[1])) : 0.0);
        v = std::round(v * p) / p;
    }
    if (a[0].t.id == TypeId::Decimal || a[0].t.id == TypeId::Money) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*f", a[0].t.scale, v);
        Decimal d;
        parse_decimal(buf, d);
        d.precision = a[0].t.precision ? a[0].t.precision : 38;
        return TV{d, a[0].t};
    }
    return TV{v, SqlType{TypeId::Float}};
}

TV isnumeric_function(FunctionCall& call) {
    auto& a = call.args;
    call.need(1, 1);
    if (is_null(a[0].v)) return int_tv(0);
    if (!is_string(a[0].t.id)) return int_tv(1);
    Decimal d;
    return int_tv(parse_decimal(call.text(0), d) ? 1 : 0);
}

TV isdate_function(FunctionCall& call) {
    auto& a = call.args;
    call.need(1, 1);
    DateTime d;
    return int_tv(!is_null(a[0].v) && parse_datetime(call.text(0), d) && !call.text(0).empty() ? 1 : 0);
}

}  // namespace

void add_conversion_functions(FunctionTable& table) {
    table["isnull"] = {isnull_function};
    table["coalesce"] = {coalesce_function};
    table["nullif"] = {nullif_function};
    for (const char* name : {"abs", "floor", "ceiling", "round", "sign"}) table[name] = {rounding_family};
    table["isnumeric"] = {isnumeric_function};
    table["isdate"] = {isdate_function};
}

}  // namespace tsql
