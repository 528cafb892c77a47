// The process's standard streams as a command-line front end sees them: whether each is a
// terminal, and a line read from the terminal without echo (for a password).
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// Text (UTF-8) for a terminal line: every control character (C0, DEL, and the C1 controls
// U+0080 to U+009F) and every byte of also is written as \xNN (a C1 control as its two bytes),
// so that a name or a server's message cannot move the cursor, hide text or fake another line.
std::string printable(std::string_view utf8, std::string_view also = {});

}  // namespace schemalift::console
