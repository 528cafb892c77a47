// The request trace: one JSON object per line, appended to a file as requests arrive, so
// that tests can check the exact statements, calls and commits a client sent.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tds {

// Builds one JSON object; keys in the order added.
class JsonObject {
public:
    JsonObject& add(std::string_view key, std::string_view utf8);
    JsonObject& add(std::string_view key, const char* utf8) { return add(key, std::string_view(utf8)); }
    JsonObject& add(std::string_view key, std::int64_t v);
    JsonObject& add(std::string_view key, int v) { return add(key, static_cast<std::int64_t>(v)); }
    JsonObject& add(std::string_view key, bool v);
    JsonObject& add_null(std::string_view key);
    JsonObject& add_raw(std::string_view key, std::string_view json);
    std::string str() const { return body_ + "}"; }
    // The text so far: "{" and the fields, without the closing brace.
    std::string_view body() const { return body_; }

private:
    void key(std::string_view k);
    std::string body_ = "{";
};

class Trace {
public:
    // An empty path: tracing is off.
    bool open(const std::string& path, std::string& error);
    bool enabled() const { return file_ != nullptr; }
    // Adds "seq" and "time" in front of the fields and appends the line (flushed at once).
    void write(const JsonObject& fields);

private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> file_;
    std::mutex mutex_;
    std::int64_t seq_ = 0;
};

}  // namespace tds
