// The Windows program's host: the system services of SystemHost and the user-interface side
// on the Win32 API (MessageBoxW, MessageBeep, the wait cursor, events posted to the window).
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <string>

#include "host/host.h"

namespace schemalift {

// Tool text (GBK) as the UTF-16 text of the wide Win32 calls.
std::wstring wide(const Text& gbk_text);

// The window message that runs the events queued by post_event.
inline constexpr UINT kPostedEventMessage = WM_APP + 1;

class Win32Host : public SystemHost {
public:
    Win32Host() = default;
    ~Win32Host() override;
    Win32Host(const Win32Host&) = delete;
    Win32Host& operator=(const Win32Host&) = delete;

    // Modal to the main window, one OK button (Enter answers it), the information icon. Every
    // box is also written to standard error as one line "title<TAB>text" (UTF-8), so that
    // scripted runs and administrators at a console can follow the boxes.
    void message_box(const Text& title, const Text& text) override;
    void beep(int count) override;
    // HourGlass: the wait cursor, kept over the window until the arrow comes back.
    Pointer set_pointer(Pointer shape) override;
    // Queued behind the current message: the window gets kPostedEventMessage and calls
    // run_posted_events, which first paints the window, so ue_postopen runs with it on screen.
    void post_event(std::function<void()> fn) override;

    // The main window: owner of the boxes and receiver of the posted events.
    void set_window(HWND window) { window_ = window; }
    void run_posted_events();
    // The cursor the window shows now (answers WM_SETCURSOR over the client area).
    HCURSOR cursor() const;

private:
    HWND window_ = nullptr;
    Pointer pointer_ = Pointer::Arrow;
    std::deque<std::function<void()>> waiting_;
};

}  // namespace schemalift
