// The system side of the host on Linux (POSIX): native files with advisory locks, directory
// listing with Windows-like patterns over GBK names, paths and the current directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "config_dirs.h"
#include "host.h"
#include "native_file.h"
#include "session.h"

namespace schemalift {

void wipe_memory(void* data, std::size_t size) { explicit_bzero(data, size); }

using namespace native;

// The lock is an advisory flock taken without waiting: a lock that keeps others from
// writing (ReadWrite, Read, and Write for a writer) is exclusive; Write for a reader is
// shared, which keeps exclusive lockers (writers) out. A file that another holder has
// locked against us does not open, as a sharing violation on Windows.
std::optional<NativeFile> NativeFile::open(const Text& path, FileAccess access, FileLock lock,
                                           WriteMode write_mode, Text& reason) {
    auto p = SystemHost::native_path(path);
    if (!p) {
        reason = not_gbk_reason();
        return std::nullopt;
    }
    // Opened without blocking, so that a FIFO or a device in place of the file cannot hold
    // the tool up; only a regular file is kept, and then reads block as usual.
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (access == FileAccess::Read) {
        flags |= O_RDONLY;
    } else {
        flags |= O_WRONLY | O_CREAT | (write_mode == WriteMode::Replace ? 0 : O_APPEND);
    }
    const int fd = ::open(p->c_str(), flags, 0666);
    NativeFile f(fd);
    if (fd < 0) {
        reason = open_failure_reason(*p, errno);
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        reason = not_regular_reason();
        return std::nullopt;
    }
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        reason = open_failure_reason(*p, errno);
        return std::nullopt;
    }
    int op = LOCK_EX;
    switch (lock) {
        case FileLock::ReadWrite:
        case FileLock::Read: op = LOCK_EX; break;
        case FileLock::Write: op = access == FileAccess::Write ? LOCK_EX : LOCK_SH; break;
    }
    if (flock(fd, op | LOCK_NB) != 0) {
        reason = errno == EWOULDBLOCK ? locked_reason() : open_failure_reason(*p, errno);
        return std::nullopt;
    }
    // Replace truncates only once the lock is held, so a refused open destroys nothing.
    if (access == FileAccess::Write && write_mode == WriteMode::Replace && ftruncate(fd, 0) != 0) {
        reason = open_failure_reason(*p, errno);
        return std::nullopt;
    }
    return f;
}

long NativeFile::read(char* buf, std::size_t n) {
    for (;;) {
        ssize_t r = ::read(static_cast<int>(handle_), buf, n);
        if (r >= 0) return static_cast<long>(r);
        if (errno != EINTR) return -1;
    }
}

bool NativeFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t w = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
}

bool NativeFile::close() {
    if (handle_ == kNone) return true;
    return ::close(static_cast<int>(std::exchange(handle_, kNone))) == 0;
}

namespace {

// Glob over GBK names: '*' any run of characters, '?' one character (one or two bytes);
// ASCII letters match regardless of case, as file patterns do on Windows.
bool glob_match(std::string_view pat, std::string_view name) {
    auto char_len = [](std::string_view s, std::size_t i) -> std::size_t {
        return (text::is_lead_byte(static_cast<unsigned char>(s[i])) && i + 1 < s.size()) ? 2 : 1;
    };
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    std::size_t p = 0, n = 0;
    std::size_t star_p = std::string_view::npos, star_n = 0;
    while (n < name.size()) {
        if (p < pat.size() && pat[p] == '*') {
            star_p = ++p;
            star_n = n;
            continue;
        }
        if (p < pat.size()) {
            const std::size_t nl = char_len(name, n);
            if (pat[p] == '?') {
                p += 1;
                n += nl;
                continue;
            }
            const std::size_t pl = char_len(pat, p);
            if (pl == nl &&
                (pl == 2 ? pat.substr(p, 2) == name.substr(n, 2) : fold(pat[p]) == fold(name[n]))) {
                p += pl;
                n += nl;
                continue;
            }
        }
        if (star_p == std::string_view::npos) return false;
        p = star_p;
        star_n += char_len(name, star_n);
        n = star_n;
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    return p == pat.size();
}

// Splits "dir\*.sql" or "dir/*.sql" into the directory (with its separator) and the pattern.
// A separator is an ASCII '\' or '/' that is not the trail byte of a double-byte character.
std::pair<Text, Text> split_pattern(const Text& pattern) {
    std::size_t last = std::string::npos;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        auto c = static_cast<unsigned char>(pattern[i]);
        if (text::is_lead_byte(c) && i + 1 < pattern.size()) {
            ++i;
        } else if (c == '\\' || c == '/') {
            last = i;
        }
    }
    if (last == std::string::npos) return {Text{}, pattern};
    return {pattern.substr(0, last + 1), pattern.substr(last + 1)};
}

}  // namespace

