// Starts build/bin/tds_testserver for one test: on a free loopback port, with the given init
// files run in order, and stops it when the object goes away.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "temp_dir.h"

namespace testing_support {

struct TestServerOptions {
    std::vector<std::string> init_files;    // run in order before the server accepts connections
    std::string sa_password = "Sa-Test-1";  // the administrator's password for this server
    std::vector<std::string> extra_args;    // further command-line options (fault injection, ...)
    // Not empty: --encryption off|on|required, with a certificate for 127.0.0.1 issued by an
    // authority made for this server (TestServer::certificates()).
    std::string encryption;
};

// A certificate authority and a server certificate for 127.0.0.1 that it issued, made for one
// test run in a temporary directory of their own (removed with the object), and a second
// authority that issued nothing, for certificates that must be refused.
class TestCertificates {
public:
    TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& ca_file() const { return ca_file_; }              // the issuing authority (PEM)
    const std::string& other_ca_file() const { return other_ca_file_; }  // an authority that issued nothing
    const std::string& certificate_file() const { return certificate_file_; }
    const std::string& key_file() const { return key_file_; }

private:
    TempDir dir_;
    std::string ca_file_, other_ca_file_, certificate_file_, key_file_, error_;
};

class TestServer {
public:
    explicit TestServer(TestServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    const std::string& error() const { return error_; }  // why it did not start
    pid_t pid() const { return pid_; }                   // the server's process, for its CPU time
    const std::string& sa_password() const { return options_.sa_password; }
    // With options.encryption: the server's certificate and its authority.
    const TestCertificates* certificates() const { return certificates_.get(); }

    // "127.0.0.1,PORT", as SQL Server users write a server with a port.
    std::string server_name() const;
    // An ODBC connection string for the FreeTDS driver (UTF-8 client charset).
    std::string odbc_connection_string(const std::string& user, const std::string& password,
                                       const std::string& database = {}) const;

    void stop();

private:
    TestServerOptions options_;
    std::unique_ptr<TestCertificates> certificates_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string error_;
};

// Paths known at build time.
std::string server_binary();  // build/bin/tds_testserver
std::string fixtures_dir();   // testing/fixtures in the source tree

}  // namespace testing_support
