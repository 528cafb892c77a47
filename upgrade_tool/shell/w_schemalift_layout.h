// The window's layout: where each of the fifteen controls of w_schemalift lies, in layout units
// (a third of a pixel at 96 dots per inch), and how it looks, in creation order. Both windows
// take it from here: the Qt view lays the window out from this table, and the Win32 dialog takes
// its fonts and colours from it; the dialog's places are in its resource script
// win32/schemalift_v10.rc, in dialog units (4.5 layout units each, rounded), which a test
// compares with this table control by control (shell/tests/layout_test.cpp).
#pragma once

#include <optional>
#include <string_view>

namespace schemalift {

inline constexpr int kWindowWidthUnits = 2277;
inline constexpr int kWindowHeightUnits = 1728;

// A colour of the window: red, green and blue, 0 to 255.
struct Rgb {
    int red, green, blue;
};
inline constexpr Rgb kWindowGrey{206, 207, 206};
inline constexpr Rgb kRed{255, 0, 0};
inline constexpr Rgb kBlue{0, 0, 255};
inline constexpr Rgb kLightBlue{166, 202, 240};

// "宋体" or the banner's fixed-pitch "隶书" (or what stands in for them).
enum class Face { Song, Banner };
// What a control's background shows.
enum class Fill { WindowGrey, LightBlue, ButtonFace };

struct ControlLook {
    Face face = Face::Song;
    int points = 10;
    bool bold = false;
    bool underline = false;
    std::optional<Rgb> text_colour = std::nullopt;  // none: the system's window-text colour
    Fill fill = Fill::WindowGrey;
    bool sunken = false;  // a sunken frame (the list boxes and the banner's panel)
};

struct ControlLayout {
    std::string_view name;  // as WSchemalift::controls() names it
    int x, y, width, height;
    ControlLook look = {};
};

inline constexpr ControlLayout kControlLayout[15] = {
    {"lb_2", 27, 1148, 2162, 272, {.sunken = true}},
    {"st_5", 78, 460, 2066, 52, {.bold = true, .underline = true, .text_colour = kRed}},
    {"st_4", 1207, 380, 489, 52, {.text_colour = kRed}},
    {"st_8",
     32,
     88,
     2171,
     164,
     {.face = Face::Banner, .points = 28, .text_colour = kBlue, .fill = Fill::LightBlue}},
    {"st_7", 18, 4, 2194, 312, {.fill = Fill::LightBlue, .sunken = true}},
    {"cbx_proc", 663, 768, 466, 76, {.points = 9, .bold = true, .fill = Fill::ButtonFace}},
    {"lb_1", 1335, 596, 846, 476, {.sunken = true}},
    {"cb_put", 366, 764, 288, 92},
    {"cb_get", 64, 764, 288, 92},
    {"st_3", 1719, 380, 457, 52, {.bold = true, .underline = true, .text_colour = kRed}},
    {"st_2", 178, 644, 905, 52},
    {"st_1", 187, 544, 1559, 52},
    {"cb_2", 1627, 1476, 439, 96},
    {"cb_1", 384, 1476, 439, 96},
    {"gb_1", 23, 320, 2194, 804},
};

// A length in layout units as the resource script's dialog units: units / 4.5, rounded.
inline constexpr int layout_to_dialog_units(int units) { return (4 * units + 9) / 18; }

}  // namespace schemalift
