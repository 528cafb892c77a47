// The terminal's echo switched off for a scope (console_posix.cpp, console_win32.cpp).
#pragma once

#include <memory>

namespace schemalift::console {

class EchoOff {
public:
    EchoOff();
    ~EchoOff();
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// Whether the line break typed at the end of a line read without echo goes unshown, so that
// the reader writes one itself (a POSIX terminal echoes it with ECHONL; a Windows console does
// not).
#if defined(_WIN32)
inline constexpr bool kEchoOffSwallowsLineBreak = true;
#else
inline constexpr bool kEchoOffSwallowsLineBreak = false;
#endif

}  // namespace schemalift::console
