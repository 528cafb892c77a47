// The system side of the host on Windows: native files with share modes, directory listing
// with FindFirstFileW, paths and the current directory.
#include <algorithm>
#include <cwchar>
#include <string>

#include "host.h"
#include "native_file.h"
#include "session.h"
#include "win32.h"

namespace schemalift {

void wipe_memory(void* data, std::size_t size) { SecureZeroMemory(data, size); }

using namespace native;

namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

// Share modes say what other programs may still do while the file is open.
std::optional<NativeFile> NativeFile::open(const Text& path, FileAccess access, FileLock lock,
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
    HANDLE h = CreateFileW(w.c_str(), desired, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        reason = e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION ? locked_reason()
                 : e == ERROR_ACCESS_DENIED                                ? denied_reason()
                 : e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND
                     ? missing_reason()
                     : Text("Windows error " + std::to_string(e));
        return std::nullopt;
    }
    NativeFile f(reinterpret_cast<std::intptr_t>(h));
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

long NativeFile::read(char* buf, std::size_t n) {
    DWORD got = 0;
    if (!ReadFile(as_handle(handle_), buf, static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), &got,
                  nullptr))
        return -1;
    return static_cast<long>(got);
}

bool NativeFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD put = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!WriteFile(as_handle(handle_), bytes.data(), chunk, &put, nullptr) || put == 0) return false;
        bytes.remove_prefix(put);
    }
    return true;
}

bool NativeFile::close() {
    if (handle_ == kNone) return true;
    return CloseHandle(as_handle(std::exchange(handle_, kNone))) != 0;
}

Result<std::string> SystemHost::native_path(const Text& path) {
    using Path = Result<std::string>;
    auto utf8 = text::to_utf8_exact(path);
    if (!utf8) return Path::failure("the path is not valid GBK text");
    return std::move(*utf8);
}

Text SystemHost::current_directory() {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return {};
    std::wstring w(n, L'\0');
    n = GetCurrentDirectoryW(n, w.data());
    w.resize(n);
    return text::from_utf16(std::u16string(w.begin(), w.end()));
}

bool SystemHost::file_exists(const Text& path) {
    auto w = text::to_utf16_exact(path);
    if (!w) return false;
    std::wstring ws(w->begin(), w->end());
    DWORD a = GetFileAttributesW(ws.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::int64_t SystemHost::file_length(const Text& path) {
    auto w = text::to_utf16_exact(path);
    if (!w) return -1;
    std::wstring ws(w->begin(), w->end());
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(ws.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return -1;
    return (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

Result<std::vector<Text>> SystemHost::list_files(const Text& pattern) {
    using Listing = Result<std::vector<Text>>;
    unspellable_.clear();
    std::vector<Text> names;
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
    constexpr DWORD kSkip =
        FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;
    do {
        if (data.dwFileAttributes & kSkip) continue;
        std::u16string n(data.cFileName, data.cFileName + wcslen(data.cFileName));
        if (auto name = text::from_utf16_exact(n))
            names.push_back(std::move(*name));
        else
            unspellable_.push_back(text::from_utf16(n));  // FindFirstFileW matched it already
    } while (FindNextFileW(h, &data));
    FindClose(h);
    std::sort(names.begin(), names.end(), text::less_ignore_case);
    return names;
}

}  // namespace schemalift
