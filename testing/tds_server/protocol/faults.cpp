#include "faults.h"

#include <cctype>
#include <charconv>

namespace tds {

void Faults::set_drop_after(std::int64_t n) {
    std::lock_guard l(mutex_);
    drop_after_ = n < 0 ? 0 : n;
}

void Faults::set_drop_on(std::string text) {
    std::lock_guard l(mutex_);
    if (text.empty())
        drop_on_.reset();
    else
        drop_on_ = std::move(text);
}

void Faults::set_delay_ms(int ms) {
    std::lock_guard l(mutex_);
    delay_ms_ = ms < 0 ? 0 : ms;
}

void Faults::clear() {
    std::lock_guard l(mutex_);
    drop_after_.reset();
    drop_on_.reset();
    delay_ms_ = 0;
}

std::optional<std::string> Faults::check(std::string_view text) {
    std::lock_guard l(mutex_);
    if (drop_on_ && text.find(*drop_on_) != std::string_view::npos) return "drop_on";
    if (drop_after_) {
        if (*drop_after_ == 0) {
            drop_after_.reset();
            return "drop_after";
        }
        --*drop_after_;
    }
    return std::nullopt;
}

int Faults::delay_ms() const {
    std::lock_guard l(mutex_);
    return delay_ms_;
}

namespace {

struct Scanner {
    std::string_view s;
    std::size_t i = 0;
    void blanks() {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    }
    bool word(std::string_view w) {
        blanks();
        if (s.size() - i < w.size()) return false;
        for (std::size_t k = 0; k < w.size(); ++k)
            if (std::tolower(static_cast<unsigned char>(s[i + k])) != w[k]) return false;
        std::size_t end = i + w.size();
        if (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_'))
            return false;
        i = end;
        return true;
    }
    bool punct(char c) {
        blanks();
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    // 'text' or N'text' with '' for a quote.
    std::optional<std::string> literal() {
        blanks();
        std::size_t save = i;
        if (i < s.size() && (s[i] == 'N' || s[i] == 'n')) ++i;
        if (i >= s.size() || s[i] != '\'') {
            i = save;
            return std::nullopt;
        }
        ++i;
        std::string out;
        while (i < s.size()) {
            if (s[i] == '\'') {
                if (i + 1 < s.size() && s[i + 1] == '\'') {
                    out += '\'';
                    i += 2;
                    continue;
                }
                ++i;
                return out;
            }
            out += s[i++];
        }
        i = save;
        return std::nullopt;
    }
    std::optional<std::int64_t> number() {
        blanks();
        std::size_t start = i;
        if (i < s.size() && s[i] == '-') ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        if (i == start || (i == start + 1 && s[start] == '-')) {
            i = start;
            return std::nullopt;
        }
        std::int64_t v = 0;
        auto r = std::from_chars(s.data() + start, s.data() + i, v);
        if (r.ec != std::errc{}) {
            i = start;
            return std::nullopt;
        }
        return v;
    }
    bool at_end() {
        punct(';');
        blanks();
        return i == s.size();
    }
};

}  // namespace

std::optional<AdminCommand> parse_admin_command(std::string_view batch, bool& malformed) {
    malformed = false;
    Scanner sc{batch};
    if (!sc.word("execute")) sc.word("exec");
    if (!sc.word("sp_testserver_fault")) return std::nullopt;
    malformed = true;
    AdminCommand c;
    auto action = sc.literal();
    if (!action) return std::nullopt;
    for (char ch : *action) c.action += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (sc.punct(',')) {
        if (auto t = sc.literal())
            c.text = *t;
        else if (auto n = sc.number())
            c.number = *n;
        else
            return std::nullopt;
    }
    if (!sc.at_end()) return std::nullopt;
    malformed = false;
    return c;
}

std::optional<std::string> apply_admin_command(Faults& faults, const AdminCommand& c) {
    auto count = [&]() -> std::optional<std::int64_t> {
        if (c.number) return c.number;
        std::int64_t v = 0;
        if (c.text) {
            auto r = std::from_chars(c.text->data(), c.text->data() + c.text->size(), v);
            if (r.ec == std::errc{} && r.ptr == c.text->data() + c.text->size()) return v;
        }
        return std::nullopt;
    };
    if (c.action == "clear") {
        faults.clear();
        return std::nullopt;
    }
    if (c.action == "drop_on") {
        if (!c.text) return "sp_testserver_fault 'drop_on' needs a text";
        faults.set_drop_on(*c.text);
        return std::nullopt;
    }
    if (c.action == "drop_after" || c.action == "delay_ms") {
        auto n = count();
        if (!n || *n < 0) return "sp_testserver_fault '" + c.action + "' needs a number of 0 or more";
        if (c.action == "drop_after")
            faults.set_drop_after(*n);
        else
            faults.set_delay_ms(static_cast<int>(*n));
        return std::nullopt;
    }
    return "unknown sp_testserver_fault action '" + c.action + "' (drop_after, drop_on, delay_ms, clear)";
}

}  // namespace tds
