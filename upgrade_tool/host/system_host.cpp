// The system side of the host: GBK text files with handles, directory listing and the
// current directory. Linux (POSIX) by default; the Windows code paths sit beside it under
// _WIN32. The registry lives in registry.cpp.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <utility>

#include "config_dirs.h"
#include "host.h"

#ifdef _WIN32
#include "win32.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace schemalift {
namespace {

// ---------------------------------------------------------------- why a file did not open

Text not_gbk_reason() { return gbk(u8"路径不是有效的 GBK 文本"); }
Text not_regular_reason() { return gbk(u8"不是普通文件（管道、设备或目录）"); }
Text locked_reason() { return gbk(u8"文件被其他程序锁定"); }
Text denied_reason() { return gbk(u8"没有访问权限"); }
Text missing_reason() { return gbk(u8"文件不存在"); }

// ---------------------------------------------------------------- native files

#ifdef _WIN32

class NativeFile {
public:
    NativeFile() = default;
    explicit NativeFile(HANDLE h) : h_(h) {}
    NativeFile(NativeFile&& o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
    NativeFile& operator=(NativeFile&& o) noexcept {
        if (this != &o) {
            close();
            h_ = std::exchange(o.h_, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    ~NativeFile() { close(); }

    // Share modes say what other programs may still do while the file is open.
    static std::optional<NativeFile> open(const Text& path, FileAccess access, FileLock lock,
                                          WriteMode write_mode, Text& reason) {
        auto wpath = text::to_utf16_exact(path);
        if (!wpath) {
            reason = not_gbk_reason();
            return std::nullopt;
        }
        std::wstring w(wpath->begin(), wpath->end());
        DWORD share = 0;
        switch (lock) {
            case FileLock::ReadWrite: share = 0; break;
            case FileLock::Read: share = FILE_SHARE_WRITE; break;
            case FileLock::Write: share = FILE_SHARE_READ; break;
        }
        DWORD desired = access == FileAccess::Read ? GENERIC_READ : GENERIC_WRITE;
        DWORD disposition = OPEN_EXISTING;
        if (access == FileAccess::Write)
            disposition = write_mode == WriteMode::Replace ? CREATE_ALWAYS : OPEN_ALWAYS;
        HANDLE h = CreateFileW(w.c_str(), desired, share, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            reason = e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION ? locked_reason()
                     : e == ERROR_ACCESS_DENIED                                 ? denied_reason()
                     : e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND  ? missing_reason()
                                                                                 : Text("Windows error " + std::to_string(e));
            return std::nullopt;
        }
        NativeFile f(h);
        // Only files on disk: a pipe or a device would block the tool or never end.
        if (GetFileType(h) != FILE_TYPE_DISK) {
            reason = not_regular_reason();
            return std::nullopt;
        }
        if (access == FileAccess::Write && write_mode == WriteMode::Append) {
            LARGE_INTEGER zero{};
            if (!SetFilePointerEx(h, zero, nullptr, FILE_END)) return std::nullopt;
        }
        return f;
    }

    // Bytes read, 0 at end, -1 on error.
    long read(char* buf, std::size_t n) {
        DWORD got = 0;
        if (!ReadFile(h_, buf, static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), &got, nullptr))
            return -1;
        return static_cast<long>(got);
    }
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            DWORD put = 0;
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
            if (!WriteFile(h_, bytes.data(), chunk, &put, nullptr) || put == 0) return false;
            bytes.remove_prefix(put);
        }
        return true;
    }
    bool close() {
        if (h_ == INVALID_HANDLE_VALUE) return true;
        bool ok = CloseHandle(h_) != 0;
        h_ = INVALID_HANDLE_VALUE;
        return ok;
    }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

#else

class NativeFile {
public:
    NativeFile() = default;
    explicit NativeFile(int fd) : fd_(fd) {}
    NativeFile(NativeFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    NativeFile& operator=(NativeFile&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~NativeFile() { close(); }

    // The lock is an advisory flock taken without waiting: a lock that keeps others from
    // writing (ReadWrite, Read, and Write for a writer) is exclusive; Write for a reader is
    // shared, which keeps exclusive lockers (writers) out. A file that another holder has
    // locked against us does not open, as a sharing violation on Windows.
    static std::optional<NativeFile> open(const Text& path, FileAccess access, FileLock lock,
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
        NativeFile f(::open(p->c_str(), flags, 0666));
        if (f.fd_ < 0) {
            reason = open_failure_reason(*p, errno);
            return std::nullopt;
        }
        struct stat st {};
        if (fstat(f.fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            reason = not_regular_reason();
            return std::nullopt;
        }
        if (fcntl(f.fd_, F_SETFL, fcntl(f.fd_, F_GETFL) & ~O_NONBLOCK) != 0) {
            reason = open_failure_reason(*p, errno);
            return std::nullopt;
        }
        int op = LOCK_EX;
        switch (lock) {
            case FileLock::ReadWrite:
            case FileLock::Read: op = LOCK_EX; break;
            case FileLock::Write: op = access == FileAccess::Write ? LOCK_EX : LOCK_SH; break;
        }
        if (flock(f.fd_, op | LOCK_NB) != 0) {
            reason = errno == EWOULDBLOCK ? locked_reason() : open_failure_reason(*p, errno);
            return std::nullopt;
        }
        // Replace truncates only once the lock is held, so a refused open destroys nothing.
        if (access == FileAccess::Write && write_mode == WriteMode::Replace && ftruncate(f.fd_, 0) != 0) {
            reason = open_failure_reason(*p, errno);
            return std::nullopt;
        }
        return f;
    }

    long read(char* buf, std::size_t n) {
        for (;;) {
            ssize_t r = ::read(fd_, buf, n);
            if (r >= 0) return static_cast<long>(r);
            if (errno != EINTR) return -1;
        }
    }
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t w = ::write(fd_, bytes.data(), bytes.size());
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(w));
        }
        return true;
    }
    bool close() {
        if (fd_ < 0) return true;
        bool ok = ::close(fd_) == 0;
        fd_ = -1;
        return ok;
    }

private:
    int fd_ = -1;
};

#endif

// One open tool file: the native file, its mode and the bytes read ahead for line mode.
struct OpenFile {
    NativeFile file;
    FileMode mode;
    FileAccess access;
    std::string buffer;  // read ahead, from buffer_pos on
    std::size_t buffer_pos = 0;
    bool at_end = false;

    // Reads more bytes into the buffer; false at end of file or on error (error set).
    bool fill(bool& error) {
        if (at_end) return false;
        if (buffer_pos > 0) {
            buffer.erase(0, buffer_pos);
            buffer_pos = 0;
        }
        constexpr std::size_t kChunk = 64 * 1024;
        const std::size_t old = buffer.size();
        buffer.resize(old + kChunk);
        long r = file.read(buffer.data() + old, kChunk);
        buffer.resize(old + static_cast<std::size_t>(std::max(r, 0L)));
        if (r < 0) error = true;
        if (r <= 0) at_end = true;
        return r > 0;
    }
    std::size_t available() const { return buffer.size() - buffer_pos; }
};

int clamp_count(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }

// ---------------------------------------------------------------- listing

#ifndef _WIN32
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
            if (pl == nl && (pl == 2 ? pat.substr(p, 2) == name.substr(n, 2) : fold(pat[p]) == fold(name[n]))) {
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
#endif

void sort_names(std::vector<Text>& names) {
    std::sort(names.begin(), names.end(), text::less_ignore_case);
}

}  // namespace

struct SystemHost::OpenFiles {
    std::map<int, OpenFile> files;
    int next_handle = 1;
};

SystemHost::SystemHost() : files_(std::make_unique<OpenFiles>()) {}
SystemHost::~SystemHost() = default;

#ifndef _WIN32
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
#endif

Result<std::string> SystemHost::native_path(const Text& path) {
    using Path = Result<std::string>;
#ifdef _WIN32
    auto utf8 = text::to_utf8_exact(path);
    if (!utf8) return Path::failure("the path is not valid GBK text");
    return std::move(*utf8);
#else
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
#endif
}

Text SystemHost::current_directory() {
#ifdef _WIN32
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return {};
    std::wstring w(n, L'\0');
    n = GetCurrentDirectoryW(n, w.data());
    w.resize(n);
    return text::from_utf16(std::u16string(w.begin(), w.end()));
#else
    std::string buf(4096, '\0');
    while (getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return {};
        buf.resize(buf.size() * 2);
    }
    buf.resize(std::strlen(buf.c_str()));
    return text::from_utf8(buf);
#endif
}

bool SystemHost::file_exists(const Text& path) {
#ifdef _WIN32
    auto w = text::to_utf16_exact(path);
    if (!w) return false;
    std::wstring ws(w->begin(), w->end());
    DWORD a = GetFileAttributesW(ws.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
#else
    auto p = native_path(path);
    struct stat st {};
    return p && ::stat(p->c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
#endif
}

std::int64_t SystemHost::file_length(const Text& path) {
#ifdef _WIN32
    auto w = text::to_utf16_exact(path);
    if (!w) return -1;
    std::wstring ws(w->begin(), w->end());
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(ws.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return -1;
    return (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
#else
    auto p = native_path(path);
    struct stat st {};
    if (!p || ::stat(p->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
    return static_cast<std::int64_t>(st.st_size);
#endif
}

int SystemHost::file_open(const Text& path, FileMode mode, FileAccess access, FileLock lock,
                          WriteMode write_mode) {
    file_error_.clear();
    auto f = NativeFile::open(path, access, lock, write_mode, file_error_);
    if (!f) return kFileError;
    if (files_->next_handle == INT_MAX) return kFileError;
    const int handle = files_->next_handle++;
    files_->files.emplace(handle, OpenFile{std::move(*f), mode, access, {}, 0, false});
    return handle;
}

int SystemHost::file_read(int handle, Text& target) {
    auto it = files_->files.find(handle);
    if (it == files_->files.end() || it->second.access != FileAccess::Read) return kFileError;
    OpenFile& f = it->second;
    bool error = false;
    if (f.mode == FileMode::Stream) {
        while (f.available() < static_cast<std::size_t>(kStreamPiece) && f.fill(error)) {
        }
        if (error) return kFileError;
        const std::size_t n = std::min<std::size_t>(f.available(), kStreamPiece);
        if (n == 0) return kFileEnd;
        target.assign(f.buffer, f.buffer_pos, n);
        f.buffer_pos += n;
        return static_cast<int>(n);
    }
    // Line mode: up to the next LF; a CR right before it belongs to the line break.
    std::size_t scanned = 0;
    std::size_t lf = std::string::npos;
    for (;;) {
        lf = f.buffer.find('\n', f.buffer_pos + scanned);
        if (lf != std::string::npos) break;
        scanned = f.available();
        if (!f.fill(error)) break;
    }
    if (error) return kFileError;
    if (lf == std::string::npos) {
        if (f.available() == 0) return kFileEnd;
        target.assign(f.buffer, f.buffer_pos, std::string::npos);  // last line without a break
        f.buffer_pos = f.buffer.size();
        return clamp_count(target.size());
    }
    std::size_t end = lf;
    if (end > f.buffer_pos && f.buffer[end - 1] == '\r') --end;
    target.assign(f.buffer, f.buffer_pos, end - f.buffer_pos);
    f.buffer_pos = lf + 1;
    return clamp_count(target.size());
}

int SystemHost::file_write(int handle, const Text& text) {
    auto it = files_->files.find(handle);
    if (it == files_->files.end() || it->second.access != FileAccess::Write) return kFileError;
    OpenFile& f = it->second;
    if (!f.file.write(text)) return kFileError;
    if (f.mode == FileMode::Line && !f.file.write("\r\n")) return kFileError;
    return clamp_count(text.size());
}

int SystemHost::file_close(int handle) {
    auto it = files_->files.find(handle);
    if (it == files_->files.end()) return kFileError;
    const bool ok = it->second.file.close();
    files_->files.erase(it);
    return ok ? 1 : kFileError;
}

Result<std::vector<Text>> SystemHost::list_files(const Text& pattern) {
    using Listing = Result<std::vector<Text>>;
    unspellable_.clear();
    std::vector<Text> names;
#ifdef _WIN32
    auto w = text::to_utf16_exact(pattern);
    if (!w) return Listing::failure("the pattern is not valid text");
    std::wstring ws(w->begin(), w->end());
    WIN32_FIND_DATAW data{};
    HANDLE h = FindFirstFileW(ws.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_NO_MORE_FILES) return names;
        return Listing::failure("Windows error " + std::to_string(e));
    }
    constexpr DWORD kSkip = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                            FILE_ATTRIBUTE_DIRECTORY;
    do {
        if (data.dwFileAttributes & kSkip) continue;
        std::u16string n(data.cFileName, data.cFileName + wcslen(data.cFileName));
        if (auto name = text::from_utf16_exact(n)) names.push_back(std::move(*name));
        else unspellable_.push_back(text::from_utf16(n));  // FindFirstFileW matched it already
    } while (FindNextFileW(h, &data));
    FindClose(h);
#else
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
            if (Text shown = text::from_utf8(n); glob_match(glob, shown)) unspellable_.push_back(std::move(shown));
            continue;
        }
        if (!glob_match(glob, *name)) continue;
        names.push_back(std::move(*name));
    }
#endif
    sort_names(names);
    return names;
}

}  // namespace schemalift
