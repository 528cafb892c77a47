#include "w_schemalift_view.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>

#include <optional>

#include "qt_host.h"

namespace schemalift {

namespace {

QColor qt_colour(Rgb c) { return QColor(c.red, c.green, c.blue); }

// "宋体" and "隶书" where installed, else the CJK fonts a Linux desktop has.
QFont font_for(const ControlLook& look) {
    QFont f;
    if (look.face == Face::Banner) {
        f.setFamilies({QStringLiteral("隶书"), QStringLiteral("LiSu"), QStringLiteral("STLiti"),
                       QStringLiteral("WenQuanYi Zen Hei Mono"), QStringLiteral("Noto Sans Mono CJK SC")});
        f.setFixedPitch(true);
        f.setStyleHint(QFont::TypeWriter);
    } else {
        f.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("NSimSun"),
                       QStringLiteral("WenQuanYi Zen Hei"), QStringLiteral("Noto Sans CJK SC"),
                       QStringLiteral("Noto Serif CJK SC")});
    }
    f.setPointSize(look.points);
    f.setBold(look.bold);
    f.setUnderline(look.underline);
    return f;
}

QWidget* make_widget(ControlKind kind, QWidget* parent) {
    switch (kind) {
        case ControlKind::ListBox: {
            auto* list = new QListWidget(parent);  // owned by parent
            list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            list->setFrameStyle(QFrame::Panel | QFrame::Sunken);
            return list;
        }
        case ControlKind::StaticText: {
            auto* label = new QLabel(parent);
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);  // as a static text draws
            return label;
        }
        case ControlKind::CheckBox: return new QCheckBox(parent);
        case ControlKind::Button: return new QPushButton(parent);
        case ControlKind::GroupBox: return new QGroupBox(parent);
    }
    return nullptr;
}

void apply_layout(QWidget* w, const ControlLayout& place) {
    const ControlLook& look = place.look;
    w->setGeometry(units_to_pixels(place.x), units_to_pixels(place.y), units_to_pixels(place.width),
                   units_to_pixels(place.height));
    w->setFont(font_for(look));
    QPalette pal = w->palette();
    if (look.text_colour) {
        pal.setColor(QPalette::WindowText, qt_colour(*look.text_colour));
        pal.setColor(QPalette::Text, qt_colour(*look.text_colour));
    }
    if (look.fill != Fill::WindowGrey) {
        pal.setColor(QPalette::Window,
                     look.fill == Fill::LightBlue ? qt_colour(kLightBlue) : pal.color(QPalette::Button));
        w->setAutoFillBackground(true);
    }
    w->setPalette(pal);
    if (auto* label = qobject_cast<QLabel*>(w); label && look.sunken)
        label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
}

// Brings a widget in line with its model.
void mirror(QWidget* w, const Control& c) {
    w->setVisible(c.visible());
    w->setEnabled(c.enabled());
    if (auto* label = qobject_cast<QLabel*>(w))
        label->setText(qt_text(c.text()));
    else if (auto* button = qobject_cast<QAbstractButton*>(w))
        button->setText(qt_text(c.text()));
    else if (auto* box = qobject_cast<QGroupBox*>(w))
        box->setTitle(qt_text(c.text()));
    if (auto* check = qobject_cast<QCheckBox*>(w); check && check->isChecked() != c.checked())
        check->setChecked(c.checked());
}

void mirror_items(QListWidget* list, const ListBox& items) {
    list->clear();
    for (const Text& item : items.items()) list->addItem(qt_text(item));
}

}  // namespace

QIcon database_icon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal left = size * 0.15, width = size * 0.7, rim = size * 0.22;
        const qreal top = size * 0.08, bottom = size * 0.92 - rim;
        QLinearGradient shade(left, 0, left + width, 0);
        shade.setColorAt(0, QColor(70, 110, 170));
        shade.setColorAt(0.45, QColor(150, 185, 230));
        shade.setColorAt(1, QColor(50, 80, 140));
        p.setPen(QPen(QColor(30, 50, 100), size / 24.0 + 0.5));
        p.setBrush(shade);
        QPainterPath drum;
        drum.moveTo(left, top + rim / 2);
        drum.lineTo(left, bottom + rim / 2);
        drum.arcTo(QRectF(left, bottom, width, rim), 180, 180);
        drum.lineTo(left + width, top + rim / 2);
        drum.arcTo(QRectF(left, top, width, rim), 0, -180);
        p.drawPath(drum);
        for (qreal band : {0.36, 0.64}) {  // the drum's hoops
            qreal y = top + (bottom - top) * band;
            p.drawArc(QRectF(left, y, width, rim), 180 * 16, 180 * 16);
        }
        p.setBrush(QColor(190, 215, 245));
        p.drawEllipse(QRectF(left, top, width, rim));
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

WSchemaliftView::WSchemaliftView(WSchemalift& logic, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      logic_(logic) {
    setObjectName(QStringLiteral("w_schemalift"));
    setWindowTitle(QStringLiteral("数据库升级"));
    setWindowIcon(database_icon());
    resize(units_to_pixels(kWindowWidthUnits), units_to_pixels(kWindowHeightUnits));
    QPalette pal = palette();
    pal.setColor(QPalette::Window, qt_colour(kWindowGrey));
    setPalette(pal);
    setAutoFillBackground(true);

    std::vector<QWidget*> created;
    auto controls = logic_.controls();
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const ControlRef& ref = controls[i];
        QWidget* w = make_widget(ref.kind, this);
        w->setObjectName(QString::fromLatin1(ref.name));
        apply_layout(w, kControlLayout[i]);
        widgets_[ref.name] = w;
        created.push_back(w);

        Control* model = ref.control;
        model->on_change = [w, model] { mirror(w, *model); };
        mirror(w, *model);
        if (auto* list = qobject_cast<QListWidget*>(w); list && ref.items) {
            ListBox* items = ref.items;
            items->on_change = [list, items] { mirror_items(list, *items); };
            mirror_items(list, *items);
        }
        if (auto* check = qobject_cast<QCheckBox*>(w)) {
            QObject::connect(check, &QCheckBox::toggled, check, [model](bool on) {
                if (model->checked() != on) model->set_checked(on);
            });
        }
        if (auto* button = qobject_cast<QPushButton*>(w)) {
            QObject::connect(button, &QPushButton::clicked, button,
                             [model] { model->trigger_event("clicked"); });
        }
    }
    // A control created earlier lies above the ones created after it (the banner over its
    // panel, everything over the group box).
    for (QWidget* w : created) w->lower();

    logic_.close_window = [this] { close(); };
}

WSchemaliftView::~WSchemaliftView() {
    for (const ControlRef& ref : logic_.controls()) {
        ref.control->on_change = nullptr;
        if (ref.items) ref.items->on_change = nullptr;
    }
    logic_.close_window = nullptr;
}

QWidget* WSchemaliftView::widget(const std::string& name) const {
    auto it = widgets_.find(name);
    return it == widgets_.end() ? nullptr : it->second;
}

void WSchemaliftView::show_centred() {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        QRect frame = frameGeometry();
        move(area.center() - frame.center() + pos());
    }
    show();
}

}  // namespace schemalift
