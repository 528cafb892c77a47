// The reports directory on Linux (POSIX): report.h says where it is.
#include <cstdlib>

#include "report.h"

namespace schemalift {

std::optional<std::filesystem::path> report_directory() {
    // XDG base directories: a relative XDG_STATE_HOME is ignored.
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') return std::filesystem::path(state) / "schemalift_v10" / "reports";
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return std::nullopt;
    return std::filesystem::path(home) / ".local" / "state" / "schemalift_v10" / "reports";
}

}  // namespace schemalift
