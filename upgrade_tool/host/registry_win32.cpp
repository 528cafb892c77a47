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
#include <memory>
#include <string>
#include <type_traits>

#include "host.h"
#include "win32.h"

namespace schemalift {

using text::equal_ignore_case;

bool SystemHost::registry_get(const Text& key, const Text& value_name, Text& target) {
    registry_error_.clear();
    constexpr std::string_view kMachine = "HKEY_LOCAL_MACHINE\\";
    constexpr std::string_view kUser = "HKEY_CURRENT_USER\\";
    HKEY root = nullptr;
    std::string_view sub;
    if (key.size() > kMachine.size() &&
        equal_ignore_case(std::string_view(key).substr(0, kMachine.size()), kMachine)) {
        root = HKEY_LOCAL_MACHINE;
        sub = std::string_view(key).substr(kMachine.size());
    } else if (key.size() > kUser.size() &&
               equal_ignore_case(std::string_view(key).substr(0, kUser.size()), kUser)) {
        root = HKEY_CURRENT_USER;
        sub = std::string_view(key).substr(kUser.size());
    } else {
        return false;
    }
    auto wsub = text::to_utf16_exact(sub);
    auto wname = text::to_utf16_exact(value_name);
    if (!wsub || !wname) return false;
    std::wstring s(wsub->begin(), wsub->end());
    std::wstring n(wname->begin(), wname->end());
    // The key is opened in the 32-bit view (KEY_WOW64_32KEY) and closed on every path.
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, s.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &opened) != ERROR_SUCCESS)
        return false;
    std::unique_ptr<std::remove_pointer_t<HKEY>, decltype(&RegCloseKey)> hkey(opened, &RegCloseKey);
    DWORD bytes = 0;
    if (RegGetValueW(hkey.get(), nullptr, n.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
        ERROR_SUCCESS)
        return false;
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegGetValueW(hkey.get(), nullptr, n.c_str(), RRF_RT_REG_SZ, nullptr, value.data(), &bytes) !=
        ERROR_SUCCESS)
        return false;
    value.resize(wcsnlen(value.c_str(), value.size()));
    target = text::from_utf16(std::u16string(value.begin(), value.end()));
    return true;
}

}  // namespace schemalift
