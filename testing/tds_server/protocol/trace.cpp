#include "trace.h"

#include <chrono>
#include <cstring>
#include <ctime>

namespace tds {

std::string json_string(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", u);
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

void JsonObject::key(std::string_view k) {
    if (body_.size() > 1) body_ += ',';
    body_ += json_string(k);
    body_ += ':';
}

JsonObject& JsonObject::add(std::string_view k, std::string_view v) {
    key(k);
    body_ += json_string(v);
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
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    std::string f = fields.str();
    std::lock_guard lock(mutex_);
    std::string line = "{\"seq\":" + std::to_string(++seq_) + ",\"time\":\"" + stamp + "\"";
    if (f.size() > 2) line += "," + f.substr(1);
    else line += "}";
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), file_.get());
    std::fflush(file_.get());
}

}  // namespace tds
