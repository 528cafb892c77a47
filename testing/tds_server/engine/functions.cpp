#include "functions.h"

namespace tsql {

const FunctionDef* find_function(std::string_view lower_name) {
    static const FunctionTable table = [] {
        FunctionTable t;
        add_string_functions(t);
        add_date_functions(t);
        add_conversion_functions(t);
        add_metadata_functions(t);
        add_aggregate_functions(t);
        add_trigger_functions(t);
        return t;
    }();
    auto it = table.find(std::string(lower_name));
    return it == table.end() ? nullptr : &it->second;
}

void FunctionCall::need(std::size_t lo, std::size_t hi) const {
    if (args.size() >= lo && args.size() <= hi) return;
    SqlError err;
    Message m = make_message(174);
    m.number = 174;
    m.severity = 15;
    m.text = "The " + name() + " function requires " + std::to_string(lo) + " argument(s).";
    err.messages.push_back(m);
    err.aborts_batch = true;
    throw err;
}

bool FunctionCall::any_null() const {
    return std::any_of(args.begin(), args.end(), [](const TV& x) { return is_null(x.v); });
}

std::int64_t as_int(const TV& x) {
    Value v = convert(x.v, x.t, SqlType{TypeId::BigInt});
    return is_null(v) ? 0 : std::get<std::int64_t>(v);
}

TV string_result(std::string s, const SqlType& like_type) {
    SqlType t = is_string(like_type.id) ? like_type : varchar(static_cast<int>(gbk_length(s)));
    if (t.id == TypeId::Text) t = varchar(8000);
    if (t.id == TypeId::NText) t = nvarchar(4000);
    if (t.id == TypeId::Char) t.id = TypeId::VarChar;
    if (t.id == TypeId::NChar) t.id = TypeId::NVarChar;
    return TV{std::move(s), t};
}

TV Executor::call_function(const Expr& e, const Scope& sc) {
    if (e.name.size() > 1) return call_user_function(e, sc);
    FunctionCall call{*this, e, sc, {}};
    if (e.function && e.function->aggregate) return e.function->call(call);
    call.args.reserve(e.args.size());
    for (std::size_t i = 0; i < e.args.size(); ++i) {
        const Expr& x = *e.args[i];
        if (i == 0 && e.function && e.function->date_part_first && x.kind == Expr::Kind::Column)
            call.args.push_back(TV{Value{}, SqlType{TypeId::VarChar, 1, 0, 0}});
        else
            call.args.push_back(eval(x, sc));
    }
    if (!e.function && e.name.front() == "identity") raise(177);
    if (!e.function) raise(195, {e.name.front()});
    return e.function->call(call);
}

}  // namespace tsql
