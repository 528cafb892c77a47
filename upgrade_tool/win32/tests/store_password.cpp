// Test support: the storing step of the tool's password on Windows. Reads the password (UTF-8,
// one line) from standard input, never from the command line, and stores it as the registry
// value log_pass of HKEY_LOCAL_MACHINE\SOFTWARE\schemalift_v10, protected for this machine, with
// the key restricted to Administrators and SYSTEM. Exit 0 on success, 1 with the reason on
// standard error otherwise.
#include <windows.h>

#include <string>

#include "host/session.h"
#include "host/tool_settings.h"

int wmain() {
    using namespace schemalift;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    std::string line;
    char c = 0;
    DWORD got = 0;
    while (ReadFile(in, &c, 1, &got, nullptr) && got == 1 && c != '\n') line += c;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Text password = text::from_utf8(line);
    wipe_secret(line);
    const Text refused = store_protected_password(password);
    wipe_secret(password);
    if (refused.empty()) return 0;
    const std::string message = text::to_utf8(refused) + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), message.data(), static_cast<DWORD>(message.size()), &written, nullptr);
    return 1;
}
