#include "console.h"

#include <cstdio>
#include <iostream>

#include "console_platform.h"
#include "session.h"

namespace schemalift::console {

namespace {

void drop_line_break(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

bool stdin_is_terminal() { return platform::is_terminal(0); }
bool stdout_is_terminal() { return platform::is_terminal(1); }
bool stderr_is_terminal() { return platform::is_terminal(2); }

std::optional<std::string> read_line() {
    std::string line;
    if (!std::getline(std::cin, line) && line.empty()) {
        wipe_secret(line);
        return std::nullopt;
    }
    drop_line_break(line);
    return line;
}

std::optional<std::string> read_line_without_echo(const std::string& prompt) {
    std::optional<std::string> line;
    {
        // Echo goes off before the prompt shows: switching it discards what was typed ahead,
        // which must not be the answer.
        platform::EchoOff quiet;
        std::fputs(prompt.c_str(), stderr);
        std::fflush(stderr);
        line = read_line();
    }
    platform::end_hidden_line();
    return line;
}

}  // namespace schemalift::console
