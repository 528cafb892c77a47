// The console on Windows: the console's echo through its input mode, and the relay of UTF-8
// output to the console's wide interface.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "console.h"
#include "console_platform.h"
#include "text.h"
#include "win32.h"

namespace schemalift::console {

namespace {

bool is_console(HANDLE h) {
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// Standard output and standard error while a ConsoleOutput relays them: consoles, though their
// descriptors are now the relay's pipe.
std::array<std::atomic<bool>, 2> relayed{};

constexpr std::array<DWORD, 2> kStdHandles{STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
constexpr std::array<int, 2> kDescriptors{1, 2};
constexpr std::string_view kEraseToEndOfLine = "\x1b[K";

// How much of pending can go to the console now: everything but an unfinished UTF-8 character
// or an unfinished "ESC [ K" at its end, which wait for the next read.
std::size_t complete_prefix(std::string_view pending) {
    std::size_t n = pending.size();
    // The last character's first byte, at most three continuation bytes back.
    std::size_t start = n;
    for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(pending[n - back]);
        if ((c & 0xC0) != 0x80) {
            start = n - back;
            break;
        }
    }
    if (start < n) {
        const auto lead = static_cast<unsigned char>(pending[start]);
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (n - start < length) n = start;
    }
    for (std::size_t keep = kEraseToEndOfLine.size() - 1; keep >= 1; --keep) {
        if (n >= keep && pending.substr(n - keep, keep) == kEraseToEndOfLine.substr(0, keep)) {
            n -= keep;
            break;
        }
    }
    return n;
}

// Blanks the console's line from the cursor to its end; the cursor stays.
void erase_to_end_of_line(HANDLE console) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(console, &info)) return;
    const DWORD count =
        static_cast<DWORD>(std::max<SHORT>(0, static_cast<SHORT>(info.dwSize.X - info.dwCursorPosition.X)));
    DWORD done = 0;
    FillConsoleOutputCharacterW(console, L' ', count, info.dwCursorPosition, &done);
    FillConsoleOutputAttribute(console, info.wAttributes, count, info.dwCursorPosition, &done);
}

void write_wide(HANDLE console, std::string_view utf8) {
    // UTF-8 the tool wrote from its own text (GBK) back to that text, then to UTF-16.
    const std::u16string wide = text::to_utf16(text::from_utf8(utf8));
    // Older consoles refuse a single write larger than their shared buffer: pieces of 8 KiB.
    constexpr std::size_t kPiece = 4096;
    for (std::size_t at = 0; at < wide.size(); at += kPiece) {
        const std::size_t count = std::min(kPiece, wide.size() - at);
        DWORD written = 0;
        WriteConsoleW(console, wide.data() + at, static_cast<DWORD>(count), &written, nullptr);
    }
}

void write_console(HANDLE console, std::string_view utf8) {
    for (;;) {
        const std::size_t erase = utf8.find(kEraseToEndOfLine);
        write_wide(console, utf8.substr(0, erase));
        if (erase == std::string_view::npos) return;
        erase_to_end_of_line(console);
        utf8.remove_prefix(erase + kEraseToEndOfLine.size());
    }
}

}  // namespace

namespace platform {

// A console, not merely a character device: _isatty says yes to NUL as well. Standard output and
// standard error that the relay carries count as the consoles they were.
bool is_terminal(int fd) {
    switch (fd) {
        case 0: return is_console(GetStdHandle(STD_INPUT_HANDLE));
        case 1: return relayed[0] || is_console(GetStdHandle(STD_OUTPUT_HANDLE));
        case 2: return relayed[1] || is_console(GetStdHandle(STD_ERROR_HANDLE));
        default: return is_console(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
    }
}

struct EchoOff::Saved {
    HANDLE handle = nullptr;
    DWORD mode = 0;
};

EchoOff::EchoOff() {
    auto saved = std::make_unique<Saved>();
    saved->handle = GetStdHandle(STD_INPUT_HANDLE);
    if (!GetConsoleMode(saved->handle, &saved->mode)) return;
    if (SetConsoleMode(saved->handle, saved->mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)))
        saved_ = std::move(saved);
}

EchoOff::~EchoOff() {
    if (saved_) SetConsoleMode(saved_->handle, saved_->mode);
}

// The console echoes nothing of the hidden line, not even its end.
void end_hidden_line() { std::fputs("\n", stderr); }

}  // namespace platform

