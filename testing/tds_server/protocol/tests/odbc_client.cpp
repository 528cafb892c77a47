#include "odbc_client.h"

#include "text_codec.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tds_test {
namespace {

void diagnostics(SQLSMALLINT type, SQLHANDLE h, std::vector<Diagnostic>& out) {
    for (SQLSMALLINT i = 1;; ++i) {
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLCHAR text[2048] = {};
        SQLSMALLINT len = 0;
        SQLRETURN r = SQLGetDiagRec(type, h, i, state, &native, text, sizeof text, &len);
        if (!SQL_SUCCEEDED(r)) break;
        out.push_back({reinterpret_cast<char*>(state), native, reinterpret_cast<char*>(text)});
    }
}

}  // namespace

std::string Outcome::diagnostics_text() const {
    std::string s;
    for (const auto& d : diagnostics) s += d.state + " " + std::to_string(d.native) + " " + d.text + "\n";
    return s;
}

bool Outcome::has_error(long native) const {
    for (const auto& d : diagnostics)
        if (d.native == native) return true;
    return false;
}

OdbcClient::OdbcClient() {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
}

OdbcClient::~OdbcClient() {
    if (connected_) SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
}

Outcome OdbcClient::connect(const std::string& cs) {
    Outcome o;
    SQLCHAR out[1024];
    SQLSMALLINT out_len = 0;
    SQLRETURN r = SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(cs.c_str())),
                                   SQL_NTS, out, sizeof out, &out_len, SQL_DRIVER_NOPROMPT);
    o.ok = SQL_SUCCEEDED(r);
    connected_ = o.ok;
    diagnostics(SQL_HANDLE_DBC, dbc_, o.diagnostics);
    return o;
}

Outcome OdbcClient::collect(SQLHSTMT stmt, SQLRETURN r, bool wide) {
    Outcome o;
    o.ok = SQL_SUCCEEDED(r) || r == SQL_NO_DATA;
    diagnostics(SQL_HANDLE_STMT, stmt, o.diagnostics);
    while (SQL_SUCCEEDED(r)) {
        SQLSMALLINT cols = 0;
        SQLNumResultCols(stmt, &cols);
        if (cols > 0) {
            Rows rows;
            std::vector<std::string> names;
            for (SQLSMALLINT c = 1; c <= cols; ++c) {
                SQLCHAR name[256] = {};
                SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
                SQLULEN size = 0;
                SQLDescribeCol(stmt, static_cast<SQLUSMALLINT>(c), name, sizeof name, &len, &type, &size,
                               &digits, &nullable);
                names.emplace_back(reinterpret_cast<char*>(name));
            }
            for (;;) {
                SQLRETURN f = SQLFetch(stmt);
                if (!SQL_SUCCEEDED(f)) {
                    if (f != SQL_NO_DATA) {
                        o.ok = false;
                        diagnostics(SQL_HANDLE_STMT, stmt, o.diagnostics);
                    }
                    break;
                }
                std::vector<Cell> row;
                for (SQLSMALLINT c = 1; c <= cols; ++c) {
                    std::string value;
                    bool null = false;
                    const SQLSMALLINT target = wide ? SQL_C_WCHAR : SQL_C_CHAR;
                    const std::size_t terminator = wide ? 2 : 1;
                    for (;;) {
                        char buf[4096];
                        SQLLEN ind = 0;
                        SQLRETURN g =
                            SQLGetData(stmt, static_cast<SQLUSMALLINT>(c), target, buf, sizeof buf, &ind);
                        if (g == SQL_NO_DATA) break;
                        if (!SQL_SUCCEEDED(g)) {
                            o.ok = false;
                            diagnostics(SQL_HANDLE_STMT, stmt, o.diagnostics);
                            break;
                        }
                        if (ind == SQL_NULL_DATA) {
                            null = true;
                            break;
                        }
                        std::size_t got =
                            (ind == SQL_NO_TOTAL || ind > static_cast<SQLLEN>(sizeof buf - terminator))
                                ? sizeof buf - terminator
                                : static_cast<std::size_t>(ind);
                        value.append(buf, got);
                        // SQL_SUCCESS_WITH_INFO with the whole value in the buffer is a warning
                        // about the conversion (a fraction cut, say), not more data to come.
                        const bool whole =
                            ind != SQL_NO_TOTAL && ind <= static_cast<SQLLEN>(sizeof buf - terminator);
                        if (g == SQL_SUCCESS || whole) break;
                    }
                    if (wide && !null) value = tds::utf16le_to_utf8(value);
                    row.push_back(null ? Cell{} : Cell{value});
                }
                rows.push_back(std::move(row));
            }
            o.results.push_back(std::move(rows));
            o.column_names.push_back(std::move(names));
        } else {
            SQLLEN count = -1;
            SQLRowCount(stmt, &count);
            o.row_counts.push_back(static_cast<long>(count));
        }
        r = SQLMoreResults(stmt);
        if (r == SQL_ERROR) {
            o.ok = false;
        }
        if (r != SQL_NO_DATA) diagnostics(SQL_HANDLE_STMT, stmt, o.diagnostics);
    }
    return o;
}

Outcome OdbcClient::exec(const std::string& sql) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt);
    if (query_timeout_)
        SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(query_timeout_), 0);
    running_ = stmt;
    SQLRETURN r = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    Outcome o = collect(stmt, r);
    running_ = SQL_NULL_HSTMT;
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return o;
}

