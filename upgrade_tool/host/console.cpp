// The streams' parts that are the same on every system; the terminal itself is in
// console_posix.cpp and console_win32.cpp.
#include "console.h"

#include <cstdio>
#include <iostream>

#include "console_echo.h"
#include "session.h"

namespace schemalift::console {

std::optional<std::string> read_line() {
    std::string line;
    if (!std::getline(std::cin, line) && line.empty()) {
        wipe_secret(line);
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<std::string> read_line_without_echo(const std::string& prompt) {
    std::optional<std::string> line;
    {
        // Echo goes off before the prompt shows: switching it discards what was typed ahead,
        // which must not be the answer.
        EchoOff quiet;
        std::fputs(prompt.c_str(), stderr);
        std::fflush(stderr);
        line = read_line();
    }
    if (kEchoOffSwallowsLineBreak) std::fputs("\n", stderr);
    return line;
}

}  // namespace schemalift::console
