#include "w_schemalift_dialog.h"

#include <commctrl.h>

#include <algorithm>
#include <vector>

#include "resource.h"
#include "w_schemalift_layout.h"

namespace schemalift {

namespace {

// The window's colours as the GDI takes them.
constexpr COLORREF colorref(Rgb c) {
    return RGB(static_cast<BYTE>(c.red), static_cast<BYTE>(c.green), static_cast<BYTE>(c.blue));
}

// Each control's look is the layout table's (w_schemalift_layout.h), in creation order; the
// control identifiers follow the same order.
constexpr int kFirstControlId = IDC_LB_2;

HFONT make_font(HWND window, const ControlLook& look) {
    HDC dc = GetDC(window);
    const int height = -MulDiv(look.points, GetDeviceCaps(dc, LOGPIXELSY), 72);
    ReleaseDC(window, dc);
    const bool banner = look.face == Face::Banner;
    // "宋体" (SimSun) and the fixed-pitch "隶书" (LiSu), as a Chinese Windows has them.
    return CreateFontW(height, 0, 0, 0, look.bold ? FW_BOLD : FW_NORMAL, FALSE, look.underline ? TRUE : FALSE,
                       FALSE, GB2312_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       (banner ? FIXED_PITCH | FF_MODERN : DEFAULT_PITCH | FF_DONTCARE),
                       banner ? L"隶书" : L"宋体");
}

// Brings a control's window in line with its model.
void mirror(HWND w, ControlKind kind, const Control& c) {
    ShowWindow(w, c.visible() ? SW_SHOWNA : SW_HIDE);
    EnableWindow(w, c.enabled() ? TRUE : FALSE);
    if (kind != ControlKind::ListBox) SetWindowTextW(w, wide(c.text()).c_str());
    if (kind == ControlKind::CheckBox) {
        const WPARAM state = c.checked() ? BST_CHECKED : BST_UNCHECKED;
        if (static_cast<WPARAM>(SendMessageW(w, BM_GETCHECK, 0, 0)) != state)
            SendMessageW(w, BM_SETCHECK, state, 0);
    }
}

// The list's items, and a horizontal extent wide enough for the longest, so its horizontal
// scroll bar reaches every line.
void mirror_items(HWND list, const ListBox& items) {
    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    SendMessageW(list, LB_RESETCONTENT, 0, 0);
    HDC dc = GetDC(list);
    HGDIOBJ old_font = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(list, WM_GETFONT, 0, 0)));
    LONG widest = 0;
    for (const Text& item : items.items()) {
        const std::wstring w = wide(item);
        SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(w.c_str()));
        SIZE size{};
        if (GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), &size))
            widest = std::max(widest, size.cx);
    }
    SelectObject(dc, old_font);
    ReleaseDC(list, dc);
    SendMessageW(list, LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(widest + 8), 0);
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(list, nullptr, TRUE);
}

// The dialog's layout is in dialog units of its "宋体" 9-point font, whose base units are 6 by 12
// pixels at 96 dots per inch. Where that font has other metrics (another face standing in for
// it), the controls are moved to the places and sizes those base units give, so the window keeps
// its size in pixels (759 by 576 at 96 dots per inch) whatever font is installed.
void keep_song_base_units(HWND dialog) {
    RECT units{0, 0, 4, 8};  // one base unit each way
    MapDialogRect(dialog, &units);
    HDC dc = GetDC(dialog);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(dialog, dc);
    const int want_x = MulDiv(6, dpi, 96), want_y = MulDiv(12, dpi, 96);
    const int have_x = units.right, have_y = units.bottom;
    if (have_x <= 0 || have_y <= 0 || (have_x == want_x && have_y == want_y)) return;
    auto x = [&](LONG v) { return MulDiv(v, want_x, have_x); };
    auto y = [&](LONG v) { return MulDiv(v, want_y, have_y); };
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        RECT r{};
        GetWindowRect(child, &r);
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
        MoveWindow(child, x(r.left), y(r.top), x(r.right) - x(r.left), y(r.bottom) - y(r.top), FALSE);
    }
    RECT client{};
    GetClientRect(dialog, &client);
    RECT frame{0, 0, x(client.right), y(client.bottom)};
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(dialog, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(dialog, GWL_EXSTYLE)));
    const int width = frame.right - frame.left, height = frame.bottom - frame.top;
    // Centred on the screen's work area again, as the resource's DS_CENTER had it.
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(dialog, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT& area = monitor.rcWork;
    SetWindowPos(dialog, nullptr, area.left + (area.right - area.left - width) / 2,
                 area.top + (area.bottom - area.top - height) / 2, width, height,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

// Fonts and brushes of the dialog, released with it.
struct WSchemaliftDialog::Resources {
    std::array<HFONT, 15> fonts{};
    HBRUSH grey = CreateSolidBrush(colorref(kWindowGrey));
    HBRUSH light_blue = CreateSolidBrush(colorref(kLightBlue));
    ~Resources() {
        for (HFONT f : fonts)
            if (f) DeleteObject(f);
        DeleteObject(grey);
        DeleteObject(light_blue);
    }
};

WSchemaliftDialog::WSchemaliftDialog(WSchemalift& logic, Win32Host& host)
    : logic_(logic), host_(host), resources_(std::make_unique<Resources>()) {
    CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_W_SCHEMALIFT), nullptr, &dialog_proc,
                       reinterpret_cast<LPARAM>(this));
    logic_.close_window = [this] {
        if (window_) DestroyWindow(window_);
    };
}

