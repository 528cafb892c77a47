// Test support: prints the controls of the open window "数据库升级" as another program sees them,
// one line per control in creation order:
//   ID<TAB>visible<TAB>enabled<TAB>x<TAB>y<TAB>width<TAB>height<TAB>text (UTF-8)
// (position and size in pixels of the window's client area), after a first line
//   window<TAB>client width<TAB>client height
// With --items ID: the items of the window's list box ID instead, one line each, top first.
// Exit 1 when the window is not there.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring window_text(HWND w) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(w)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(w, text.data(), static_cast<int>(text.size()))));
    return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    HWND window = FindWindowW(nullptr, L"数据库升级");
    if (!window) return 1;
    if (argc == 3 && std::wstring(argv[1]) == L"--items") {
        HWND list = GetDlgItem(window, static_cast<int>(std::wcstol(argv[2], nullptr, 10)));
        if (!list) return 1;
        const LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i) {
            std::wstring item(static_cast<std::size_t>(SendMessageW(list, LB_GETTEXTLEN, i, 0)) + 1, L'\0');
            item.resize(static_cast<std::size_t>(
                SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(item.data()))));
            std::printf("%s\n", utf8(item).c_str());
        }
        return 0;
    }
    RECT client{};
    GetClientRect(window, &client);
    std::printf("window\t%ld\t%ld\n", client.right, client.bottom);
    std::vector<HWND> children;
    for (HWND c = GetWindow(window, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) children.push_back(c);
    for (HWND c : children) {
        RECT r{};
        GetWindowRect(c, &r);
        MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
        std::printf("%d\t%d\t%d\t%ld\t%ld\t%ld\t%ld\t%s\n", GetDlgCtrlID(c), IsWindowVisible(c) ? 1 : 0,
                    IsWindowEnabled(c) ? 1 : 0, r.left, r.top, r.right - r.left, r.bottom - r.top,
                    utf8(window_text(c)).c_str());
    }
    return 0;
}
