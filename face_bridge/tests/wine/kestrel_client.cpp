// A 32-bit test client for kestrel.dll, run under Wine. It does what a point-of-sale client
// does: loads kestrel.dll with LoadLibrary, finds the three exports with GetProcAddress and
// calls them with the standard calling convention. The stand-in WxpayFaceSDK.dll next to it
// answers as the client tells it.
//
//   kestrel_client cases          every behaviour case; each call also checks that the
//                                 callee removed exactly its arguments from the stack
//   kestrel_client memory         10,000 cycles of call, parse and release leave the
//                                 process's memory where it started
//   kestrel_client missing-sdk    kestrel.dll must not load (run where WxpayFaceSDK.dll is absent)
//   kestrel_client echo REQUEST   one call; prints "result=R size=S response=TEXT"
//
// Exit code 0 when every check passed.

#include <windows.h>
#include <psapi.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "bridge_cases.h"
#include "kestrel.h"

// Calls fn with `count` 32-bit arguments pushed right to left, as the standard calling
// convention does, and stores by how many bytes the stack pointer after the call differs
// from the stack pointer before the arguments were pushed: 0 when the callee removed exactly
// its own arguments.
extern "C" int __cdecl kestrel_call_checked(FARPROC fn, const std::uint32_t* args, int count, int* esp_shift);
// The frame holds fn at 8(%ebp), args at 12, count at 16 and esp_shift at 20. count is decremented
// before each push, so args[count-1] goes first and args[0] ends on top, where the callee expects
// its first parameter. %edi keeps the stack pointer from before the pushes, because a callee must
// preserve that register. Two 4-byte arguments left behind give -8. Afterwards %esp is reset from
// %edi, so the saved registers pop correctly whatever the callee removed, and %eax is not touched,
// so fn's result becomes the return value.
asm(R"(
    .text
    .globl _kestrel_call_checked
_kestrel_call_checked:
    pushl %ebp
    movl  %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl  12(%ebp), %esi
    movl  16(%ebp), %ecx
    movl  %esp, %edi
1:  testl %ecx, %ecx
    jz    2f
    decl  %ecx
    pushl (%esi,%ecx,4)
    jmp   1b
2:  call  *8(%ebp)
    movl  %esp, %ecx
    subl  %edi, %ecx
    movl  20(%ebp), %edx
    movl  %ecx, (%edx)
    movl  %edi, %esp
    popl  %edi
    popl  %esi
    popl  %ebx
    popl  %ebp
    ret
)");

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
    if (!ok) {
        ++failures;
        std::printf("FAIL: %s\n", what.c_str());
    }
}

template <typename T>
void check_eq(const T& actual, const T& expected, const std::string& what) {
    check(actual == expected,
          what + ": got " + std::to_string(actual) + ", expected " + std::to_string(expected));
}

