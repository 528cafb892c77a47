// The stored state of the engine: databases with their tables, rows, keys, indexes, defaults,
// alias types and stored programs. Database states are values shared copy-on-write: a
// transaction works on its own copy and publishes it at commit, so other connections read
// only committed data and a rollback leaves no trace.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ast.h"
#include "value.h"

namespace tsql {

using RowP = std::shared_ptr<const Row>;

struct DefaultConstraint {
    std::string name;
    int object_id = 0;
    ExprP value;
    std::string definition;  // as sys.default_constraints shows it: "('0')", "((0))"
    bool system_named = false;
};

struct Column {
    std::string name;
    SqlType type;
    bool nullable = true;
    bool identity = false;
    std::int64_t seed = 1, increment = 1;
    std::string collation;   // empty for non-character types
    std::string user_type;   // alias type name, empty for built-in types
    std::string type_name;   // the built-in type as written ("numeric" or "decimal", "real" ...)
    std::optional<DefaultConstraint> default_constraint;
};

struct Index {
    std::string name;
    int index_id = 0;
    int object_id = 0;  // the constraint object of a primary key / unique constraint, else 0
    bool unique = false, clustered = false, primary_key = false, unique_constraint = false;
    bool system_named = false;
    std::vector<int> columns;
};

struct Table {
    std::string name;
    std::string schema = "dbo";
    int object_id = 0;
    DateTime created;
    std::vector<Column> columns;
    std::vector<RowP> rows;
    std::vector<Index> indexes;
    std::int64_t identity_last = 0;
    bool identity_used = false;
    bool identity_insert = false;

    int column_index(std::string_view name) const;
    const Index* primary_key() const;
};

struct Program {
    std::string name;
    std::string schema = "dbo";
    std::string xtype;  // P, TR, FN, IF, TF, V
    int object_id = 0;
    int parent_object_id = 0;
    std::string text;   // the whole CREATE statement
    bool encrypted = false;
    DateTime created;
};

struct UserType {
    std::string name;
    SqlType base;
    bool nullable = true;
    int user_type_id = 257;
};

struct DbState {
    std::string name;
    int dbid = 1;
    DateTime created;
    std::map<std::string, std::shared_ptr<Table>> tables;             // key: folded name
    std::map<std::string, std::shared_ptr<const Program>> programs;   // key: folded name
    std::map<std::string, UserType> types;                            // key: folded name
    int next_object_id = 1000;
    int next_type_id = 257;

    // Every object name (tables, programs, constraints) lives in one name space.
    bool object_exists(std::string_view name) const;
};

}  // namespace tsql
