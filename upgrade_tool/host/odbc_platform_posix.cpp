// odbc_platform.h on Linux: unixODBC with the FreeTDS driver.
#include <optional>

#include "freetds_conf.h"
#include "odbc_platform.h"
#include "text.h"

namespace schemalift {

bool driver_takes_ca_file(std::string_view driver) { return text::contains_ignore_case(driver, "FreeTDS"); }

struct ConnectScope::Held {
    ConnectGuard one_connect_at_a_time;
    std::optional<FreeTdsConfig> freetds_conf;
};

ConnectScope::ConnectScope(const Text& server_name, const TransportSecurity& security, bool with_ca_file)
    : held_(std::make_unique<Held>()) {
    if (!with_ca_file) return;
    held_->freetds_conf.emplace(parse_server_name(server_name), security);
    error_ = held_->freetds_conf->error();
}

ConnectScope::~ConnectScope() = default;

}  // namespace schemalift
