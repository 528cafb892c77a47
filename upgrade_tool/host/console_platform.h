// What the console's shared code (console.cpp) asks of the platform (console_posix.cpp,
// console_win32.cpp).
#pragma once

#include <memory>

namespace schemalift::console::platform {

// Whether the descriptor (0, 1, 2) is a terminal.
bool is_terminal(int fd);

// Switches the terminal's echo off for its lifetime; nothing when standard input is no terminal.
class EchoOff {
public:
    EchoOff();
    ~EchoOff();
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;  // null when the echo was not changed
};

// Ends the line of a prompt answered without echo, where the terminal does not.
void end_hidden_line();

}  // namespace schemalift::console::platform
