#include "request_trace.h"

#include <fstream>

namespace testing_support {

std::vector<std::string> trace_lines(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(std::move(line));
    return out;
}

namespace {

void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::optional<std::string> trace_field(std::string_view line, std::string_view key) {
    const std::string pattern = "\"" + std::string(key) + "\":";
    auto at = line.find(pattern);
    if (at == std::string_view::npos) return std::nullopt;
    at += pattern.size();
    if (at >= line.size()) return std::nullopt;
    if (line[at] != '"') {
        const auto end = line.find_first_of(",}", at);
        return std::string(line.substr(at, end - at));
    }
    std::string out;
    for (std::size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] != '\\' || i + 1 >= line.size()) {
            out += line[i];
            continue;
        }
        const char e = line[++i];
        switch (e) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u':
                append_utf8(
                    out, static_cast<unsigned>(std::stoul(std::string(line.substr(i + 1, 4)), nullptr, 16)));
                i += 4;
                break;
            default: out += e;
        }
    }
    return out;
}

}  // namespace testing_support
