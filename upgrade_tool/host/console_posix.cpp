// The console on Linux (POSIX): isatty and the terminal's echo through termios.
#include <termios.h>
#include <unistd.h>

#include "console.h"
#include "console_platform.h"

namespace schemalift::console {

namespace platform {

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

struct EchoOff::Saved {
    termios mode{};
};

EchoOff::EchoOff() {
    auto saved = std::make_unique<Saved>();
    if (::tcgetattr(STDIN_FILENO, &saved->mode) != 0) return;
    termios quiet = saved->mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) saved_ = std::move(saved);
}

EchoOff::~EchoOff() {
    if (saved_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_->mode);
}

// ECHONL echoes the line break even with the echo off.
void end_hidden_line() {}

}  // namespace platform

// A terminal takes UTF-8 as it is.
struct ConsoleOutput::Relay {};
ConsoleOutput::ConsoleOutput() = default;
ConsoleOutput::~ConsoleOutput() = default;

}  // namespace schemalift::console
