// schemalift_v10: the application object schemalift_pos. It creates the host and the one
// Session, reads the tool's settings, opens w_schemalift and, when no window is left,
// disconnects the Session, which commits the work the last rebuild left open.
#include <QApplication>

#include "host/odbc_session.h"
#include "host/tool_settings.h"
#include "qt_host.h"
#include "w_schemalift.h"
#include "w_schemalift_view.h"

#if defined(SCHEMALIFT_DEVELOPER)
constexpr bool kDeveloperMode = true;
#else
constexpr bool kDeveloperMode = false;
#endif

int main(int argc, char** argv) {
    // Qt reads its own options (-platform, ...); the tool itself takes no arguments.
    QApplication app(argc, argv);

    schemalift::ToolSettings tool_settings = schemalift::load_tool_settings();
    schemalift::OdbcSession session(tool_settings.odbc_driver);
    schemalift::QtHost host;
    int rc = 0;
    {
        schemalift::WSchemalift w_schemalift(host, session, tool_settings, kDeveloperMode);
        schemalift::WSchemaliftView view(w_schemalift);
        host.set_window(&view);
        w_schemalift.open();
        view.show_centred();
        rc = app.exec();
        host.set_window(nullptr);
    }
    if (session.connected()) session.disconnect();
    return rc;
}
