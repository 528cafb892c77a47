// SQL Server's error messages as the engine raises them: one table of numbers, severities and
// texts (the texts of sys.messages, with their %.*ls / %ls / %d / %S_MSG placeholders).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine.h"

namespace tsql {

// Builds the message `number` with its placeholders filled in order by `args` (every
// placeholder kind takes the next argument as text). An unknown number yields a generic text.
Message make_message(int number, const std::vector<std::string>& args = {});

// Thrown inside the engine to end the current statement (never leaves the engine).
struct SqlError {
    std::vector<Message> messages;
    bool aborts_batch = false;  // syntax errors and the like: the rest of the batch is skipped
};

[[noreturn]] void raise(int number, const std::vector<std::string>& args = {});
[[noreturn]] void raise_pair(int first, const std::vector<std::string>& first_args, int second,
                             const std::vector<std::string>& second_args = {});

}  // namespace tsql
