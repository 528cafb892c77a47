// The window's two layouts agree: the resource script of the Windows dialog
// (win32/schemalift_v10.rc) holds the same fifteen controls as the layout table the Qt view is
// laid out from (w_schemalift_layout.h), in the same creation order, of the same kinds, at the
// same places, sunken where the table says so.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/odbc_session.h"
#include "host/test_host.h"
#include "host/text.h"
#include "w_schemalift.h"
#include "w_schemalift_layout.h"

namespace schemalift {
namespace {

// One control statement of the dialog: LISTBOX id, x, y, cx, cy, ...; LTEXT/PUSHBUTTON/GROUPBOX
// "text", id, x, y, cx, cy, ...; CONTROL "text", id, class, style, x, y, cx, cy.
struct RcControl {
    std::string keyword, id, style, line;
    int x = 0, y = 0, width = 0, height = 0;
};

std::vector<std::string> fields(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string f; std::getline(in, f, ',');) out.emplace_back(text::trim_blanks(f));
    return out;
}

struct RcDialog {
    int width = 0, height = 0;
    std::vector<RcControl> controls;
};

RcDialog read_dialog(const std::string& path) {
    std::ifstream in(path);
    RcDialog dialog;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("IDD_W_SCHEMALIFT DIALOGEX", 0) == 0) {
            auto f = fields(line.substr(line.find("DIALOGEX") + 8));
            dialog.width = std::stoi(f.at(2));
            dialog.height = std::stoi(f.at(3));
        }
        const std::string trimmed(text::trim_blanks(line));
        if (trimmed == "BEGIN" && dialog.width)
            inside = true;
        else if (trimmed == "END")
            inside = false;
        else if (inside && !trimmed.empty()) {
            RcControl c;
            c.line = trimmed;
            const auto blank = trimmed.find(' ');
            c.keyword = trimmed.substr(0, blank);
            auto f = fields(trimmed.substr(blank + 1));
            std::size_t at = c.keyword == "LISTBOX" ? 0 : 1;  // after the text
            c.id = f.at(at++);
            if (c.keyword == "CONTROL") {
                at++;  // the class
                c.style = f.at(at++);
            }
            c.x = std::stoi(f.at(at));
            c.y = std::stoi(f.at(at + 1));
            c.width = std::stoi(f.at(at + 2));
            c.height = std::stoi(f.at(at + 3));
            dialog.controls.push_back(c);
        }
    }
    return dialog;
}

// The resource statement of each kind of control.
std::string keyword_of(ControlKind kind) {
    switch (kind) {
        case ControlKind::ListBox: return "LISTBOX";
        case ControlKind::StaticText: return "LTEXT";
        case ControlKind::CheckBox: return "CONTROL";
        case ControlKind::Button: return "PUSHBUTTON";
        case ControlKind::GroupBox: return "GROUPBOX";
    }
    return {};
}

TEST(WindowLayout, TheResourceScriptHoldsTheLayoutTablesControls) {
    TestHost host;
    OdbcSession session;
    ToolSettings settings;
    WSchemalift w(host, session, settings, false);
    const auto controls = w.controls();
    const RcDialog dialog = read_dialog(SCHEMALIFT_V10_RC);

    EXPECT_EQ(dialog.width, layout_to_dialog_units(kWindowWidthUnits));
    EXPECT_EQ(dialog.height, layout_to_dialog_units(kWindowHeightUnits));
    ASSERT_EQ(dialog.controls.size(), std::size(kControlLayout));
    ASSERT_EQ(controls.size(), std::size(kControlLayout));
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const ControlLayout& place = kControlLayout[i];
        const RcControl& rc = dialog.controls[i];
        SCOPED_TRACE(std::string(place.name));
        EXPECT_EQ(place.name, controls[i].name);
        EXPECT_EQ(rc.id, "IDC_" + text::upper_ascii(std::string(place.name)));
        EXPECT_EQ(rc.keyword, keyword_of(controls[i].kind));
        if (controls[i].kind == ControlKind::CheckBox) {
            EXPECT_NE(rc.style.find("BS_AUTOCHECKBOX"), std::string::npos);
        }
        // A sunken frame: a static text's SS_SUNKEN, a list box's client edge.
        const bool sunken = rc.line.find("SS_SUNKEN") != std::string::npos ||
                            rc.line.find("WS_EX_CLIENTEDGE") != std::string::npos;
        EXPECT_EQ(sunken, place.look.sunken);
        EXPECT_EQ(rc.x, layout_to_dialog_units(place.x));
        EXPECT_EQ(rc.y, layout_to_dialog_units(place.y));
        EXPECT_EQ(rc.width, layout_to_dialog_units(place.width));
        EXPECT_EQ(rc.height, layout_to_dialog_units(place.height));
    }
}

}  // namespace
}  // namespace schemalift
