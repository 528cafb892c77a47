// Fault injection for reliability tests of clients: drop a connection after a number of
// further requests or when a request text holds a given text, and delay every response.
// Set from the command line or by the administrator statement
//   EXEC sp_testserver_fault 'drop_after', 5 | 'drop_on', N'text' | 'delay_ms', 200 | 'clear'
// which the front end takes before the engine sees it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tds {

class Faults {
public:
    // The next n requests (counted over all connections) run; the connection that sends the
    // one after them is dropped without an answer. One-shot: the count is then disarmed.
    void set_drop_after(std::int64_t n);
    // Every request whose text (batch text, RPC statement or procedure name) contains `text`
    // drops its connection before it runs, until cleared.
    void set_drop_on(std::string text);
    void set_delay_ms(int ms);
    void clear();

    // Counts one request and tells whether its connection must be dropped (and why).
    std::optional<std::string> check(std::string_view request_text);
    int delay_ms() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::int64_t> drop_after_;
    std::optional<std::string> drop_on_;
    int delay_ms_ = 0;
};

struct AdminCommand {
    std::string action;  // drop_after, drop_on, delay_ms, clear (lower case)
    std::optional<std::string> text;
    std::optional<std::int64_t> number;
};

// Recognises "[EXEC[UTE]] sp_testserver_fault 'action' [, N'text' | number] [;]"; nullopt for
// any other batch. `malformed` is set when the batch names the procedure but does not parse.
std::optional<AdminCommand> parse_admin_command(std::string_view batch, bool& malformed);
// Applies a command; an error text when the action or its argument is not understood.
std::optional<std::string> apply_admin_command(Faults& faults, const AdminCommand& c);

}  // namespace tds
