// The terminal on POSIX: isatty and termios.
#include <termios.h>
#include <unistd.h>

#include "console.h"
#include "console_echo.h"

namespace schemalift::console {

struct EchoOff::Saved {
    termios mode{};
};

EchoOff::EchoOff() {
    termios mode{};
    if (::tcgetattr(STDIN_FILENO, &mode) != 0) return;
    termios quiet = mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) saved_ = std::make_unique<Saved>(Saved{mode});
}

EchoOff::~EchoOff() {
    if (saved_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_->mode);
}

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

// A terminal takes UTF-8 as it is.
struct ConsoleOutput::Relay {};
ConsoleOutput::ConsoleOutput() = default;
ConsoleOutput::~ConsoleOutput() = default;

}  // namespace schemalift::console
