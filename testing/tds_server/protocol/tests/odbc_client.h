// A small ODBC client for the tests: connect with a connection string, run a statement,
// read every result set as texts, collect the diagnostics.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sql.h>
#include <sqlext.h>

namespace tds_test {

using Cell = std::optional<std::string>;  // nullopt: NULL
using Rows = std::vector<std::vector<Cell>>;

struct Diagnostic {
    std::string state;
    long native = 0;
    std::string text;
};

struct Outcome {
    bool ok = false;
    std::vector<Rows> results;
    std::vector<std::vector<std::string>> column_names;
    std::vector<long> row_counts;  // SQLRowCount after each result without columns
    std::vector<Diagnostic> diagnostics;
    std::string diagnostics_text() const;
    bool has_error(long native) const;
};

class OdbcClient {
public:
    OdbcClient();
    ~OdbcClient();
    OdbcClient(const OdbcClient&) = delete;
    OdbcClient& operator=(const OdbcClient&) = delete;

    Outcome connect(const std::string& connection_string);
    Outcome exec(const std::string& sql);
    // The wide path the upgrade tool's session takes: SQLExecDirectW with the UTF-8 text sent
    // as UTF-16, values read with SQLGetData(SQL_C_WCHAR) and returned as UTF-8.
    Outcome exec_wide(const std::string& utf8_sql);
    bool set_isolation(SQLULEN level);
    // Prepared statement with character parameters (SQL_C_CHAR to SQL_VARCHAR); nullopt binds NULL.
    Outcome exec_with_params(const std::string& sql, const std::vector<Cell>& params);
    // "{? = call p(?, ?)}": the return status and an integer input and OUTPUT parameter, sent
    // by the driver as an RPC; `status` and `inout` hold what came back once the results are read.
    Outcome call_procedure(const std::string& sql, SQLINTEGER& status, SQLINTEGER input, SQLINTEGER& inout);
    // One double (SQL_C_DOUBLE to SQL_DOUBLE) and one binary (SQL_C_BINARY to SQL_VARBINARY)
    // parameter, sent by the driver as an RPC.
    Outcome exec_with_double_and_bytes(const std::string& sql, double value, const std::string& bytes);
    // A catalogue function (SQLTables, SQLColumns, SQLGetTypeInfo ...) on a fresh statement; its
    // result set read as exec() reads one.
    Outcome catalog(SQLRETURN (*call)(SQLHSTMT stmt, void* context), void* context);
    bool set_autocommit(bool on);
    Outcome end_transaction(bool commit);
    std::string current_catalog();  // the database the driver knows as current
    bool cancel();                  // SQLCancel on the statement running in another thread
    // SQL_ATTR_QUERY_TIMEOUT of the statements exec() runs from now on (0: none).
    void set_query_timeout(SQLULEN seconds) { query_timeout_ = seconds; }

private:
    Outcome collect(SQLHSTMT stmt, SQLRETURN r, bool wide = false);
    SQLHENV env_ = SQL_NULL_HENV;
    SQLHDBC dbc_ = SQL_NULL_HDBC;
    SQLHSTMT running_ = SQL_NULL_HSTMT;
    SQLULEN query_timeout_ = 0;
    bool connected_ = false;
};

std::string hex(std::string_view b);

// Runs a command with `input` on its stdin; its stdout and stderr together, and the exit status.
// A command that stays silent for a minute is killed.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input);

}  // namespace tds_test