struct ConsoleOutput::Relay {
    HANDLE console = nullptr;  // the console, for the thread (a handle of its own)
    HANDLE pipe_read = nullptr;
    std::array<int, 2> saved{-1, -1};  // the consoles' descriptors as they were, to put back
    std::thread thread;
    std::atomic<bool> drained{false};

    ~Relay() {
        if (pipe_read) CloseHandle(pipe_read);
        if (console) CloseHandle(console);
    }

    void run() {
        std::string pending;
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(pipe_read, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            pending.append(buffer, got);
            const std::size_t ready = complete_prefix(pending);
            write_console(console, std::string_view(pending).substr(0, ready));
            pending.erase(0, ready);
        }
        write_console(console, pending);  // the writers are gone: the rest as it is
    }

    // Puts the consoles' descriptors back, which closes the pipe's last writing ends: the
    // thread reads to the end, writes it and stops. Once only.
    void drain() {
        if (drained.exchange(true)) return;
        std::cout.flush();
        std::cerr.flush();
        std::fflush(stdout);
        std::fflush(stderr);
        for (std::size_t i = 0; i < 2; ++i) {
            if (saved[i] == -1) continue;
            const int fd = kDescriptors[i];
            if (relayed[i] && _dup2(saved[i], fd) == 0)
                SetStdHandle(kStdHandles[i], reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
            _close(saved[i]);
            saved[i] = -1;
            relayed[i] = false;
        }
        if (thread.joinable()) thread.join();
    }
};

namespace {

// The relay at work, for a program that ends through exit() instead of returning from its entry.
std::atomic<ConsoleOutput::Relay*> active_relay{nullptr};

void drain_at_exit() {
    if (ConsoleOutput::Relay* relay = active_relay.exchange(nullptr)) relay->drain();
}

}  // namespace

ConsoleOutput::ConsoleOutput() {
    std::array<bool, 2> to_relay{};
    HANDLE first = nullptr;
    for (std::size_t i = 0; i < 2; ++i) {
        HANDLE h = GetStdHandle(kStdHandles[i]);
        to_relay[i] = is_console(h) && _get_osfhandle(kDescriptors[i]) != -1;
        if (to_relay[i] && !first) first = h;
    }
    if (!first) return;

    auto relay = std::make_unique<Relay>();
    HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, first, self, &relay->console, 0, FALSE, DUPLICATE_SAME_ACCESS)) return;
    HANDLE pipe_write = nullptr;
    if (!CreatePipe(&relay->pipe_read, &pipe_write, nullptr, 64 * 1024)) return;
    // The pipe's descriptor in text mode, as the console's were: LF goes out as CR LF.
    const int pipe_fd = _open_osfhandle(reinterpret_cast<intptr_t>(pipe_write), _O_TEXT | _O_WRONLY);
    if (pipe_fd == -1) {
        CloseHandle(pipe_write);
        return;
    }
    // The reader first: without it, nothing may be written into the pipe.
    try {
        relay->thread = std::thread([r = relay.get()] { r->run(); });
    } catch (const std::system_error&) {
        _close(pipe_fd);
        return;  // the streams stay as they are
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    for (std::size_t i = 0; i < 2; ++i) {
        if (!to_relay[i]) continue;
        const int fd = kDescriptors[i];
        relay->saved[i] = _dup(fd);
        if (relay->saved[i] == -1 || _dup2(pipe_fd, fd) != 0) continue;
        SetStdHandle(kStdHandles[i], reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
        relayed[i] = true;
    }
    _close(pipe_fd);
    // A pipe would make standard output fully buffered: each write goes on at once, in the
    // order of the two streams, as on the console.
    if (relayed[0]) std::setvbuf(stdout, nullptr, _IONBF, 0);
    relay_ = std::move(relay);
    active_relay = relay_.get();
    static const bool registered = std::atexit(drain_at_exit) == 0;
    (void)registered;
}

ConsoleOutput::~ConsoleOutput() {
    if (!relay_) return;
    active_relay = nullptr;
    relay_->drain();
}

}  // namespace schemalift::console
