// INI text, as the suite's registry file and the tool's settings file are written: lines
// `key=value` under `[section]` headers; keys before the first header belong to [General].
// Blank lines and lines starting with ';' or '#' are ignored; a byte-order mark at the start
// is skipped. A header is a line that starts with '[' and ends with ']' (blanks and tabs
// around the line and around the name inside the brackets do not count: `[ General ]` is
// [General]); a line that starts with '[' without ending in ']' ends the section before it and
// opens none. Section and key names compare ignoring ASCII letter case; a value is the rest of
// its line with the surrounding blanks removed, taken literally (no quotes, no escapes).
//
// The reader (ini_value) and every writer (the password's storing step) see lines through
// ini_line, so they never disagree on where a section starts or which line holds a key.
#pragma once

#include <optional>
#include <string_view>

namespace schemalift {

inline constexpr std::string_view kIniGeneral = "General";

struct IniLine {
    enum class Kind { Ignored, Section, Value };
    Kind kind = Kind::Ignored;
    std::string_view name;   // Section: the section's name (empty for a malformed header); Value: the key
    std::string_view value;  // Value: the value
};

// One line (without its line break) as the grammar above reads it.
IniLine ini_line(std::string_view line);

// content without the byte-order mark it may start with.
std::string_view ini_body(std::string_view content);

// The value of key in section; when the key stands there more than once the last one counts,
// as in QSettings. nullopt when the section or the key is missing. Returns a view into content
// (no copy, so a secret value can be wiped with its content).
std::optional<std::string_view> ini_value(std::string_view content, std::string_view section,
                                          std::string_view key);

}  // namespace schemalift
