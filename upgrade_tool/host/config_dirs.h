// Where system configuration lives on Linux: the directories of XDG_CONFIG_DIRS, in order
// (/etc/xdg when the variable is unset or empty; relative entries are ignored, as the XDG base
// directory convention says). The suite's registry.ini and the tool's settings file are both
// looked up here.
#pragma once

#include <string>
#include <vector>

namespace schemalift {

#ifndef _WIN32
std::vector<std::string> config_dirs();
#endif

}  // namespace schemalift
