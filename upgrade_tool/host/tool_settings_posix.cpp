// The tool's settings on Linux: the settings file of the system configuration directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config_dirs.h"
#include "ini.h"
#include "session.h"
#include "tool_settings.h"
#include "tool_settings_shared.h"

namespace schemalift {

using namespace settings_detail;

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
                         gbk(u8" 含有登录密码，但它属于运行本程序的用户以外的用户（uid ") +
                         std::to_string(st.st_uid) + gbk(u8"）；请把它的所有者改为运行本程序的用户");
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
    if (ini_body(content).size() != content.size())
        out += content.substr(0, content.size() - ini_body(content).size());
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
        } else if (line.kind == IniLine::Kind::Value && in_general &&
                   text::equal_ignore_case(line.name, "log_pass")) {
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

std::string stored_password_place(const std::filesystem::path& file) {
    return text::path_to_utf8(file) + " (readable by its owner only)";
}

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

}  // namespace schemalift
