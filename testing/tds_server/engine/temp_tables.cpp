// Temporary tables and procedures. A #name belongs to the session that made it: it lives in
// tempdb under a key of its own (the name padded with '_' and a number, as SQL Server names
// it there), other sessions do not see it, and it goes when the session ends or, made in a
// procedure or a dynamic batch, when that returns; an inner scope sees its callers' and may
// make its own of the same name. A ##name is one table for all sessions, which goes when the
// session that made it ends (or, while another session's open transaction has written tempdb,
// when that session ends).

#include <cstdio>

#include "engine_impl.h"

namespace tsql {

bool is_local_temp_name(std::string_view name) {
    return !name.empty() && name[0] == '#' && (name.size() < 2 || name[1] != '#');
}

std::string Catalogue::object_key(const DbState& db, std::string_view name) const {
    if (!is_local_temp_name(name)) return fold(name);
    std::string folded = fold(name);
    auto it = session_.temp_objects.find(folded);
    if (it != session_.temp_objects.end())
        for (auto o = it->second.rbegin(); o != it->second.rend(); ++o)
            if (db.tables.count(o->key) || db.programs.count(o->key)) return o->key;
    return folded;
}

std::string Executor::new_object_key(std::string_view name) {
    std::string folded = fold(name);
    if (folded.rfind("##", 0) == 0) {
        session_.global_temp_tables.push_back(folded);
        return folded;
    }
    if (!is_local_temp_name(folded)) return folded;
    std::string key = folded;
    if (key.size() < 116) key.append(116 - key.size(), '_');
    char number[16];
    std::snprintf(number, sizeof number, "%06X%06X", session_.spid & 0xFFFFFF,
                  ++session_.temp_made & 0xFFFFFF);
    key += number;
    session_.temp_objects[folded].push_back({session_.temp_scope, key});
    return key;
}

bool Executor::temp_object_in_scope(const DbState& db, std::string_view name) const {
    if (!is_local_temp_name(name)) return false;
    auto it = session_.temp_objects.find(fold(name));
    if (it == session_.temp_objects.end()) return false;
    for (auto o = it->second.rbegin(); o != it->second.rend() && o->scope == session_.temp_scope; ++o)
        if (db.tables.count(o->key) || db.programs.count(o->key)) return true;
    return false;
}

Executor::TempScope::TempScope(Executor& e) : ex(e) { ++ex.session_.temp_scope; }

Executor::TempScope::~TempScope() {
    auto& objects = ex.session_.temp_objects;
    std::vector<std::string> keys;
    for (auto it = objects.begin(); it != objects.end();) {
        auto& made = it->second;
        while (!made.empty() && made.back().scope >= ex.session_.temp_scope) {
            keys.push_back(made.back().key);
            made.pop_back();
        }
        it = made.empty() ? objects.erase(it) : std::next(it);
    }
    --ex.session_.temp_scope;
    if (!keys.empty()) ex.drop_temp_objects(keys);
}

// The objects go from every state of tempdb this session holds (its transaction's copy, the
// running statement's and the savepoints' snapshots) and from the committed one, unless
// another session's transaction holds tempdb: that one's copy keeps them until it ends.
void Executor::drop_temp_objects(const std::vector<std::string>& keys) {
    auto drop = [&](DbState& db) {
        for (const auto& k : keys) {
            db.tables.erase(k);
            db.programs.erase(k);
        }
    };
    if (auto w = working_.find("tempdb"); w != working_.end()) drop(*w->second);
    if (auto s = statement_snapshots_.find("tempdb"); s != statement_snapshots_.end()) drop(s->second);
    for (auto& sp : savepoints_)
        if (auto s = sp.states.find("tempdb"); s != sp.states.end()) drop(s->second);
    auto it = engine_.databases.find("tempdb");
    if (it == engine_.databases.end()) return;
    if (it->second.writer != nullptr && it->second.writer != this) {
        // The global tables now belong to the session holding tempdb.
        for (auto& [spid, other] : engine_.executors)
            if (other == it->second.writer)
                for (const auto& k : keys)
                    if (k.rfind("##", 0) == 0) other->session_.global_temp_tables.push_back(k);
        return;
    }
    auto state = std::make_shared<DbState>(*it->second.committed);
    drop(*state);
    it->second.committed = std::move(state);
}

void Executor::drop_session_temp_objects() {
    std::vector<std::string> keys = std::move(session_.global_temp_tables);
    for (const auto& [name, made] : session_.temp_objects)
        for (const auto& o : made) keys.push_back(o.key);
    session_.temp_objects.clear();
    session_.global_temp_tables.clear();
    if (!keys.empty()) drop_temp_objects(keys);
}

}  // namespace tsql
