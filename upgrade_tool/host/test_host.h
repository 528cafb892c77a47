// A host for tests: the real system side (files, directories, registry from the XDG
// configuration directory) and a recording user-interface side, so every behaviour above
// the host is tested without a window.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "host.h"

namespace schemalift {

class TestHost : public SystemHost {
public:
    struct Box {
        Text title;
        Text text;
    };
    // Everything the user would have seen or heard, in order: "box", "beep", "pointer".
    struct Event {
        std::string kind;
        Text title;
        Text text;
        Pointer pointer = Pointer::Arrow;
    };

    void message_box(const Text& title, const Text& text) override {
        boxes.push_back({title, text});
        events.push_back({"box", title, text, pointer_});
    }
    void beep(int count) override {
        beeps += count;
        events.push_back({"beep", {}, {}, pointer_});
    }
    Pointer set_pointer(Pointer shape) override {
        Pointer old = pointer_;
        pointer_ = shape;
        pointers.push_back(shape);
        events.push_back({"pointer", {}, {}, shape});
        return old;
    }
    void post_event(std::function<void()> fn) override { posted.push_back(std::move(fn)); }

    // Runs the queued events in order, including those they queue themselves.
    void run_posted() {
        while (!posted.empty()) {
            auto fn = std::move(posted.front());
            posted.pop_front();
            fn();
        }
    }

    Pointer pointer() const { return pointer_; }

    std::vector<Box> boxes;
    std::vector<Event> events;
    std::vector<Pointer> pointers;
    int beeps = 0;
    std::deque<std::function<void()>> posted;

private:
    Pointer pointer_ = Pointer::Arrow;
};

}  // namespace schemalift
