// The process's standard streams as a command-line front end sees them: whether each is a
// terminal, a line read from the terminal without echo (for a password), and on Windows the
// relay that lets UTF-8 output appear right on a console.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace schemalift::console {

// A terminal: a tty on POSIX, a console on Windows (a redirection to NUL or to a file is none).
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

// The command line writes UTF-8 to standard output and standard error, through the C and the
// C++ streams alike. A POSIX terminal takes UTF-8 as it is. A Windows console shows bytes in its
// own code page (936 on a Chinese Windows), so for the lifetime of this object each stream that
// is a console writes into a pipe instead, and a thread hands what arrives to the console's wide
// interface (WriteConsoleW), whatever its code page; "ESC [ K" (erase to the end of the line, as
// the progress bar redraws itself) is done with the console's own functions, which every
// Windows console has. A redirected stream keeps the bytes as written: UTF-8 without a
// byte-order mark. Construct it first thing in the program's entry, before anything is written;
// on destruction, or at exit(), everything written so far has reached the console. Elsewhere it
// does nothing.
class ConsoleOutput {
public:
    ConsoleOutput();
    ~ConsoleOutput();
    ConsoleOutput(const ConsoleOutput&) = delete;
    ConsoleOutput& operator=(const ConsoleOutput&) = delete;

    struct Relay;

private:
    std::unique_ptr<Relay> relay_;
};

}  // namespace schemalift::console
