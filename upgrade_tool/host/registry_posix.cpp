// registry_get: the suite's settings under HKEY_LOCAL_MACHINE\SOFTWARE\qzposv9.
//
// Windows reads the real registry in its 32-bit view: the suite is a 32-bit program, so on
// 64-bit Windows its key sits under WOW6432Node. Linux has no registry; the key's values live
// in the INI file qzposv9/registry.ini in the system configuration directory (the first
// directory of XDG_CONFIG_DIRS that holds the file, /etc/xdg by default), in a section named
// after the whole key, with UTF-8 values:
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\qzposv9]
//   DATABASE=pos
//   ServerName=127.0.0.1,1433
//   PATH=/opt/qzposv9
//
// Key and value names compare ignoring ASCII letter case, as the registry does. A missing
// file, section or value leaves the target unchanged and gives false.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config_dirs.h"
#include "host.h"
#include "ini.h"

namespace schemalift {
namespace {

// Value of [section] name=... in the first registry.ini found, in UTF-8.
std::optional<std::string> registry_file_value(std::string_view section, std::string_view name, Text& error) {
    for (const auto& dir : config_dirs()) {
        const std::string path = dir + "/qzposv9/registry.ini";
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        // Only the first file that exists is read, whatever it holds; one that cannot be read
        // (not a regular file, a dangling link, no permission) gives no value, and says why.
        std::string content;
        Text reason;
        if (!read_config_file(path, content, st, reason)) {
            error = gbk(u8"不能读取注册表文件 ") + text::from_utf8(path) + gbk(u8"：") + reason;
            return std::nullopt;
        }
        auto value = ini_value(content, section, name);
        if (!value) return std::nullopt;
        return std::string(*value);
    }
    return std::nullopt;
}

}  // namespace

bool SystemHost::registry_get(const Text& key, const Text& value_name, Text& target) {
    registry_error_.clear();
    auto section = text::to_utf8_exact(key);
    auto name = text::to_utf8_exact(value_name);
    if (!section || !name) return false;
    auto value = registry_file_value(*section, *name, registry_error_);
    if (!value) return false;
    // Exactly or not at all: a '?' in place of a character would name another database.
    auto spelled = text::from_utf8_exact(*value);
    if (!spelled) {
        registry_error_ = gbk(u8"注册表值 ") + value_name + gbk(u8" 含有代码页 936 (GBK) 不能表示的字符");
        return false;
    }
    target = std::move(*spelled);
    return true;
}

std::vector<std::string> config_dirs() {
    std::vector<std::string> dirs;
    const char* env = std::getenv("XDG_CONFIG_DIRS");
    std::string_view list = (env && *env) ? env : "/etc/xdg";
    while (!list.empty()) {
        auto colon = list.find(':');
        std::string_view dir = list.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') dirs.emplace_back(dir);
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    if (dirs.empty()) dirs.emplace_back("/etc/xdg");
    return dirs;
}

}  // namespace schemalift
