// What the POSIX and the Win32 halves of the tool's settings share: the plain values of a
// settings file and the check of the settings with a fixed set of values.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "tool_settings.h"

namespace schemalift::settings_detail {

// The value of key in the settings file's [General] section (or before any section header).
std::optional<std::string_view> setting_value(std::string_view content, std::string_view key);

// Settings with a fixed set of values, checked once read from either place: an encrypt value
// other than request or require (any letter case) refuses the settings.
void check_choices(ToolSettings& settings);

// Applies the non-secret values of content (UTF-8) to settings; an encrypt value other than
// request or require refuses the settings.
void apply_plain_values(std::string_view content, ToolSettings& settings);

// The path as the user reads it (GBK).
Text path_text(const std::filesystem::path& p);

}  // namespace schemalift::settings_detail
