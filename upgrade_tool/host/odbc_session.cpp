#include "odbc_session.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "win32.h"  // before the ODBC headers, which need it on Windows
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include "odbc_platform.h"
#include "text.h"

namespace schemalift {

namespace {

bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

using text::contains_ignore_case;
using text::equal_ignore_case;

// Blanks and tabs around a setting.
std::string_view trim(std::string_view s) { return text::trim(s, " \t"); }

// Appends `{value}` with `}` doubled, in place (no temporary copy of a secret value).
void append_braced(Text& out, std::string_view value) {
    out += '{';
    for (char c : value) {
        out += c;
        if (c == '}') out += '}';
    }
    out += '}';
}

void append_attribute(Text& out, std::string_view name, std::string_view value) {
    out += name;
    out += '=';
    append_braced(out, value);
    out += ';';
}

// One diagnostic record of a handle.
struct Diagnostic {
    std::string state;
    long native = 0;
    Text text;
    int server_state = 0;  // the server's state and severity of the message, where the driver gives them
    int severity = 0;
};

// SQL Server's own diagnostic fields of a record: Microsoft's drivers give them; FreeTDS behind
// unixODBC answers nothing, and they stay 0.
constexpr SQLSMALLINT kDiagMessageState = -1150;
constexpr SQLSMALLINT kDiagSeverity = -1151;

int diagnostic_integer(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, SQLSMALLINT field) {
    SQLINTEGER value = 0;
    if (!succeeded(SQLGetDiagFieldW(type, handle, record, field, &value, SQL_IS_INTEGER, nullptr))) return 0;
    return static_cast<int>(value);
}

std::vector<Diagnostic> diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    std::vector<Diagnostic> out;
    if (handle == SQL_NULL_HANDLE) return out;
    for (SQLSMALLINT i = 1;; ++i) {
        std::array<SQLWCHAR, 6> state{};
        SQLINTEGER native = 0;
        std::vector<SQLWCHAR> message(1024);
        SQLSMALLINT length = 0;  // in characters
        SQLRETURN rc = SQLGetDiagRecW(type, handle, i, state.data(), &native, message.data(),
                                      static_cast<SQLSMALLINT>(message.size()), &length);
        if (rc == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(message.size())) {
            message.resize(static_cast<std::size_t>(length) + 1);
            rc = SQLGetDiagRecW(type, handle, i, state.data(), &native, message.data(),
                                static_cast<SQLSMALLINT>(message.size()), &length);
        }
        if (!succeeded(rc)) break;
        Diagnostic d;
        for (std::size_t k = 0; k < 5 && state[k] != 0; ++k) d.state += static_cast<char>(state[k]);
        d.native = native;
        std::size_t chars = std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(length, 0)),
                                                  message.size() - 1);
        d.text =
            text::from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(message.data()), chars));
        d.server_state = diagnostic_integer(type, handle, i, kDiagMessageState);
        d.severity = diagnostic_integer(type, handle, i, kDiagSeverity);
        out.push_back(std::move(d));
    }
    return out;
}

// The record that stands for the failure: the first error (not an "01" information or
// warning record) that carries the server's number, else the first error, else the first
// record of any kind.
const Diagnostic* first_error(const std::vector<Diagnostic>& records) {
    const Diagnostic* any_error = nullptr;
    for (const auto& d : records) {
        if (d.state.rfind("01", 0) == 0) continue;
        if (d.native != 0) return &d;
        if (!any_error) any_error = &d;
    }
    if (any_error) return any_error;
    return records.empty() ? nullptr : &records.front();
}

class Handle {
public:
    Handle() = default;
    Handle(SQLSMALLINT type, SQLHANDLE parent) : type_(type) {
        if (!succeeded(SQLAllocHandle(type, parent, &handle_))) handle_ = SQL_NULL_HANDLE;
    }
    ~Handle() { reset(); }
    Handle(Handle&& o) noexcept : type_(o.type_), handle_(o.handle_) { o.handle_ = SQL_NULL_HANDLE; }
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            type_ = o.type_;
            handle_ = o.handle_;
            o.handle_ = SQL_NULL_HANDLE;
        }
        return *this;
    }
    void reset() {
        if (handle_ != SQL_NULL_HANDLE) SQLFreeHandle(type_, handle_);
        handle_ = SQL_NULL_HANDLE;
    }
    SQLHANDLE get() const { return handle_; }
    SQLSMALLINT type() const { return type_; }
    explicit operator bool() const { return handle_ != SQL_NULL_HANDLE; }

