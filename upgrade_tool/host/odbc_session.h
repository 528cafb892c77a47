// The tool's Session over ODBC: unixODBC with the FreeTDS driver on Linux, the system's ODBC
// (driver "SQL Server") on Windows.
//
// The wide (UTF-16) ODBC calls are used throughout, with the tool's GBK texts converted at
// this edge by text.h: FreeTDS 1.3 reads a narrow connection string as ISO-8859-1 whatever
// its ClientCharset says, so a database named in Chinese would not be found, and once a
// connection is made wide, unixODBC converts narrow statement texts as ISO-8859-1 as well.
// UTF-16 also keeps the Windows build independent of the system code page. ClientCharset=GBK
// is still asked for, for anything the driver converts on its own.
//
// Status rules: sql_code is 0 on success, 100 when a statement with targets returned no row,
// -1 on any error; sql_db_code and sql_err_text are those of the first error the statement
// produced (the server's native number and its own text, the driver's "[FreeTDS][SQL Server]"
// style prefixes removed); messages holds every message of the answer, errors and
// information alike, with number, state and text. Every result of a batch is drained, so errors further on in
// a batch are seen and the connection stays usable.
//
// Transactions are the tool's own, the same on every driver: the driver's autocommit attribute
// is always on, and auto_commit false (the start; set it before connect or at any time after)
// is SET IMPLICIT_TRANSACTIONS ON, which the tool sends itself; commit() sends
// kCommitOpenWork. The drivers differ where the tool would leave it to them: FreeTDS sends
// protocol-level begin and commit requests, Microsoft's send SET IMPLICIT_TRANSACTIONS ON and
// commit with a statement, and each answers differently when a script has ended the
// transaction. As ODBC defines it, switching autocommit on commits the work that is open at
// that moment. After connecting the session sends tool_session_options (session.h); a
// connection that refuses them is closed again and the connect fails.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "session.h"

