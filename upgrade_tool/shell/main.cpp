// schemalift_v10: the Qt program. The application object schemalift_pos (application.h) reads
// the settings and makes the one Session; this file adds the Qt host, the view and the event
// loop.
#include <QApplication>
#include <QFileInfo>
#include <QStandardPaths>

#include <thread>

#if defined(SCHEMALIFT_HAVE_FONTCONFIG)
#include <fontconfig/fontconfig.h>
#endif

#include "application.h"
#include "qt_host.h"
#include "w_schemalift.h"
#include "w_schemalift_view.h"

namespace schemalift {
namespace {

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

// Opens the window as a Qt view of w_schemalift and runs until no window is left.
int open_window(QApplication& app, FontConfigurationLoader& fonts) {
    QtHost host;
    schemalift_pos application;
    return application.open(host, [&](WSchemalift& w_schemalift) {
        WSchemaliftView view(w_schemalift);
        host.set_window(&view);
        w_schemalift.open();
        view.show_centred();
        fonts.wait();
        int rc = app.exec();
        host.set_window(nullptr);
        return rc;
    });
}

}  // namespace
}  // namespace schemalift

int main(int argc, char** argv) {
    schemalift::skip_session_bus_start_that_cannot_succeed();
    // Qt reads its own options (-platform, ...); the tool itself takes no arguments.
    QApplication app(argc, argv);
    schemalift::FontConfigurationLoader fonts;
    return schemalift::open_window(app, fonts);
}
