// A private freetds.conf for the moment a connection is made. The FreeTDS ODBC driver (1.3)
// takes "ca file" and "check certificate hostname" only from a server section of its
// configuration file, never from the connection string, so to verify the server's certificate
// the session writes one section (kFreeTdsSection) with the host, port, instance, encryption
// and the authority file, names the file by FREETDSCONF while it connects, and then removes
// it and puts FREETDSCONF back. The file holds no secret; it lies in a directory of its own
// (mode 0700) under TMPDIR.
//
// FREETDSCONF is process-wide: the tool connects from its one interface thread, and no other
// thread of the tool reads the environment meanwhile.
#pragma once

#include <string>

#include "odbc_session.h"

namespace schemalift {

class FreeTdsConfig {
public:
    FreeTdsConfig(const ServerAddress& address, const TransportSecurity& security);
    ~FreeTdsConfig();  // removes the file and restores FREETDSCONF
    FreeTdsConfig(const FreeTdsConfig&) = delete;
    FreeTdsConfig& operator=(const FreeTdsConfig&) = delete;

    // Not empty: the section could not be written (an unreadable ca_file, a value the file
    // format cannot hold, no temporary directory), and why; nothing is in effect then.
    const Text& error() const { return error_; }

private:
    std::string dir_;
    std::string file_;
    std::string saved_;
    bool had_saved_ = false;
    bool active_ = false;
    Text error_;
};

}  // namespace schemalift
