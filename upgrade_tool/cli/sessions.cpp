#include "sessions.h"

#include "engine/levels.h"
#include "engine/suite_collation.h"

namespace schemalift {

void ObservedSession::connect() {
    inner_->settings = settings;
    wipe_secret(settings.log_pass);
    forward([&] { inner_->connect(); });
}

bool ObservedSession::refused_to_send() {
    if (!stopped || !stopped()) return false;
    status_ = {-1, 0, "not sent: the run was stopped", {}};
    return true;
}

void ObservedSession::execute_immediate(const Text& sql) {
    if (refused_to_send()) return;
    if (on_statement) on_statement(sql);
    forward([&] { inner_->execute_immediate(sql); });
}

void ObservedSession::execute_statement(const Text& sql, const Targets& targets) {
    if (refused_to_send()) return;
    if (on_statement) on_statement(sql);
    forward([&] { inner_->execute_statement(sql, targets); });
}

void ObservedSession::execute_query(const Text& sql, std::vector<Rows>& results) {
    forward([&] { inner_->execute_query(sql, results); });
}

std::optional<Text> used_database(const Text& sql) {
    std::string_view s = text::trim_blanks(sql);
    if (s.size() < 5 || text::lower_ascii(s.substr(0, 4)) != "use ") return std::nullopt;
    s = text::trim_blanks(s.substr(4));
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
        Text name;
        s = s.substr(1, s.size() - 2);
        for (std::size_t i = 0; i < s.size(); ++i) {
            name += s[i];
            if (text::is_lead_byte(static_cast<unsigned char>(s[i])) && i + 1 < s.size())
                name += s[++i];
            else if (s[i] == ']' && i + 1 < s.size() && s[i + 1] == ']')
                ++i;
        }
        return name;
    }
    return Text(s);
}

PlanSession::PlanSession(std::map<Text, Text> levels, Text current, Target lakeside,
                         std::map<Text, std::vector<Rows>> collations)
    : levels_(std::move(levels)),
      current_(std::move(current)),
      lakeside_(std::move(lakeside)),
      collations_(std::move(collations)) {}

void PlanSession::execute_query(const Text& sql, std::vector<Rows>& results) {
    results.clear();
    const auto answer = collations_.find(text::lower_ascii(current_));
    if (sql == suite_collation_query() && answer != collations_.end()) {
        results = answer->second;
        status_ = {};
        return;
    }
    status_ = {-1, 0, "nothing is read while a plan is made", {}};
}

void PlanSession::record(const Text& sql, const Targets& targets) {
    status_ = {};
    if (auto db = used_database(sql)) {
        current_ = *db;
        if (passed_.count(text::lower_ascii(current_)))
            levels_[text::lower_ascii(current_)] = Text(kFinalLevel);
    }
    statements.push_back({current_, sql});
    if (targets.empty()) return;
    if (sql == kLevelSelect) {
        auto it = levels_.find(text::lower_ascii(current_));
        passed_.insert(text::lower_ascii(current_));
        if (it != levels_.end())
            *targets.front() = it->second;
        else
            status_.sql_code = 100;
    } else if (text::lower_ascii(sql).find("from sysdatabases") != Text::npos && lakeside_) {
        *targets.front() = *lakeside_;
    } else {
        status_.sql_code = 100;
    }
}

}  // namespace schemalift
