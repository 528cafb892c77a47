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

// The SET options a client may change.
struct SessionOptions {
    bool nocount = false;
    bool xact_abort = false;  // a run-time error rolls the transaction back and ends the batch
    bool implicit_transactions = false;
    std::string isolation = "read committed";
    int textsize = 2147483647;
    int lock_timeout_ms = -1;
    std::string language = "us_english";
    std::string dateformat = "mdy";
};

struct Session {
    std::string user;
    std::string database;  // as the database was created
    bool admin = false;
    int spid = 0;
    SessionOptions options;

    std::map<std::string, Variable> variables;  // live for one batch
    std::map<std::string, std::shared_ptr<Table>> table_variables;  // DECLARE @t TABLE, for one batch
    std::int64_t rowcount = 0;
    int error = 0;
    std::optional<std::int64_t> identity;
    std::optional<DateTime> statement_now;  // GETDATE() is one value for a whole statement
};

}  // namespace tsql