private:
    SQLSMALLINT type_ = SQL_HANDLE_ENV;
    SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

// Appends every record of the answer to the status's messages.
void keep_messages(SqlStatus& status, const std::vector<Diagnostic>& records) {
    for (const auto& d : records)
        status.messages.push_back(
            {d.native, d.server_state, d.severity, Text(d.state), strip_driver_prefixes(d.text)});
}

// Keeps the information messages of a call that succeeded with some.
void note_info(SqlStatus& status, SQLRETURN rc, const Handle& on) {
    if (rc == SQL_SUCCESS_WITH_INFO) keep_messages(status, diagnostics(on.type(), on.get()));
}

// Records the failure of a call on handle into status unless an earlier one is there; every
// message of the answer is kept either way.
void note(SqlStatus& status, SQLRETURN rc, const Handle& on) {
    if (rc != SQL_ERROR && rc != SQL_INVALID_HANDLE) return;
    auto records = diagnostics(on.type(), on.get());
    keep_messages(status, records);
    if (status.sql_code == -1) return;
    status.sql_code = -1;
    if (const Diagnostic* d = first_error(records)) {
        status.sql_db_code = d->native;
        status.sql_err_text = strip_driver_prefixes(d->text);
    } else {
        status.sql_db_code = 0;
        status.sql_err_text = "ODBC call failed";
    }
}

void fail(SqlStatus& status, std::string_view text) {
    status.sql_code = -1;
    status.sql_db_code = 0;
    status.sql_err_text = Text(text);
    status.messages.push_back({0, 0, 0, {}, Text(text)});
}

// The buffer a result's columns are read through, allocated once per result.
using ColumnBuffer = std::vector<char16_t>;
constexpr std::size_t kColumnBufferChars = 32768;

// A column of the current row as text; std::nullopt for NULL. False on an error.
bool read_column(SQLHSTMT stmt, SQLUSMALLINT column, Target& value, ColumnBuffer& buffer) {
    std::u16string text;
    for (;;) {
        SQLLEN indicator = 0;  // in bytes
        SQLRETURN rc = SQLGetData(stmt, column, SQL_C_WCHAR, buffer.data(),
                                  static_cast<SQLLEN>(buffer.size() * sizeof(char16_t)), &indicator);
        if (rc == SQL_NO_DATA) break;
        if (!succeeded(rc)) return false;
        if (indicator == SQL_NULL_DATA) {
            value = std::nullopt;
            return true;
        }
        const std::size_t room = buffer.size() - 1;  // the driver ends every piece with a NUL
        std::size_t piece =
            (indicator == SQL_NO_TOTAL || static_cast<std::size_t>(indicator) / sizeof(char16_t) > room)
                ? room
                : static_cast<std::size_t>(indicator) / sizeof(char16_t);
        text.append(buffer.data(), piece);
        if (rc == SQL_SUCCESS) break;  // SQL_SUCCESS_WITH_INFO: truncated, more follows
    }
    value = text::from_utf16(text);
    return true;
}

// Fetches the first row of the current result into targets and returns true; no row (or an
// error) leaves them unchanged.
bool fetch_row(SqlStatus& status, const Handle& stmt, int columns, const Targets& targets) {
    SQLRETURN rc = SQLFetch(stmt.get());
    if (rc == SQL_NO_DATA) return false;
    if (!succeeded(rc)) {
        note(status, rc, stmt);
        return false;
    }
    std::vector<Target> row(std::min<std::size_t>(targets.size(), static_cast<std::size_t>(columns)));
    ColumnBuffer buffer(kColumnBufferChars);
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (!read_column(stmt.get(), static_cast<SQLUSMALLINT>(i + 1), row[i], buffer)) {
            note(status, SQL_ERROR, stmt);
            return false;
        }
    }
    for (std::size_t i = 0; i < row.size(); ++i)
        if (targets[i]) *targets[i] = std::move(row[i]);
    return true;
}

