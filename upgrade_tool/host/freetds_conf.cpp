#include "freetds_conf.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text.h"

namespace schemalift {

namespace {

// freetds.conf has one "name = value" a line and comments from ';' or '#'.
bool fits_conf_line(std::string_view value) {
    return value.find_first_of("\r\n;#") == std::string_view::npos;
}

// The authority file must be a readable regular file (checked on the open descriptor; a FIFO
// in its place does not block).
bool readable_regular_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return ok;
}

}  // namespace

namespace {

std::mutex& connect_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

ConnectGuard::ConnectGuard() : lock_(connect_mutex()) {}

FreeTdsConfig::FreeTdsConfig(const ServerAddress& address, const TransportSecurity& security) {
    const std::string ca_file = text::to_utf8(security.ca_file);
    if (!readable_regular_file(ca_file)) {
        error_ = "the certificate authority file (setting ca_file) cannot be read: " + security.ca_file;
        return;
    }
    for (std::string_view v : {std::string_view(address.host), std::string_view(address.port),
                               std::string_view(address.instance), std::string_view(security.ca_file)})
        if (!fits_conf_line(v)) {
            error_ =
                "the server name or ca_file holds a line break, ';' or '#', which the FreeTDS configuration "
                "cannot hold";
            return;
        }
    std::string conf =
        "[" + std::string(kFreeTdsSection) + "]\n\thost = " + text::to_utf8(address.host) + "\n";
    if (!address.port.empty()) conf += "\tport = " + text::to_utf8(address.port) + "\n";
    if (!address.instance.empty()) conf += "\tinstance = " + text::to_utf8(address.instance) + "\n";
    conf += "\ttds version = 7.4\n\tencryption = " +
            std::string(encryption_required(security) ? kEncryptRequire : kEncryptRequest) +
            "\n\tca file = " + ca_file + "\n\tcheck certificate hostname = yes\n";
    fd_ = ::memfd_create("schemalift_v10-freetds.conf", MFD_CLOEXEC);
    bool ok = fd_ >= 0 && ::write(fd_, conf.data(), conf.size()) == static_cast<ssize_t>(conf.size());
    if (!ok) {
        error_ = "cannot write the FreeTDS configuration (an anonymous memory file)";
        return;
    }
    if (const char* old = std::getenv("FREETDSCONF")) {
        saved_ = old;
        had_saved_ = true;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    ::setenv("FREETDSCONF", path.c_str(), 1);
    active_ = true;
}

FreeTdsConfig::~FreeTdsConfig() {
    if (active_) {
        if (had_saved_)
            ::setenv("FREETDSCONF", saved_.c_str(), 1);
        else
            ::unsetenv("FREETDSCONF");
    }
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace schemalift