std::string show(const std::string& bytes) {
    std::string out;
    char hex[8];
    // unsigned char keeps a byte such as 0xD4 at 212; as a negative char it would format as
    // FFFFFFD4 and not fit hex.
    for (const unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

void check_bytes(const std::string& actual, const std::string& expected, const std::string& what) {
    check(actual == expected, what + ": got \"" + show(actual) + "\", expected \"" + show(expected) + "\"");
}

// Only in a 32-bit process does a pointer fit this type without loss, and the stack slot it fills
// is 32 bits wide.
template <typename T>
std::uint32_t arg(T* pointer) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}
std::uint32_t arg(int value) { return static_cast<std::uint32_t>(value); }

// The three exports, called the way a point-of-sale client calls them.
using CallFaceServiceFn = int(__stdcall*)(const char*, int, void**, int*);
using ParseStringFn = int(__stdcall*)(void*, char*, int);
using ReleaseStringFn = int(__stdcall*)(void*);

// Two ways to call the same exports: call, parse and release go through kestrel_call_checked and
// verify the stack on every call, while the typed_ functions give plain function pointers for the
// memory cycles.
struct Kestrel {
    FARPROC call_face_service = nullptr;
    FARPROC parse_string = nullptr;
    FARPROC release_string = nullptr;

    // Takes the arguments in declaration order; kestrel_call_checked reverses them as it pushes.
    // shift starts at -1 so that a value never stored would fail the comparison with 0.
    int checked(FARPROC fn, const char* name, std::initializer_list<std::uint32_t> args) const {
        int shift = -1;
        const std::vector<std::uint32_t> stack(args);
        const int result = kestrel_call_checked(fn, stack.data(), static_cast<int>(stack.size()), &shift);
        check_eq(shift, 0, std::string(name) + " stack pointer shift after the call");
        return result;
    }
    int call(const char* request, int length, void** handle, int* size) const {
        return checked(call_face_service, "PBwxpayCallFaceService",
                       {arg(request), arg(length), arg(handle), arg(size)});
    }
    int parse(void* handle, char* buffer, int length) const {
        return checked(parse_string, "ParseString", {arg(handle), arg(buffer), arg(length)});
    }
    int release(void* handle) const { return checked(release_string, "ReleaseString", {arg(handle)}); }

    // The __stdcall in the pointer type matters: the compiler then leaves the arguments for the
    // callee to remove. With a C-convention type both sides would adjust the stack.
    CallFaceServiceFn typed_call() const {
        return reinterpret_cast<CallFaceServiceFn>(reinterpret_cast<void*>(call_face_service));
    }
    ParseStringFn typed_parse() const {
        return reinterpret_cast<ParseStringFn>(reinterpret_cast<void*>(parse_string));
    }
    ReleaseStringFn typed_release() const {
        return reinterpret_cast<ReleaseStringFn>(reinterpret_cast<void*>(release_string));
    }
};

// The stand-in SDK's control functions.
struct StandIn {
    void(__cdecl* answer)(int, const char*, int) = nullptr;
    void(__cdecl* misreport)(int, int) = nullptr;
    int(__cdecl* call_count)() = nullptr;
    int(__cdecl* release_count)() = nullptr;
    int(__cdecl* wrong_releases)() = nullptr;
    int(__cdecl* last_request_into)(char*, int) = nullptr;

    void answer_with(int result, const std::string& response = {}) const {
        answer(result, response.data(), static_cast<int>(response.size()));
    }
    // Asks for the length first with no buffer, then fetches that many bytes, so a request with
    // zero bytes inside is not cut short here.
    std::string last_request() const {
        std::string bytes(static_cast<std::size_t>(last_request_into(nullptr, 0)), '\0');
        last_request_into(bytes.data(), static_cast<int>(bytes.size()));
        return bytes;
    }
};

// Fn is deduced from the field passed in, so the field's own declaration fixes the signature and
// calling convention used later; GetProcAddress checks neither.
template <typename Fn>
bool find(HMODULE module, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (fn == nullptr) std::printf("FAIL: %s not found\n", name);
    return fn != nullptr;
}

bool load(Kestrel& kestrel, StandIn& standin) {
    const HMODULE dll = LoadLibraryA("kestrel.dll");
    if (dll == nullptr) {
        std::printf("FAIL: LoadLibrary(kestrel.dll) failed, error %lu\n", GetLastError());
        return false;
    }
    const HMODULE sdk = GetModuleHandleA("WxpayFaceSDK.dll");
    if (sdk == nullptr) {
        std::printf("FAIL: WxpayFaceSDK.dll was not loaded along with kestrel.dll\n");
        return false;
    }
    // The chain stops at the first missing name, leaving the later pointers null, so callers must
    // give up when load returns false. Neither DLL is unloaded, so the pointers stay valid until
    // the process ends.
    return find(dll, "PBwxpayCallFaceService", kestrel.call_face_service) &&
           find(dll, "ParseString", kestrel.parse_string) &&
           find(dll, "ReleaseString", kestrel.release_string) &&
           find(sdk, "standin_answer", standin.answer) && find(sdk, "standin_misreport", standin.misreport) &&
           find(sdk, "standin_call_count", standin.call_count) &&
           find(sdk, "standin_release_count", standin.release_count) &&
           find(sdk, "standin_wrong_releases", standin.wrong_releases) &&
           find(sdk, "standin_last_request", standin.last_request_into);
}

using bridge_cases::guard_byte;
using bridge_cases::guard_bytes;
using bridge_cases::untouched_size;

// ParseString into a buffer of `length` bytes, pre-filled and followed by guard bytes;
// returns the buffer's bytes and checks that nothing after them was written.
std::string parse(const Kestrel& kestrel, void* handle, int length, const std::string& name) {
    std::string buffer(static_cast<std::size_t>(length + guard_bytes), guard_byte);
    check_eq(kestrel.parse(handle, buffer.data(), length), 1, name + ": ParseString result");
    check_bytes(buffer.substr(static_cast<std::size_t>(length)), std::string(guard_bytes, guard_byte),
                name + ": bytes after the buffer");
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
}

// Only a 32-bit process is sure to fail this allocation (a text of nearly 2 GiB), so this
// case is not in the shared table.
const bridge_cases::Call too_large_to_copy = {"response_too_large_to_copy",
                                              "q",
                                              1,
                                              0,
                                              "0123456789",
                                              0x7FFFFFF0,
                                              false,
                                              kestrel::out_of_memory,
                                              untouched_size,
                                              "q",
                                              2,
                                              std::string(2, '\0')};

void run_call(const Kestrel& kestrel, const StandIn& standin, const bridge_cases::Call& c) {
    const std::string name = c.name;
    standin.answer_with(c.sdk_result, c.response);
    // misreport takes both values together, so a case that only wants the null pointer passes the
    // real size along. null_response_of_length_zero sends 0 and 1.
    if (c.misreported_length != 0 || c.null_pointer) {
        standin.misreport(
            c.misreported_length == 0 ? static_cast<int>(c.response.size()) : c.misreported_length,
            c.null_pointer ? 1 : 0);
    }
    const int calls = standin.call_count();
    const int releases = standin.release_count();
    void* handle = nullptr;
    int size = untouched_size;
    check_eq(kestrel.call(c.request.data(), c.request_length, &handle, &size), c.expected_result,
             name + ": PBwxpayCallFaceService result");
    check(handle != nullptr, name + ": a handle is returned");
    check_eq(size, c.expected_size, name + ": size");
    check_eq(standin.call_count() - calls, 1, name + ": SDK calls");
    // Also 1 for the cases expecting bad_response or out_of_memory: the bridge's release guard
    // runs on the early return and during unwinding alike.
    check_eq(standin.release_count() - releases, c.sdk_result == 0 ? 1 : 0, name + ": SDK releases");
    check_bytes(standin.last_request(), c.sdk_saw, name + ": request the SDK received");
    if (handle == nullptr) return;
    check_bytes(parse(kestrel, handle, c.parse_length, name), c.parsed, name + ": parsed");
    check_bytes(parse(kestrel, handle, c.parse_length, name), c.parsed, name + ": parsed again");
    check_eq(kestrel.release(handle), 1, name + ": ReleaseString result");
}

// Calls the bridge refuses before reaching the SDK, and ParseString's refusals.
void run_refused_calls(const Kestrel& kestrel, const StandIn& standin) {
    for (const bridge_cases::Refused& r : bridge_cases::refused) {
        const std::string name = r.name;
        const int calls = standin.call_count();
        // A non-null value that is only compared, never dereferenced. It must turn into null where
        // handle_out is passed and stay as it is where it is not.
        void* const marker = reinterpret_cast<void*>(std::uintptr_t{1});
        void* handle = marker;
        int size = untouched_size;
        check_eq(kestrel.call(r.request, r.request_length, r.pass_handle_out ? &handle : nullptr,
                              r.pass_size_out ? &size : nullptr),
                 kestrel::invalid_argument, name + ": result");
        check_eq(standin.call_count() - calls, 0, name + ": SDK calls");
        check_eq(size, untouched_size, name + ": size");
        check(handle == (r.pass_handle_out ? nullptr : marker), name + ": handle");
    }

    standin.answer_with(0, "0123456789");
    void* handle = nullptr;
    int size = 0;
    check_eq(kestrel.call("q", 1, &handle, &size), 0, "ParseString refusals: call");
    std::string buffer(8, guard_byte);
    check_eq(kestrel.parse(nullptr, buffer.data(), 8), 0, "ParseString of a null handle");
    check_eq(kestrel.parse(handle, nullptr, 8), 0, "ParseString into a null buffer");
    check_eq(kestrel.parse(handle, buffer.data(), -1), 0, "ParseString with a negative length");
    check_bytes(buffer, std::string(8, guard_byte), "ParseString refusals leave the buffer");
    check_eq(kestrel.release(handle), 1, "ParseString refusals: release");
    check_eq(kestrel.release(nullptr), 0, "ReleaseString of a null handle");
}

// The stack check itself must see a callee that leaves its arguments: the stand-in's
// control functions use the C calling convention.
void check_stack_check(const StandIn& standin) {
    // Passed to last_request_into as a null buffer and size 0, the same length query that
    // last_request makes before it fetches the bytes.
    const std::uint32_t args[] = {0, 0};
    int shift = 0;
    kestrel_call_checked(reinterpret_cast<FARPROC>(reinterpret_cast<void*>(standin.last_request_into)), args,
                         2, &shift);
    // Two 4-byte arguments still on the stack put the pointer 8 bytes lower. A shift of 0 here
    // would mean the check cannot tell the conventions apart.
    check_eq(shift, -8, "stack pointer shift after a C-convention call with two arguments");
}

int run_cases() {
    Kestrel kestrel;
    StandIn standin;
    if (!load(kestrel, standin)) return 1;
    check_stack_check(standin);
    for (const bridge_cases::Call& c : bridge_cases::calls) run_call(kestrel, standin, c);
    run_call(kestrel, standin, too_large_to_copy);
    run_refused_calls(kestrel, standin);
    check_eq(standin.wrong_releases(), 0, "releases of a buffer the SDK did not hand out");
    std::printf("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}

struct Usage {
    SIZE_T heap_bytes = 0;     // busy blocks of every heap of the process
    SIZE_T private_bytes = 0;  // the process's committed private memory
};

// Adds up the blocks in use over the process's heaps, since a DLL may allocate from a heap other
// than the client's, and reads the committed private memory. Two snapshots are compared, so only
// their difference matters.
Usage usage() {
    Usage u;
    // The first call only returns the number of heaps; 16 spare slots allow for heaps created
    // before the second call, and resize then cuts the list to those reported.
    std::vector<HANDLE> heaps(GetProcessHeaps(0, nullptr) + 16);
    heaps.resize(GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data()));
    for (const HANDLE heap : heaps) {
        // A heap that cannot be locked is left out of the sum. The lock keeps other threads from
        // changing the heap during the walk, and nothing between it and HeapUnlock allocates.
        if (!HeapLock(heap)) continue;
        // A zeroed entry, with lpData null, tells HeapWalk to start at the first block; each later
        // call continues from the entry it filled in.
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heap, &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) u.heap_bytes += entry.cbData;
        }
        HeapUnlock(heap);
    }
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        u.private_bytes = counters.PagefileUsage;
    }
    return u;
}