Text open_failure_reason(const std::string& native, int error) {
    if (error == EACCES || error == EPERM) return denied_reason();
    if (error == ENXIO || error == EISDIR) return not_regular_reason();
    if (error == ENOENT) {
        struct stat st {};
        if (::lstat(native.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return gbk(u8"是指向不存在的文件的符号链接");
        return missing_reason();
    }
    return text::from_utf8(std::strerror(error));
}

bool read_config_file(const std::string& path, std::string& content, struct stat& st, Text& reason) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        reason = open_failure_reason(path, errno);
        return false;
    }
    NativeFile file(fd);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        reason = not_regular_reason();
        return false;
    }
    content.clear();
    content.reserve(static_cast<std::size_t>(st.st_size) + 1);
    char buffer[4096];
    long n = 0;
    while ((n = file.read(buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(n));
    explicit_bzero(buffer, sizeof buffer);
    if (n < 0) reason = text::from_utf8(std::strerror(errno));
    return n == 0;
}

Result<std::string> SystemHost::native_path(const Text& path) {
    using Path = Result<std::string>;
    Text p = path;
    for (std::size_t i = 0; i < p.size(); ++i) {
        auto c = static_cast<unsigned char>(p[i]);
        if (text::is_lead_byte(c) && i + 1 < p.size()) {
            ++i;
        } else if (c == '\\') {
            p[i] = '/';
        }
    }
    auto utf8 = text::to_utf8_exact(p);
    if (!utf8) return Path::failure("the path is not valid GBK text");
    if (utf8->find('\0') != std::string::npos) return Path::failure("the path holds a zero byte");
    return std::move(*utf8);
}

Text SystemHost::current_directory() {
    std::string buf(4096, '\0');
    while (getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return {};
        buf.resize(buf.size() * 2);
    }
    buf.resize(std::strlen(buf.c_str()));
    return text::from_utf8(buf);
}

bool SystemHost::file_exists(const Text& path) {
    auto p = native_path(path);
    struct stat st {};
    return p && ::stat(p->c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::int64_t SystemHost::file_length(const Text& path) {
    auto p = native_path(path);
    struct stat st {};
    if (!p || ::stat(p->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

Result<std::vector<Text>> SystemHost::list_files(const Text& pattern) {
    using Listing = Result<std::vector<Text>>;
    unspellable_.clear();
    std::vector<Text> names;
    const auto [dir, glob] = split_pattern(pattern);
    auto native_dir = native_path(dir.empty() ? Text("./") : dir);
    if (!native_dir) return Listing::failure("the directory is not valid text");
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(native_dir->c_str()), &closedir);
    if (!d) return Listing::failure(std::strerror(errno));
    const int dfd = dirfd(d.get());
    while (dirent* e = readdir(d.get())) {
        std::string_view n(e->d_name);
        if (n.empty() || n[0] == '.') continue;  // dot files are hidden
        struct stat st {};
        if (fstatat(dfd, e->d_name, &st, 0) != 0) continue;
        // Owner-write permission is the counterpart of the absent read-only attribute.
        if (!S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR)) continue;
        auto name = text::from_utf8_exact(n);  // a name the tool cannot spell is not listed
        if (!name) {
            if (Text shown = text::from_utf8(n); glob_match(glob, shown))
                unspellable_.push_back(std::move(shown));
            continue;
        }
        if (!glob_match(glob, *name)) continue;
        names.push_back(std::move(*name));
    }
    std::sort(names.begin(), names.end(), text::less_ignore_case);
    return names;
}

}  // namespace schemalift
