#include "ledger.h"

#include <algorithm>
#include <utility>

namespace schemalift {

std::string_view outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::Done: return "done";
        case Outcome::ExpectedFailure: return "expected_failure";
        case Outcome::UnexpectedFailure: return "unexpected_failure";
    }
    return "unexpected_failure";
}

std::string_view kind_name(RequestKind kind) {
    switch (kind) {
        case RequestKind::Statement: return "statement";
        case RequestKind::Program: return "program";
        case RequestKind::Batch: return "batch";
        case RequestKind::Transaction: return "transaction";
        case RequestKind::Switch: return "switch";
    }
    return "statement";
}

void Ledger::record(LedgerEntry entry) {
    switch (entry.outcome) {
        case Outcome::Done: ++counts_.done; break;
        case Outcome::ExpectedFailure: ++counts_.expected_failures; break;
        case Outcome::UnexpectedFailure: ++counts_.unexpected_failures; break;
    }
    entries_.push_back(std::move(entry));
}

std::vector<const LedgerEntry*> Ledger::unexpected_failures() const {
    std::vector<const LedgerEntry*> out;
    for (const auto& e : entries_)
        if (e.outcome == Outcome::UnexpectedFailure) out.push_back(&e);
    return out;
}

void Ledger::clear() {
    entries_.clear();
    counts_ = {};
}

Outcome classify(const SqlStatus& status, std::span<const long> expected_errors) {
    if (status.sql_code != -1) return Outcome::Done;
    auto expected = [&](long number) {
        return std::find(expected_errors.begin(), expected_errors.end(), number) != expected_errors.end();
    };
    bool any_error = false;
    for (const auto& m : status.messages) {
        if (!m.is_error()) continue;
        any_error = true;
        if (!expected(m.number)) return Outcome::UnexpectedFailure;
    }
    // A Session that gives no messages still gives the first error's number.
    if (!any_error && !expected(status.sql_db_code)) return Outcome::UnexpectedFailure;
    return Outcome::ExpectedFailure;
}

LedgerSession::LedgerSession(Session& inner, Ledger& ledger) : inner_(inner), ledger_(ledger) {
    settings = inner.settings;
    wipe_secret(settings.log_pass);
}

void LedgerSession::connect() {
    inner_.connect();
    status_ = inner_.status();
}

void LedgerSession::disconnect() {
    inner_.disconnect();
    status_ = inner_.status();
}

template <class Call>
void LedgerSession::recorded(RequestKind kind, Text object, Call&& call) {
    LedgerEntry entry;
    std::span<const long> expected_errors;
    if (kind == RequestKind::Transaction) {
        // A commit or a mode switch belongs to the item before it and expects no error.
        entry.item = context_.item;
        entry.object = std::move(object);
    } else {
        kind = context_kind_;
        if (has_pending_) {
            context_.item = std::move(pending_.item);
            context_.object = std::move(pending_.object);
            context_.expected_errors = pending_.expected_errors;
            has_pending_ = false;
        }
        entry.item = context_.item;
        entry.object = context_.object;
        expected_errors = context_.expected_errors;
    }
    entry.kind = kind;
    entry.started = std::chrono::system_clock::now();
    if (LedgerJournal* journal = ledger_.journal()) journal->sending(entry);
    const auto t0 = std::chrono::steady_clock::now();
    call();
    entry.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    status_ = inner_.status();
    entry.outcome = classify(status_, expected_errors);
    if (status_.sql_code == -1) {
        entry.error = status_.sql_db_code;
        entry.message = status_.sql_err_text;
    }
    entry.messages = status_.messages;
    if (LedgerJournal* journal = ledger_.journal()) journal->answered(entry);
    ledger_.record(std::move(entry));
}

void LedgerSession::commit() {
    recorded(RequestKind::Transaction, "commit", [&] { inner_.commit(); });
}

void LedgerSession::set_auto_commit(bool on) {
    recorded(RequestKind::Transaction, on ? "autocommit on" : "autocommit off",
             [&] { inner_.set_auto_commit(on); });
}

void LedgerSession::execute_immediate(const Text& sql) {
    recorded(RequestKind::Statement, {}, [&] { inner_.execute_immediate(sql); });
}

void LedgerSession::execute_statement(const Text& sql, const Targets& targets) {
    recorded(RequestKind::Statement, {}, [&] { inner_.execute_statement(sql, targets); });
}

void LedgerSession::execute_query(const Text& sql, std::vector<Rows>& results) {
    recorded(RequestKind::Statement, {}, [&] { inner_.execute_query(sql, results); });
}

void LedgerSession::name_request(const RequestName& name) {
    pending_ = name;
    has_pending_ = true;
}

void LedgerSession::set_context(RequestKind kind, Text item, Text object,
                                std::span<const long> expected_errors) {
    context_kind_ = kind;
    context_ = {std::move(item), std::move(object), expected_errors};
    has_pending_ = false;
}

}  // namespace schemalift
