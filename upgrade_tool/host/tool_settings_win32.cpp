// The tool's settings on Windows: the registry key HKEY_LOCAL_MACHINE\SOFTWARE\schemalift_v10
// (the password protected with CryptProtectData), else the settings file under %ProgramData%.
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "win32.h"
#include <wincrypt.h>
#include <shlobj.h>
#include <sddl.h>

#include "session.h"
#include "tool_settings.h"
#include "tool_settings_shared.h"

namespace schemalift {

using namespace settings_detail;

namespace {

const std::wstring& registry_key() {
    static const std::wstring key(kToolSettingsKey.begin(), kToolSettingsKey.end());
    return key;
}

// A value of the tool's key in the 32-bit view; ERROR_SUCCESS, ERROR_FILE_NOT_FOUND (no key or
// no value, or another type) or the system's error code in status.
std::optional<std::vector<BYTE>> registry_bytes(const wchar_t* name, DWORD wanted_type, LSTATUS& status) {
    HKEY opened = nullptr;
    status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, registry_key().c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY,
                           &opened);
    if (status != ERROR_SUCCESS) return std::nullopt;
    std::unique_ptr<std::remove_pointer_t<HKEY>, decltype(&RegCloseKey)> key(opened, &RegCloseKey);
    DWORD type = 0, size = 0;
    status = RegGetValueW(key.get(), nullptr, name, RRF_RT_ANY, &type, nullptr, &size);
    if (status == ERROR_SUCCESS && type != wanted_type) status = ERROR_FILE_NOT_FOUND;
    if (status != ERROR_SUCCESS) return std::nullopt;
    std::vector<BYTE> data(size);
    status = RegGetValueW(key.get(), nullptr, name, RRF_RT_ANY, &type, data.data(), &size);
    if (status != ERROR_SUCCESS) return std::nullopt;
    data.resize(size);
    return data;
}

std::optional<Text> registry_text(const wchar_t* name, LSTATUS& status) {
    auto data = registry_bytes(name, REG_SZ, status);
    if (!data) return std::nullopt;
    std::u16string w(reinterpret_cast<const char16_t*>(data->data()), data->size() / sizeof(char16_t));
    while (!w.empty() && w.back() == u'\0') w.pop_back();
    return text::from_utf16(w);
}

Text key_unreadable(LSTATUS status) {
    return gbk(u8"不能读取注册表项 HKEY_LOCAL_MACHINE\\SOFTWARE\\schemalift_v10（") +
           (status == ERROR_ACCESS_DENIED ? gbk(u8"只有管理员和 SYSTEM 可以读取它，请以管理员身份运行本程序")
                                          : gbk(u8"错误 ") + std::to_string(status)) +
           gbk(u8"）");
}

std::optional<std::vector<BYTE>> from_base64(std::string_view s) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(s.data(), static_cast<DWORD>(s.size()), CRYPT_STRING_BASE64, nullptr, &size,
                              nullptr, nullptr))
        return std::nullopt;
    std::vector<BYTE> bytes(size);
    if (!CryptStringToBinaryA(s.data(), static_cast<DWORD>(s.size()), CRYPT_STRING_BASE64, bytes.data(),
                              &size, nullptr, nullptr))
        return std::nullopt;
    bytes.resize(size);
    return bytes;
}

const Text& unprotect_failed() {
    static const Text text = gbk(u8"登录密码不能解密（它须由本机的数据保护 CryptProtectData 加密）");
    return text;
}

}  // namespace

std::optional<std::filesystem::path> find_tool_settings_file() {
    PWSTR folder = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder) != S_OK) return std::nullopt;
    std::filesystem::path p = std::filesystem::path(folder) / kToolSettingsFile;
    CoTaskMemFree(folder);
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) return p;
    return std::nullopt;
}

ToolSettings read_tool_settings_file(const std::filesystem::path& file) {
    ToolSettings settings;
    settings.file = file;
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        settings.error = gbk(u8"不能读取设置文件 ") + path_text(file);
        return settings;
    }
    Text content;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) content.append(buffer, n);
    SecureZeroMemory(buffer, sizeof buffer);
    CloseHandle(h);
    apply_plain_values(content, settings);
    if (auto pass = setting_value(content, "log_pass"); pass && !pass->empty()) {
        auto bytes = from_base64(*pass);
        auto clear = bytes ? unprotect_password(std::move(*bytes)) : std::nullopt;
        if (clear)
            settings.log_pass = std::move(*clear);
        else
            settings.error = unprotect_failed();
    }
    wipe_secret(content);
    return settings;
}

