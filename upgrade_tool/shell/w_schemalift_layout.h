// The window's geometry: where each of the fifteen controls of w_schemalift lies, in layout
// units (a third of a pixel at 96 dots per inch), in creation order. The Qt view lays the window
// out from this table; the Windows resource script win32/schemalift_v10.rc holds the same places
// in dialog units (4.5 layout units each, rounded), which a test compares control by control
// (shell/tests/layout_test.cpp).
#pragma once

#include <string_view>

namespace schemalift {

inline constexpr int kWindowWidthUnits = 2277;
inline constexpr int kWindowHeightUnits = 1728;

struct ControlPlace {
    std::string_view name;  // as WSchemalift::controls() names it
    int x, y, width, height;
};

inline constexpr ControlPlace kControlPlaces[15] = {
    {"lb_2", 27, 1148, 2162, 272}, {"st_5", 78, 460, 2066, 52},   {"st_4", 1207, 380, 489, 52},
    {"st_8", 32, 88, 2171, 164},   {"st_7", 18, 4, 2194, 312},    {"cbx_proc", 663, 768, 466, 76},
    {"lb_1", 1335, 596, 846, 476}, {"cb_put", 366, 764, 288, 92}, {"cb_get", 64, 764, 288, 92},
    {"st_3", 1719, 380, 457, 52},  {"st_2", 178, 644, 905, 52},   {"st_1", 187, 544, 1559, 52},
    {"cb_2", 1627, 1476, 439, 96}, {"cb_1", 384, 1476, 439, 96},  {"gb_1", 23, 320, 2194, 804},
};

// A length in layout units as the resource script's dialog units: units / 4.5, rounded.
inline constexpr int layout_to_dialog_units(int units) { return (4 * units + 9) / 18; }

}  // namespace schemalift
