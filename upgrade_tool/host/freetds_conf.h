// A private freetds.conf for the moment a connection is made. The FreeTDS ODBC driver (1.3)
// takes "ca file" and "check certificate hostname" only from a server section of its
// configuration file, never from the connection string, so to verify the server's certificate
// the session writes one section (kFreeTdsSection) with the host, port, instance, encryption
// and the authority file and names it by FREETDSCONF while it connects; then FREETDSCONF is
// put back. The file holds no secret. It has no name in any directory: it is an anonymous
// memory file (memfd) that the driver opens as /proc/self/fd/N, so nothing is left behind
// however the process ends (a signal, a crash, SIGKILL).
//
// FREETDSCONF is process-wide, and the driver reads it on every connect: connections are made
// one at a time (ConnectGuard), whatever thread makes them, so that no thread connects with
// another connection's file and no thread reads the environment while another changes it.
#pragma once

#include <mutex>
#include <string>

#include "odbc_session.h"

namespace schemalift {

// Held for the whole of a connect (writing the file, setting FREETDSCONF, SQLDriverConnect,
// putting FREETDSCONF back): one connect of the process at a time.
class ConnectGuard {
public:
    ConnectGuard();
    ConnectGuard(const ConnectGuard&) = delete;
    ConnectGuard& operator=(const ConnectGuard&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
};

class FreeTdsConfig {
public:
    // Only while a ConnectGuard is held.
    FreeTdsConfig(const ServerAddress& address, const TransportSecurity& security);
    ~FreeTdsConfig();  // closes the file and restores FREETDSCONF
    FreeTdsConfig(const FreeTdsConfig&) = delete;
    FreeTdsConfig& operator=(const FreeTdsConfig&) = delete;

    // Not empty: the section could not be written (an unreadable ca_file, a value the file
    // format cannot hold, no memory file), and why; nothing is in effect then.
    const Text& error() const { return error_; }

private:
    int fd_ = -1;
    std::string saved_;
    bool had_saved_ = false;
    bool active_ = false;
    Text error_;
};

}  // namespace schemalift