// One client cycle through the typed stdcall pointers; `release` false leaks the handle.
void cycle(const Kestrel& kestrel, const std::string& request, std::vector<char>& buffer, bool release) {
    void* handle = nullptr;
    int size = 0;
    if (kestrel.typed_call()(request.c_str(), -1, &handle, &size) == 0) {
        // size is set only on success and counts the terminating zero: 1001 for run_memory's 1,000
        // bytes. The non-zero fill lets a byte ParseString failed to write show up in the
        // comparison there.
        buffer.assign(static_cast<std::size_t>(size), '\x01');
        kestrel.typed_parse()(handle, buffer.data(), size);
    }
    if (release) kestrel.typed_release()(handle);
}

int run_memory() {
    Kestrel kestrel;
    StandIn standin;
    if (!load(kestrel, standin)) return 1;
    const std::string response(1000, 'r');
    const std::string request(200, 'q');
    standin.answer_with(0, response);
    std::vector<char> buffer;
    // Room for 1001 bytes up front, so assign in cycle does not reallocate and the client's own
    // buffer adds no change to the heap figures.
    buffer.reserve(response.size() + 1);
    for (int i = 0; i < 200; ++i) cycle(kestrel, request, buffer, true);  // settle the heaps

    constexpr int cycles = 10000;
    const int releases = standin.release_count();
    const Usage before = usage();
    for (int i = 0; i < cycles; ++i) cycle(kestrel, request, buffer, true);
    const Usage after = usage();
    check_bytes(std::string(buffer.begin(), buffer.end()), response + '\0', "last response");
    check_eq(standin.release_count() - releases, cycles, "SDK releases during the cycles");
    // Converted to signed before subtracting, because memory use may also shrink and an unsigned
    // difference would then wrap to a huge growth.
    const long heap_growth = static_cast<long>(after.heap_bytes) - static_cast<long>(before.heap_bytes);
    const long private_growth =
        static_cast<long>(after.private_bytes) - static_cast<long>(before.private_bytes);
    std::printf("%d cycles: heap %lu -> %lu bytes (%+ld), private %lu -> %lu bytes (%+ld)\n", cycles,
                static_cast<unsigned long>(before.heap_bytes), static_cast<unsigned long>(after.heap_bytes),
                heap_growth, static_cast<unsigned long>(before.private_bytes),
                static_cast<unsigned long>(after.private_bytes), private_growth);
    // One handle lost per cycle would add at least 10,000 x 1,000 bytes, about 10 MB, so 16 KiB
    // leaves room for small variations only.
    check(heap_growth < 16 * 1024, "heap growth below 16 KiB");
    check(private_growth < 1024 * 1024, "private memory growth below 1 MiB");

    // The measurement must see the bridge's allocations: 1,000 handles left unreleased hold
    // at least their 1,000-byte texts.
    const Usage leak_before = usage();
    // These handles are dropped for good and stay allocated until the process exits, so this has
    // to follow the growth checks.
    for (int i = 0; i < 1000; ++i) cycle(kestrel, request, buffer, false);
    const Usage leaked = usage();
    check(leaked.heap_bytes - leak_before.heap_bytes >= 1000 * response.size(),
          "unreleased handles show in the heap measurement");
    std::printf("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}

int run_missing_sdk() {
    // An absent kestrel.dll fails to load with the same ERROR_MOD_NOT_FOUND as an absent
    // dependency, so its presence is established first.
    if (GetFileAttributesA("kestrel.dll") == INVALID_FILE_ATTRIBUTES) {
        std::printf("FAIL: kestrel.dll is not in the current directory\n");
        return 1;
    }
    const HMODULE dll = LoadLibraryA("kestrel.dll");
    // Read before any other call can overwrite the thread's last error.
    const DWORD error = GetLastError();
    if (dll != nullptr) {
        std::printf("FAIL: kestrel.dll loaded without WxpayFaceSDK.dll\n");
        return 1;
    }
    std::printf("LoadLibrary(kestrel.dll) failed with error %lu\n", error);
    return error == ERROR_MOD_NOT_FOUND ? 0 : 1;
}

int run_echo(const char* request) {
    Kestrel kestrel;
    StandIn standin;
    if (!load(kestrel, standin)) return 1;
    void* handle = nullptr;
    int size = 0;
    const int result = kestrel.call(request, -1, &handle, &size);
    std::string text;
    if (result == 0) {
        std::vector<char> buffer(static_cast<std::size_t>(size));
        kestrel.parse(handle, buffer.data(), size);
        text.assign(buffer.data());
    }
    check_eq(kestrel.release(handle), 1, "ReleaseString result");
    std::printf("result=%d size=%d response=%s\n", result, result == 0 ? size : 0, text.c_str());
    // Reflects the checks alone: a non-zero result from the SDK is printed and still exits with 0.
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "cases") return run_cases();
    if (mode == "memory") return run_memory();
    if (mode == "missing-sdk") return run_missing_sdk();
    if (mode == "echo" && argc > 2) return run_echo(argv[2]);
    // Reached with a missing or unknown mode, or with echo lacking its REQUEST; exit code 2 sets
    // this apart from a failed run, which gives 1.
    std::printf("usage: kestrel_client cases|memory|missing-sdk|echo REQUEST\n");
    return 2;
}
