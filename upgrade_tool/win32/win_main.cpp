// schemalift_v10.exe: the Win32 program. The application object schemalift_pos
// (shell/application.h) reads the settings and makes the one Session; this file adds the
// Win32 host, the dialog and its message loop.
#include <windows.h>
#include <commctrl.h>

#include "application.h"
#include "w_schemalift_dialog.h"
#include "win32_host.h"

// The command line is not looked at: the tool takes no arguments.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    schemalift::Win32Host host;
    schemalift::schemalift_pos application;
    return application.open(host, [&](schemalift::WSchemalift& w_schemalift) {
        schemalift::WSchemaliftDialog dialog(w_schemalift, host);
        if (!dialog.window()) return 1;
        w_schemalift.open();
        dialog.show();
        return dialog.run();
    });
}