// Reads every row of the current result into rows; false (with the error noted) on a failure.
bool fetch_all(SqlStatus& status, const Handle& stmt, int columns, Rows& rows) {
    ColumnBuffer buffer(kColumnBufferChars);
    for (;;) {
        SQLRETURN rc = SQLFetch(stmt.get());
        if (rc == SQL_NO_DATA) return true;
        if (!succeeded(rc)) {
            note(status, rc, stmt);
            return false;
        }
        Row row(static_cast<std::size_t>(columns));
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (!read_column(stmt.get(), static_cast<SQLUSMALLINT>(i + 1), row[i], buffer)) {
                note(status, SQL_ERROR, stmt);
                return false;
            }
        }
        rows.push_back(std::move(row));
    }
}

// After a failure of the connection itself there are no further results to visit.
bool connection_lost(const Handle& stmt) {
    for (const auto& d : diagnostics(stmt.type(), stmt.get()))
        if (d.state.rfind("08", 0) == 0 || d.state == "HY010" || d.state == "HYT00") return true;
    return false;
}

constexpr std::string_view kNotConnected = "not connected to the database";

// FreeTDS reports a connection that reached the server but failed while it was being set up
// (the TLS handshake, or the certificate's check) as 20002 without the 20009 of a server that
// cannot be reached.
bool tls_setup_failed(const Handle& dbc) {
    bool setup_failed = false;
    for (const auto& d : diagnostics(dbc.type(), dbc.get())) {
        if (d.native == 20009) return false;
        if (d.native == 20002) setup_failed = true;
    }
    return setup_failed;
}

}  // namespace

ServerAddress parse_server_name(std::string_view server_name) {
    ServerAddress a;
    std::string_view s = trim(server_name);
    if (auto comma = s.find(','); comma != std::string_view::npos) {
        a.port = Text(trim(s.substr(comma + 1)));
        s = trim(s.substr(0, comma));
    }
    if (auto slash = s.find('\\'); slash != std::string_view::npos) {
        a.instance = Text(trim(s.substr(slash + 1)));
        s = trim(s.substr(0, slash));
    }
    // "." and "(local)" are how SQL Server tools name the local machine.
    if (s == "." || equal_ignore_case(s, "(local)")) s = "localhost";
    a.host = Text(s);
    return a;
}

namespace {

// What the connection string of a Microsoft driver must say beyond the common attributes:
// "ODBC Driver N for SQL Server" (and "SQL Server Native Client N") reconnects on its own from
// release 11, and from release 18 takes "Optional" for an encryption the server may refuse.
struct MicrosoftDriver {
    bool reconnects = false;
    bool optional_encryption = false;
};

MicrosoftDriver microsoft_driver(std::string_view driver) {
    MicrosoftDriver kind;
    for (std::string_view family :
         {std::string_view("ODBC Driver "), std::string_view("SQL Server Native Client ")}) {
        std::size_t at = 0;
        for (; at + family.size() <= driver.size(); ++at)
            if (equal_ignore_case(driver.substr(at, family.size()), family)) break;
        if (at + family.size() > driver.size()) continue;
        int release = 0;
        for (std::size_t i = at + family.size(); i < driver.size() && driver[i] >= '0' && driver[i] <= '9';
             ++i)
            release = std::min(release * 10 + (driver[i] - '0'), 1000);
        kind.reconnects = release >= 11;
        kind.optional_encryption = family.front() == 'O' && release >= 18;
    }
    return kind;
}

}  // namespace

Text odbc_brace_quote(std::string_view value) {
    Text out;
    append_braced(out, value);
    return out;
}