namespace schemalift {

#if defined(_WIN32)
inline constexpr std::string_view kDefaultOdbcDriver = "SQL Server";
#else
inline constexpr std::string_view kDefaultOdbcDriver = "FreeTDS";
#endif

inline constexpr std::string_view kMssDbms = "MSS Microsoft SQL Server";

// The text of a call refused because the session's deadline has passed.
inline constexpr std::string_view kDeadlinePassed =
    "the time limit of this connection has passed; nothing was sent";

// The tool's settings encrypt and ca_file: how the connection to the server is protected.
inline constexpr std::string_view kEncryptRequest = "request";  // TLS when the server offers it
inline constexpr std::string_view kEncryptRequire = "require";  // TLS, or no connection at all
struct TransportSecurity {
    Text encrypt = Text(kEncryptRequest);
    // Not empty: a PEM file of the authorities that may issue the server's certificate; the
    // certificate must also name the server as ServerName gives it. It implies require
    // (encryption_required). The FreeTDS driver (1.3)
    // reads this only from a freetds.conf server section, so for it the session writes a
    // private one for the moment of connecting (see freetds_conf.h) and names that section.
    Text ca_file;
};
// require, or a ca_file: a server that is to be verified is spoken to in TLS or not at all.
inline bool encryption_required(const TransportSecurity& s) {
    return s.encrypt == kEncryptRequire || !s.ca_file.empty();
}

// The freetds.conf section the session writes when the server's certificate is verified.
inline constexpr std::string_view kFreeTdsSection = "schemalift_v10";

// A server name as SQL Server users write it: "host", "host,port" or "host\instance".
struct ServerAddress {
    Text host;
    Text port;      // empty: the driver's default
    Text instance;  // empty: the default instance
};
ServerAddress parse_server_name(std::string_view server_name);

// `{value}` with every `}` doubled, so a value can never end its attribute early.
Text odbc_brace_quote(std::string_view value);

// SQL Server's own limits on what a login names: a database name and a password of at most
// kMaxSqlNameChars characters (the driver would cut a longer database name and log in to
// another database), a port of 1 to 65535 (a larger number would wrap to another port).
inline constexpr std::size_t kMaxSqlNameChars = 128;
inline constexpr std::size_t kMaxPasswordChars = 128;
// Characters as SQL Server counts them in a name or password (UTF-16 units) of GBK text.
std::size_t sql_chars(std::string_view gbk_text);
// Why settings cannot be given to the server as they stand, as the user reads it; empty when
// they can.
Text check_login_limits(const SessionSettings& settings);

// Appends the connection string for settings to out (which the caller wipes after use) and
// returns an empty text, or returns why no connection string can be built (out then stays
// empty): check_login_limits refuses first; only the interface "MSS Microsoft SQL Server" is known, and the
// FreeTDS driver's parser (before release 1.4) ends a braced value at the first "}" followed by ";" and does
// not undouble "}}", so for FreeTDS no value may hold a "}" at all.
// security adds the driver's encryption attribute (FreeTDS: Encryption=request|require;
// Microsoft's: Encrypt=no, Optional for ODBC Driver 18 and later, or yes for require, always
// written; ODBC Driver 11 and later, and Native Client 11, also get ConnectRetryCount=0, see
// docs/windows.md); with a ca_file the FreeTDS server is named by
// Servername=schemalift_v10 (host and port then come from that section), and other drivers
// refuse a ca_file (they verify against the system's certificate store). program_name, when
// given, is the program name the server shows for the session (APP).
Text build_connection_string(const SessionSettings& settings, std::string_view driver, Text& out,
                             const TransportSecurity& security = {}, std::string_view program_name = {});

// Removes the leading bracketed component names that drivers and driver managers put before
// a message ("[FreeTDS][SQL Server]", "[unixODBC][Driver Manager]", "[Microsoft][ODBC SQL
// Server Driver][SQL Server]"); a message that starts with any other bracket stays whole.
Text strip_driver_prefixes(std::string_view message);

class OdbcSession : public Session {
public:
    explicit OdbcSession(Text odbc_driver = Text(kDefaultOdbcDriver), int login_timeout_seconds = 10,
                         TransportSecurity security = {});
    ~OdbcSession() override;  // disconnects (committing open work) when still connected
    OdbcSession(const OdbcSession&) = delete;
    OdbcSession& operator=(const OdbcSession&) = delete;

    void connect() override;
    void disconnect() override;
    void commit() override;

    bool auto_commit() const override { return auto_commit_; }
    void set_auto_commit(bool on) override;

    void execute_immediate(const Text& sql) override;
    void execute_statement(const Text& sql, const Targets& targets = {}) override;
    void execute_query(const Text& sql, std::vector<Rows>& results) override;

    bool connected() const;
    const Text& odbc_driver() const { return driver_; }

    // A moment after which nothing more is sent and no answer is waited for: the login
    // timeout and each statement's query timeout (SQL_ATTR_QUERY_TIMEOUT) are the time left,
    // so a server that logs the session in and then answers nothing cannot hold it beyond the
    // deadline (the driver cancels the statement, and drops the connection when the cancel is
    // not answered either). Once it has passed, every call fails at once with kDeadlinePassed.
    // nullopt (the default): no limit.
    using Clock = std::chrono::steady_clock;
    void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
    // The deadline passed, or a statement ran into it.
    bool deadline_reached() const { return deadline_reached_; }

    // The program name the server lists for this session (sys.dm_exec_sessions.program_name),
    // so that other tools can tell who is connected; set before connect.
    void set_program_name(Text name) { program_name_ = std::move(name); }

private:
    void execute(const Text& sql, const Targets& targets, std::vector<Rows>* result_sets);

    struct Handles;
    std::unique_ptr<Handles> handles_;
    Text driver_;
    Text program_name_;
    int login_timeout_seconds_;
    TransportSecurity security_;
    bool auto_commit_ = false;
    std::optional<Clock::time_point> deadline_;
    bool deadline_reached_ = false;
    // Seconds left before the deadline (at least 1), 0 without one; false (and the status
    // failed with kDeadlinePassed) when it has passed.
    bool time_left(unsigned long& seconds);
};

}  // namespace schemalift
