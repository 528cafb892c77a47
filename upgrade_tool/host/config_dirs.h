// Where system configuration lives on Linux: the directories of XDG_CONFIG_DIRS, in order
// (/etc/xdg when the variable is unset or empty; relative entries are ignored, as the XDG base
// directory convention says). The suite's registry.ini and the tool's settings file are both
// looked up here.
#pragma once

#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "text.h"

namespace schemalift {

#ifndef _WIN32
std::vector<std::string> config_dirs();

// Why opening the file system path native failed with errno error, as the user reads it (GBK);
// a dangling symbolic link says so.
Text open_failure_reason(const std::string& native, int error);

// Reads the whole of a configuration file, which must be a regular file: it is opened without
// blocking, so that a FIFO or a device in its place cannot hold the tool up, and its type is
// checked on the open descriptor. st receives the file's status. False, with why in reason,
// when it cannot be read. content may hold a password: the caller wipes it.
bool read_config_file(const std::string& path, std::string& content, struct stat& st, Text& reason);
#endif

}  // namespace schemalift
