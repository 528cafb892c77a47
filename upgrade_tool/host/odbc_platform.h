// What a connect over ODBC needs of the platform (odbc_platform_posix.cpp,
// odbc_platform_win32.cpp): whether the tool can hand the driver a certificate authority of its
// own, and what is held while one connect runs.
#pragma once

#include <memory>
#include <string_view>

#include "odbc_session.h"

namespace schemalift {

// Whether the setting ca_file can be given to driver: the FreeTDS driver on Linux, through a
// freetds.conf section of the tool's own; on Windows the driver verifies the server's
// certificate against the system's certificate store and takes none.
bool driver_takes_ca_file(std::string_view driver);

// Held while one connect runs. On Linux: one connect of the process at a time (the driver reads
// FREETDSCONF while it connects) and, with with_ca_file, the private FreeTDS configuration that
// names the ca_file for server_name (freetds_conf.h). On Windows: nothing.
class ConnectScope {
public:
    ConnectScope(const Text& server_name, const TransportSecurity& security, bool with_ca_file);
    ~ConnectScope();
    ConnectScope(const ConnectScope&) = delete;
    ConnectScope& operator=(const ConnectScope&) = delete;

    // Not empty: the configuration could not be written, and why; the connect is not made.
    const Text& error() const { return error_; }

private:
    struct Held;
    std::unique_ptr<Held> held_;
    Text error_;
};

}  // namespace schemalift