ToolSettings load_tool_settings() {
    ToolSettings settings;
    if (auto file = find_tool_settings_file()) settings = read_tool_settings_file(*file);
    if (!settings.error.empty()) return settings;
    LSTATUS status = ERROR_SUCCESS;
    auto refused = [&] { return status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND; };
    for (const TextSetting& setting : kTextSettings) {
        const std::wstring name(setting.key.begin(), setting.key.end());
        if (auto v = registry_text(name.c_str(), status); v && !v->empty()) settings.*setting.field = *v;
        if (refused()) break;
    }
    check_choices(settings);
    if (!refused()) {
        if (auto bytes = registry_bytes(L"log_pass", REG_BINARY, status)) {
            if (auto clear = unprotect_password(std::move(*bytes)))
                settings.log_pass = std::move(*clear);
            else
                settings.error = unprotect_failed();
        }
    }
    if (refused()) settings.error = key_unreadable(status);
    return settings;
}

std::optional<std::vector<unsigned char>> protect_password(const Text& password) {
    std::string clear = text::to_utf8(password);
    DATA_BLOB in{static_cast<DWORD>(clear.size()), reinterpret_cast<BYTE*>(clear.data())};
    DATA_BLOB out{};
    const BOOL ok = CryptProtectData(&in, L"schemalift_v10 log_pass", nullptr, nullptr, nullptr,
                                     CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out);
    wipe_secret(clear);
    if (!ok) return std::nullopt;
    std::vector<unsigned char> bytes(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return bytes;
}

std::optional<Text> unprotect_password(std::vector<unsigned char> protected_bytes) {
    DATA_BLOB in{static_cast<DWORD>(protected_bytes.size()), protected_bytes.data()};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return std::nullopt;
    std::string_view clear(reinterpret_cast<const char*>(out.pbData), out.cbData);
    Text pass;
    const bool spelled = text::secret_from_utf8(clear, pass);  // straight into pass, no temporary
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    if (!spelled) return std::nullopt;
    return pass;
}

namespace {

// The key opened for writing in the 32-bit view, created when missing; closed on every path.
struct OpenedKey {
    HKEY key = nullptr;
    LSTATUS status = ERROR_SUCCESS;
    explicit OpenedKey(REGSAM access) {
        status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, registry_key().c_str(), 0, nullptr, 0,
                                 access | KEY_WOW64_32KEY, nullptr, &key, nullptr);
    }
    ~OpenedKey() {
        if (key) RegCloseKey(key);
    }
    OpenedKey(const OpenedKey&) = delete;
    OpenedKey& operator=(const OpenedKey&) = delete;
};

Text key_unwritable(LSTATUS status) {
    return gbk(u8"不能写入注册表项 HKEY_LOCAL_MACHINE\\SOFTWARE\\schemalift_v10（") +
           (status == ERROR_ACCESS_DENIED ? gbk(u8"须以管理员身份运行")
                                          : gbk(u8"错误 ") + std::to_string(status)) +
           gbk(u8"）");
}

}  // namespace

Text restrict_tool_settings_key() {
    OpenedKey opened(KEY_SET_VALUE | WRITE_DAC);
    if (opened.status != ERROR_SUCCESS) return key_unwritable(opened.status);
    // Protected DACL: full control (KA) for BUILTIN\Administrators (BA) and LocalSystem (SY), on
    // the key and everything below it; nothing inherited from SOFTWARE.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;KA;;;BA)(A;OICI;KA;;;SY)",
                                                              SDDL_REVISION_1, &descriptor, nullptr))
        return key_unwritable(static_cast<LSTATUS>(GetLastError()));
    const LSTATUS status = RegSetKeySecurity(
        opened.key, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, descriptor);
    LocalFree(descriptor);
    return status == ERROR_SUCCESS ? Text{} : key_unwritable(status);
}

Text store_protected_password(const Text& password) {
    if (Text refused = restrict_tool_settings_key(); !refused.empty()) return refused;
    auto bytes = protect_password(password);
    if (!bytes) return gbk(u8"数据保护 CryptProtectData 不能加密登录密码");
    OpenedKey opened(KEY_SET_VALUE);
    if (opened.status != ERROR_SUCCESS) return key_unwritable(opened.status);
    const LSTATUS status = RegSetValueExW(opened.key, L"log_pass", 0, REG_BINARY, bytes->data(),
                                          static_cast<DWORD>(bytes->size()));
    return status == ERROR_SUCCESS ? Text{} : key_unwritable(status);
}

std::filesystem::path default_tool_settings_file() {
    if (auto file = find_tool_settings_file()) return *file;
    return {};
}

// Windows keeps the password as the protected registry value, whatever file is named.
std::string stored_password_place(const std::filesystem::path&) {
    return "the registry value log_pass of HKEY_LOCAL_MACHINE\\" + std::string(kToolSettingsKey) +
           " (protected for this machine, the key readable by Administrators and SYSTEM only)";
}

Text store_log_pass(const std::filesystem::path&, std::string_view password) {
    if (Text refused = password_problem(password, load_tool_settings().odbc_driver); !refused.empty())
        return refused;
    Text pass = text::from_utf8(password);
    Text refused = store_protected_password(pass);
    wipe_secret(pass);
    return refused;
}

}  // namespace schemalift
