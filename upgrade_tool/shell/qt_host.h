// The window's host: the system services of SystemHost and the user-interface side in Qt.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <deque>
#include <functional>

#include "host/host.h"

namespace schemalift {

// Tool text (GBK) as the toolkit's text.
QString qt_text(const Text& gbk_text);

class QtHost : public SystemHost {
public:
    QtHost();
    ~QtHost() override;

    // Modal box with one OK button (Enter answers it) and the information icon, over the main
    // window. Every box is also written to standard error as one line "title<TAB>text" (UTF-8),
    // so that scripted runs and administrators on a terminal can follow the boxes.
    void message_box(const Text& title, const Text& text) override;
    void beep(int count) override;
    // HourGlass: the busy (wait) cursor over the whole application.
    Pointer set_pointer(Pointer shape) override;
    // Queued on the window's thread. Until the main window is on screen, events wait for it, so
    // ue_postopen runs with the window painted.
    void post_event(std::function<void()> fn) override;

    // The main window: the parent of the boxes, and the window post_event waits for.
    void set_window(QWidget* window);

private:
    void run_when_exposed();
    QObject timers_;  // context of the queued calls: they die with the host
    QPointer<QWidget> window_;
    Pointer pointer_ = Pointer::Arrow;
    std::deque<std::function<void()>> waiting_;
    bool watching_ = false;
    int exposure_checks_ = 0;
};

}  // namespace schemalift