// Characters as SQL Server counts them in a name (UTF-16 units), without a copy of the text.
std::size_t sql_chars(std::string_view gbk_text) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < gbk_text.size(); ++i, ++chars)
        if (text::is_lead_byte(static_cast<unsigned char>(gbk_text[i])) && i + 1 < gbk_text.size()) ++i;
    return chars;
}

Text check_login_limits(const SessionSettings& settings) {
    if (text::first_control_character(settings.database))
        return gbk(u8"数据库名含有控制字符（如换行），未连接");
    if (text::first_control_character(settings.server_name))
        return gbk(u8"服务器名含有控制字符（如换行），未连接");
    if (text::first_control_character(settings.log_id)) return gbk(u8"登录名含有控制字符（如换行），未连接");
    if (sql_chars(settings.database) > kMaxSqlNameChars)
        return gbk(u8"数据库名（注册表值 DATABASE）有 ") + std::to_string(sql_chars(settings.database)) +
               gbk(u8" 个字符，长于 SQL Server 允许的 ") + std::to_string(kMaxSqlNameChars) +
               gbk(u8" 个，未连接");
    if (sql_chars(settings.log_id) > kMaxSqlNameChars)
        return gbk(u8"登录名长于 SQL Server 允许的 ") + std::to_string(kMaxSqlNameChars) +
               gbk(u8" 个字符，未连接");
    if (sql_chars(settings.log_pass) > kMaxPasswordChars)
        return gbk(u8"登录密码长于 SQL Server 允许的 ") + std::to_string(kMaxPasswordChars) +
               gbk(u8" 个字符，未连接");
    const ServerAddress a = parse_server_name(settings.server_name);
    if (!a.port.empty()) {
        const bool digits = a.port.size() <= 5 && std::all_of(a.port.begin(), a.port.end(),
                                                              [](char c) { return c >= '0' && c <= '9'; });
        const long port = digits ? std::stol(a.port) : 0;
        if (port < 1 || port > 65535)
            return gbk(u8"服务器名 ") + settings.server_name + gbk(u8" 中的端口 ") + a.port +
                   gbk(u8" 不在 1 到 65535 之间，未连接");
    }
    return {};
}

Text build_connection_string(const SessionSettings& settings, std::string_view driver, Text& out,
                             const TransportSecurity& security, std::string_view program_name) {
    if (Text refused = check_login_limits(settings); !refused.empty()) return refused;
    if (!equal_ignore_case(trim(settings.dbms), kMssDbms))
        return "unknown database interface: " + settings.dbms;
    const bool freetds = contains_ignore_case(driver, "FreeTDS");
    const bool require = encryption_required(security);
    if (!driver_takes_ca_file(driver) && !security.ca_file.empty())
        return "the setting ca_file is for the FreeTDS driver on Linux; the driver " + Text(driver) +
               " verifies the server's certificate against the system's certificate store";
    if (freetds) {
        const std::pair<const char*, const Text*> values[] = {{"server name", &settings.server_name},
                                                              {"database", &settings.database},
                                                              {"login", &settings.log_id},
                                                              {"password", &settings.log_pass}};
        for (const auto& [what, value] : values)
            if (value->find('}') != Text::npos)
                return Text("the ") + what + " holds a '}', which the FreeTDS driver cannot be given";
    }
    // Room for every value with each `}` doubled, so the string never reallocates and leaves
    // no copy of the password behind in freed memory.
    out.reserve(out.size() +
                2 * (driver.size() + settings.server_name.size() + settings.database.size() +
                     settings.log_id.size() + settings.log_pass.size()) +
                settings.db_parm.size() + 256);
    append_attribute(out, "Driver", driver);
    if (freetds) {
        // FreeTDS takes the port as its own attribute and finds a named instance itself.
        // With a ca_file the host and port are in the session's own freetds.conf section.
        ServerAddress a = parse_server_name(settings.server_name);
        if (!security.ca_file.empty()) {
            append_attribute(out, "Servername", kFreeTdsSection);
        } else if (a.instance.empty()) {
            append_attribute(out, "Server", a.host);
        } else {
            Text server = a.host + "\\" + a.instance;
            append_attribute(out, "Server", server);
        }
        if (!a.port.empty() && security.ca_file.empty()) append_attribute(out, "Port", a.port);
        out += "TDS_Version=7.4;ClientCharset=GBK;";
        out += require ? "Encryption=require;" : "Encryption=request;";
    } else {
        // Microsoft's drivers read "host", "host,port" and "host\instance" themselves. The
        // encryption is always written: Driver 18 encrypts and checks the certificate unless
        // told otherwise, and "request" is its Optional. Drivers 11 to 18 reconnect a broken
        // idle connection on their own (ConnectRetryCount 1), which would end the session and
        // with it the run lock without the tool seeing it; they are told not to.
        append_attribute(out, "Server", trim(settings.server_name));
        const MicrosoftDriver kind = microsoft_driver(driver);
        if (require)
            out += "Encrypt=yes;";
        else
            out += kind.optional_encryption ? "Encrypt=Optional;" : "Encrypt=no;";
        if (kind.reconnects) out += "ConnectRetryCount=0;";
    }
    if (!settings.database.empty()) append_attribute(out, "Database", settings.database);
    if (!program_name.empty()) append_attribute(out, "APP", program_name);
    append_attribute(out, "UID", settings.log_id);
    append_attribute(out, "PWD", settings.log_pass);
    if (std::string_view parm = trim(settings.db_parm); !parm.empty()) {
        out += parm;
        if (parm.back() != ';') out += ';';
    }
    return {};
}

