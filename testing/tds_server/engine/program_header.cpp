#include "program_header.h"

#include "errors.h"
#include "programs.h"

namespace tsql {

// The header checker of the stored programs does the reading; this maps its result to the
// engine's terms.
std::variant<ProgramHeader, Message> read_program_header(std::string_view sql) {
    auto parsed = programs::parse_definition(sql);
    if (auto err = std::get_if<programs::Error>(&parsed)) {
        Message m = make_message(err->number, {err->token});
        m.text = programs::message_text(*err);
        m.severity = 15;
        m.line = err->line;
        return m;
    }
    const auto& d = std::get<programs::Definition>(parsed);
    ProgramHeader h;
    h.alter = d.is_alter;
    h.or_alter = d.or_alter;
    h.schema = d.schema;
    h.name = d.name;
    h.encrypted = d.encrypted;
    switch (d.kind) {
        case programs::Definition::Kind::Procedure:
            h.kind = "procedure";
            h.xtype = "P";
            break;
        case programs::Definition::Kind::Function:
            h.kind = "function";
            h.xtype = d.function_kind.empty() ? "FN" : d.function_kind;
            break;
        case programs::Definition::Kind::Trigger:
            h.kind = "trigger";
            h.xtype = "TR";
            h.table = d.trigger_table_name.empty() ? d.trigger_table : d.trigger_table_name;
            break;
        case programs::Definition::Kind::View:
            h.kind = "view";
            h.xtype = "V";
            break;
    }
    return h;
}

}  // namespace tsql
