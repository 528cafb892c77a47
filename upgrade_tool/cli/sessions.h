// Two Sessions of the command line around the run (run/run.h):
// - ObservedSession passes every call to the real Session and tells an observer about each
//   statement before it is sent (the progress display);
// - PlanSession sends nothing: it records the statements in order, answers the level select
//   with the level each database is known to have, the lakeside lookup with the name given and
//   the collation query with each database's answer as read, so that running the upgrade over
//   it yields exactly the statements a real run sends to change the databases (the check's
//   reads after each pass are not among them).
#pragma once

#include <functional>
#include <map>
#include <set>
#include <optional>
#include <vector>

#include "host/session.h"
#include "host/suite.h"

namespace schemalift {

class ObservedSession : public Session {
public:
    explicit ObservedSession(Session& inner) : inner_(&inner) {}

    // The Session calls go to from now on (a ledger's Session for the upgrade itself).
    void set_inner(Session& inner) { inner_ = &inner; }

    // Called with each statement of the upgrade before it is sent (not with the check's
    // queries, which only read).
    std::function<void(const Text&)> on_statement;
    // True once nothing more is to be sent: each statement then fails without being sent.
    std::function<bool()> stopped;

    void connect() override;
    void disconnect() override {
        forward([&] { inner_->disconnect(); });
    }
    void commit() override {
        forward([&] { inner_->commit(); });
    }
    bool auto_commit() const override { return inner_->auto_commit(); }
    void set_auto_commit(bool on) override {
        forward([&] { inner_->set_auto_commit(on); });
    }
    void execute_immediate(const Text& sql) override;
    void execute_statement(const Text& sql, const Targets& targets = {}) override;
    void execute_query(const Text& sql, std::vector<Rows>& results) override;
    void name_request(const RequestName& name) override { inner_->name_request(name); }

private:
    bool refused_to_send();
    template <class F>
    void forward(F f) {
        f();
        status_ = inner_->status();
    }
    Session* inner_;
};

class PlanSession : public Session {
public:
    struct Statement {
        Text database;  // the database current when it is sent
        Text sql;
    };

    // levels: the level of each database by its name folded to lower case; current: the
    // database current after the connection; lakeside: the name the lakeside lookup finds;
    // collations: each database's answer to the collation query (engine/suite_collation.h) by
    // its name folded to lower case, none for a database whose collations are not known.
    // A pass that comes back to a database already upgraded finds it at the final level.
    PlanSession(std::map<Text, Text> levels, Text current, Target lakeside,
                std::map<Text, std::vector<Rows>> collations = {});

    std::vector<Statement> statements;

    void connect() override {
        status_ = {};
        wipe_secret(settings.log_pass);
    }
    void disconnect() override { status_ = {}; }
    void commit() override { status_ = {}; }
    bool auto_commit() const override { return auto_commit_; }
    void set_auto_commit(bool on) override {
        auto_commit_ = on;
        status_ = {};
    }
    void execute_immediate(const Text& sql) override { record(sql, {}); }
    void execute_statement(const Text& sql, const Targets& targets = {}) override { record(sql, targets); }
    // The collation query gets the answer read from the database; the check's queries only
    // read and are not part of the plan: they fail here.
    void execute_query(const Text& sql, std::vector<Rows>& results) override;

private:
    void record(const Text& sql, const Targets& targets);
    std::map<Text, Text> levels_;
    std::set<Text> passed_;  // databases whose level a pass has read
    Text current_;
    Target lakeside_;
    std::map<Text, std::vector<Rows>> collations_;
    bool auto_commit_ = false;
};

// The database a statement "use NAME" or "use [NAME]" makes current, if sql is one.
std::optional<Text> used_database(const Text& sql);

}  // namespace schemalift