WSchemaliftDialog::~WSchemaliftDialog() {
    for (const ControlRef& ref : logic_.controls()) {
        ref.control->on_change = nullptr;
        if (ref.items) ref.items->on_change = nullptr;
    }
    logic_.close_window = nullptr;
    if (window_) DestroyWindow(window_);
    host_.set_window(nullptr);
}

void WSchemaliftDialog::show() {
    if (!window_) return;
    ShowWindow(window_, SW_SHOWNORMAL);
    SetForegroundWindow(window_);
}

int WSchemaliftDialog::run() {
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (window_ && IsDialogMessageW(window_, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return static_cast<int>(msg.wParam);
}

INT_PTR CALLBACK WSchemaliftDialog::dialog_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<WSchemaliftDialog*>(l);
        SetWindowLongPtrW(window, GWLP_USERDATA, l);
        self->window_ = window;
        self->host_.set_window(window);
        self->init_controls();
        return TRUE;
    }
    auto* self = reinterpret_cast<WSchemaliftDialog*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) return FALSE;
    const INT_PTR handled = self->handle(message, w, l);
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        self->window_ = nullptr;
        self->host_.set_window(nullptr);
    }
    return handled;
}

void WSchemaliftDialog::init_controls() {
    keep_song_base_units(window_);
    SendMessageW(window_, WM_SETICON, ICON_BIG,
                 reinterpret_cast<LPARAM>(LoadIconW(nullptr, IDI_APPLICATION)));
    auto controls = logic_.controls();
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const ControlRef& ref = controls[i];
        HWND w = GetDlgItem(window_, kFirstControlId + static_cast<int>(i));
        resources_->fonts[i] = make_font(window_, kControlLayout[i].look);
        SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(resources_->fonts[i]), FALSE);
        Control* model = ref.control;
        const ControlKind kind = ref.kind;
        model->on_change = [w, kind, model] { mirror(w, kind, *model); };
        mirror(w, kind, *model);
        if (ref.items) {
            ListBox* items = ref.items;
            items->on_change = [w, items] { mirror_items(w, *items); };
            mirror_items(w, *items);
        }
    }
}

HBRUSH WSchemaliftDialog::colour_control(HDC dc, HWND control) {
    const int index = GetDlgCtrlID(control) - kFirstControlId;
    if (index < 0 || index >= static_cast<int>(std::size(kControlLayout))) return resources_->grey;
    const ControlLook& look = kControlLayout[index].look;
    if (look.text_colour) SetTextColor(dc, colorref(*look.text_colour));
    switch (look.fill) {
        case Fill::LightBlue: SetBkColor(dc, colorref(kLightBlue)); return resources_->light_blue;
        case Fill::ButtonFace:
            SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
            return GetSysColorBrush(COLOR_BTNFACE);
        case Fill::WindowGrey: break;
    }
    SetBkColor(dc, colorref(kWindowGrey));
    return resources_->grey;
}

INT_PTR WSchemaliftDialog::handle(UINT message, WPARAM w, LPARAM l) {
    switch (message) {
        case kPostedEventMessage: host_.run_posted_events(); return TRUE;
        case WM_COMMAND: {
            const int index = LOWORD(w) - kFirstControlId;
            auto controls = logic_.controls();
            if (HIWORD(w) != BN_CLICKED || index < 0 || index >= static_cast<int>(controls.size()))
                return FALSE;
            const ControlRef& ref = controls[static_cast<std::size_t>(index)];
            if (ref.kind == ControlKind::CheckBox) {
                const bool on = SendMessageW(reinterpret_cast<HWND>(l), BM_GETCHECK, 0, 0) == BST_CHECKED;
                if (ref.control->checked() != on) ref.control->set_checked(on);
            } else if (ref.kind == ControlKind::Button) {
                ref.control->trigger_event("clicked");
            }
            return TRUE;
        }
        case WM_CTLCOLORDLG: return reinterpret_cast<INT_PTR>(resources_->grey);
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLORBTN:
            return reinterpret_cast<INT_PTR>(
                colour_control(reinterpret_cast<HDC>(w), reinterpret_cast<HWND>(l)));
        case WM_SETCURSOR:
            if (LOWORD(l) != HTCLIENT) return FALSE;
            SetCursor(host_.cursor());
            SetWindowLongPtrW(window_, DWLP_MSGRESULT, TRUE);
            return TRUE;
        case WM_CLOSE: DestroyWindow(window_); return TRUE;
        case WM_DESTROY: PostQuitMessage(0); return TRUE;
        default: return FALSE;
    }
}

}  // namespace schemalift
