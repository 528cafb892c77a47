// odbc_platform.h on Windows: the system's ODBC driver manager and drivers.
#include "odbc_platform.h"

namespace schemalift {

bool driver_takes_ca_file(std::string_view) { return false; }

struct ConnectScope::Held {};

ConnectScope::ConnectScope(const Text&, const TransportSecurity&, bool) {}

ConnectScope::~ConnectScope() = default;

}  // namespace schemalift
