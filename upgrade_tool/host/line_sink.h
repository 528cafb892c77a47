// Where the work below the faces (the upgrade's steps, the package, the rebuild, the run) tells
// the user what happens: notices, which the window shows as message boxes and the command line
// as lines, and the lines of the window's two lists. Code that decides anything reads the
// outcomes the work returns, never these texts.
#pragma once

#include <vector>

#include "host.h"

namespace schemalift {

// One message at one point of the work: a box with one OK button in the window.
struct Notice {
    Text title;
    Text text;
    bool beep = false;  // the window beeps just before the box
};

class LineSink {
public:
    virtual ~LineSink() = default;
    // A notice; the work goes on once it is answered.
    virtual void notice(const Notice& notice) = 0;
    // A file listing, in place of the last one (the window's lb_1).
    virtual void listing(const std::vector<Text>& names) = 0;
    // A result line, above the older ones (the window's lb_2).
    virtual void line(const Text& text) = 0;
};

// The window's binding: notices as the host's boxes (after its beep), the listing in lb_1 and
// the lines at the top of lb_2; a list box not given drops what would go to it.
class ListBoxSink : public LineSink {
public:
    explicit ListBoxSink(Host& host, ListBox* lb_1 = nullptr, ListBox* lb_2 = nullptr)
        : host_(host), lb_1_(lb_1), lb_2_(lb_2) {}

    void notice(const Notice& n) override {
        if (n.beep) host_.beep(1);
        host_.message_box(n.title, n.text);
    }
    void listing(const std::vector<Text>& names) override {
        if (lb_1_) lb_1_->set_items(names);
    }
    void line(const Text& text) override {
        if (lb_2_) lb_2_->insert_item(text, 1);
    }

private:
    Host& host_;
    ListBox* lb_1_;
    ListBox* lb_2_;
};

}  // namespace schemalift
