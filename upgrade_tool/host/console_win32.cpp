// The console on Windows: _isatty and the console's echo through its input mode.
#include <io.h>

#include <cstdio>

#include "console_platform.h"
#include "win32.h"

namespace schemalift::console::platform {

bool is_terminal(int fd) { return _isatty(fd) != 0; }

struct EchoOff::Saved {
    HANDLE handle = nullptr;
    DWORD mode = 0;
};

EchoOff::EchoOff() {
    auto saved = std::make_unique<Saved>();
    saved->handle = GetStdHandle(STD_INPUT_HANDLE);
    if (!GetConsoleMode(saved->handle, &saved->mode)) return;
    if (SetConsoleMode(saved->handle, saved->mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)))
        saved_ = std::move(saved);
}

EchoOff::~EchoOff() {
    if (saved_) SetConsoleMode(saved_->handle, saved_->mode);
}

// The console echoes nothing of the hidden line, not even its end.
void end_hidden_line() { std::fputs("\n", stderr); }

}  // namespace schemalift::console::platform
