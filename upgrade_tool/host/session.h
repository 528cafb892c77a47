// The tool's one connection to Microsoft SQL Server.
//
// Settings are given before connect; every operation sets the status fields. A failing
// statement only sets the status: callers go on unless they read sql_code(). Nothing here
// throws to its caller.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "text.h"

namespace schemalift {

struct SessionSettings {
    Text dbms;         // interface name, e.g. "MSS Microsoft SQL Server"
    Text database;     // initial database
    Text server_name;  // host, host,port or host\instance
    Text log_id;       // login name
    Text log_pass;     // login password; the Session wipes it once connect has used it
    Text lock;         // isolation code, "RU" = read uncommitted
    Text db_parm;      // extra connection parameters; empty adds nothing
};

// A target of a singleton select: std::nullopt after the fetch means the column was NULL.
using Target = std::optional<Text>;
using Targets = std::vector<Target*>;

// One message of the server's (or the driver's) answer to a request.
struct SqlMessage {
    long number = 0;   // the server's native number; 0 for a message of the driver itself
    int state = 0;     // the server's state of the message (0 when the driver has none)
    int severity = 0;  // 11 and above: an error; 0 to 10: information (PRINT, 5701, ...)
    Text sqlstate;     // the ODBC SQLSTATE of the record, e.g. "42S01", "08S01"
    Text text;         // the server's own text, driver prefixes removed

    bool is_error() const { return severity > 10 || (severity == 0 && sqlstate.rfind("01", 0) != 0); }
};

struct SqlStatus {
    int sql_code = 0;                  // 0 success, 100 no row, -1 error
    long sql_db_code = 0;              // the server's native error number
    Text sql_err_text;                 // the server's own message text (first error of the statement)
    std::vector<SqlMessage> messages;  // every message of the answer, in the order they came
};

// What a request of the upgrade stands for, for a ledger of the run: the item of the step
// lists ("A12", "A1/5", "C12/17"), the object it works on ("create table t_sys_qzpay") and the
// server errors that mean the database already holds what the item makes.
struct RequestName {
    Text item;
    Text object;
    std::span<const long> expected_errors = {};
};

// Server errors that mean the database already holds what a request makes (or, for a
// program's drop, does not hold the program yet): the expected failures of the ledger.
namespace expected {
inline constexpr long kObjectExists[] = {2714};
inline constexpr long kColumnExists[] = {2705};
inline constexpr long kIndexExists[] = {1913};
inline constexpr long kKeyExists[] = {1779, 1750};
inline constexpr long kRowExists[] = {2627, 2601};
inline constexpr long kProgramMissing[] = {3701};
}  // namespace expected

// text as a Unicode string literal of a statement text: N'...' with every ' doubled. A GBK
// trail byte is never a quote (0x40 and above), so every quote byte is a quote.
inline Text quote_string(const Text& text) {
    Text out = "N'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    out += '\'';
    return out;
}

// The session options the tool creates programs and runs scripts under, whatever the driver
// set at login and whatever a script SET before (see docs/rebuild.md): a session sends them
// after it connects, the package applier before each record and the rebuild before each
// script file. With them IMPLICIT_TRANSACTIONS follows the session's manual commit.
inline Text tool_session_options(bool auto_commit) {
    Text sql =
        "SET ANSI_NULLS, ANSI_PADDING, ANSI_WARNINGS, CONCAT_NULL_YIELDS_NULL, QUOTED_IDENTIFIER, "
        "ANSI_NULL_DFLT_ON ON SET XACT_ABORT OFF SET IMPLICIT_TRANSACTIONS ";
    sql += auto_commit ? "OFF" : "ON";
    return sql;
}

// The tool's end of its own transactions, the same on every driver: every level of the open
// transaction is committed (a script's BEGIN TRAN left open included), and nothing happens at
// the server when none is open (no 3902 for a transaction a script has ended already).
inline constexpr std::string_view kCommitOpenWork = "WHILE @@TRANCOUNT > 0 COMMIT TRAN";
inline constexpr std::string_view kRollbackOpenWork = "IF @@TRANCOUNT > 0 ROLLBACK TRAN";
// How the rebuild sees, after each batch, whether its transaction is still open.
inline constexpr std::string_view kTransactionCountQuery = "SELECT @@TRANCOUNT";

// A result set read whole: rows of columns as text, std::nullopt for NULL.
using Row = std::vector<Target>;
using Rows = std::vector<Row>;

// Overwrites size bytes at data with zeros in a way the compiler may not drop: the platform's
// own (explicit_bzero on Linux, SecureZeroMemory on Windows; system_host_*.cpp).
void wipe_memory(void* data, std::size_t size);

// Overwrites a secret (a password, a connection string) in place, over the whole allocation,
// in a way the compiler may not drop, then empties it.
inline void wipe_secret(Text& secret) {
    secret.resize(secret.capacity());
    if (!secret.empty()) wipe_memory(secret.data(), secret.size());
    secret.clear();
}

// The same for a UTF-16 secret.
inline void wipe_secret(std::u16string& secret) {
    secret.resize(secret.capacity());
    volatile char16_t* p = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
    secret.clear();
}

// Wipes a secret when it goes out of scope, on every way out.
template <class Secret>
class WipeOnExit {
public:
    explicit WipeOnExit(Secret& secret) : secret_(secret) {}
    ~WipeOnExit() { wipe_secret(secret_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    Secret& secret_;
};

class Session {
public:
    virtual ~Session() = default;

    SessionSettings settings;

    const SqlStatus& status() const { return status_; }
    int sql_code() const { return status_.sql_code; }
    long sql_db_code() const { return status_.sql_db_code; }
    const Text& sql_err_text() const { return status_.sql_err_text; }

    virtual void connect() = 0;
    virtual void disconnect() = 0;  // commits open work first
    virtual void commit() = 0;      // succeeds and does nothing while auto_commit is true

    virtual bool auto_commit() const = 0;
    virtual void set_auto_commit(bool on) = 0;  // takes effect at once

    // A statement text built at run time.
    virtual void execute_immediate(const Text& sql) = 0;
    // A fixed statement of the program. For a singleton select, the columns of the row go into
    // targets in order; when no row comes back sql_code is 100 and the targets keep their values.
    virtual void execute_statement(const Text& sql, const Targets& targets = {}) = 0;

    // A fixed query of the program whose every row is wanted: the rows of each result set of
    // the answer, in order. A Session that cannot do it fails the call (sql_code -1).
    virtual void execute_query(const Text& sql, std::vector<Rows>& results) {
        (void)sql;
        results.clear();
        status_ = {-1, 0, "queries that return rows are not supported by this session", {}};
    }

    // Names the next request for a Session that keeps a ledger of the run; nothing is sent,
    // and a Session without a ledger ignores it.
    virtual void name_request(const RequestName& name) { (void)name; }

protected:
    SqlStatus status_;
};

}  // namespace schemalift
