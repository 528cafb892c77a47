// The date functions: the statement's clock, YEAR/MONTH/DAY, DATEADD, DATEDIFF, DATEPART.
#include <cstdio>

#include "functions.h"

namespace tsql {

namespace {

TV date_part_family(FunctionCall& call) {
    auto& a = call.args;
    const std::string& f = call.name();
    call.need(1, 1);
    if (is_null(a[0].v)) return null_of(kInt);
    DateTime d = std::get<DateTime>(convert(a[0].v, a[0].t, SqlType{TypeId::DateTime}));
    std::string t = datetime_text(d, 112);
    int y = std::stoi(t.substr(0, 4)), m = std::stoi(t.substr(4, 2)), dd = std::stoi(t.substr(6, 2));
    return int_tv(f == "year" ? y : f == "month" ? m : dd);
}

// The date part is written as a bare word: it arrives as a column reference.
std::string date_part(const FunctionCall& call) {
    const Expr& first = *call.expr.args[0];
    return first.kind == Expr::Kind::Column ? fold(first.name.back()) : fold(call.text(0));
}

TV dateadd_function(FunctionCall& call) {
    call.need(3, 3);
    auto& a = call.args;
    std::string part = date_part(call);
    std::vector<TV> b{a[1], a[2]};
    if (is_null(b[0].v) || is_null(b[1].v)) return null_of(SqlType{TypeId::DateTime});
    DateTime d = std::get<DateTime>(convert(b[1].v, b[1].t, SqlType{TypeId::DateTime}));
    std::int64_t n = as_int(b[0]);
    double add_days = 0;
    if (part == "day" || part == "dd" || part == "d" || part == "dayofyear" || part == "dy")
        add_days = static_cast<double>(n);
    else if (part == "week" || part == "wk")
        add_days = 7.0 * static_cast<double>(n);
    else if (part == "hour" || part == "hh")
        add_days = static_cast<double>(n) / 24.0;
    else if (part == "minute" || part == "mi" || part == "n")
        add_days = static_cast<double>(n) / 1440.0;
    else if (part == "second" || part == "ss" || part == "s")
        add_days = static_cast<double>(n) / 86400.0;
    else if (part == "month" || part == "mm" || part == "m" || part == "year" || part == "yy" ||
             part == "yyyy") {
        std::string t = datetime_text(d, 121);
        int y = std::stoi(t.substr(0, 4)), m = std::stoi(t.substr(5, 2)), dd = std::stoi(t.substr(8, 2));
        std::int64_t months = (part[0] == 'y' ? 12 * n : n) + (y * 12 + m - 1);
        y = static_cast<int>(months / 12);
        m = static_cast<int>(months % 12) + 1;
        static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        int maxd = kDays[m - 1] + (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0) ? 1 : 0);
        char buf[40];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %s", y, m, std::min(dd, maxd), t.substr(11).c_str());
        DateTime r;
        parse_datetime(buf, r);
        return TV{r, SqlType{TypeId::DateTime}};
    }
    return arithmetic("+", TV{d, SqlType{TypeId::DateTime}}, TV{add_days, SqlType{TypeId::Float}});
}

TV datediff_function(FunctionCall& call) {
    call.need(3, 3);
    auto& a = call.args;
    std::string part = date_part(call);
    if (is_null(a[1].v) || is_null(a[2].v)) return null_of(kInt);
    DateTime x = std::get<DateTime>(convert(a[1].v, a[1].t, SqlType{TypeId::DateTime}));
    DateTime y = std::get<DateTime>(convert(a[2].v, a[2].t, SqlType{TypeId::DateTime}));
    if (part == "day" || part == "dd" || part == "d") return int_tv(y.days - x.days);
    std::string tx = datetime_text(x, 121), ty = datetime_text(y, 121);
    int yx = std::stoi(tx.substr(0, 4)), yy = std::stoi(ty.substr(0, 4));
    int mx = std::stoi(tx.substr(5, 2)), my = std::stoi(ty.substr(5, 2));
    if (part == "year" || part == "yy" || part == "yyyy") return int_tv(yy - yx);
    if (part == "month" || part == "mm" || part == "m") return int_tv((yy - yx) * 12 + my - mx);
    double secs = (y.days - x.days) * 86400.0 + (static_cast<double>(y.ticks300) - x.ticks300) / 300.0;
    if (part == "hour" || part == "hh") return int_tv(static_cast<std::int64_t>(secs / 3600));
    if (part == "minute" || part == "mi" || part == "n") return int_tv(static_cast<std::int64_t>(secs / 60));
    return int_tv(static_cast<std::int64_t>(secs));
}

TV datepart_function(FunctionCall& call) {
    call.need(2, 2);
    auto& a = call.args;
    std::string part = date_part(call);
    if (is_null(a[1].v)) return null_of(kInt);
    DateTime d = std::get<DateTime>(convert(a[1].v, a[1].t, SqlType{TypeId::DateTime}));
    std::string t = datetime_text(d, 121);
    if (part == "year" || part == "yy" || part == "yyyy") return int_tv(std::stoi(t.substr(0, 4)));
    if (part == "month" || part == "mm" || part == "m") return int_tv(std::stoi(t.substr(5, 2)));
    if (part == "day" || part == "dd" || part == "d") return int_tv(std::stoi(t.substr(8, 2)));
    if (part == "hour" || part == "hh") return int_tv(std::stoi(t.substr(11, 2)));
    if (part == "minute" || part == "mi") return int_tv(std::stoi(t.substr(14, 2)));
    if (part == "second" || part == "ss") return int_tv(std::stoi(t.substr(17, 2)));
    if (part == "weekday" || part == "dw") return int_tv((d.days + 1) % 7 + 1);
    return int_tv(0);
}

// GETDATE() and its kin: one value for the whole statement.
TV clock_family(FunctionCall& call) { return TV{call.executor.statement_now(), SqlType{TypeId::DateTime}}; }

}  // namespace

void add_date_functions(FunctionTable& table) {
    for (const char* name : {"year", "month", "day"}) table[name] = {date_part_family};
    table["dateadd"] = {dateadd_function, false, true};
    table["datediff"] = {datediff_function, false, true};
    table["datepart"] = {datepart_function, false, true};
    for (const char* name : {"getdate", "current_timestamp", "sysdatetime", "getutcdate"})
        table[name] = {clock_family};
}

}  // namespace tsql
