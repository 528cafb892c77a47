// shell_argument.h on Linux: a POSIX shell.
#include "shell_argument.h"

namespace schemalift {

std::string shell_argument(const std::string& a) {
    if (!a.empty() && a.find_first_of(" \t\n\"'\\$`;&|<>()*?[]{}~#!") == std::string::npos) return a;
    std::string out = "'";
    for (char c : a) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace schemalift
