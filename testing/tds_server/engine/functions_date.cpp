// The date functions: the statement's clock (GETDATE, SYSDATETIME, SYSDATETIMEOFFSET ...),
// YEAR/MONTH/DAY, DATEADD, DATEDIFF, DATEPART, DATENAME, SWITCHOFFSET, TODATETIMEOFFSET, over
// every date and time type, with the session's DATEFIRST.
#include <array>
#include <cstdio>
#include <ctime>

#include "functions.h"
#include "value_types.h"

namespace tsql {

namespace {

// A date argument as a moment and the type it has: strings read as datetime2 (DATEADD then
// answers datetime, as SQL Server does for a string literal).
struct DateArg {
    Moment m;
    SqlType type;
};

DateArg date_arg(const TV& a) {
    if (is_moment(a.t.id)) return {std::get<Moment>(a.v), a.t};
    if (is_datetime(a.t.id)) return {moment_from_datetime(std::get<DateTime>(a.v)), a.t};
    if (is_string(a.t.id)) {
        SqlType t{TypeId::DateTime2, 0, 0, 7};
        return {std::get<Moment>(convert(a.v, a.t, t)), SqlType{TypeId::DateTime}};
    }
    // A number is a count of days since 1900-01-01, as datetime reads it.
    DateTime d = std::get<DateTime>(convert(a.v, a.t, SqlType{TypeId::DateTime}));
    return {moment_from_datetime(d), SqlType{TypeId::DateTime}};
}

// The date part is written as a bare word: it arrives as a column reference.
std::string date_part(const FunctionCall& call) {
    const Expr& first = *call.expr.args[0];
    return first.kind == Expr::Kind::Column ? fold(first.name.back()) : fold(call.text(0));
}

enum class Part {
    Year,
    Quarter,
    Month,
    DayOfYear,
    Day,
    Week,
    Weekday,
    Hour,
    Minute,
    Second,
    Millisecond,
    Microsecond,
    Nanosecond,
    TzOffset,
    IsoWeek
};

Part part_of(const std::string& p, const std::string& function) {
    struct Name {
        std::string_view name;
        Part part;
    };
    static constexpr Name kNames[] = {
        {"year", Part::Year},       {"yy", Part::Year},
        {"yyyy", Part::Year},       {"quarter", Part::Quarter},
        {"qq", Part::Quarter},      {"q", Part::Quarter},
        {"month", Part::Month},     {"mm", Part::Month},
        {"m", Part::Month},         {"dayofyear", Part::DayOfYear},
        {"dy", Part::DayOfYear},    {"y", Part::DayOfYear},
        {"day", Part::Day},         {"dd", Part::Day},
        {"d", Part::Day},           {"week", Part::Week},
        {"wk", Part::Week},         {"ww", Part::Week},
        {"weekday", Part::Weekday}, {"dw", Part::Weekday},
        {"w", Part::Weekday},       {"hour", Part::Hour},
        {"hh", Part::Hour},         {"minute", Part::Minute},
        {"mi", Part::Minute},       {"n", Part::Minute},
        {"second", Part::Second},   {"ss", Part::Second},
        {"s", Part::Second},        {"millisecond", Part::Millisecond},
        {"ms", Part::Millisecond},  {"microsecond", Part::Microsecond},
        {"mcs", Part::Microsecond}, {"nanosecond", Part::Nanosecond},
        {"ns", Part::Nanosecond},   {"tzoffset", Part::TzOffset},
        {"tz", Part::TzOffset},     {"iso_week", Part::IsoWeek},
        {"isowk", Part::IsoWeek},   {"isoww", Part::IsoWeek},
    };
    for (const auto& n : kNames)
        if (n.name == p) return n.part;
    raise(155, {p, function});
}

// 1 Monday ... 7 Sunday (0001-01-01 was a Monday).
int iso_weekday(std::int32_t days) { return days % 7 + 1; }
// The weekday as DATEPART(dw) counts it from the session's DATEFIRST.
int weekday(std::int32_t days) { return (iso_weekday(days) - date_settings().datefirst + 7) % 7 + 1; }

int iso_week(std::int32_t days) {
    // The week's Thursday decides its year; week 1 holds that year's first Thursday.
    std::int32_t thursday = days - (iso_weekday(days) - 1) + 3;
    int y, m, d;
    civil_of(thursday, y, m, d);
    return (thursday - days_of(y, 1, 1)) / 7 + 1;
}

std::int64_t part_value(Part p, const DateArg& a) {
    int y, mo, d;
    civil_of(a.m.days, y, mo, d);
    const std::int64_t t = a.m.ticks;
    switch (p) {
        case Part::Year: return y;
        case Part::Quarter: return (mo - 1) / 3 + 1;
        case Part::Month: return mo;
        case Part::DayOfYear: return a.m.days - days_of(y, 1, 1) + 1;
        case Part::Day: return d;
        case Part::Week: {
            std::int32_t jan1 = days_of(y, 1, 1);
            return (a.m.days - jan1 + weekday(jan1) - 1) / 7 + 1;
        }
        case Part::Weekday: return weekday(a.m.days);
        case Part::Hour: return t / 36000000000;
        case Part::Minute: return t / 600000000 % 60;
        case Part::Second: return t / 10000000 % 60;
        case Part::Millisecond: return t / 10000 % 1000;
        case Part::Microsecond: return t / 10 % 1000000;
        case Part::Nanosecond: return t % 10000000 * 100;
        case Part::TzOffset: return a.type.id == TypeId::DateTimeOffset ? a.m.offset : 0;
        case Part::IsoWeek: return iso_week(a.m.days);
    }
    return 0;
}

TV date_part_family(FunctionCall& call) {
    auto& a = call.args;
    const std::string& f = call.name();
    call.need(1, 1);
    if (is_null(a[0].v)) return null_of(kInt);
    DateArg x = date_arg(a[0]);
    return int_tv(part_value(f == "year" ? Part::Year : f == "month" ? Part::Month : Part::Day, x));
}

TV datepart_function(FunctionCall& call) {
    call.need(2, 2);
    auto& a = call.args;
    Part p = part_of(date_part(call), "datepart");
    if (is_null(a[1].v)) return null_of(kInt);
    return int_tv(part_value(p, date_arg(a[1])));
}

TV datename_function(FunctionCall& call) {
    call.need(2, 2);
    auto& a = call.args;
    Part p = part_of(date_part(call), "datename");
    if (is_null(a[1].v)) return null_of(nvarchar(30));
    DateArg x = date_arg(a[1]);
    static constexpr std::array<const char*, 12> kMonths{"January",   "February", "March",    "April",
                                                         "May",       "June",     "July",     "August",
                                                         "September", "October",  "November", "December"};
    static constexpr std::array<const char*, 7> kDays{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                      "Friday", "Saturday", "Sunday"};
    if (p == Part::Month) return text_tv(kMonths[static_cast<std::size_t>(part_value(p, x) - 1)], true);
    if (p == Part::Weekday) return text_tv(kDays[static_cast<std::size_t>(iso_weekday(x.m.days) - 1)], true);
    if (p == Part::TzOffset) {
        int off = x.type.id == TypeId::DateTimeOffset ? x.m.offset : 0, mag = off < 0 ? -off : off;
        char buf[16];
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', mag / 60, mag % 60);
        return text_tv(buf, true);
    }
    return text_tv(std::to_string(part_value(p, x)), true);
}

// The result of DATEADD in its type, or 517 when it leaves the type's range.
TV dated(const Moment& m, const SqlType& type) {
    const std::int32_t last = days_of(9999, 12, 31);
    const std::string name = type_name(type.id);
    if (m.days < 0 || m.days > last) raise(517, {name});
    if (is_moment(type.id)) return TV{round_moment(m, type.id == TypeId::Date ? 0 : type.scale), type};
    std::int32_t lo = type.id == TypeId::SmallDateTime ? days_of(1900, 1, 1) : days_of(1753, 1, 1);
    std::int32_t hi = type.id == TypeId::SmallDateTime ? days_of(2079, 6, 6) : last;
    if (m.days < lo || m.days > hi) raise(517, {name});
    SqlType t2{TypeId::DateTime2, 0, 0, 7};
    return TV{convert(Value{m}, t2, type), type};
}

TV dateadd_function(FunctionCall& call) {
    call.need(3, 3);
    auto& a = call.args;
    Part p = part_of(date_part(call), "dateadd");
    if (is_null(a[1].v) || is_null(a[2].v)) {
        SqlType t = is_moment(a[2].t.id) || is_datetime(a[2].t.id) ? a[2].t : SqlType{TypeId::DateTime};
        return null_of(t);
    }
    DateArg x = date_arg(a[2]);
    std::int64_t n = as_int(a[1]);
    Moment m = x.m;
    auto add_ticks = [&](std::int64_t units, std::int64_t per) {
        Int128 total =
            static_cast<Int128>(m.days) * kTicksPerDay + m.ticks + static_cast<Int128>(units) * per;
        if (x.type.id == TypeId::Time) total = (total % kTicksPerDay + kTicksPerDay) % kTicksPerDay;
        if (total < 0 || total / kTicksPerDay > days_of(9999, 12, 31)) raise(517, {type_name(x.type.id)});
        m.days = static_cast<std::int32_t>(total / kTicksPerDay);
        m.ticks = static_cast<std::int64_t>(total % kTicksPerDay);
        if (x.type.id == TypeId::Time) m.days = 0;  // a time goes round the clock
    };
    switch (p) {
        case Part::Year:
        case Part::Quarter:
        case Part::Month: {
            int y, mo, d;
            civil_of(m.days, y, mo, d);
            // More than 10 000 years either way leaves every type's range.
            if (n > 120000 || n < -120000) raise(517, {type_name(x.type.id)});
            std::int64_t months = (p == Part::Year      ? 12 * n
                                   : p == Part::Quarter ? 3 * n
                                                        : n) +
                                  (y * 12LL + mo - 1);
            if (months < 12 || months >= 12LL * 10000) raise(517, {type_name(x.type.id)});
            y = static_cast<int>(months / 12);
            mo = static_cast<int>(months % 12) + 1;
            static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
            bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
            int maxd = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
            m.days = days_of(y, mo, std::min(d, maxd));
            break;
        }
        case Part::DayOfYear:
        case Part::Day:
        case Part::Weekday: add_ticks(n, kTicksPerDay); break;
        case Part::Week: add_ticks(n, 7 * kTicksPerDay); break;
        case Part::Hour: add_ticks(n, 36000000000); break;
        case Part::Minute: add_ticks(n, 600000000); break;
        case Part::Second: add_ticks(n, 10000000); break;
        case Part::Millisecond: add_ticks(n, 10000); break;
        case Part::Microsecond: add_ticks(n, 10); break;
        case Part::Nanosecond: add_ticks(n / 100, 1); break;
        default: raise(9810, {date_part(call), "dateadd", type_name(x.type.id)});
    }
    return dated(m, x.type);
}

// DATEDIFF counts the boundaries of its part crossed between the two dates (weeks begin on
// Sunday whatever DATEFIRST says).
TV datediff_function(FunctionCall& call) {
    call.need(3, 3);
    auto& a = call.args;
    Part p = part_of(date_part(call), "datediff");
    if (is_null(a[1].v) || is_null(a[2].v)) return null_of(kInt);
    DateArg x = date_arg(a[1]), y = date_arg(a[2]);
    // datetimeoffset values are compared in UTC.
    auto utc = [](DateArg d) {
        if (d.type.id == TypeId::DateTimeOffset) {
            Int128 t = static_cast<Int128>(d.m.days) * kTicksPerDay + d.m.ticks -
                       static_cast<Int128>(d.m.offset) * 600000000;
            d.m.days = static_cast<std::int32_t>(t / kTicksPerDay);
            d.m.ticks = static_cast<std::int64_t>(t % kTicksPerDay);
        }
        return d;
    };
    x = utc(x);
    y = utc(y);
    auto whole = [](const DateArg& d) { return static_cast<Int128>(d.m.days) * kTicksPerDay + d.m.ticks; };
    Int128 r = 0;
    int yx, mx, dx, yy, my, dy;
    civil_of(x.m.days, yx, mx, dx);
    civil_of(y.m.days, yy, my, dy);
    switch (p) {
        case Part::Year: r = yy - yx; break;
        case Part::Quarter: r = (yy * 4 + (my - 1) / 3) - (yx * 4 + (mx - 1) / 3); break;
        case Part::Month: r = (yy * 12 + my) - (yx * 12 + mx); break;
        case Part::DayOfYear:
        case Part::Day:
        case Part::Weekday: r = y.m.days - x.m.days; break;
        case Part::Week: r = (y.m.days + 1) / 7 - (x.m.days + 1) / 7; break;  // Sundays crossed
        case Part::Hour: r = whole(y) / 36000000000 - whole(x) / 36000000000; break;
        case Part::Minute: r = whole(y) / 600000000 - whole(x) / 600000000; break;
        case Part::Second: r = whole(y) / 10000000 - whole(x) / 10000000; break;
        case Part::Millisecond: r = whole(y) / 10000 - whole(x) / 10000; break;
        case Part::Microsecond: r = whole(y) / 10 - whole(x) / 10; break;
        case Part::Nanosecond: r = (whole(y) - whole(x)) * 100; break;
        default: raise(9810, {date_part(call), "datediff", type_name(x.type.id)});
    }
    if (r > INT32_MAX || r < INT32_MIN) raise(535, {date_part(call)});
    return int_tv(static_cast<std::int64_t>(r));
}

// GETDATE() and its kin: one value for the whole statement.
TV clock_family(FunctionCall& call) { return TV{call.executor.statement_now(), SqlType{TypeId::DateTime}}; }

TV sysdatetime_family(FunctionCall& call) {
    Moment m = moment_from_datetime(call.executor.statement_now());
    if (call.name() == "sysdatetimeoffset") {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        m.offset = static_cast<std::int16_t>(local.tm_gmtoff / 60);
        return TV{m, SqlType{TypeId::DateTimeOffset, 0, 0, 7}};
    }
    return TV{m, SqlType{TypeId::DateTime2, 0, 0, 7}};
}

// '+hh:mm' / '-hh:mm' as minutes, or an integer of minutes.
int offset_argument(const TV& a) {
    if (is_string(a.t.id)) {
        DateFields f;
        bool range = false;
        if (!read_date_text("00:00 " + to_text(a.v, a.t), TypeId::DateTimeOffset, f, range) || !f.has_offset)
            raise(241);
        return f.offset;
    }
    return static_cast<int>(as_int(a));
}

// SWITCHOFFSET(dto, zone): the same instant in another zone; TODATETIMEOFFSET(dt, zone): the
// date and time as they are, in that zone.
TV offset_family(FunctionCall& call) {
    call.need(2, 2);
    auto& a = call.args;
    SqlType t{TypeId::DateTimeOffset, 0, 0,
              a[0].t.id == TypeId::DateTimeOffset || is_moment(a[0].t.id) ? a[0].t.scale : 7};
    if (is_datetime(a[0].t.id)) t.scale = 3;
    if (is_null(a[0].v) || is_null(a[1].v)) return null_of(t);
    DateArg x = date_arg(a[0]);
    int off = offset_argument(a[1]);
    if (off < -840 || off > 840) raise(241);
    Moment m = x.m;
    if (call.name() == "switchoffset") {
        Int128 total =
            static_cast<Int128>(m.days) * kTicksPerDay + m.ticks +
            static_cast<Int128>(off - (x.type.id == TypeId::DateTimeOffset ? m.offset : 0)) * 600000000;
        m.days = static_cast<std::int32_t>(total / kTicksPerDay);
        m.ticks = static_cast<std::int64_t>(total % kTicksPerDay);
    }
    m.offset = static_cast<std::int16_t>(off);
    return TV{m, t};
}

}  // namespace

void add_date_functions(FunctionTable& table) {
    for (const char* name : {"year", "month", "day"}) table[name] = {date_part_family};
    table["dateadd"] = {dateadd_function, false, true};
    table["datediff"] = {datediff_function, false, true};
    table["datepart"] = {datepart_function, false, true};
    table["datename"] = {datename_function, false, true};
    for (const char* name : {"getdate", "current_timestamp", "getutcdate"}) table[name] = {clock_family};
    for (const char* name : {"sysdatetime", "sysutcdatetime", "sysdatetimeoffset"})
        table[name] = {sysdatetime_family};
    for (const char* name : {"switchoffset", "todatetimeoffset"}) table[name] = {offset_family};
}

}  // namespace tsql
