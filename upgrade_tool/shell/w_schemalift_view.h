// The Qt view of w_schemalift: the window with its fifteen widgets, mirroring the models of
// WSchemalift (w_schemalift.h) and passing clicks back to them.
//
// Layout units: the window and its controls are laid out in the units of the original
// window. A unit is a third of a (device-independent) pixel in both directions, so the
// window's client area of 2277 x 1728 units is 759 x 576 pixels and every control keeps its
// place and size in proportion to it; Qt scales device-independent pixels on high-density
// screens. Fonts keep their point sizes: a one-line text of 52 units (17 pixels) holds a
// 10-point CJK font of the Linux desktop (taller than the Windows bitmap face) with its
// underline; a quarter pixel per unit would cut the glyphs' feet.
#pragma once

#include <QIcon>
#include <QWidget>

#include <map>
#include <string>

#include "w_schemalift.h"
#include "w_schemalift_layout.h"

namespace schemalift {

// Pixels (device-independent) of a length in layout units.
inline constexpr int units_to_pixels(int units) { return (units + 1) / 3; }

class WSchemaliftView : public QWidget {
public:
    explicit WSchemaliftView(WSchemalift& logic, QWidget* parent = nullptr);
    ~WSchemaliftView() override;

    // The widget of a control by its name ("cb_1"), nullptr for an unknown name.
    QWidget* widget(const std::string& name) const;

    // Shows the window centred on its screen.
    void show_centred();

private:
    WSchemalift& logic_;
    std::map<std::string, QWidget*> widgets_;
};

// The stock database icon of the window: a database drum.
QIcon database_icon();

}  // namespace schemalift
