// What the POSIX and the Win32 halves of the system host share: a native file handle with its
// open, read, write and close (system_host_posix.cpp, system_host_win32.cpp) and the reasons a
// file did not open, as the user reads them (GBK).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "host.h"

namespace schemalift::native {

Text not_gbk_reason();
Text not_regular_reason();
Text locked_reason();
Text denied_reason();
Text missing_reason();

// One open file of the system: a descriptor on Linux, a HANDLE on Windows. Both mark "none"
// with -1 (INVALID_HANDLE_VALUE), so the handle is kept as an integer wide enough for either.
class NativeFile {
public:
    NativeFile() = default;
    explicit NativeFile(std::intptr_t handle) : handle_(handle) {}
    NativeFile(NativeFile&& o) noexcept : handle_(std::exchange(o.handle_, kNone)) {}
    NativeFile& operator=(NativeFile&& o) noexcept {
        if (this != &o) {
            close();
            handle_ = std::exchange(o.handle_, kNone);
        }
        return *this;
    }
    ~NativeFile() { close(); }

    // Opens path with the lock that says what other programs may still do while it is open;
    // nullopt, with why in reason, when it does not open. Only regular files open.
    static std::optional<NativeFile> open(const Text& path, FileAccess access, FileLock lock,
                                          WriteMode write_mode, Text& reason);
    // Bytes read, 0 at end, -1 on error.
    long read(char* buf, std::size_t n);
    bool write(std::string_view bytes);
    bool close();

    std::intptr_t handle() const { return handle_; }

private:
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;
};

}  // namespace schemalift::native
