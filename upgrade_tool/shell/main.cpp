// schemalift_v10: the application object schemalift_pos. It creates the host and the one
// Session, reads the tool's settings, opens w_schemalift and, when no window is left,
// disconnects the Session, which commits the work the last rebuild left open.
#include <QApplication>
#include <QFileInfo>
#include <QStandardPaths>

#include <thread>

#if defined(SCHEMALIFT_HAVE_FONTCONFIG)
#include <fontconfig/fontconfig.h>
#endif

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

// Loads the system's font configuration (fontconfig parses its configuration files and maps
// its font caches) on a thread of its own while the window is built and shown. The toolkit's
// font database takes the same process-wide configuration when the window first lays out
// its texts, in the event loop; joining before the loop starts leaves it nothing to load
// twice.
class FontConfigurationLoader {
public:
    FontConfigurationLoader() {
#if defined(SCHEMALIFT_HAVE_FONTCONFIG)
        thread_ = std::jthread([] { FcInit(); });
#endif
    }
    void wait() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::jthread thread_;
};

// The accessibility bridge looks for the session bus as the window is built. Without a bus
// address and without the user's bus socket there is no desktop session, and libdbus would
// try to start a bus for the display by running dbus-launch; where no dbus-launch is
// installed that attempt can only fail, after forking the process and searching PATH. The
// address is then set to one that fails at once, with the same outcome: no session bus, and
// no accessibility bridge on it. Any session that has a bus, or could start one, is left as
// it is.
void skip_session_bus_start_that_cannot_succeed() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return;
    const QString runtime_dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime_dir.isEmpty() && QFileInfo::exists(runtime_dir + QStringLiteral("/bus"))) return;
    if (!QStandardPaths::findExecutable(QStringLiteral("dbus-launch")).isEmpty()) return;
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
}

class schemalift_pos {
public:
    // The server lists the window's session under the tool's name, so that the command line
    // can tell who holds the run lock.
    schemalift_pos() { session_.set_program_name("schemalift_v10"); }
    // Application open: opens the window and runs until no window is left.
    int open(QApplication& app, FontConfigurationLoader& fonts) {
        WSchemalift w_schemalift(host_, session_, tool_settings_, kDeveloperMode);
        WSchemaliftView view(w_schemalift);
        host_.set_window(&view);
        w_schemalift.open();
        view.show_centred();
        fonts.wait();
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
    OdbcSession session_{tool_settings_.odbc_driver, 10, transport_security(tool_settings_)};
    QtHost host_;
};

}  // namespace
}  // namespace schemalift

int main(int argc, char** argv) {
    schemalift::skip_session_bus_start_that_cannot_succeed();
    // Qt reads its own options (-platform, ...); the tool itself takes no arguments.
    QApplication app(argc, argv);
    schemalift::FontConfigurationLoader fonts;
    schemalift::schemalift_pos application;
    return application.open(app, fonts);
}
