// The server's application locks: sp_getapplock and sp_releaseapplock with SQL Server's modes,
// owners, return codes and waiting; a session's locks are released when it ends and a
// transaction's when it commits or rolls back. (sys.dm_exec_sessions is a catalogue view.)
#include <algorithm>
#include <chrono>

#include "engine_impl.h"
#include "errors.h"
#include "value.h"

namespace tsql {

namespace {

// Whether a lock of mode a may be held beside one of mode b by another session
// (SQL Server's lock compatibility for the application lock modes).
bool compatible(const std::string& a, const std::string& b) {
    auto is = [](const std::string& m, const char* name) { return m == name; };
    if (is(a, "exclusive") || is(b, "exclusive")) return false;
    if (is(a, "intentshared") || is(b, "intentshared")) return true;
    if (is(a, "shared")) return is(b, "shared") || is(b, "update");
    if (is(a, "update")) return is(b, "shared");
    return is(a, "intentexclusive") && is(b, "intentexclusive");
}

bool known_mode(const std::string& m) {
    return m == "shared" || m == "update" || m == "intentshared" || m == "intentexclusive" ||
           m == "exclusive";
}

constexpr std::int64_t kGranted = 0, kGrantedAfterWait = 1, kTimedOut = -1, kParameterError = -999;

}  // namespace

bool Executor::exec_app_lock(const std::string& proc, const ExecStmt& s, const std::vector<TV>& args,
                             std::int64_t& code) {
    const bool get = proc == "sp_getapplock";
    if (!get && proc != "sp_releaseapplock") return false;
    // Parameters by name or by position, as SQL Server declares them.
    const std::vector<std::string> names =
        get ? std::vector<std::string>{"@resource", "@lockmode", "@lockowner", "@locktimeout", "@dbprincipal"}
            : std::vector<std::string>{"@resource", "@lockowner", "@dbprincipal"};
    auto arg = [&](const std::string& name) -> const TV* {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string given = i < s.arg_names.size() ? fold(s.arg_names[i]) : std::string();
            if (given.empty() ? i < names.size() && names[i] == name : given == name) return &args[i];
        }
        return nullptr;
    };
    auto text_of = [&](const std::string& name, std::string fallback) {
        const TV* v = arg(name);
        return v && !is_null(v->v) ? to_text(v->v, v->t) : fallback;
    };
    const TV* resource_arg = arg("@resource");
    if (!resource_arg || is_null(resource_arg->v)) raise(201, {proc, "@Resource"});
    const std::string resource = to_text(resource_arg->v, resource_arg->t);
    const std::string owner = fold(text_of("@lockowner", "Transaction"));
    const std::string database = fold(catalogue_.readable_db(catalogue_.db_key(s.procedure)).name);
    if (owner != "transaction" && owner != "session") {
        code = kParameterError;
        return true;
    }
    const bool transaction = owner == "transaction";
    auto& holds = engine_.app_locks[{database, resource}];

    if (!get) {
        for (auto it = holds.begin(); it != holds.end(); ++it) {
            if (it->spid != session_.spid || it->transaction != transaction) continue;
            if (--it->count == 0) holds.erase(it);
            if (holds.empty()) engine_.app_locks.erase({database, resource});
            engine_.notify_released();
            code = kGranted;
            return true;
        }
        if (holds.empty()) engine_.app_locks.erase({database, resource});
        raise(1223, {text_of("@dbprincipal", "public"), resource});
    }

    const std::string mode = fold(text_of("@lockmode", ""));
    if (!known_mode(mode) || (transaction && trancount_ == 0)) {
        if (holds.empty()) engine_.app_locks.erase({database, resource});
        code = kParameterError;
        return true;
    }
    const TV* timeout_arg = arg("@locktimeout");
    std::int64_t timeout = session_.options.lock_timeout_ms >= 0 ? session_.options.lock_timeout_ms
                                                                 : -1;  // the session's LOCK_TIMEOUT
    if (timeout_arg && !is_null(timeout_arg->v)) {
        Value v = convert(timeout_arg->v, timeout_arg->t, SqlType{TypeId::BigInt});
        if (!is_null(v)) timeout = std::get<std::int64_t>(v);
    }
    auto blocked = [&] {
        const auto& hs = engine_.app_locks[{database, resource}];
        for (const auto& h : hs)
            if (h.spid != session_.spid && !compatible(mode, h.mode)) return true;
        return false;
    };
    bool waited = false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
    while (blocked()) {
        if (ended_) throw SessionEnded{};
        if (timeout == 0 || !lock_) {
            code = kTimedOut;
            return true;
        }
        waited = true;
        if (timeout < 0)
            engine_.wait_released(*lock_, std::nullopt);
        else if (!engine_.wait_released(*lock_, deadline) && blocked()) {
            code = kTimedOut;
            return true;
        }
    }
    auto& now = engine_.app_locks[{database, resource}];
    auto same = std::find_if(now.begin(), now.end(), [&](const AppLockHold& h) {
        return h.spid == session_.spid && h.mode == mode && h.transaction == transaction;
    });
    if (same != now.end())
        ++same->count;
    else
        now.push_back({session_.spid, mode, transaction, 1});
    code = waited ? kGrantedAfterWait : kGranted;
    return true;
}

void Executor::release_app_locks(bool transaction_only) {
    bool any = false;
    for (auto it = engine_.app_locks.begin(); it != engine_.app_locks.end();) {
        auto& holds = it->second;
        auto before = holds.size();
        std::erase_if(holds, [&](const AppLockHold& h) {
            return h.spid == session_.spid && (!transaction_only || h.transaction);
        });
        any = any || holds.size() != before;
        it = holds.empty() ? engine_.app_locks.erase(it) : std::next(it);
    }
    if (any) engine_.notify_released();
}

}  // namespace tsql
