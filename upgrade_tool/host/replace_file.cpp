#include "replace_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "host.h"

#ifdef _WIN32
#include "win32.h"
#else
#include <fcntl.h>
#include <libgen.h>
#include <sys/types.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace schemalift {
namespace {

using Step = ReplaceFileError::Step;

Status<ReplaceFileError> failed(Step step, std::string cause) {
    return Status<ReplaceFileError>::failure({step, std::move(cause)});
}

#ifdef _WIN32

std::string last_error_text() { return "Windows error " + std::to_string(GetLastError()); }

std::optional<std::wstring> wide_path(const Text& path) {
    auto w = text::to_utf16_exact(path);
    if (!w) return std::nullopt;
    return std::wstring(w->begin(), w->end());
}

// Writes content whole into the new file from (created as creation says), flushed and closed;
// on a failure the file is deleted.
Status<ReplaceFileError> write_temporary(const std::wstring& from, std::string_view content, DWORD share,
                                         DWORD creation) {
    HANDLE h = CreateFileW(from.c_str(), GENERIC_WRITE, share, nullptr, creation, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failed(Step::WriteTemporary, last_error_text());
    bool ok = true;
    for (std::size_t at = 0; ok && at < content.size();) {
        DWORD put = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - at, 1u << 30));
        ok = WriteFile(h, content.data() + at, chunk, &put, nullptr) && put > 0;
        at += put;
    }
    ok = ok && FlushFileBuffers(h);
    std::string cause = ok ? std::string() : last_error_text();
    ok = CloseHandle(h) && ok;
    if (!ok) {
        DeleteFileW(from.c_str());
        return failed(Step::WriteTemporary, cause.empty() ? last_error_text() : cause);
    }
    return {};
}

#else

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

#endif

}  // namespace

Status<ReplaceFileError> replace_file(const Text& path, std::string_view content) {
    const Text temp_path = path + ".tmp";
#ifdef _WIN32
    const auto to = wide_path(path);
    const auto from = wide_path(temp_path);
    if (!to || !from) return failed(Step::WriteTemporary, "the path is not valid text");
    if (auto st = write_temporary(*from, content, FILE_SHARE_READ, CREATE_ALWAYS); !st) return st;
    // MOVEFILE_WRITE_THROUGH returns only once the move is on disk.
    if (!MoveFileExW(from->c_str(), to->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const std::string cause = last_error_text();
        DeleteFileW(from->c_str());
        return failed(Step::Rename, cause);
    }
    return {};
#else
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
#endif
}

namespace {

// A temporary name beside path that no other writer of this or another process uses.
Text private_temporary(const Text& path) {
    static std::atomic<unsigned long> counter{0};
#ifdef _WIN32
    const unsigned long pid = GetCurrentProcessId();
#else
    const unsigned long pid = static_cast<unsigned long>(::getpid());
#endif
    return path + "." + std::to_string(pid) + "-" + std::to_string(++counter) + ".tmp";
}

}  // namespace

Status<ReplaceFileError> create_file(const Text& path, std::string_view content) {
    const Text temp_path = private_temporary(path);
#ifdef _WIN32
    const auto to = wide_path(path);
    const auto from = wide_path(temp_path);
    if (!to || !from) return failed(Step::WriteTemporary, "the path is not valid text");
    if (auto st = write_temporary(*from, content, 0, CREATE_NEW); !st) return st;
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
    if (!MoveFileExW(from->c_str(), to->c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        const std::string cause = last_error_text();
        DeleteFileW(from->c_str());
        return failed(error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Step::Exists : Step::Rename, cause);
    }
    return {};
#else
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
#endif
}

}  // namespace schemalift
