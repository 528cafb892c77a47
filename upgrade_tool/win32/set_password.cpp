// The storing step of the tool's password on Windows (schemalift_v10_set_password.exe). Reads the
// password, never from the command line: at a console it asks for it without echo, otherwise it
// takes one line (UTF-8) from standard input. It stores it as the registry value log_pass of
// HKEY_LOCAL_MACHINE\SOFTWARE\schemalift_v10, protected for this machine, with the key
// restricted to Administrators and SYSTEM; it must run elevated. Exit 0 on success, 1 with the
// reason on standard error otherwise.
#include <windows.h>

#include <string>

#include "host/session.h"
#include "host/tool_settings.h"

namespace {

void write_to(DWORD which, const std::wstring& text) {
    HANDLE h = GetStdHandle(which);
    DWORD mode = 0, written = 0;
    if (GetConsoleMode(h, &mode)) {
        WriteConsoleW(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    } else {
        const std::u16string u(text.begin(), text.end());
        const std::string utf8 = schemalift::text::utf16_to_utf8(u);
        WriteFile(h, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
    }
}

// One line of the console without echo (UTF-16 read, so any input code page does), or of
// standard input as UTF-8 bytes; the line break is not part of it.
std::string read_password() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    std::string line;
    DWORD mode = 0;
    if (GetConsoleMode(in, &mode)) {
        write_to(STD_ERROR_HANDLE, L"登录 qzposv9 的密码（不回显）：");
        SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
        std::u16string wide;
        wchar_t c = 0;
        DWORD got = 0;
        while (ReadConsoleW(in, &c, 1, &got, nullptr) && got == 1 && c != L'\n') wide += static_cast<char16_t>(c);
        SetConsoleMode(in, mode);
        write_to(STD_ERROR_HANDLE, L"\r\n");
        if (!wide.empty() && wide.back() == u'\r') wide.pop_back();
        line = schemalift::text::utf16_to_utf8(wide);
        SecureZeroMemory(wide.data(), wide.size() * sizeof(char16_t));
    } else {
        char c = 0;
        DWORD got = 0;
        while (ReadFile(in, &c, 1, &got, nullptr) && got == 1 && c != '\n') line += c;
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    return line;
}

}  // namespace

int wmain() {
    using namespace schemalift;
    std::string line = read_password();
    Text password = text::from_utf8(line);
    wipe_secret(line);
    const Text refused = store_protected_password(password);
    wipe_secret(password);
    if (refused.empty()) return 0;
    const std::u16string why = text::to_utf16(refused + "\n");
    write_to(STD_ERROR_HANDLE, std::wstring(why.begin(), why.end()));
    return 1;
}
