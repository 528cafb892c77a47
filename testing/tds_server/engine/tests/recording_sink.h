// A Sink that keeps everything a batch produced, for the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine.h"

namespace tsql::testing {

struct Recording : Sink {
    std::vector<ResultSet> results;
    std::vector<Message> messages;
    std::vector<Done> dones;
    std::vector<EnvChange> envs;

    void result_set(const ResultSet& rs) override { results.push_back(rs); }
    void message(const Message& m) override { messages.push_back(m); }
    void done(const Done& d) override { dones.push_back(d); }
    void env_change(const EnvChange& e) override { envs.push_back(e); }

    // Error numbers (severity above 10) in the order raised.
    std::vector<int> errors() const {
        std::vector<int> r;
        for (const auto& m : messages)
            if (m.severity > 10) r.push_back(m.number);
        return r;
    }
    int first_error() const {
        auto e = errors();
        return e.empty() ? 0 : e.front();
    }
    std::vector<std::int64_t> counts() const {
        std::vector<std::int64_t> r;
        for (const auto& d : dones)
            if (d.has_rowcount) r.push_back(d.rowcount);
        return r;
    }
};

inline Recording run(Connection& c, std::string_view sql) {
    Recording r;
    c.execute_batch(sql, r);
    return r;
}

// A scalar of the last result set as text ("NULL" for NULL).
inline std::string text_of(const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return "NULL";
    if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (auto s = std::get_if<std::string>(&v)) return *s;
    if (auto d = std::get_if<Decimal>(&v)) {
        std::string digits =
            std::to_string(static_cast<long long>(d->unscaled < 0 ? -d->unscaled : d->unscaled));
        if (d->scale > 0) {
            while (static_cast<int>(digits.size()) <= d->scale) digits.insert(0, "0");
            digits.insert(digits.size() - static_cast<std::size_t>(d->scale), ".");
        }
        return (d->unscaled < 0 ? "-" : "") + digits;
    }
    if (auto f = std::get_if<double>(&v)) return std::to_string(*f);
    if (auto b = std::get_if<Bytes>(&v)) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string h = "0x";
        for (unsigned char c : b->data) h += {kHex[c >> 4], kHex[c & 15]};
        return h;
    }
    return "<datetime>";
}

inline std::string scalar(Connection& c, std::string_view sql) {
    Recording r = run(c, sql);
    if (r.results.empty() || r.results.back().rows.empty())
        return r.errors().empty() ? "<none>" : "Msg " + std::to_string(r.first_error());
    return text_of(r.results.back().rows.front().front());
}

// The rows of a result set, cells joined by '|' and rows by ';'.
inline std::string rows_text(const ResultSet& rs) {
    std::string out;
    for (const auto& row : rs.rows) {
        if (!out.empty()) out += ";";
        for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + text_of(row[i]);
    }
    return out;
}

// All rows of the last result set.
inline std::string rows_of(Connection& c, std::string_view sql) {
    Recording r = run(c, sql);
    if (r.results.empty()) return r.errors().empty() ? "<none>" : "Msg " + std::to_string(r.first_error());
    return rows_text(r.results.back());
}

// A statement and SQL Server's outcome: the first error's number (0 for none) and the last
// result set's rows (";" between rows, "|" between columns), or nullptr to leave them unchecked.
struct StatementCase {
    const char* sql;
    int error;
    const char* result;
};

inline void check_case(Connection& c, const StatementCase& k) {
    SCOPED_TRACE(k.sql);
    auto r = run(c, k.sql);
    EXPECT_EQ(r.first_error(), k.error) << (r.messages.empty() ? "" : r.messages.front().text);
    if (!k.result) return;
    ASSERT_FALSE(r.results.empty());
    EXPECT_EQ(rows_text(r.results.back()), k.result);
}

}  // namespace tsql::testing
