// replace_file on Linux (POSIX); replace_file.h says what it promises.
#include <fcntl.h>
#include <libgen.h>
#include <sys/types.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host.h"
#include "replace_file.h"

namespace schemalift {
namespace {

using Step = ReplaceFileError::Step;

Status<ReplaceFileError> failed(Step step, std::string cause) {
    return Status<ReplaceFileError>::failure({step, std::move(cause)});
}

std::string errno_text(int error) { return std::strerror(error); }

// Writes content whole to fd.
bool write_all(int fd, std::string_view content) {
    for (std::size_t at = 0; at < content.size();) {
        const ssize_t n = ::write(fd, content.data() + at, content.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Flushes the directory that holds path, so that a rename in it is on disk.
bool flush_directory_of(const std::string& path) {
    std::string copy = path;
    const int fd = ::open(dirname(copy.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// A temporary name beside path that no other writer of this or another process uses.
Text private_temporary(const Text& path) {
    static std::atomic<unsigned long> counter{0};
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    return path + "." + std::to_string(pid) + "-" + std::to_string(++counter) + ".tmp";
}

}  // namespace

Status<ReplaceFileError> replace_file(const Text& path, std::string_view content) {
    const Text temp_path = path + ".tmp";
    const auto to = SystemHost::native_path(path);
    const auto from = SystemHost::native_path(temp_path);
    if (!to || !from) return failed(Step::WriteTemporary, (to ? from : to).error());
    // 0666 less the umask, as any new file of the user's gets.
    const int fd = ::open(from->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return failed(Step::WriteTemporary, errno_text(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);  // another writer's file, or not a file: left as it is
        return failed(Step::WriteTemporary, errno_text(error));
    }
    // Truncated only once the lock is held, so another writer's temporary file stays whole.
    bool ok = ftruncate(fd, 0) == 0 && write_all(fd, content);
    ok = ok && fsync(fd) == 0;
    int error = errno;
    if (ok && std::rename(from->c_str(), to->c_str()) != 0) {
        error = errno;
        ::unlink(from->c_str());
        ::close(fd);
        return failed(Step::Rename, errno_text(error));
    }
    if (!ok) ::unlink(from->c_str());
    ::close(fd);  // after the rename: no other writer takes the name over in between
    if (!ok) return failed(Step::WriteTemporary, errno_text(error));
    // The new file is in place whatever the directory's flush gives: a failure there is not
    // one of the replacement, which the caller could only misreport as "old file kept".
    (void)flush_directory_of(*to);
    return {};
}

Status<ReplaceFileError> create_file(const Text& path, std::string_view content) {
    const Text temp_path = private_temporary(path);
    const auto to = SystemHost::native_path(path);
    const auto from = SystemHost::native_path(temp_path);
    if (!to || !from) return failed(Step::WriteTemporary, (to ? from : to).error());
    const int fd = ::open(from->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return failed(Step::WriteTemporary, errno_text(errno));
    bool ok = write_all(fd, content);
    ok = ok && fsync(fd) == 0;
    int error = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(from->c_str());
        return failed(Step::WriteTemporary, errno_text(error));
    }
    // link() gives the name only when it is free; the temporary name goes either way.
    const bool linked = ::link(from->c_str(), to->c_str()) == 0;
    error = errno;
    ::unlink(from->c_str());
    if (!linked) return failed(error == EEXIST ? Step::Exists : Step::Rename, errno_text(error));
    (void)flush_directory_of(*to);
    return {};
}

Result<native::NativeFile, ReplaceFileError> create_append_file(const Text& path) {
    using Created = Result<native::NativeFile, ReplaceFileError>;
    const auto native = SystemHost::native_path(path);
    if (!native) return Created::failure({Step::WriteTemporary, native.error()});
    const int fd =
        ::open(native->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return Created::failure({errno == EEXIST ? Step::Exists : Step::WriteTemporary, errno_text(errno)});
    native::NativeFile file(fd);
    // The mark that it is being written: the lock goes with the descriptor, also when the
    // process is killed.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return Created::failure({Step::WriteTemporary, errno_text(errno)});
    return file;
}

bool held_for_appending(const Text& path) {
    const auto native = SystemHost::native_path(path);
    if (!native) return false;
    const int fd = ::open(native->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

bool flush_to_disk(native::NativeFile& file, const Text& directory_of) {
    bool ok = fdatasync(static_cast<int>(file.handle())) == 0;
    if (!directory_of.empty())
        if (const auto native = SystemHost::native_path(directory_of)) ok = flush_directory_of(*native) && ok;
    return ok;
}

}  // namespace schemalift
