#include "console.h"

#include <cstdio>
#include <iostream>

#include "session.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace schemalift::console {

namespace {

#if defined(_WIN32)
bool is_terminal(int fd) { return _isatty(fd) != 0; }
#else
bool is_terminal(int fd) { return ::isatty(fd) == 1; }
#endif

void drop_line_break(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

// Switches the terminal's echo off for its lifetime.
class EchoOff {
public:
    EchoOff() {
#if defined(_WIN32)
        handle_ = GetStdHandle(STD_INPUT_HANDLE);
        if (GetConsoleMode(handle_, &mode_)) {
            changed_ = SetConsoleMode(handle_, mode_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
        }
#else
        if (::tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            quiet.c_lflag |= ECHONL;
            changed_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
#endif
    }
    ~EchoOff() {
        if (!changed_) return;
#if defined(_WIN32)
        SetConsoleMode(handle_, mode_);
#else
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
#endif
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    bool changed_ = false;
#if defined(_WIN32)
    HANDLE handle_ = nullptr;
    DWORD mode_ = 0;
#else
    termios saved_{};
#endif
};

}  // namespace

bool stdin_is_terminal() { return is_terminal(0); }
bool stdout_is_terminal() { return is_terminal(1); }
bool stderr_is_terminal() { return is_terminal(2); }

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
        EchoOff quiet;
        std::fputs(prompt.c_str(), stderr);
        std::fflush(stderr);
        line = read_line();
    }
#if defined(_WIN32)
    std::fputs("\n", stderr);
#endif
    return line;
}

std::string printable(std::string_view utf8, std::string_view also) {
    std::string out;
    out.reserve(utf8.size());
    auto escape = [&](unsigned char c) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        out += hex;
    };
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
            escape(c);
            escape(static_cast<unsigned char>(utf8[++i]));
        } else if (c < 0x20 || c == 0x7F || also.find(static_cast<char>(c)) != std::string_view::npos) {
            escape(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace schemalift::console
