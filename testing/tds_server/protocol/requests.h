// Parsers of the client requests after login: SQL batch, RPC, transaction-manager request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine.h"
#include "wire.h"

namespace tds {

struct RpcParam {
    std::string name;  // "@name" or empty for a positional parameter
    bool output = false;
    tsql::ColumnInfo type;
    tsql::Value value;
};

struct RpcCall {
    std::string proc;           // by name, or the well-known name of the proc id
    std::uint16_t proc_id = 0;  // 0 when the client named the procedure
    std::uint16_t options = 0;
    std::vector<RpcParam> params;
};

struct TmRequest {
    enum class Kind { Begin, Commit, Rollback, Save, Other };
    Kind kind = Kind::Other;
    std::uint16_t type = 0;
    std::string name;
    bool begin_new = false;  // commit/rollback with fBeginXact: a new transaction follows
};

// The UTF-8 text of a SQL batch; nullopt when the message is malformed.
std::optional<std::string> parse_sql_batch(std::string_view payload, const Dialect& d);
// The calls of one RPC message (clients may batch several); nullopt (with a reason) when malformed.
// `error_number`, when given, is set to 8023 when a parameter is well formed but holds no value
// of its type (a float NaN or infinity); it is left as it is (8009) otherwise.
std::optional<std::vector<RpcCall>> parse_rpc(std::string_view payload, const Dialect& d, std::string& error,
                                              int* error_number = nullptr);
std::optional<TmRequest> parse_tm(std::string_view payload, const Dialect& d);

// The name of a well-known procedure id (10 is sp_executesql ...); empty when unknown.
std::string_view proc_name(std::uint16_t id);

}  // namespace tds
