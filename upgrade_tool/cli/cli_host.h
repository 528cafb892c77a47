// The command line's host: the real system side (files, directories, the suite's registry
// values) with the server and database of the command line in place of the registry's, and a
// user-interface side without a window: every message the shared code shows is kept and
// handed to the front end, the pointer and beeps have no effect, posted events run when asked.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "host/host.h"

namespace schemalift {

class CliHost : public SystemHost {
public:
    struct Message {
        Text title;
        Text text;
    };

    std::optional<Text> server_name;  // in place of the registry value ServerName
    std::optional<Text> database;     // in place of the registry value DATABASE
    std::optional<Text> suite_path;   // in place of the registry value PATH (the script directory)

    std::vector<Message> messages;
    std::function<void(const Message&)> on_message;

    void message_box(const Text& title, const Text& text) override {
        messages.push_back({title, text});
        if (on_message) on_message(messages.back());
    }
    void beep(int) override {}
    Pointer set_pointer(Pointer shape) override { return std::exchange(pointer_, shape); }
    void post_event(std::function<void()> fn) override { posted_.push_back(std::move(fn)); }
    void run_posted() {
        while (!posted_.empty()) {
            auto fn = std::move(posted_.front());
            posted_.pop_front();
            fn();
        }
    }

    bool registry_get(const Text& key, const Text& value_name, Text& target) override;

private:
    Pointer pointer_ = Pointer::Arrow;
    std::deque<std::function<void()>> posted_;
};

}  // namespace schemalift
