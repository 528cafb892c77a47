// Starts build/bin/tds_testserver for one test: on a free loopback port, with the given init
// files run in order, and stops it when the object goes away.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

struct TestServerOptions {
    std::vector<std::string> init_files;   // run in order before the server accepts connections
    std::string sa_password = "Sa-Test-1"; // the administrator's password for this server
    std::vector<std::string> extra_args;   // further command-line options (fault injection, ...)
};

class TestServer {
public:
    explicit TestServer(TestServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    const std::string& error() const { return error_; }   // why it did not start
    const std::string& sa_password() const { return options_.sa_password; }

    // "127.0.0.1,PORT", as SQL Server users write a server with a port.
    std::string server_name() const;
    // An ODBC connection string for the FreeTDS driver (UTF-8 client charset).
    std::string odbc_connection_string(const std::string& user, const std::string& password,
                                       const std::string& database = {}) const;

    void stop();

private:
    TestServerOptions options_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string error_;
};

// Paths known at build time.
std::string server_binary();   // build/bin/tds_testserver
std::string fixtures_dir();    // testing/fixtures in the source tree

}  // namespace testing_support
