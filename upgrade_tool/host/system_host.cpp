// The system side of the host on every platform: the tool's file handles over native files,
// with line and stream reads. The native files, listing, paths and the current directory are the
// platform's (system_host_posix.cpp, system_host_win32.cpp); the registry in
// registry_posix.cpp and registry_win32.cpp.
#include <algorithm>
#include <climits>
#include <map>
#include <utility>

#include "host.h"
#include "native_file.h"

namespace schemalift {

namespace native {

Text not_gbk_reason() { return gbk(u8"路径不是有效的 GBK 文本"); }
Text not_regular_reason() { return gbk(u8"不是普通文件（管道、设备或目录）"); }
Text locked_reason() { return gbk(u8"文件被其他程序锁定"); }
Text denied_reason() { return gbk(u8"没有访问权限"); }
Text missing_reason() { return gbk(u8"文件不存在"); }

}  // namespace native

namespace {

using native::NativeFile;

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

}  // namespace

struct SystemHost::OpenFiles {
    std::map<int, OpenFile> files;
    int next_handle = 1;
};

SystemHost::SystemHost() : files_(std::make_unique<OpenFiles>()) {}
SystemHost::~SystemHost() = default;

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
        while (f.available() < static_cast<std::size_t>(kStreamPiece) && f.fill(error)) {}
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

}  // namespace schemalift
