// The window as a real Qt window (offscreen platform): controls, order, geometry, texts,
// fonts, colours and visibility in the delivered and the developer build; the Qt host.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include "host/odbc_session.h"
#include "host/test_host.h"
#include "qt_host.h"
#include "w_schemalift.h"
#include "w_schemalift_view.h"

namespace schemalift {
namespace {

// The window's control table: name, kind, place and size in layout units, text.
struct Row {
    const char* name;
    const char* kind;
    int x, y, width, height;
    const char* text;
};
const Row kTable[15] = {
    {"lb_2", "QListWidget", 27, 1148, 2162, 272, ""},
    {"st_5", "QLabel", 78, 460, 2066, 52, "升级数据库之前，其他电脑不要进行业务操作，升级完后在重新进入软件"},
    {"st_4", "QLabel", 1207, 380, 489, 52, "数据库更新日期："},
    {"st_8", "QLabel", 32, 88, 2171, 164, "云杉V10连锁管理系统"},
    {"st_7", "QLabel", 18, 4, 2194, 312, ""},
    {"cbx_proc", "QCheckBox", 663, 768, 466, 76, "Proc&&Trigger"},
    {"lb_1", "QListWidget", 1335, 596, 846, 476, ""},
    {"cb_put", "QPushButton", 366, 764, 288, 92, "put"},
    {"cb_get", "QPushButton", 64, 764, 288, 92, "get"},
    {"st_3", "QLabel", 1719, 380, 457, 52, "2022-12-12"},
    {"st_2", "QLabel", 178, 644, 905, 52, "运行本程序前，请先备份数据库！"},
    {"st_1", "QLabel", 187, 544, 1559, 52, "此程序把用户数据库升级到最新版本，并保留其原有数据。"},
    {"cb_2", "QPushButton", 1627, 1476, 439, 96, "退出(&E)"},
    {"cb_1", "QPushButton", 384, 1476, 439, 96, "数据库升级(&U)"},
    {"gb_1", "QGroupBox", 23, 320, 2194, 804, ""},
};

QString widget_text(QWidget* w) {
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
    return {};
}

// One window with its logic on the recording host; open has run, ue_postopen is queued there.
struct Window {
    explicit Window(bool developer) : logic(host, session, settings, developer), view(logic) { logic.open(); }
    TestHost host;
    OdbcSession session;
    ToolSettings settings;
    WSchemalift logic;
    WSchemaliftView view;
};

// Lets the event loop run until done() holds, at most five seconds.
template <typename F>
bool wait_until(F done) {
    for (int i = 0; i < 500 && !done(); ++i) QTest::qWait(10);
    return done();
}

class View : public ::testing::TestWithParam<bool> {};

TEST_P(View, HasTheFifteenControlsInCreationOrderWithTheirTextsAndPlaces) {
    Window win(GetParam());
    // Qt keeps the children in stacking order, bottom first: a control created earlier lies
    // above those created after it, so the list is the creation order reversed.
    QList<QWidget*> children = win.view.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_EQ(children.size(), 15);
    std::reverse(children.begin(), children.end());
    auto controls = win.logic.controls();
    for (int i = 0; i < 15; ++i) EXPECT_EQ(controls[i].name, std::string(kTable[i].name));
    const QSize client = win.view.size();
    EXPECT_EQ(client, QSize(units_to_pixels(2277), units_to_pixels(1728)));
    for (int i = 0; i < 15; ++i) {
        const Row& row = kTable[i];
        QWidget* w = children[i];
        EXPECT_EQ(w->objectName().toStdString(), row.name);
        EXPECT_TRUE(w->inherits(row.kind)) << row.name;
        EXPECT_EQ(widget_text(w), QString::fromUtf8(row.text)) << row.name;
        // Place and size keep the table's proportions to the window (within a pixel).
        QRect g = w->geometry();
        EXPECT_NEAR(g.x(), row.x * client.width() / 2277.0, 1.0) << row.name;
        EXPECT_NEAR(g.y(), row.y * client.height() / 1728.0, 1.0) << row.name;
        EXPECT_NEAR(g.width(), row.width * client.width() / 2277.0, 1.0) << row.name;
        EXPECT_NEAR(g.height(), row.height * client.height() / 1728.0, 1.0) << row.name;
        EXPECT_TRUE(w->isEnabled()) << row.name;
    }
}

TEST_P(View, ShowsTheDeveloperControlsOnlyInTheDeveloperBuild) {
    const bool developer = GetParam();
    Window win(developer);
    win.view.show();
    for (const char* name : {"cb_get", "cb_put", "lb_1", "cbx_proc"})
        EXPECT_EQ(win.view.widget(name)->isVisible(), developer) << name;
    for (const char* name :
         {"lb_2", "st_5", "st_4", "st_8", "st_7", "st_3", "st_2", "st_1", "cb_2", "cb_1", "gb_1"})
        EXPECT_TRUE(win.view.widget(name)->isVisible()) << name;
    EXPECT_TRUE(static_cast<QCheckBox*>(win.view.widget("cbx_proc"))->isChecked());
    EXPECT_TRUE(win.logic.cbx_proc.checked());

    QDir().mkpath(SCREENSHOT_DIR);
    QString file =
        QString(SCREENSHOT_DIR) + (developer ? "/w_schemalift_developer.png" : "/w_schemalift.png");
    EXPECT_TRUE(win.view.grab().save(file));
}

INSTANTIATE_TEST_SUITE_P(Builds, View, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Developer" : "Delivered"; });

TEST(ViewLook, FontsColoursFrameAndTitle) {
    Window win(false);
    auto font = [&](const char* name) { return win.view.widget(name)->font(); };
    auto colour = [&](const char* name, QPalette::ColorRole role) {
        return win.view.widget(name)->palette().color(role);
    };
    struct FontCase {
        const char* name;
        const char* family;
        int points;
        bool bold, underline;
    } fonts[] = {
        {"st_5", "宋体", 10, true, true},   {"st_4", "宋体", 10, false, false},
        {"st_8", "隶书", 28, false, false}, {"cbx_proc", "宋体", 9, true, false},
        {"st_3", "宋体", 10, true, true},   {"cb_1", "宋体", 10, false, false},
        {"lb_2", "宋体", 10, false, false},
    };
    for (const auto& f : fonts) {
        QFont q = font(f.name);
        EXPECT_EQ(q.families().value(0), QString::fromUtf8(f.family)) << f.name;
        EXPECT_EQ(q.pointSize(), f.points) << f.name;
        EXPECT_EQ(q.bold(), f.bold) << f.name;
        EXPECT_EQ(q.underline(), f.underline) << f.name;
        // Where the Windows face is missing, a font that has Chinese is used.
        QString used = QFontInfo(q).family();
        EXPECT_TRUE(QFontDatabase::writingSystems(used).contains(QFontDatabase::SimplifiedChinese))
            << f.name << " " << used.toStdString();
    }
    EXPECT_TRUE(font("st_8").fixedPitch());

    const QColor red(255, 0, 0), blue(0, 0, 255), light_blue(166, 202, 240), grey(206, 207, 206);
    EXPECT_EQ(colour("st_5", QPalette::WindowText), red);
    EXPECT_EQ(colour("st_4", QPalette::WindowText), red);
    EXPECT_EQ(colour("st_3", QPalette::WindowText), red);
    EXPECT_EQ(colour("st_8", QPalette::WindowText), blue);
    EXPECT_EQ(colour("st_8", QPalette::Window), light_blue);
    EXPECT_EQ(colour("st_7", QPalette::Window), light_blue);
    EXPECT_TRUE(win.view.widget("st_8")->autoFillBackground());
    EXPECT_TRUE(win.view.widget("st_7")->autoFillBackground());
    EXPECT_FALSE(win.view.widget("st_1")->autoFillBackground()) << "plain texts show the window's grey";
    EXPECT_EQ(colour("cbx_proc", QPalette::Window),
              win.view.widget("cbx_proc")->palette().color(QPalette::Button));
    EXPECT_EQ(win.view.palette().color(QPalette::Window), grey);
    EXPECT_EQ(static_cast<QLabel*>(win.view.widget("st_7"))->frameShadow(), QFrame::Sunken);
    auto* lb_2 = static_cast<QListWidget*>(win.view.widget("lb_2"));
    EXPECT_EQ(lb_2->frameShadow(), QFrame::Sunken);
    EXPECT_EQ(lb_2->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(lb_2->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

    EXPECT_EQ(win.view.windowTitle(), QStringLiteral("数据库升级"));
    EXPECT_FALSE(win.view.windowIcon().isNull());
    Qt::WindowFlags flags = win.view.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowTitleHint);
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_NE(win.view.minimumSize(), win.view.maximumSize()) << "the frame is sizable";

    // The banner lies over its panel, and every control over the group box.
    QWidget* bottom = win.view.childAt(units_to_pixels(23) + 2, units_to_pixels(1000));
    EXPECT_EQ(bottom ? bottom->objectName() : QString(), QStringLiteral("gb_1"));
    QWidget* at_banner = win.view.childAt(units_to_pixels(600), units_to_pixels(170));
    EXPECT_EQ(at_banner ? at_banner->objectName() : QString(), QStringLiteral("st_8"));
}

TEST(ViewModels, WidgetsFollowTheirModelsAndClicksReachThem) {
    Window win(true);
    win.view.show();
    win.logic.cb_1.set_enabled(false);
    EXPECT_FALSE(win.view.widget("cb_1")->isEnabled());
    win.logic.lb_2.insert_item("a.sql", win.logic.lb_2.total_items() + 1);
    win.logic.lb_2.insert_item(gbk(u8"完成"), win.logic.lb_2.total_items() + 1);
    auto* lb_2 = static_cast<QListWidget*>(win.view.widget("lb_2"));
    ASSERT_EQ(lb_2->count(), 2);
    EXPECT_EQ(lb_2->item(1)->text(), QStringLiteral("完成"));

    static_cast<QCheckBox*>(win.view.widget("cbx_proc"))->click();
    EXPECT_FALSE(win.logic.cbx_proc.checked());

    int put_clicks = 0;
    win.logic.cb_put.events["clicked"] = [&] { ++put_clicks; };
    static_cast<QPushButton*>(win.view.widget("cb_put"))->click();
    EXPECT_EQ(put_clicks, 1);

    // Alt+E is the exit button's mnemonic: it closes the window.
    win.view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&win.view));
    QTest::keyClick(win.view.windowHandle(), Qt::Key_E, Qt::AltModifier);
    EXPECT_TRUE(wait_until([&] { return !win.view.isVisible(); }));
}

TEST(QtHostUi, BoxIsEchoedOnStandardErrorAndEnterAnswersIt) {
    QtHost host;
    bool answered = false;
    QTimer::singleShot(50, [&] {
        QWidget* box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(static_cast<QMessageBox*>(box)->icon(), QMessageBox::Information);
        QTest::keyClick(box, Qt::Key_Return);
        answered = true;
    });
    ::testing::internal::CaptureStderr();
    host.message_box(gbk(u8"云杉管理软件V10"), gbk(u8"不能连接到数据库"));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(answered);
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), "云杉管理软件V10\t不能连接到数据库\n");
}

TEST(QtHostUi, BusyPointerIsTheWaitCursor) {
    QtHost host;
    EXPECT_EQ(host.set_pointer(Pointer::HourGlass), Pointer::Arrow);
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    EXPECT_EQ(host.set_pointer(Pointer::Arrow), Pointer::HourGlass);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST(QtHostUi, PostedEventsRunOnceTheWindowIsOnScreen) {
    QtHost host;
    QWidget window;
    window.resize(100, 100);
    host.set_window(&window);
    bool exposed_when_run = false;
    int runs = 0;
    host.post_event([&] {
        ++runs;
        exposed_when_run = window.windowHandle() && window.windowHandle()->isExposed();
    });
    window.show();
    EXPECT_EQ(runs, 0) << "queued, not run at once";
    EXPECT_TRUE(wait_until([&] { return runs == 1; }));
    EXPECT_TRUE(exposed_when_run);
}

}  // namespace
}  // namespace schemalift

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
