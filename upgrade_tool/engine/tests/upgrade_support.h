// Shared pieces of the upgrade tests and the benchmark: a suite database on its own test
// server, the tool's real ODBC Session connected to it as the suite's login, a recording
// layer over that Session, and readers of the catalogue and of table contents.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/odbc_session.h"
#include "host/test_host.h"
#include "sql_reader.h"
#include "test_server.h"

namespace engine_tests {

// Forwards to the real Session and records every call in order with its outcome.
class RecordingSession : public schemalift::Session {
public:
    struct Call {
        char kind;        // 'i' execute_immediate, 's' execute_statement, 'c' commit
        std::string sql;  // GBK, as sent
        int sql_code;
        std::string error;   // the server's text, GBK
        double seconds = 0;  // how long the call took
    };

    explicit RecordingSession(schemalift::Session& inner) : inner_(inner) {}

    void connect() override {
        inner_.connect();
        status_ = inner_.status();
    }
    void disconnect() override {
        inner_.disconnect();
        status_ = inner_.status();
    }
    void commit() override {
        start();
        inner_.commit();
        note('c', {});
    }
    bool auto_commit() const override { return inner_.auto_commit(); }
    void set_auto_commit(bool on) override { inner_.set_auto_commit(on); }
    void execute_immediate(const schemalift::Text& sql) override {
        start();
        inner_.execute_immediate(sql);
        note('i', sql);
    }
    void execute_statement(const schemalift::Text& sql, const schemalift::Targets& targets = {}) override {
        start();
        inner_.execute_statement(sql, targets);
        note('s', sql);
    }

    std::vector<Call> calls;

private:
    void start() { started_ = std::chrono::steady_clock::now(); }
    void note(char kind, const std::string& sql) {
        status_ = inner_.status();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        calls.push_back({kind, sql, status_.sql_code, status_.sql_err_text, s});
    }
    std::chrono::steady_clock::time_point started_;
    schemalift::Session& inner_;
};

// The suite fixture (plus variant scripts) on a server of its own, and the tool's Session
// connected to it as the suite's login.
class SuiteDatabase {
public:
    explicit SuiteDatabase(const std::vector<std::string>& variants = {},
                           std::vector<std::string> extra_server_args = {});
    ~SuiteDatabase();
    SuiteDatabase(const SuiteDatabase&) = delete;
    SuiteDatabase& operator=(const SuiteDatabase&) = delete;

    // Empty when ready; otherwise why not.
    const std::string& problem() const { return problem_; }

    // Runs the upgrade driver once through a recording layer; returns the calls after the
    // level select.
    std::vector<RecordingSession::Call> upgrade();

    // The requests the server's trace recorded for the tool's connection, in order:
    // 'b' a batch (text), 'c' a commit (transaction-manager request or COMMIT batch),
    // 'r' an RPC (procedure name), 't' another transaction-manager request.
    struct Request {
        char kind;
        std::string text;  // UTF-8
    };
    std::vector<Request> session_requests() const;
    // How many requests of the tool's connection the trace holds so far.
    std::size_t session_request_count() const { return session_requests().size(); }

    testing_support::TestServer& server() { return *server_; }
    SqlReader& sql() { return *reader_; }  // as the suite's login, on the suite database
    schemalift::OdbcSession& session() { return session_; }
    schemalift::TestHost host;

private:
    std::unique_ptr<testing_support::TestServer> server_;
    std::unique_ptr<SqlReader> reader_;
    schemalift::OdbcSession session_;
    std::string problem_;
    std::string trace_path_;
    long session_conn_ = -1;
};

std::string read_file(const std::string& path);
std::string data_file(const std::string& name);  // a file beside these tests

// Lines of expected_catalogue.txt without comments; and the same lines as the server's
// catalogue shows them for the tables and columns those lines name.
std::vector<std::string> expected_catalogue();
std::vector<std::string> actual_catalogue(SqlReader& sql, const std::vector<std::string>& expected);

// Every base table of the database: its rows as text lines, sorted; columns limited to those
// of `only` where it names the table.
using Dump = std::map<std::string, std::vector<std::string>>;
using ColumnSets = std::map<std::string, std::vector<std::string>>;
ColumnSets table_columns(SqlReader& sql);
Dump dump(SqlReader& sql, const ColumnSets& columns);

std::string join(const std::vector<Cell>& row);  // "a|b|\N"

// The rows of a table and a checksum of the given columns' values: the sum of a 64-bit FNV-1a
// hash of each row's joined text, so that it does not depend on the order the rows come in.
struct TableSum {
    std::size_t rows = 0;
    std::uint64_t sum = 0;
    bool operator==(const TableSum&) const = default;
};
TableSum table_sum(SqlReader& sql, const std::string& table, const std::vector<std::string>& columns);

// The large store (variants/large_store.sql): the original columns of its two large tables.
extern const std::vector<std::string> kSaleflowColumns, kItemInfoColumns;

}  // namespace engine_tests
