#include "values.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tds {
namespace {

tsql::Int128 pow10(int n) {
    tsql::Int128 p = 1;
    for (int i = 0; i < n; ++i) p *= 10;
    return p;
}

tsql::Int128 rescale(tsql::Int128 u, int from, int to) {
    if (to >= from) return u * pow10(to - from);
    tsql::Int128 d = pow10(from - to);
    tsql::Int128 q = u / d, r = u % d;
    if (2 * (r < 0 ? -r : r) >= d) q += u < 0 ? -1 : 1;
    return q;
}

// Parses "-123.4500" into an unscaled value at `scale`.
tsql::Int128 parse_decimal(const std::string& s, int scale) {
    tsql::Int128 u = 0;
    int frac = -1;
    bool negative = false;
    for (char c : s) {
        if (c == '-')
            negative = true;
        else if (c == '.')
            frac = 0;
        else if (c >= '0' && c <= '9') {
            u = u * 10 + (c - '0');
            if (frac >= 0) ++frac;
        }
    }
    u = rescale(u, frac < 0 ? 0 : frac, scale);
    return negative ? -u : u;
}

}  // namespace

std::string decimal_text(tsql::Int128 unscaled, int scale) {
    bool negative = unscaled < 0;
    tsql::UInt128 m = negative ? static_cast<tsql::UInt128>(-unscaled) : static_cast<tsql::UInt128>(unscaled);
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
    } while (m != 0);
    if (scale > 0) {
        while (digits.size() <= static_cast<std::size_t>(scale)) digits.insert(digits.begin(), '0');
        digits.insert(digits.end() - scale, '.');
    }
    return negative ? "-" + digits : digits;
}

std::int64_t as_int64(const tsql::Value& v) {
    if (auto i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto d = std::get_if<double>(&v)) return static_cast<std::int64_t>(std::llround(*d));
    if (auto d = std::get_if<tsql::Decimal>(&v))
        return static_cast<std::int64_t>(rescale(d->unscaled, d->scale, 0));
    if (auto s = std::get_if<std::string>(&v)) return std::strtoll(s->c_str(), nullptr, 10);
    if (auto t = std::get_if<tsql::DateTime>(&v)) return t->days;
    return 0;
}

double as_double(const tsql::Value& v) {
    if (auto d = std::get_if<double>(&v)) return *d;
    if (auto i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (auto d = std::get_if<tsql::Decimal>(&v))
        return static_cast<double>(d->unscaled) / std::pow(10.0, d->scale);
    if (auto s = std::get_if<std::string>(&v)) return std::strtod(s->c_str(), nullptr);
    if (auto t = std::get_if<tsql::DateTime>(&v)) return t->days + t->ticks300 / (300.0 * 86400.0);
    return 0;
}

std::string as_bytes(const tsql::Value& v) {
    if (auto b = std::get_if<tsql::Bytes>(&v)) return b->data;
    if (auto s = std::get_if<std::string>(&v)) return *s;
    return {};
}

tsql::Moment as_moment(const tsql::Value& v) {
    if (auto m = std::get_if<tsql::Moment>(&v)) return *m;
    if (auto t = std::get_if<tsql::DateTime>(&v))
        return tsql::Moment{t->days + 693595, (static_cast<std::int64_t>(t->ticks300) * 100000 + 1) / 3, 0};
    return {};
}

std::string moment_text(const tsql::Moment& m, tsql::TypeId type, int scale) {
    using namespace std::chrono;
    year_month_day ymd{sys_days{year{1} / January / 1} + days{m.days}};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()));
    std::string date = buf;
    long long seconds = m.ticks / 10000000;
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    std::string time = buf;
    if (scale > 0) {
        std::snprintf(buf, sizeof buf, "%07lld", static_cast<long long>(m.ticks % 10000000));
        time += '.';
        time.append(buf, static_cast<std::size_t>(scale > 7 ? 7 : scale));
    }
    switch (type) {
        case tsql::TypeId::Date: return date;
        case tsql::TypeId::Time: return time;
        case tsql::TypeId::DateTimeOffset: {
            int off = m.offset < 0 ? -m.offset : m.offset;
            std::snprintf(buf, sizeof buf, " %c%02d:%02d", m.offset < 0 ? '-' : '+', off / 60, off % 60);
            return date + " " + time + buf;
        }
        default: return date + " " + time;
    }
}

std::string guid_wire_bytes(const std::string& text) {
    static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string digits;
    for (char c : text)
        if (c != '-') digits += c;
    std::string b(16, '\0');
    if (digits.size() != 32) return b;
    for (int i = 0; i < 16; ++i) {
        auto byte = static_cast<char>(
            std::strtol(digits.substr(static_cast<std::size_t>(2 * i), 2).c_str(), nullptr, 16));
        b[static_cast<std::size_t>(kOrder[i])] = byte;
    }
    return b;
}

tsql::Int128 as_unscaled(const tsql::Value& v, int scale) {
    if (auto d = std::get_if<tsql::Decimal>(&v)) return rescale(d->unscaled, d->scale, scale);
    if (auto i = std::get_if<std::int64_t>(&v)) return static_cast<tsql::Int128>(*i) * pow10(scale);
    if (auto d = std::get_if<double>(&v))
        return static_cast<tsql::Int128>(std::llround(*d * std::pow(10.0, scale)));
    if (auto s = std::get_if<std::string>(&v)) return parse_decimal(*s, scale);
    return 0;
}

tsql::DateTime as_datetime(const tsql::Value& v) {
    if (auto t = std::get_if<tsql::DateTime>(&v)) return *t;
    if (auto i = std::get_if<std::int64_t>(&v)) return {static_cast<std::int32_t>(*i), 0};
    return {};
}

std::string as_text(const tsql::Value& v) {
    if (auto s = std::get_if<std::string>(&v)) return *s;
    if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (auto d = std::get_if<double>(&v)) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", *d);
        return buf;
    }
    if (auto d = std::get_if<tsql::Decimal>(&v)) return decimal_text(d->unscaled, d->scale);
    if (auto t = std::get_if<tsql::DateTime>(&v)) {
        using namespace std::chrono;
        year_month_day ymd{sys_days{year{1900} / January / 1} + days{t->days}};
        std::uint64_t ms = (std::uint64_t{t->ticks300} * 10 + 1) / 3;
        char buf[40];
        std::snprintf(
            buf, sizeof buf, "%04d-%02u-%02u %02llu:%02llu:%02llu.%03llu", int(ymd.year()),
            unsigned(ymd.month()), unsigned(ymd.day()), static_cast<unsigned long long>(ms / 3600000),
            static_cast<unsigned long long>(ms / 60000 % 60), static_cast<unsigned long long>(ms / 1000 % 60),
            static_cast<unsigned long long>(ms % 1000));
        return buf;
    }
    if (auto b = std::get_if<tsql::Bytes>(&v)) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string h = "0x";
        for (unsigned char c : b->data) {
            h += kHex[c >> 4];
            h += kHex[c & 15];
        }
        return h;
    }
    if (auto m = std::get_if<tsql::Moment>(&v)) return moment_text(*m, tsql::TypeId::DateTime2, 7);
    return {};
}

}  // namespace tds
