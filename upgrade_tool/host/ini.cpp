#include "ini.h"

#include "text.h"

namespace schemalift {

std::optional<std::string_view> ini_value(std::string_view content, std::string_view section,
                                          std::string_view key) {
    if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
    bool in_section = text::equal_ignore_case(section, "General");
    std::optional<std::string_view> found;
    while (!content.empty()) {
        const auto end = content.find('\n');
        const std::string_view line = text::trim_space(content.substr(0, end));
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            in_section = line.back() == ']' &&
                         text::equal_ignore_case(text::trim_space(line.substr(1, line.size() - 2)), section);
            continue;
        }
        const auto eq = line.find('=');
        if (!in_section || eq == std::string_view::npos) continue;
        if (text::equal_ignore_case(text::trim_space(line.substr(0, eq)), key))
            found = text::trim_space(line.substr(eq + 1));
    }
    return found;
}

}  // namespace schemalift
