// The header of a CREATE/ALTER of a stored program (procedure, function, trigger, view): its
// kind, name, trigger table and encryption option. One function, so the header checker of the
// stored programs can take its place.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "engine.h"

namespace tsql {

struct ProgramHeader {
    bool alter = false;
    bool or_alter = false;  // CREATE OR ALTER
    std::string kind;       // "procedure", "function", "trigger", "view"
    std::string xtype;      // P, FN, IF, TF, TR, V
    std::string schema;     // empty when not written
    std::string name;
    std::string table;  // triggers: the table the trigger is on
    bool encrypted = false;
};

std::variant<ProgramHeader, Message> read_program_header(std::string_view batch_utf8);

}  // namespace tsql