Outcome OdbcClient::exec_wide(const std::string& utf8_sql) {
    std::string u16 = tds::utf8_to_utf16le(utf8_sql);
    std::vector<SQLWCHAR> text(u16.size() / 2 + 1, 0);
    for (std::size_t i = 0; i < u16.size() / 2; ++i)
        text[i] = static_cast<SQLWCHAR>(static_cast<unsigned char>(u16[2 * i]) |
                                        (static_cast<unsigned char>(u16[2 * i + 1]) << 8));
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt);
    SQLRETURN r = SQLExecDirectW(stmt, text.data(), SQL_NTS);
    Outcome o = collect(stmt, r, true);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return o;
}

bool OdbcClient::set_isolation(SQLULEN level) {
    return SQL_SUCCEEDED(
        SQLSetConnectAttr(dbc_, SQL_ATTR_TXN_ISOLATION, reinterpret_cast<SQLPOINTER>(level), 0));
}

Outcome OdbcClient::exec_with_params(const std::string& sql, const std::vector<Cell>& params) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt);
    SQLRETURN r = SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    std::vector<std::string> values;
    std::vector<SQLLEN> lengths(params.size());
    values.reserve(params.size());
    for (std::size_t i = 0; i < params.size() && SQL_SUCCEEDED(r); ++i) {
        values.push_back(params[i].value_or(""));
        lengths[i] = params[i] ? static_cast<SQLLEN>(values[i].size()) : SQL_NULL_DATA;
        r = SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                             values[i].size() + 1, 0, values[i].data(), static_cast<SQLLEN>(values[i].size()),
                             &lengths[i]);
    }
    if (SQL_SUCCEEDED(r)) r = SQLExecute(stmt);
    Outcome o = collect(stmt, r);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return o;
}

Outcome OdbcClient::exec_with_double_and_bytes(const std::string& sql, double value,
                                               const std::string& bytes) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt);
    SQLLEN lengths[2] = {0, static_cast<SQLLEN>(bytes.size())};
    std::string data = bytes;
    SQLRETURN r = SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    if (SQL_SUCCEEDED(r))
        r = SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &value, 0,
                             &lengths[0]);
    if (SQL_SUCCEEDED(r))
        r = SQLBindParameter(stmt, 2, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARBINARY, data.size() + 1, 0,
                             data.data(), static_cast<SQLLEN>(data.size()), &lengths[1]);
    if (SQL_SUCCEEDED(r)) r = SQLExecute(stmt);
    Outcome o = collect(stmt, r);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return o;
}

Outcome OdbcClient::catalog(SQLRETURN (*call)(SQLHSTMT stmt, void* context), void* context) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt);
    SQLRETURN r = call(stmt, context);
    Outcome o = collect(stmt, r);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return o;
}

Outcome OdbcClient::call_procedure(const std::string& sql, SQLINTEGER& status, SQLINTEGER input,
                                   SQLINTEGER& inout) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt);
    SQLLEN lengths[3] = {0, 0, 0};
    SQLRETURN r = SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    if (SQL_SUCCEEDED(r))
        r = SQLBindParameter(stmt, 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &status, 0,
                             &lengths[0]);
    if (SQL_SUCCEEDED(r))
        r = SQLBindParameter(stmt, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &input, 0,
                             &lengths[1]);
    if (SQL_SUCCEEDED(r))
        r = SQLBindParameter(stmt, 3, SQL_PARAM_INPUT_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &inout, 0,
                             &lengths[2]);
    if (SQL_SUCCEEDED(r)) r = SQLExecute(stmt);
    Outcome o = collect(stmt, r);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return o;
}

bool OdbcClient::set_autocommit(bool on) {
    return SQL_SUCCEEDED(
        SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT,
                          reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0));
}

Outcome OdbcClient::end_transaction(bool commit) {
    Outcome o;
    o.ok = SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc_, commit ? SQL_COMMIT : SQL_ROLLBACK));
    diagnostics(SQL_HANDLE_DBC, dbc_, o.diagnostics);
    return o;
}

std::string OdbcClient::current_catalog() {
    SQLCHAR name[256] = {};
    SQLINTEGER len = 0;
    SQLGetConnectAttr(dbc_, SQL_ATTR_CURRENT_CATALOG, name, sizeof name, &len);
    return reinterpret_cast<char*>(name);
}

bool OdbcClient::cancel() {
    SQLHSTMT s = running_;
    return s != SQL_NULL_HSTMT && SQL_SUCCEEDED(SQLCancel(s));
}

std::string hex(std::string_view b) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

CommandResult run_command(const std::vector<std::string>& argv, const std::string& input) {
    CommandResult result;
    std::signal(SIGPIPE, SIG_IGN);  // a client that exits early must not kill the test
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    // Write the input and read the output together so that neither pipe fills up.
    std::size_t written = 0;
    bool in_open = true;
    if (input.empty()) {
        close(in[1]);
        in_open = false;
    }
    for (;;) {
        pollfd p[2] = {{out[0], POLLIN, 0}, {in_open ? in[1] : -1, POLLOUT, 0}};
        if (poll(p, 2, 60000) <= 0) {
            kill(pid, SIGKILL);  // a client that hangs for a minute fails the test instead of hanging it
            break;
        }
        if (p[1].revents & (POLLOUT | POLLERR | POLLHUP)) {
            ssize_t n = write(in[1], input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if (n <= 0 || written == input.size()) {
                close(in[1]);
                in_open = false;
            }
        }
        if (p[0].revents & (POLLIN | POLLHUP)) {
            char buf[4096];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            result.output.append(buf, static_cast<std::size_t>(n));
        }
    }
    if (in_open) close(in[1]);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace tds_test