Text strip_driver_prefixes(std::string_view message) {
    static constexpr std::array<std::string_view, 5> vendors{"FreeTDS", "unixODBC", "Microsoft", "iODBC",
                                                             "DataDirect"};
    static constexpr std::array<std::string_view, 9> components{"SQL Server", "Driver",      "ODBC",
                                                                "DBNETLIB",   "DBMSLPCN",    "Shared Memory",
                                                                "TCP/IP",     "Named Pipes", "Native Client"};
    auto group = [](std::string_view s) -> std::string_view {
        if (s.empty() || s.front() != '[') return {};
        auto close = s.find(']');
        return close == std::string_view::npos ? std::string_view{} : s.substr(1, close - 1);
    };
    std::string_view s = message;
    std::string_view g = group(s);
    if (std::find_if(vendors.begin(), vendors.end(), [&](auto v) { return equal_ignore_case(g, v); }) ==
        vendors.end())
        return Text(message);
    s.remove_prefix(g.size() + 2);
    for (g = group(s); !g.empty(); g = group(s)) {
        if (std::none_of(components.begin(), components.end(),
                         [&](auto c) { return contains_ignore_case(g, c); }))
            break;
        s.remove_prefix(g.size() + 2);
    }
    return Text(s);
}

struct OdbcSession::Handles {
    Handle env;
    Handle dbc;
    bool connected = false;
};

OdbcSession::OdbcSession(Text odbc_driver, int login_timeout_seconds, TransportSecurity security)
    : handles_(std::make_unique<Handles>()),
      driver_(std::move(odbc_driver)),
      login_timeout_seconds_(login_timeout_seconds),
      security_(std::move(security)) {
    handles_->env = Handle(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
    if (handles_->env)
        SQLSetEnvAttr(handles_->env.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3),
                      0);
}

OdbcSession::~OdbcSession() {
    if (connected()) disconnect();
}

bool OdbcSession::connected() const { return handles_->connected; }

bool OdbcSession::time_left(unsigned long& seconds) {
    seconds = 0;
    if (!deadline_) return true;
    const auto left = std::chrono::ceil<std::chrono::seconds>(*deadline_ - Clock::now()).count();
    if (left <= 0) {
        deadline_reached_ = true;
        fail(status_, kDeadlinePassed);
        return false;
    }
    seconds = static_cast<unsigned long>(left);
    return true;
}

