// The storing step of the tool's password on Windows (schemalift_v10_set_password.exe). Reads the
// password, never from the command line: at a console it asks for it without echo, otherwise it
// takes one line (UTF-8) from standard input. It stores it as the registry value log_pass of
// HKEY_LOCAL_MACHINE\SOFTWARE\schemalift_v10, protected for this machine, with the key
// restricted to Administrators and SYSTEM; it must run elevated. Exit 0 on success, 1 with the
// reason on standard error otherwise.
#include <windows.h>

#include <optional>
#include <string>

#include "host/session.h"
#include "host/tool_settings.h"

namespace {

// Tool text to the console (UTF-16) or, redirected, as UTF-8.
void write_to(DWORD which, const schemalift::Text& message) {
    HANDLE h = GetStdHandle(which);
    DWORD mode = 0, written = 0;
    if (GetConsoleMode(h, &mode)) {
        const std::u16string wide = schemalift::text::to_utf16(message);
        WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    } else {
        const std::string utf8 = schemalift::text::to_utf8(message);
        WriteFile(h, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
    }
}

// One line of the console without echo (UTF-16 read, so any input code page does), or of
// standard input as UTF-8 bytes; the line break is not part of it. Returned as UTF-8, as the
// command line's storing step takes it; nullopt when the console's line has a character GBK
// cannot spell (standard input's bytes are checked by the storing step itself).
std::optional<std::string> read_password() {
    using namespace schemalift;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    std::optional<std::string> password;
    DWORD mode = 0;
    if (GetConsoleMode(in, &mode)) {
        write_to(STD_ERROR_HANDLE, gbk(u8"登录 qzposv9 的密码（不回显）："));
        SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
        std::u16string wide;
        wchar_t c = 0;
        DWORD got = 0;
        while (ReadConsoleW(in, &c, 1, &got, nullptr) && got == 1 && c != L'\n')
            wide += static_cast<char16_t>(c);
        SetConsoleMode(in, mode);
        write_to(STD_ERROR_HANDLE, "\r\n");
        if (!wide.empty() && wide.back() == u'\r') wide.pop_back();
        if (std::optional<Text> spelled = text::from_utf16_exact(wide)) {
            password = text::to_utf8(*spelled);
            wipe_secret(*spelled);
        }
        SecureZeroMemory(wide.data(), wide.size() * sizeof(char16_t));
    } else {
        std::string line;
        char c = 0;
        DWORD got = 0;
        while (ReadFile(in, &c, 1, &got, nullptr) && got == 1 && c != '\n') line += c;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        password = std::move(line);
    }
    return password;
}

}  // namespace

int wmain() {
    using namespace schemalift;
    std::optional<std::string> password = read_password();
    if (!password) {
        write_to(STD_ERROR_HANDLE, gbk(u8"密码含有代码页 936 (GBK) 不能表示的字符，没有保存\n"));
        return 1;
    }
    // The same checks as the command line's config set-password (empty, blanks, control
    // characters, length, GBK, '}'), then the protected registry value.
    const Text refused = store_log_pass({}, *password);
    wipe_secret(*password);
    if (refused.empty()) return 0;
    write_to(STD_ERROR_HANDLE, refused + "\n");
    return 1;
}
