#include "tool_settings.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <string>
#include <vector>

#include "config_dirs.h"
#include "ini.h"
#include "odbc_session.h"
#include "session.h"

#if defined(_WIN32)
#include "win32.h"
#include <wincrypt.h>
#include <shlobj.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace schemalift {

ToolSettings::ToolSettings()
    : odbc_driver(kDefaultOdbcDriver), package_source_dir(kDefaultPackageSourceDir), encrypt(kEncryptRequest) {}

ToolSettings::~ToolSettings() { wipe_secret(log_pass); }

namespace {

// The value of key in the settings file's [General] section (or before any section header).
std::optional<std::string_view> setting_value(std::string_view content, std::string_view key) {
    return ini_value(content, "General", key);
}

// Settings with a fixed set of values, checked once read from either place: an encrypt value
// other than request or require (any letter case) refuses the settings.
void check_choices(ToolSettings& settings) {
    const Text value = text::lower_ascii(settings.encrypt);
    if (value == kEncryptRequest || value == kEncryptRequire) {
        settings.encrypt = value;
        return;
    }
    if (settings.error.empty())
        settings.error = gbk(u8"设置 encrypt 的值 ") + settings.encrypt + gbk(u8" 无效：应为 request 或 require");
    settings.encrypt = Text(kEncryptRequest);
}

// Applies the non-secret values of content (UTF-8) to settings; an encrypt value other than
// request or require refuses the settings.
void apply_plain_values(std::string_view content, ToolSettings& settings) {
    for (const TextSetting& setting : kTextSettings) {
        auto v = setting_value(content, setting.key);
        if (!v || v->empty()) continue;
        // Exactly or not at all: a '?' in a driver's name or a path would name another.
        if (auto spelled = text::from_utf8_exact(*v)) settings.*setting.field = std::move(*spelled);
        else if (settings.error.empty())
            settings.error = gbk(u8"设置 ") + Text(setting.key) + gbk(u8" 的值含有代码页 936 (GBK) 不能表示的字符");
    }
    check_choices(settings);
}

Text path_text(const std::filesystem::path& p) {
    auto u8 = p.u8string();
    return text::from_utf8(std::string_view(reinterpret_cast<const char*>(u8.data()), u8.size()));
}


}  // namespace

