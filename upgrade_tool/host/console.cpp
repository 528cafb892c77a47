// The streams' parts that are the same on every system; the terminal itself is in
// console_posix.cpp and console_win32.cpp, behind console_platform.h.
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
