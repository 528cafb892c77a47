#include "win32_host.h"

#include <string>

namespace schemalift {

std::wstring wide(const Text& gbk_text) {
    const std::u16string w = text::to_utf16(gbk_text);
    return {w.begin(), w.end()};
}

namespace {

// Standard error is the console or the pipe the program was started with; a program started
// from Explorer has none and writes nothing.
void write_stderr(const std::string& utf8) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(err, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

}  // namespace

Win32Host::~Win32Host() {
    if (pointer_ == Pointer::HourGlass) SetCursor(LoadCursorW(nullptr, IDC_ARROW));
}

void Win32Host::message_box(const Text& title, const Text& text) {
    write_stderr(text::to_utf8(title) + "\t" + text::to_utf8(text) + "\n");
    MessageBoxW(window_, wide(text).c_str(), wide(title).c_str(), MB_OK | MB_ICONINFORMATION | MB_APPLMODAL);
}

void Win32Host::beep(int count) {
    for (int i = 0; i < count; ++i) MessageBeep(MB_OK);
}

HCURSOR Win32Host::cursor() const {
    return LoadCursorW(nullptr, pointer_ == Pointer::HourGlass ? IDC_WAIT : IDC_ARROW);
}

Pointer Win32Host::set_pointer(Pointer shape) {
    const Pointer old = pointer_;
    pointer_ = shape;
    SetCursor(cursor());
    return old;
}

void Win32Host::post_event(std::function<void()> fn) {
    waiting_.push_back(std::move(fn));
    if (waiting_.size() == 1 && window_) PostMessageW(window_, kPostedEventMessage, 0, 0);
}

void Win32Host::run_posted_events() {
    // Posted messages come before WM_PAINT: the window and its controls are painted first.
    if (window_) RedrawWindow(window_, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    std::deque<std::function<void()>> due;
    due.swap(waiting_);  // events these post wait for the next message
    for (auto& fn : due) fn();
}

}  // namespace schemalift
