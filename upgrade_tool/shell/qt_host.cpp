#include "qt_host.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWindow>

#include <cstdio>

namespace schemalift {

QString qt_text(const Text& gbk_text) { return QString::fromStdString(text::to_utf8(gbk_text)); }

namespace {
bool on_screen(const QWidget* w) { return w && w->windowHandle() && w->windowHandle()->isExposed(); }
}  // namespace

QtHost::QtHost() = default;

QtHost::~QtHost() {
    if (pointer_ == Pointer::HourGlass) QApplication::restoreOverrideCursor();
}

void QtHost::message_box(const Text& title, const Text& text) {
    std::string line = text::to_utf8(title) + "\t" + text::to_utf8(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);

    QMessageBox box(QMessageBox::Information, qt_text(title), qt_text(text), QMessageBox::Ok, window_.data());
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.exec();
}

void QtHost::beep(int count) {
    for (int i = 0; i < count; ++i) QApplication::beep();
}

Pointer QtHost::set_pointer(Pointer shape) {
    Pointer old = pointer_;
    if (shape != pointer_) {
        if (shape == Pointer::HourGlass)
            QApplication::setOverrideCursor(Qt::WaitCursor);
        else
            QApplication::restoreOverrideCursor();
        pointer_ = shape;
    }
    return old;
}

void QtHost::set_window(QWidget* window) { window_ = window; }

void QtHost::post_event(std::function<void()> fn) {
    waiting_.push_back(std::move(fn));
    if (!watching_) {
        watching_ = true;
        QTimer::singleShot(0, &timers_, [this] { run_when_exposed(); });
    }
}

void QtHost::run_when_exposed() {
    // A window that is shown but not yet exposed is checked again shortly, for at most two
    // seconds (a window system that never reports it must not hold the tool back); one that
    // is not shown at all does not hold the events back.
    if (window_ && window_->isVisible() && !on_screen(window_) && ++exposure_checks_ < 200) {
        QTimer::singleShot(10, &timers_, [this] { run_when_exposed(); });
        return;
    }
    exposure_checks_ = 0;
    watching_ = false;
    std::deque<std::function<void()>> due;
    due.swap(waiting_);  // events these post wait for the next turn
    for (auto& fn : due) fn();
}

}  // namespace schemalift
