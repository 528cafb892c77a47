// The tool's one connection to Microsoft SQL Server.
//
// Settings are given before connect; every operation sets the status fields. A failing
// statement only sets the status: callers go on unless they read sql_code(). Nothing here
// throws to its caller.
#pragma once

#include <optional>
#include <vector>

#if !defined(_WIN32)
#include <string.h>  // explicit_bzero
#endif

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

struct SqlStatus {
    int sql_code = 0;     // 0 success, 100 no row, -1 error
    long sql_db_code = 0; // the server's native error number
    Text sql_err_text;    // the server's own message text (first error of the statement)
};

// A target of a singleton select: std::nullopt after the fetch means the column was NULL.
using Target = std::optional<Text>;
using Targets = std::vector<Target*>;

// Overwrites a secret (a password, a connection string) in place, over the whole allocation,
// in a way the compiler may not drop, then empties it.
inline void wipe_secret(Text& secret) {
    secret.resize(secret.capacity());
    if (!secret.empty()) {
#if defined(_WIN32)
        // What SecureZeroMemory does, without pulling windows.h into every user of this header.
        volatile char* p = secret.data();
        for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
#else
        explicit_bzero(secret.data(), secret.size());
#endif
    }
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

protected:
    SqlStatus status_;
};

}  // namespace schemalift
