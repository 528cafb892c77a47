#include "freetds_conf.h"

#include <cstdlib>
#include <fcntl.h>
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

FreeTdsConfig::FreeTdsConfig(const ServerAddress& address, const TransportSecurity& security) {
    const std::string ca_file = text::to_utf8(security.ca_file);
    if (!readable_regular_file(ca_file)) {
        error_ = "the certificate authority file (setting ca_file) cannot be read: " + security.ca_file;
        return;
    }
    for (std::string_view v : {std::string_view(address.host), std::string_view(address.port),
                               std::string_view(address.instance), std::string_view(security.ca_file)})
        if (!fits_conf_line(v)) {
            error_ = "the server name or ca_file holds a line break, ';' or '#', which the FreeTDS configuration "
                     "cannot hold";
            return;
        }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/schemalift_v10-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        error_ = "cannot make a temporary directory for the FreeTDS configuration";
        return;
    }
    dir_ = pattern;
    file_ = dir_ + "/freetds.conf";
    std::string conf = "[" + std::string(kFreeTdsSection) + "]\n\thost = " + text::to_utf8(address.host) + "\n";
    if (!address.port.empty()) conf += "\tport = " + text::to_utf8(address.port) + "\n";
    if (!address.instance.empty()) conf += "\tinstance = " + text::to_utf8(address.instance) + "\n";
    conf += "\ttds version = 7.4\n\tencryption = " + text::to_utf8(security.encrypt) + "\n\tca file = " + ca_file +
            "\n\tcheck certificate hostname = yes\n";
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::write(fd, conf.data(), conf.size()) == static_cast<ssize_t>(conf.size());
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    if (!ok) {
        error_ = "cannot write the FreeTDS configuration in " + Text(dir_);
        return;
    }
    if (const char* old = std::getenv("FREETDSCONF")) {
        saved_ = old;
        had_saved_ = true;
    }
    ::setenv("FREETDSCONF", file_.c_str(), 1);
    active_ = true;
}

FreeTdsConfig::~FreeTdsConfig() {
    if (active_) {
        if (had_saved_) ::setenv("FREETDSCONF", saved_.c_str(), 1);
        else ::unsetenv("FREETDSCONF");
    }
    if (!file_.empty()) ::unlink(file_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
}

}  // namespace schemalift
