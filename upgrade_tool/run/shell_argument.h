// One argument of a command line as the platform's shell takes it back unchanged
// (shell_argument_posix.cpp, shell_argument_win32.cpp), for the command lines the tool prints.
#pragma once

#include <string>

namespace schemalift {

std::string shell_argument(const std::string& argument);

}  // namespace schemalift
