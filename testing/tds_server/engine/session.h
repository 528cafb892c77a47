// One connection's session: who it is, where it is, its SET options and the values a batch
// reads back (@@ROWCOUNT, @@ERROR, SCOPE_IDENTITY, its variables).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine.h"
#include "value.h"

namespace tsql {

struct Table;

struct Variable {
    SqlType type;
    Value value;
    const void* declared_by = nullptr;  // the declaration that made it, when a DECLARE did
};

// The SET options a client may change. The ANSI options start on, as SQL Server sets them for
// the ODBC and OLE DB clients (the tool's and the tests' drivers alike).
struct SessionOptions {
    bool nocount = false;
    bool xact_abort = false;  // a run-time error rolls the transaction back and ends the batch
    bool implicit_transactions = false;
    bool quoted_identifier = true;  // "x" is a name (off: a string); kept with each program
    bool ansi_nulls =
        true;  // off: = NULL and <> NULL against a variable or NULL are true or false; kept with each program
    bool ansi_warnings = true;            // off: a string too long for its column is cut without 8152
    bool ansi_padding = true;             // reported only (trailing blanks are kept either way)
    bool concat_null_yields_null = true;  // off: NULL joins a string + as an empty string
    bool ansi_null_dflt_on = true;        // a new column without NULL or NOT NULL allows NULL
    bool ansi_null_dflt_off = false;      // ... or does not
    bool arithabort = false;
    bool arithignore = false;
    bool numeric_roundabort = false;
    bool cursor_close_on_commit = false;
    std::string isolation = "read committed";
    int textsize = 2147483647;
    int lock_timeout_ms = -1;
    std::string language = "us_english";
    std::string dateformat = "mdy";
    int datefirst = 7;
    std::int64_t rowcount = 0;  // SET ROWCOUNT n: SELECT, INSERT, UPDATE, DELETE stop after n rows (0: all)
    bool fmtonly = false;       // SET FMTONLY ON: result sets without rows, nothing written
};

// @@OPTIONS: the options as SQL Server's bits give them (2 IMPLICIT_TRANSACTIONS, 8
// ANSI_WARNINGS, 16 ANSI_PADDING, 32 ANSI_NULLS, 256 QUOTED_IDENTIFIER, 1024 ANSI_NULL_DFLT_ON,
// 4096 CONCAT_NULL_YIELDS_NULL, 16384 XACT_ABORT ...).
inline int options_bits(const SessionOptions& o) {
    return (o.implicit_transactions ? 2 : 0) | (o.cursor_close_on_commit ? 4 : 0) |
           (o.ansi_warnings ? 8 : 0) | (o.ansi_padding ? 16 : 0) | (o.ansi_nulls ? 32 : 0) |
           (o.arithabort ? 64 : 0) | (o.arithignore ? 128 : 0) | (o.quoted_identifier ? 256 : 0) |
           (o.nocount ? 512 : 0) | (o.ansi_null_dflt_on ? 1024 : 0) | (o.ansi_null_dflt_off ? 2048 : 0) |
           (o.concat_null_yields_null ? 4096 : 0) | (o.numeric_roundabort ? 8192 : 0) |
           (o.xact_abort ? 16384 : 0);
}

// SET ROWCOUNT n: the first n of a statement's rows (all of them for 0).
template <class Rows>
void limit_to_rowcount(Rows& rows, std::int64_t n) {
    if (n > 0 && rows.size() > static_cast<std::size_t>(n)) rows.resize(static_cast<std::size_t>(n));
}
// A SELECT's result as the session's options shape it: at most ROWCOUNT rows, none under
// FMTONLY, large values (text, ntext, image, the (max) types) cut to TEXTSIZE bytes.
void shape_for_session(ResultSet& rs, const SessionOptions& o);

struct Session {
    std::string user;
    std::string database;  // as the database was created
    bool admin = false;
    int spid = 0;
    SessionOptions options;

    std::map<std::string, Variable> variables;                      // live for one batch
    std::map<std::string, std::shared_ptr<Table>> table_variables;  // DECLARE @t TABLE, for one batch
    std::int64_t rowcount = 0;
    int error = 0;
    std::optional<std::int64_t> identity;
    std::optional<DateTime> statement_now;  // GETDATE() is one value for a whole statement

    // Temporary objects (temp_tables.cpp): the session's #tables and #procedures by folded
    // name, each with its key in tempdb and the scope that made it (0 the session, one more for
    // each procedure or dynamic batch running), innermost last; the ##tables it made.
    struct TempObject {
        int scope = 0;
        std::string key;
    };
    std::map<std::string, std::vector<TempObject>> temp_objects;
    std::vector<std::string> global_temp_tables;  // keys in tempdb
    int temp_scope = 0;
    int temp_made = 0;  // numbers the keys
};

}  // namespace tsql
