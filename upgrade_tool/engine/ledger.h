// The ledger of an upgrade run: every request the tool sends to one database, in order, with
// its outcome, every message of its answer and its time, and each failure classified.
//
// A failure is expected when the database already holds what the item makes: the item names
// the server errors that say so (2714 for a table that is there, 2705 for a column, 1913 for an
// index, 1779 with 1750 for a key, 2627/2601 for a seed row whose key is there, 3701 for a
// program's drop before the program exists). Any other failure, and any failure of an item that
// names no expected error, is unexpected.
//
// LedgerSession records into a Ledger: it forwards every call to the real Session unchanged,
// so the requests and their order stay exactly what the upgrade sends, and takes the item's
// name from the Session::name_request call made just before the request.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

#include "../host/session.h"

namespace schemalift {

enum class RequestKind {
    Statement,    // a statement of the step lists, the level query or the level row
    Program,      // a drop text or CREATE of a program of the package
    Batch,        // a batch of a script of the suite's script directory
    Transaction,  // commit, autocommit on or off
    Switch,       // the "use" that makes the next database current
};

enum class Outcome { Done, ExpectedFailure, UnexpectedFailure };

// "done", "expected_failure", "unexpected_failure": the names the report uses.
std::string_view outcome_name(Outcome outcome);
// "statement", "program", "batch", "transaction", "switch": the names the report uses.
std::string_view kind_name(RequestKind kind);

struct LedgerEntry {
    Text item;    // "A12", "A1/5", "up_item_MS.sql", "01_up_report_daily.sql#2", "level"
    Text object;  // "create table t_sys_qzpay", "drop", "create", "commit", ...
    RequestKind kind = RequestKind::Statement;
    Outcome outcome = Outcome::Done;
    long error = 0;                    // the first error's number; 0 when done
    Text message;                      // the first error's text; empty when done
    std::vector<SqlMessage> messages;  // every message of the answer
    std::chrono::system_clock::time_point started;
    double milliseconds = 0;
};

struct LedgerCounts {
    std::size_t done = 0;
    std::size_t expected_failures = 0;
    std::size_t unexpected_failures = 0;
};

// Told of each request while it is made, for a record kept outside the process as the run goes
// (the run's journal): sending before the request goes to the server (item, object, kind and
// start set), answered once its outcome is known (every field set), before it is recorded.
class LedgerJournal {
public:
    virtual ~LedgerJournal() = default;
    virtual void sending(const LedgerEntry& entry) = 0;
    virtual void answered(const LedgerEntry& entry) = 0;
};

class Ledger {
public:
    // Appends the outcome of one request: failed is the Session's sql_code -1.
    void record(LedgerEntry entry);

    const std::vector<LedgerEntry>& entries() const { return entries_; }
    LedgerCounts counts() const { return counts_; }
    std::vector<const LedgerEntry*> unexpected_failures() const;

    void clear();

    // The journal told of each request made through a LedgerSession over this ledger; none: no
    // journal. Not owned.
    void set_journal(LedgerJournal* journal) { journal_ = journal; }
    LedgerJournal* journal() const { return journal_; }

private:
    std::vector<LedgerEntry> entries_;
    LedgerCounts counts_;
    LedgerJournal* journal_ = nullptr;
};

// The outcome of a request that ended with status: done, or a failure that is expected only
// when every error message of the answer carries one of the expected numbers.
Outcome classify(const SqlStatus& status, std::span<const long> expected_errors);

// Records every request made through it into a ledger and forwards it to the real Session.
// Its settings are a copy of the real Session's taken at construction, for the readers of
// settings (the password is not copied); connect and disconnect are forwarded with the real
// Session's own settings and are not recorded.
class LedgerSession : public Session {
public:
    LedgerSession(Session& inner, Ledger& ledger);

    void connect() override;
    void disconnect() override;
    void commit() override;
    bool auto_commit() const override { return inner_.auto_commit(); }
    void set_auto_commit(bool on) override;
    void execute_immediate(const Text& sql) override;
    void execute_statement(const Text& sql, const Targets& targets = {}) override;
    void execute_query(const Text& sql, std::vector<Rows>& results) override;
    void name_request(const RequestName& name) override;

    // The kind of the requests from here on, and the item under which requests that come
    // without a name_request are recorded; a named request becomes the current item, and
    // commits are recorded under the current item.
    void set_context(RequestKind kind, Text item, Text object = {},
                     std::span<const long> expected_errors = {});

    Ledger& ledger() { return ledger_; }

private:
    // kind Transaction for commits and mode switches (object says which); any other kind
    // stands for a statement, recorded with the context's kind.
    template <class Call>
    void recorded(RequestKind kind, Text object, Call&& call);

    Session& inner_;
    Ledger& ledger_;
    RequestName pending_;  // named by name_request for the next request
    bool has_pending_ = false;
    RequestKind context_kind_ = RequestKind::Statement;
    RequestName context_;  // the current item
};

}  // namespace schemalift
