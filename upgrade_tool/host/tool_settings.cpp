// The tool's settings on every platform: the defaults and the plain values of a settings file.
// Where the settings live is the platform's: tool_settings_posix.cpp, tool_settings_win32.cpp.
#include "tool_settings.h"

#include "ini.h"
#include "session.h"
#include "tool_settings_shared.h"

namespace schemalift {

ToolSettings::ToolSettings()
    : odbc_driver(kDefaultOdbcDriver), package_source_dir(kDefaultPackageSourceDir), encrypt(kEncryptRequest) {}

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
        settings.error = gbk(u8"设置 encrypt 的值 ") + settings.encrypt + gbk(u8" 无效：应为 request 或 require");
    settings.encrypt = Text(kEncryptRequest);
}

void apply_plain_values(std::string_view content, ToolSettings& settings) {
    for (const TextSetting& setting : kTextSettings)
        if (auto v = setting_value(content, setting.key); v && !v->empty()) settings.*setting.field = text::from_utf8(*v);
    check_choices(settings);
}

Text path_text(const std::filesystem::path& p) {
    auto u8 = p.u8string();
    return text::from_utf8(std::string_view(reinterpret_cast<const char*>(u8.data()), u8.size()));
}

Text unstorable_password(std::string_view password) {
    if (password.empty() || text::trim_space(password).size() != password.size())
        return gbk(u8"密码为空，或首尾有空白，不能保存");
    return {};
}

}  // namespace settings_detail
}  // namespace schemalift
