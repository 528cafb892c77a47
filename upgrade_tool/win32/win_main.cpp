// schemalift_v10.exe: the application object schemalift_pos on Windows. It creates the host and
// the one Session, reads the tool's settings, opens w_schemalift as a dialog and, when the
// window is gone, disconnects the Session, which commits the work the last rebuild left open.
#include <windows.h>
#include <commctrl.h>

#include "host/odbc_session.h"
#include "host/tool_settings.h"
#include "w_schemalift.h"
#include "w_schemalift_dialog.h"
#include "win32_host.h"

namespace schemalift {
namespace {

#if defined(SCHEMALIFT_DEVELOPER)
constexpr bool kDeveloperMode = true;
#else
constexpr bool kDeveloperMode = false;
#endif

class schemalift_pos {
public:
    // Application open: opens the window and runs until it is gone.
    int open() {
        WSchemalift w_schemalift(host_, session_, tool_settings_, kDeveloperMode);
        WSchemaliftDialog dialog(w_schemalift, host_);
        if (!dialog.window()) return 1;
        w_schemalift.open();
        dialog.show();
        return dialog.run();
    }
    // Application close: the Session is disconnected, committing open work.
    ~schemalift_pos() {
        if (session_.connected()) session_.disconnect();
    }

private:
    ToolSettings tool_settings_ = load_tool_settings();
    OdbcSession session_{tool_settings_.odbc_driver};
    Win32Host host_;
};

}  // namespace
}  // namespace schemalift

// The command line is not looked at: the tool takes no arguments.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    schemalift::schemalift_pos application;
    return application.open();
}
