// The stored state of the engine: databases with their tables, rows, keys, indexes, defaults,
// alias types and stored programs. Database states are values shared copy-on-write: a
// transaction works on its own copy and publishes it at commit, so other connections read
// only committed data and a rollback leaves no trace.
#pragma once

#include <algorithm>
#include <array>
#include <functional>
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

// The stored programs of a database by folded name. A database state is copied for every
// transaction, and a suite database holds thousands of programs: the map is kept in buckets
// shared copy-on-write, so a copy of the state copies no program entry and a change copies
// only the bucket it touches.
class ProgramMap {
public:
    using Entry = std::pair<const std::string, std::shared_ptr<const Program>>;

    // The entry of key, or end() (null).
    const Entry* find(const std::string& key) const {
        const auto& b = buckets_[slot(key)];
        if (!b) return nullptr;
        auto it = b->find(key);
        return it == b->end() ? nullptr : &*it;
    }
    const Entry* end() const { return nullptr; }
    std::size_t count(const std::string& key) const { return find(key) ? 1 : 0; }

    std::shared_ptr<const Program>& operator[](const std::string& key) { return own(slot(key))[key]; }
    void erase(const Entry* e) {
        if (e) erase(std::string(e->first));
    }
    void erase(const std::string& key) { own(slot(key)).erase(key); }
    template <class Pred>
    void erase_if(Pred pred) {
        for (std::size_t i = 0; i < kBuckets; ++i) {
            if (!buckets_[i]) continue;
            bool any = false;
            for (const auto& e : *buckets_[i]) any = any || pred(e);
            if (any) std::erase_if(own(i), pred);
        }
    }

    // Every entry, in name order (for the catalogue's views).
    std::vector<std::pair<std::string, std::shared_ptr<const Program>>> sorted() const {
        std::vector<std::pair<std::string, std::shared_ptr<const Program>>> out;
        for (const auto& b : buckets_)
            if (b) out.insert(out.end(), b->begin(), b->end());
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return out;
    }

private:
    using Map = std::map<std::string, std::shared_ptr<const Program>>;
    static constexpr std::size_t kBuckets = 64;
    static std::size_t slot(const std::string& key) { return std::hash<std::string>{}(key) % kBuckets; }
    // The bucket, made this state's own before it is changed.
    Map& own(std::size_t i) {
        auto& b = buckets_[i];
        if (!b) b = std::make_shared<Map>();
        else if (b.use_count() > 1) b = std::make_shared<Map>(*b);
        return *b;
    }
    std::array<std::shared_ptr<Map>, kBuckets> buckets_;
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
    ProgramMap programs;                                              // key: folded name
    std::map<std::string, UserType> types;                            // key: folded name
    int next_object_id = 1000;
    int next_type_id = 257;

    // Every object name (tables, programs, constraints) lives in one name space.
    bool object_exists(std::string_view name) const;
};

}  // namespace tsql
