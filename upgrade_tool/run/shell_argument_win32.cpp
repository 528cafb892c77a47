// shell_argument.h on Windows: cmd.exe and the program's start code.
#include "shell_argument.h"

namespace schemalift {

std::string shell_argument(const std::string& a) {
    // cmd.exe reads these itself; the program's start code splits at blanks outside "...".
    if (!a.empty() && a.find_first_of(" \t\"&|<>^%()") == std::string::npos) return a;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : a) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote itself escaped.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');  // before the closing quote
    return out + "\"";
}

}  // namespace schemalift
