// replace_file on Windows; replace_file.h says what it promises.
#include <algorithm>
#include <atomic>
#include <optional>
#include <string>

#include "replace_file.h"
#include "win32.h"

namespace schemalift {
namespace {

using Step = ReplaceFileError::Step;

Status<ReplaceFileError> failed(Step step, std::string cause) {
    return Status<ReplaceFileError>::failure({step, std::move(cause)});
}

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
    HANDLE h =
        CreateFileW(from.c_str(), GENERIC_WRITE, share, nullptr, creation, FILE_ATTRIBUTE_NORMAL, nullptr);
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

// A temporary name beside path that no other writer of this or another process uses.
Text private_temporary(const Text& path) {
    static std::atomic<unsigned long> counter{0};
    const unsigned long pid = GetCurrentProcessId();
    return path + "." + std::to_string(pid) + "-" + std::to_string(++counter) + ".tmp";
}

}  // namespace

Status<ReplaceFileError> replace_file(const Text& path, std::string_view content) {
    const Text temp_path = path + ".tmp";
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
}

Status<ReplaceFileError> create_file(const Text& path, std::string_view content) {
    const Text temp_path = private_temporary(path);
    const auto to = wide_path(path);
    const auto from = wide_path(temp_path);
    if (!to || !from) return failed(Step::WriteTemporary, "the path is not valid text");
    if (auto st = write_temporary(*from, content, 0, CREATE_NEW); !st) return st;
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
    if (!MoveFileExW(from->c_str(), to->c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        const std::string cause = last_error_text();
        DeleteFileW(from->c_str());
        return failed(
            error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Step::Exists : Step::Rename, cause);
    }
    return {};
}

Result<native::NativeFile, ReplaceFileError> create_append_file(const Text& path) {
    using Created = Result<native::NativeFile, ReplaceFileError>;
    const auto wide = wide_path(path);
    if (!wide) return Created::failure({Step::WriteTemporary, "the path is not valid text"});
    HANDLE h = CreateFileW(wide->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return Created::failure({error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS
                                     ? Step::Exists
                                     : Step::WriteTemporary,
                                 last_error_text()});
    }
    return native::NativeFile(reinterpret_cast<std::intptr_t>(h));
}

// A reader that lets no one else write fails while the writer holds the file open.
bool held_for_appending(const Text& path) {
    const auto wide = wide_path(path);
    if (!wide) return false;
    HANDLE h = CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

// Windows has no flush of a directory of its own: the file's flush is all there is.
bool flush_to_disk(native::NativeFile& file, const Text& /*directory_of*/) {
    return FlushFileBuffers(reinterpret_cast<HANDLE>(file.handle())) != 0;
}

}  // namespace schemalift
