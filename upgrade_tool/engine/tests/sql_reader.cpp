#include "sql_reader.h"

#include <sql.h>
#include <sqlext.h>

namespace engine_tests {

struct SqlReader::Handles {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    bool connected = false;
    ~Handles() {
        if (connected) SQLDisconnect(dbc);
        if (dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
    }
};

namespace {

std::string diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    std::string out;
    SQLCHAR state[6];
    SQLCHAR text[1024];
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    for (SQLSMALLINT i = 1;
         SQLGetDiagRec(type, handle, i, state, &native, text, sizeof text, &len) == SQL_SUCCESS; ++i) {
        if (!out.empty()) out += " / ";
        out += reinterpret_cast<const char*>(text);
    }
    return out.empty() ? "ODBC error" : out;
}

bool good(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

}  // namespace

SqlReader::SqlReader(const std::string& connection_string) : h_(std::make_unique<Handles>()) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h_->env);
    SQLSetEnvAttr(h_->env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, h_->env, &h_->dbc);
    std::string cs = connection_string;
    SQLRETURN r = SQLDriverConnect(h_->dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS, nullptr,
                                   0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!good(r)) {
        error_ = diagnostics(SQL_HANDLE_DBC, h_->dbc);
        return;
    }
    h_->connected = true;
}

SqlReader::~SqlReader() = default;

Rows SqlReader::rows(const std::string& sql) {
    Rows out;
    error_.clear();
    if (!h_->connected) {
        error_ = "not connected";
        return out;
    }
    SQLHSTMT st = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, h_->dbc, &st);
    std::string text = sql;
    SQLRETURN r = SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
    if (!good(r) && r != SQL_NO_DATA) {
        error_ = diagnostics(SQL_HANDLE_STMT, st);
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        return out;
    }
    SQLSMALLINT cols = 0;
    SQLNumResultCols(st, &cols);
    while (cols > 0 && good(SQLFetch(st))) {
        std::vector<Cell> row;
        for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(cols); ++c) {
            std::string value;
            bool null = false;
            char buf[4096];
            for (;;) {
                SQLLEN ind = 0;
                r = SQLGetData(st, c, SQL_C_CHAR, buf, sizeof buf, &ind);
                if (r == SQL_NO_DATA) break;
                if (!good(r)) {
                    error_ = diagnostics(SQL_HANDLE_STMT, st);
                    break;
                }
                if (ind == SQL_NULL_DATA) {
                    null = true;
                    break;
                }
                bool more = r == SQL_SUCCESS_WITH_INFO &&
                            (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf));
                value += more ? std::string(buf, sizeof buf - 1) : std::string(buf);
                if (!more) break;
            }
            row.push_back(null ? Cell{} : Cell{value});
        }
        out.push_back(std::move(row));
    }
    while (good(SQLMoreResults(st))) {}
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return out;
}

Cell SqlReader::value(const std::string& sql) {
    Rows r = rows(sql);
    if (r.empty() || r.front().empty()) return std::nullopt;
    return r.front().front();
}

bool SqlReader::exec(const std::string& sql) {
    rows(sql);
    return error_.empty();
}

}  // namespace engine_tests
