// EXEC of a stored procedure: its parameters bound by position and by name, its body run as
// a batch of its own scope, its OUTPUT parameters and return code given back to the caller.

#include <algorithm>

#include "body_binder.h"
#include "engine_impl.h"
#include "parser.h"

namespace tsql {

// A parameter of a procedure, read from its header.
struct ProcedureParameter {
    std::string name;         // "@name", folded
    Declaration declaration;  // its type and default (initial)
    bool output = false;
};

// A procedure's parameters and its body, parsed once per stored text.
struct Executor::CompiledProcedure {
    std::vector<ProcedureParameter> parameters;
    Batch body;
};

namespace {

// The parameters of a CREATE PROCEDURE: the text from its first variable to the WITH options
// or the AS of the body, split at the commas outside parentheses; each is declared as a
// variable of its type and default, OUTPUT (OUT) and READONLY taken off.
std::vector<ProcedureParameter> read_parameters(std::string_view text,
                                                                  const std::vector<Token>& tokens,
                                                                  std::size_t body) {
    std::vector<ProcedureParameter> out;
    std::size_t i = 0;
    while (i < tokens.size() && tokens[i].begin < body && tokens[i].type != Token::Type::Variable) ++i;
    int depth = 0;
    while (i < tokens.size() && tokens[i].begin < body && tokens[i].type == Token::Type::Variable) {
        ProcedureParameter p;
        std::size_t from = tokens[i].begin, to = from;
        for (; i < tokens.size() && tokens[i].begin < body; ++i) {
            const Token& t = tokens[i];
            bool op = t.type == Token::Type::Op;
            if (op && t.text == "(") ++depth;
            if (op && t.text == ")" && --depth < 0) break;
            if (depth == 0 && op && t.text == ",") break;
            if (depth == 0 && t.type == Token::Type::Ident) {
                if (iequals(t.text, "output") || iequals(t.text, "out")) { p.output = true; continue; }
                if (iequals(t.text, "readonly") || iequals(t.text, "varying")) continue;
                if (iequals(t.text, "as") && i + 1 < tokens.size() && tokens[i + 1].begin >= body) break;
                if (iequals(t.text, "with") && t.begin > from) break;
            }
            to = t.end;
        }
        Batch decl = parse_batch("declare " + std::string(text.substr(from, to - from)));
        const auto& d = std::get<DeclareStmt>(decl.statements.front()->body);
        p.declaration = d.variables.front();
        p.name = fold(p.declaration.variable);
        out.push_back(std::move(p));
        if (depth < 0 || i >= tokens.size() || tokens[i].type != Token::Type::Op || tokens[i].text != ",") break;
        ++i;
    }
    return out;
}

}  // namespace

std::shared_ptr<const Executor::CompiledProcedure> Executor::compiled_procedure(const std::shared_ptr<const Program>& p) {
    auto it = procedures_.find(p.get());
    if (it != procedures_.end() && it->second.first == p) return it->second.second;
    auto c = std::make_shared<CompiledProcedure>();
    std::vector<Token> tokens = tokenize(p->text);
    std::size_t body = program_body_start(tokens, "procedure", p->text.size());
    c->parameters = read_parameters(p->text, tokens, body);
    // The header is blanked (line breaks kept): the body's lines are those of its CREATE batch.
    std::string text = p->text;
    for (std::size_t i = 0; i < body && i < text.size(); ++i)
        if (text[i] != '\n') text[i] = ' ';
    c->body = parse_batch(text);
    procedures_[p.get()] = {p, c};
    return c;
}

// The arguments are bound to the parameters (8144, 8145, 201, 8162), the body runs with them as
// its first variables, and the OUTPUT parameters are assigned back to the caller's variables.
std::int64_t Executor::run_procedure(const std::shared_ptr<const Program>& p, const ExecStmt& s,
                                     const ProcedureArgs& args) {
    if (procedure_ids_.size() >= 32) raise(217, {"32"});
    auto c = compiled_procedure(p);
    std::vector<std::optional<std::size_t>> given(c->parameters.size());
    std::size_t positional = 0;
    for (std::size_t k = 0; k < args.values.size(); ++k) {
        const std::string name = k < s.arg_names.size() ? fold(s.arg_names[k]) : std::string();
        std::size_t at = positional;
        if (name.empty()) {
            if (positional >= c->parameters.size()) raise(8144, {p->name});
            ++positional;
        } else {
            auto f = std::find_if(c->parameters.begin(), c->parameters.end(),
                                  [&](const auto& q) { return q.name == name; });
            if (f == c->parameters.end()) raise(8145, {s.arg_names[k], p->name});
            at = static_cast<std::size_t>(f - c->parameters.begin());
        }
        bool output = k < s.arg_output.size() && s.arg_output[k];
        if (output && !c->parameters[at].output) raise(8162, {c->parameters[at].declaration.variable});
        if (!(k < s.arg_default.size() && s.arg_default[k])) given[at] = k;
    }
    std::map<std::string, Variable> inner;
    for (std::size_t i = 0; i < c->parameters.size(); ++i) {
        const auto& q = c->parameters[i];
        Variable v;
        v.type = resolve_type(q.declaration.type, static_cast<int>(i + 1), nullptr, nullptr);
        if (given[i]) {
            v.value = assign_to_variable(args.values[*given[i]].v, args.values[*given[i]].t, v.type);
        } else if (q.declaration.initial) {
            TV d = eval(*q.declaration.initial, Scope{});
            v.value = assign_to_variable(d.v, d.t, v.type);
        } else {
            raise(201, {p->name, q.declaration.variable});
        }
        inner[q.name] = std::move(v);
    }
    std::map<std::string, std::shared_ptr<Table>> inner_tables;
    auto swap_scopes = [&] {
        std::swap(inner, session_.variables);
        std::swap(inner_tables, session_.table_variables);
    };
    swap_scopes();
    procedure_ids_.push_back(p->object_id);
    procedure_names_.push_back(p->name);
    return_code_.reset();
    Flow f = Flow::Next;
    try {
        f = run_statements(c->body.statements);
    } catch (...) {
        procedure_ids_.pop_back();
        procedure_names_.pop_back();
        swap_scopes();
        throw;
    }
    procedure_ids_.pop_back();
    procedure_names_.pop_back();
    swap_scopes();
    std::int64_t code = return_code_.value_or(0);
    return_code_.reset();
    if (f == Flow::Catch) throw ErrorToCatch{};
    if (f == Flow::Abort) {
        // An error that ends the batch ends the caller's batch too: its messages are sent.
        SqlError e;
        e.aborts_batch = true;
        throw e;
    }
    for (std::size_t k = 0; k < args.values.size(); ++k) {
        if (!(k < s.arg_output.size() && s.arg_output[k]) || s.args[k]->kind != Expr::Kind::Variable) continue;
        const std::string name = k < s.arg_names.size() ? fold(s.arg_names[k]) : std::string();
        std::size_t at = k;
        if (!name.empty())
            at = static_cast<std::size_t>(std::find_if(c->parameters.begin(), c->parameters.end(),
                                                       [&](const auto& q) { return q.name == name; }) -
                                          c->parameters.begin());
        const Variable& from = inner.at(c->parameters[at].name);
        Variable& to = variable(s.args[k]->name.front());
        to.value = assign_to_variable(from.value, from.type, to.type);
    }
    return code;
}

}  // namespace tsql
