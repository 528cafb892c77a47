// The Win32 view of w_schemalift: the dialog of the resource script, mirroring the models of
// WSchemalift (shell/w_schemalift.h) and passing clicks back to them, as the Qt view does on
// Linux.
#pragma once

#include <windows.h>

#include <array>
#include <memory>

#include "w_schemalift.h"
#include "win32_host.h"

namespace schemalift {

class WSchemaliftDialog {
public:
    // Creates the dialog (not yet shown) with its controls mirrored from the models.
    WSchemaliftDialog(WSchemalift& logic, Win32Host& host);
    ~WSchemaliftDialog();
    WSchemaliftDialog(const WSchemaliftDialog&) = delete;
    WSchemaliftDialog& operator=(const WSchemaliftDialog&) = delete;

    HWND window() const { return window_; }
    void show();
    // The message loop (with the dialog's keyboard handling: Tab, Enter, Alt+mnemonics) until
    // the window is gone.
    int run();

private:
    static INT_PTR CALLBACK dialog_proc(HWND window, UINT message, WPARAM w, LPARAM l);
    INT_PTR handle(UINT message, WPARAM w, LPARAM l);
    void init_controls();
    HBRUSH colour_control(HDC dc, HWND control);

    struct Resources;
    WSchemalift& logic_;
    Win32Host& host_;
    HWND window_ = nullptr;
    std::unique_ptr<Resources> resources_;
};

}  // namespace schemalift
