#include "trace.h"

#include <chrono>
#include <cstring>
#include <ctime>

namespace tds {

namespace {

// Appends the JSON string literal of UTF-8 text to `out`: quotes, backslash and control
// characters escaped, the rest kept as UTF-8 and copied in whole runs, since the trace holds
// every statement text the server receives.
void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto u = static_cast<unsigned char>(s[i]);
        if (u >= 0x20 && u != '"' && u != '\\') continue;
        out.append(s, run, i - run);
        run = i + 1;
        switch (u) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", u);
                out += buf;
            }
        }
    }
    out.append(s, run, s.size() - run);
    out += '"';
}

}  // namespace

void JsonObject::key(std::string_view k) {
    if (body_.size() > 1) body_ += ',';
    append_json_string(body_, k);
    body_ += ':';
}

JsonObject& JsonObject::add(std::string_view k, std::string_view v) {
    key(k);
    body_.reserve(body_.size() + v.size() + 2);
    append_json_string(body_, v);
    return *this;
}

JsonObject& JsonObject::add(std::string_view k, std::int64_t v) {
    key(k);
    body_ += std::to_string(v);
    return *this;
}

JsonObject& JsonObject::add(std::string_view k, bool v) {
    key(k);
    body_ += v ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::add_null(std::string_view k) {
    key(k);
    body_ += "null";
    return *this;
}

JsonObject& JsonObject::add_raw(std::string_view k, std::string_view json) {
    key(k);
    body_ += json;
    return *this;
}

bool Trace::open(const std::string& path, std::string& error) {
    if (path.empty()) return true;
    file_.reset(std::fopen(path.c_str(), "a"));
    if (!file_) {
        error = "cannot open trace file " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void Trace::write(const JsonObject& fields) {
    if (!file_) return;
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    std::string_view f = fields.body();  // "{" followed by the fields, without the closing brace
    std::lock_guard lock(mutex_);
    std::string line;
    line.reserve(f.size() + 64);
    line += "{\"seq\":";
    line += std::to_string(++seq_);
    line += ",\"time\":\"";
    line += stamp;
    line += '"';
    if (f.size() > 1) {
        line += ',';
        line.append(f.substr(1));
    }
    line += "}\n";
    std::fwrite(line.data(), 1, line.size(), file_.get());
    std::fflush(file_.get());
}

}  // namespace tds
