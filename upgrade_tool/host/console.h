// The process's standard streams as a command-line front end sees them: whether each is a
// terminal, and a line read from the terminal without echo (for a password).
#pragma once

#include <optional>
#include <string>

namespace schemalift::console {

bool stdin_is_terminal();
bool stdout_is_terminal();
bool stderr_is_terminal();

// Reads one line from the terminal with echo switched off, the prompt written to standard error
// first; the line break is not part of the result. nullopt at end of input or on a read error.
// The caller wipes the result.
std::optional<std::string> read_line_without_echo(const std::string& prompt);

// Reads one line from standard input (echo as the stream has it), without its line break
// (CR LF or LF). nullopt at end of input before any character.
std::optional<std::string> read_line();

}  // namespace schemalift::console
