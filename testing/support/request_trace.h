// The test server's request trace (--trace FILE): one flat JSON object a line, for instance
// {"conn":2,"kind":"batch","text":"select 1"}. Tests read what the tool sent from it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// The non-empty lines of the trace file, in order (none when it does not exist yet).
std::vector<std::string> trace_lines(const std::filesystem::path& file);

// The value of a top-level key of one trace line: a string unescaped (\uXXXX as UTF-8), a
// number as written; nullopt when the line has no such key.
std::optional<std::string> trace_field(std::string_view line, std::string_view key);

}  // namespace testing_support
