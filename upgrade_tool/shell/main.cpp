// schemalift_v10: the application object schemalift_pos. It creates the host and the one
// Session, reads the tool's settings, opens w_schemalift and, when no window is left,
// disconnects the Session, which commits the work the last rebuild left open.
#include <QApplication>

#include "host/odbc_session.h"
#include "host/tool_settings.h"
#include "qt_host.h"
#include "w_schemalift.h"
#include "w_schemalift_view.h"

namespace schemalift {
namespace {

#if defined(SCHEMALIFT_DEVELOPER)
constexpr bool kDeveloperMode = true;
#else
constexpr bool kDeveloperMode = false;
#endif

class schemalift_pos {
public:
    // Application open: opens the window and runs until no window is left.
    int open(QApplication& app) {
        WSchemalift w_schemalift(host_, session_, tool_settings_, kDeveloperMode);
        WSchemaliftView view(w_schemalift);
        host_.set_window(&view);
        w_schemalift.open();
        view.show_centred();
        int rc = app.exec();
        host_.set_window(nullptr);
        return rc;
    }
    // Application close: the Session is disconnected, committing open work.
    ~schemalift_pos() {
        if (session_.connected()) session_.disconnect();
    }

private:
    ToolSettings tool_settings_ = load_tool_settings();
    OdbcSession session_{tool_settings_.odbc_driver};
    QtHost host_;
};

}  // namespace
}  // namespace schemalift

int main(int argc, char** argv) {
    // Qt reads its own options (-platform, ...); the tool itself takes no arguments.
    QApplication app(argc, argv);
    schemalift::schemalift_pos application;
    return application.open(app);
}
