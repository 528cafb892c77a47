// The tool's settings on every platform: the defaults and the plain values of a settings file.
// Where the settings live is the platform's: tool_settings_posix.cpp, tool_settings_win32.cpp.
#include "tool_settings.h"

#include <algorithm>

#include "ini.h"
#include "session.h"
#include "tool_settings_shared.h"

namespace schemalift {

ToolSettings::ToolSettings()
    : odbc_driver(kDefaultOdbcDriver),
      package_source_dir(kDefaultPackageSourceDir),
      encrypt(kEncryptRequest) {}

ToolSettings::~ToolSettings() { wipe_secret(log_pass); }

namespace settings_detail {

std::optional<std::string_view> setting_value(std::string_view content, std::string_view key) {
    return ini_value(content, "General", key);
}

void check_choices(ToolSettings& settings) {
    const Text value = text::lower_ascii(settings.encrypt);
    if (value == kEncryptRequest || value == kEncryptRequire) {
        settings.encrypt = value;
        return;
    }
    if (settings.error.empty())
        settings.error =
            gbk(u8"设置 encrypt 的值 ") + settings.encrypt + gbk(u8" 无效：应为 request 或 require");
    settings.encrypt = Text(kEncryptRequest);
}

void apply_plain_values(std::string_view content, ToolSettings& settings) {
    for (const TextSetting& setting : kTextSettings) {
        auto v = setting_value(content, setting.key);
        if (!v || v->empty()) continue;
        // Exactly or not at all: a '?' in a driver's name or a path would name another.
        if (auto spelled = text::from_utf8_exact(*v))
            settings.*setting.field = std::move(*spelled);
        else if (settings.error.empty())
            settings.error =
                gbk(u8"设置 ") + Text(setting.key) + gbk(u8" 的值含有代码页 936 (GBK) 不能表示的字符");
    }
    check_choices(settings);
}

Text path_text(const std::filesystem::path& p) {
    auto u8 = p.u8string();
    return text::from_utf8(std::string_view(reinterpret_cast<const char*>(u8.data()), u8.size()));
}

}  // namespace settings_detail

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
}  // namespace schemalift