void OdbcSession::connect() {
    status_ = {};
    if (connected()) {
        fail(status_, "already connected to the database");
        wipe_secret(settings.log_pass);
        return;
    }
    // The connection string exists once in GBK and once in UTF-16, each in one buffer sized
    // before it is filled and wiped on every way out; the password's setting is wiped at once.
    Text connection;
    std::u16string wide;
    WipeOnExit<Text> wipe_connection(connection);
    WipeOnExit<std::u16string> wipe_wide(wide);
    Text refused = build_connection_string(settings, driver_, connection, security_, program_name_);
    wipe_secret(settings.log_pass);
    // build_connection_string refuses a ca_file wherever it cannot be honoured.
    const bool verify_certificate = !security_.ca_file.empty() && contains_ignore_case(driver_, "FreeTDS");
    // What the platform holds while the connect runs (one connect at a time, the ca_file's
    // FreeTDS configuration on Linux).
    ConnectScope connect_scope(settings.server_name, security_, refused.empty() && verify_certificate);
    if (refused.empty()) refused = connect_scope.error();
    if (!refused.empty()) {
        fail(status_, refused);
        return;
    }
    if (!handles_->env) {
        fail(status_, "the ODBC driver manager could not be initialised");
        return;
    }
    Handle dbc(SQL_HANDLE_DBC, handles_->env.get());
    if (!dbc) {
        note(status_, SQL_ERROR, handles_->env);
        return;
    }
    unsigned long left = 0;
    if (!time_left(left)) return;
    const unsigned long login_timeout =
        left && (login_timeout_seconds_ <= 0 || left < static_cast<unsigned long>(login_timeout_seconds_))
            ? left
            : static_cast<unsigned long>(login_timeout_seconds_);
    SQLSetConnectAttr(dbc.get(), SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(login_timeout)), 0);
    // The driver runs in autocommit: the tool's manual commit is its own (see odbc_session.h).
    SQLSetConnectAttr(dbc.get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    if (!text::secret_to_utf16(connection, wide)) {
        fail(status_, "the connection settings are not valid GBK text");
        return;
    }
    wipe_secret(connection);
    // No output connection string: the driver would write the password back into it.
    SQLRETURN rc = SQLDriverConnectW(dbc.get(), nullptr, reinterpret_cast<SQLWCHAR*>(wide.data()),
                                     static_cast<SQLSMALLINT>(std::min<std::size_t>(wide.size(), 32767)),
                                     nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    wipe_secret(wide);
    if (!succeeded(rc)) {
        note(status_, SQL_ERROR, dbc);
        if (verify_certificate && tls_setup_failed(dbc))
            status_.sql_err_text =
                "the server's certificate was not accepted: it must be issued by an authority of " +
                security_.ca_file + " and name the server " + settings.server_name +
                " (or the server refused the encryption)";
        return;
    }
    SQLULEN isolation = 0;
    if (equal_ignore_case(settings.lock, "RU"))
        isolation = SQL_TXN_READ_UNCOMMITTED;
    else if (equal_ignore_case(settings.lock, "RC"))
        isolation = SQL_TXN_READ_COMMITTED;
    else if (equal_ignore_case(settings.lock, "RR"))
        isolation = SQL_TXN_REPEATABLE_READ;
    else if (equal_ignore_case(settings.lock, "TS"))
        isolation = SQL_TXN_SERIALIZABLE;
    if (isolation != 0) {
        rc = SQLSetConnectAttr(dbc.get(), SQL_ATTR_TXN_ISOLATION, reinterpret_cast<SQLPOINTER>(isolation), 0);
        if (!succeeded(rc)) {
            note(status_, SQL_ERROR, dbc);
            SQLDisconnect(dbc.get());
            return;
        }
    }
    handles_->dbc = std::move(dbc);
    handles_->connected = true;
    execute(tool_session_options(auto_commit_), {}, nullptr);
    if (status_.sql_code != 0) {
        const SqlStatus refused_options = status_;
        disconnect();
        status_ = refused_options;
    }
}

void OdbcSession::disconnect() {
    status_ = {};
    if (!connected()) {
        fail(status_, kNotConnected);
        return;
    }
    SqlStatus committed;
    if (!auto_commit_) {
        execute(Text(kCommitOpenWork), {}, nullptr);
        committed = status_;
        // Work the commit could not end is rolled back rather than left to the server.
        if (committed.sql_code != 0) execute(Text(kRollbackOpenWork), {}, nullptr);
    }
    status_ = committed;
    SQLRETURN rc = SQLDisconnect(handles_->dbc.get());
    if (!succeeded(rc) && status_.sql_code == 0) note(status_, rc, handles_->dbc);
    handles_->dbc.reset();
    handles_->connected = false;
}

void OdbcSession::commit() {
    status_ = {};
    if (!connected()) {
        fail(status_, kNotConnected);
        return;
    }
    if (auto_commit_) return;
    execute(Text(kCommitOpenWork), {}, nullptr);
}

void OdbcSession::set_auto_commit(bool on) {
    status_ = {};
    if (connected() && on != auto_commit_) {
        // Switching autocommit on commits the open work first, as ODBC defines it.
        if (on) {
            execute(Text(kCommitOpenWork), {}, nullptr);
            if (status_.sql_code != 0) return;
        }
        execute(Text(on ? "SET IMPLICIT_TRANSACTIONS OFF" : "SET IMPLICIT_TRANSACTIONS ON"), {}, nullptr);
        if (status_.sql_code != 0) return;
    }
    auto_commit_ = on;
}

void OdbcSession::execute_immediate(const Text& sql) { execute(sql, {}, nullptr); }

void OdbcSession::execute_statement(const Text& sql, const Targets& targets) {
    execute(sql, targets, nullptr);
}

void OdbcSession::execute_query(const Text& sql, std::vector<Rows>& results) {
    results.clear();
    execute(sql, {}, &results);
}

void OdbcSession::execute(const Text& sql, const Targets& targets, std::vector<Rows>* result_sets) {
    status_ = {};
    if (!connected()) {
        fail(status_, kNotConnected);
        return;
    }
    unsigned long left = 0;
    if (!time_left(left)) return;
    Handle stmt(SQL_HANDLE_STMT, handles_->dbc.get());
    if (!stmt) {
        note(status_, SQL_ERROR, handles_->dbc);
        return;
    }
    if (left)
        SQLSetStmtAttr(stmt.get(), SQL_ATTR_QUERY_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(left)), 0);
    std::u16string text = text::to_utf16(sql);
    SQLRETURN rc = SQLExecDirectW(stmt.get(), reinterpret_cast<SQLWCHAR*>(text.data()),
                                  static_cast<SQLINTEGER>(text.size()));
    bool fetched = false;  // the first result with columns has been read
    bool got_row = false;
    // Every result of the batch is visited, so an error in a later statement is seen and
    // nothing is left pending on the connection. The bound keeps a misbehaving driver from
    // looping for ever.
    for (int results = 0; results < 100'000; ++results) {
        if (rc == SQL_ERROR || rc == SQL_INVALID_HANDLE) {
            note(status_, rc, stmt);
            if (rc == SQL_INVALID_HANDLE || connection_lost(stmt)) break;
        } else if (succeeded(rc) && result_sets) {
            note_info(status_, rc, stmt);
            SQLSMALLINT columns = 0;
            if (succeeded(SQLNumResultCols(stmt.get(), &columns)) && columns > 0) {
                result_sets->emplace_back();
                if (!fetch_all(status_, stmt, columns, result_sets->back()) && connection_lost(stmt)) break;
            }
        } else if (succeeded(rc) && !targets.empty() && !fetched) {
            note_info(status_, rc, stmt);
            SQLSMALLINT columns = 0;
            if (succeeded(SQLNumResultCols(stmt.get(), &columns)) && columns > 0) {
                fetched = true;
                got_row = fetch_row(status_, stmt, columns, targets);
            }
        } else {
            note_info(status_, rc, stmt);
        }
        rc = SQLMoreResults(stmt.get());
        if (rc == SQL_NO_DATA) break;
    }
    if (status_.sql_code == 0 && !targets.empty() && !got_row) status_.sql_code = 100;
    if (deadline_ && status_.sql_code == -1 && Clock::now() >= *deadline_) deadline_reached_ = true;
}

}  // namespace schemalift