Text password_problem(std::string_view password, std::string_view odbc_driver) {
    if (password.empty() || text::trim_space(password).size() != password.size())
        return gbk(u8"密码为空，或首尾有空白，不能保存");
    if (std::any_of(password.begin(), password.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return gbk(u8"密码含有控制字符（如零字节或换行），不能用它登录，没有保存");
    std::optional<Text> spelled = text::from_utf8_exact(password);
    if (!spelled) return gbk(u8"密码含有代码页 936 (GBK) 不能表示的字符，没有保存");
    const std::size_t chars = sql_chars(*spelled);
    wipe_secret(*spelled);
    if (chars > kMaxPasswordChars)
        return gbk(u8"密码有 ") + std::to_string(chars) + gbk(u8" 个字符，长于 SQL Server 允许的 ") +
               std::to_string(kMaxPasswordChars) + gbk(u8" 个，没有保存");
    if (text::contains_ignore_case(odbc_driver, "FreeTDS") && password.find('}') != std::string_view::npos)
        return gbk(u8"密码含有 '}'，FreeTDS 驱动程序不能用它登录，没有保存");
    return {};
}

#if !defined(_WIN32)

std::optional<std::filesystem::path> find_tool_settings_file() {
    for (const auto& dir : config_dirs()) {
        std::filesystem::path p = std::filesystem::path(dir) / kToolSettingsFile;
        std::error_code ec;
        // A dangling link counts as there, so that reading it says so instead of the
        // settings silently falling back to their defaults.
        if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) return p;
    }
    return std::nullopt;
}

ToolSettings read_tool_settings_file(const std::filesystem::path& file) {
    ToolSettings settings;
    settings.file = file;
    // The type, owner and permissions are checked on the file that is actually read.
    struct stat st {};
    Text content;  // may hold the password: wiped before it goes
    Text reason;
    if (!read_config_file(file.string(), content, st, reason)) {
        wipe_secret(content);
        settings.error = gbk(u8"不能读取设置文件 ") + path_text(file) + gbk(u8"：") + reason;
        return settings;
    }
    std::optional<std::string_view> pass = setting_value(content, "log_pass");
    // A file that another user owns could be replaced by that user with a password and a
    // driver of their choosing, so it is refused like one that others may read.
    if (pass && st.st_uid != ::geteuid()) {
        wipe_secret(content);
        settings.error = gbk(u8"设置文件 ") + path_text(file) +
                         gbk(u8" 含有登录密码，但它属于运行本程序的用户以外的用户（uid ") + std::to_string(st.st_uid) +
                         gbk(u8"）；请把它的所有者改为运行本程序的用户");
        return settings;
    }
    if (pass && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        wipe_secret(content);
        settings.error = gbk(u8"设置文件 ") + path_text(file) +
                         gbk(u8" 含有登录密码，但其所有者以外的用户也能读取它；"
                             u8"请把它的权限改为 u=rw (0600) 或更少");
        return settings;
    }
    apply_plain_values(content, settings);
    // Converted straight into the setting's own buffer: no temporary copy of the password.
    if (pass && !text::secret_from_utf8(*pass, settings.log_pass)) {
        wipe_secret(content);
        settings.error = gbk(u8"设置文件 ") + path_text(file) + gbk(u8" 中的登录密码含有没有 GBK 写法的字符");
        return settings;
    }
    wipe_secret(content);
    return settings;
}

ToolSettings load_tool_settings() {
    if (auto file = find_tool_settings_file()) return read_tool_settings_file(*file);
    return ToolSettings{};
}

std::filesystem::path default_tool_settings_file() {
    if (auto file = find_tool_settings_file()) return *file;
    return std::filesystem::path(config_dirs().front()) / kToolSettingsFile;
}

namespace {

// content with its log_pass lines removed and one log_pass line for password written where
// the [General] values are: before the first other section. Lines are read as the reader reads
// them (ini_line), so the line written is the one the reader finds.
std::string with_log_pass(std::string_view content, std::string_view password) {
    std::string out;
    if (ini_body(content).size() != content.size()) out += content.substr(0, content.size() - ini_body(content).size());
    content = ini_body(content);
    bool in_general = true, written = false;
    auto write_value = [&] {
        out += "log_pass=";
        out += password;
        out += '\n';
        written = true;
    };
    while (!content.empty()) {
        auto end = content.find('\n');
        std::string_view raw = content.substr(0, end == std::string_view::npos ? content.size() : end);
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        const IniLine line = ini_line(raw);
        if (line.kind == IniLine::Kind::Section) {
            const bool general = !line.name.empty() && text::equal_ignore_case(line.name, kIniGeneral);
            if (in_general && !general && !written) write_value();
            in_general = general;
        } else if (line.kind == IniLine::Kind::Value && in_general && text::equal_ignore_case(line.name, "log_pass")) {
            continue;
        }
        out += raw;
        out += '\n';
    }
    if (!written) {
        if (!in_general) out += "[General]\n";
        write_value();
    }
    return out;
}

}  // namespace

Text store_log_pass(const std::filesystem::path& file, std::string_view password) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    Text old;  // may hold the old password
    WipeOnExit<Text> wipe_old(old);
    // Read as every settings file is (non-blocking, a regular file only: a FIFO in its place
    // does not hang the command); a missing file is a new one.
    struct stat st {};
    if (Text reason; std::filesystem::exists(std::filesystem::symlink_status(file, ec)) &&
                     !read_config_file(file.string(), old, st, reason))
        return gbk(u8"不能读取设置文件 ") + path_text(file) + gbk(u8"：") + reason;
    const std::optional<std::string_view> driver = setting_value(old, "odbc_driver");
    if (Text refused = password_problem(password, driver && !driver->empty() ? *driver : kDefaultOdbcDriver);
        !refused.empty())
        return refused;
    std::string content = with_log_pass(old, password);
    wipe_secret(old);
    // Not replace_file(): its temporary file is created with the process's default
    // permissions, and the password must not be readable by others even for a moment.
    std::filesystem::path temporary = file;
    temporary += ".new";
    ::unlink(temporary.c_str());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    bool ok = fd >= 0;
    if (ok) {
        ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
        std::size_t done = 0;
        while (ok && done < content.size()) {
            ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            ok = n > 0;
            if (ok) done += static_cast<std::size_t>(n);
        }
        ok = ::fsync(fd) == 0 && ok;
        ok = ::close(fd) == 0 && ok;
    }
    wipe_secret(content);
    if (!ok || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return gbk(u8"不能写入设置文件 ") + path_text(file);
    }
    return {};
}

#else  // Windows

namespace {

const std::wstring& registry_key() {
    static const std::wstring key(kToolSettingsKey.begin(), kToolSettingsKey.end());
    return key;
}

// A value of the tool's key in the 32-bit view; ERROR_SUCCESS, ERROR_FILE_NOT_FOUND (no key or
// no value, or another type) or the system's error code in status.
std::optional<std::vector<BYTE>> registry_bytes(const wchar_t* name, DWORD wanted_type, LSTATUS& status) {
    HKEY opened = nullptr;
    status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, registry_key().c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &opened);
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
    if (!CryptStringToBinaryA(s.data(), static_cast<DWORD>(s.size()), CRYPT_STRING_BASE64, nullptr, &size, nullptr,
                              nullptr))
        return std::nullopt;
    std::vector<BYTE> bytes(size);
    if (!CryptStringToBinaryA(s.data(), static_cast<DWORD>(s.size()), CRYPT_STRING_BASE64, bytes.data(), &size,
                              nullptr, nullptr))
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
        if (clear) settings.log_pass = std::move(*clear);
        else settings.error = unprotect_failed();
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
            if (auto clear = unprotect_password(std::move(*bytes))) settings.log_pass = std::move(*clear);
            else settings.error = unprotect_failed();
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
           (status == ERROR_ACCESS_DENIED ? gbk(u8"须以管理员身份运行") : gbk(u8"错误 ") + std::to_string(status)) +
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
    const LSTATUS status = RegSetKeySecurity(opened.key, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                             descriptor);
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
Text store_log_pass(const std::filesystem::path&, std::string_view password) {
    if (Text refused = password_problem(password, load_tool_settings().odbc_driver); !refused.empty()) return refused;
    Text pass = text::from_utf8(password);
    Text refused = store_protected_password(pass);
    wipe_secret(pass);
    return refused;
}

#endif

}  // namespace schemalift
