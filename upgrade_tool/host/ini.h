// INI text, as the suite's registry file and the tool's settings file are written: lines
// `key=value` under `[section]` headers; keys before the first header belong to [General].
// Blank lines and lines starting with ';' or '#' are ignored; a byte-order mark at the start
// is skipped. Section and key names compare ignoring ASCII letter case; a value is the rest of
// its line with the surrounding blanks removed, taken literally (no quotes, no escapes).
#pragma once

#include <optional>
#include <string_view>

namespace schemalift {

// The value of key in section; when the key stands there more than once the last one counts,
// as in QSettings. nullopt when the section or the key is missing. Returns a view into content
// (no copy, so a secret value can be wiped with its content).
std::optional<std::string_view> ini_value(std::string_view content, std::string_view section,
                                          std::string_view key);

}  // namespace schemalift
