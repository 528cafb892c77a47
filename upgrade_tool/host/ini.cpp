#include "ini.h"

#include "text.h"

namespace schemalift {

IniLine ini_line(std::string_view raw) {
    const std::string_view line = text::trim_space(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') return {};
    if (line.front() == '[') {
        if (line.size() < 2 || line.back() != ']') return {IniLine::Kind::Section, {}, {}};
        return {IniLine::Kind::Section, text::trim_space(line.substr(1, line.size() - 2)), {}};
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return {};
    return {IniLine::Kind::Value, text::trim_space(line.substr(0, eq)),
            text::trim_space(line.substr(eq + 1))};
}

std::string_view ini_body(std::string_view content) {
    if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
    return content;
}

std::optional<std::string_view> ini_value(std::string_view content, std::string_view section,
                                          std::string_view key) {
    content = ini_body(content);
    bool in_section = text::equal_ignore_case(section, kIniGeneral);
    std::optional<std::string_view> found;
    while (!content.empty()) {
        const auto end = content.find('\n');
        const IniLine line = ini_line(content.substr(0, end));
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        if (line.kind == IniLine::Kind::Section)
            in_section = !line.name.empty() && text::equal_ignore_case(line.name, section);
        else if (line.kind == IniLine::Kind::Value && in_section && text::equal_ignore_case(line.name, key))
            found = line.value;
    }
    return found;
}

}  // namespace schemalift
