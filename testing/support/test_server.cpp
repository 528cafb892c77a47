#include "test_server.h"

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gnutls/gnutls.h>

#include "certificates.h"

namespace testing_support {

std::string server_binary() { return TDS_TESTSERVER_PATH; }
std::string fixtures_dir() { return FIXTURES_DIR; }

namespace {

// The FreeTDS driver brings GnuTLS with it (for the login's TLS) and unloads it again with the
// last ODBC environment; LeakSanitizer then meets GnuTLS's freed thread-local block when it
// scans the threads at exit, and crashes. Loading GnuTLS with the test program keeps it for
// the whole process.
[[maybe_unused]] const char* const kGnuTlsHeld = gnutls_check_version(nullptr);

bool write_file(const std::string& path, const std::string& content, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return close(fd) == 0 && ok;
}

}  // namespace

TestCertificates::TestCertificates() {
    const std::string dir = dir_.path().string();
    ca_file_ = dir + "/ca.pem";
    other_ca_file_ = dir + "/other_ca.pem";
    certificate_file_ = dir + "/server.pem";
    key_file_ = dir + "/server.key";
    auto ca = tds::issue_certificate("schemalift test authority", nullptr, true, error_);
    auto other = ca ? tds::issue_certificate("another test authority", nullptr, true, error_) : std::nullopt;
    auto server = other ? tds::issue_certificate("127.0.0.1", &*ca, false, error_) : std::nullopt;
    if (!server) return;
    if (!write_file(ca_file_, ca->certificate, 0644) ||
        !write_file(other_ca_file_, other->certificate, 0644) ||
        !write_file(certificate_file_, server->certificate, 0644) ||
        !write_file(key_file_, server->private_key, 0600))
        error_ = "cannot write the certificates in " + dir;
}

TestServer::TestServer(TestServerOptions options) : options_(std::move(options)) {
    // A missing server is a failure of the test that needs it, with the reason spelled out.
    if (access(server_binary().c_str(), X_OK) != 0) {
        error_ = "test server not built: " + server_binary();
        return;
    }
    std::vector<std::string> tls_args;
    if (!options_.encryption.empty()) {
        certificates_ = std::make_unique<TestCertificates>();
        if (!certificates_->ok()) {
            error_ = certificates_->error();
            return;
        }
        tls_args = {"--encryption",  options_.encryption,
                    "--certificate", certificates_->certificate_file(),
                    "--private-key", certificates_->key_file()};
    }
    int out[2];
    if (pipe(out) != 0) {
        error_ = "pipe failed";
        return;
    }
    std::vector<std::string> args{server_binary(), "--port", "0", "--sa-password", options_.sa_password};
    for (const auto& f : options_.init_files) {
        args.push_back("--init");
        args.push_back(f);
    }
    for (const auto& a : options_.extra_args) args.push_back(a);
    for (const auto& a : tls_args) args.push_back(a);

    pid_ = fork();
    if (pid_ < 0) {
        error_ = "fork failed";
        close(out[0]);
        close(out[1]);
        return;
    }
    if (pid_ == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);

    // Wait (at most 60 s) for "listening on 127.0.0.1:PORT".
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
        int r = poll(&p, 1, 60000);
        if (r <= 0) break;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    auto at = line.find("listening on 127.0.0.1:");
    if (at == std::string::npos) {
        error_ = "server did not start: " + line;
        stop();
        return;
    }
    port_ = std::atoi(line.c_str() + at + std::strlen("listening on 127.0.0.1:"));
    if (port_ <= 0) {
        error_ = "bad listening line: " + line;
        stop();
    }
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(50000);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    port_ = 0;
}

std::string TestServer::server_name() const { return "127.0.0.1," + std::to_string(port_); }

std::string TestServer::odbc_connection_string(const std::string& user, const std::string& password,
                                               const std::string& database) const {
    std::string s = "Driver=FreeTDS;Server=127.0.0.1;Port=" + std::to_string(port_) +
                    ";TDS_Version=7.4;ClientCharset=UTF-8;UID=" + user + ";PWD={" + password + "}";
    if (!database.empty()) s += ";Database=" + database;
    return s + ";";
}

}  // namespace testing_support
