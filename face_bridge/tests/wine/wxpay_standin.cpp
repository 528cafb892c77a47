// A stand-in WxpayFaceSDK.dll for the Wine tests only. It exports the SDK's two functions
// with the C calling convention, plus control functions through which the test client
// chooses the next answer and reads back what the stand-in saw.
//
// The first answer can also be chosen from outside: WXPAY_STANDIN_RESULT (a number) and
// WXPAY_STANDIN_RESPONSE (the response text) are read when the DLL loads.

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#define STANDIN_EXPORT extern "C" __declspec(dllexport)

namespace {

struct Answer {
    int result = 0;
    std::string response;
    int reported_length = 0;
    bool use_reported_length = false;
    bool null_pointer = false;
};

Answer answer;
std::string last_request;
std::unique_ptr<char[]> issued;  // the buffer handed out and not yet released
int call_count = 0;
int release_count = 0;
int wrong_releases = 0;

std::string environment(const char* name) {
    char value[4096];
    const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

}  // namespace

STANDIN_EXPORT int __cdecl wxpayCallFaceService(const char* request, int request_length, char** response,
                                                int* response_length) {
    ++call_count;
    last_request.assign(request, static_cast<std::size_t>(request_length));
    if (answer.result != 0) return answer.result;
    issued = std::make_unique<char[]>(answer.response.size() + 1);
    std::memcpy(issued.get(), answer.response.data(), answer.response.size());
    *response = answer.null_pointer ? nullptr : issued.get();
    *response_length =
        answer.use_reported_length ? answer.reported_length : static_cast<int>(answer.response.size());
    return 0;
}

STANDIN_EXPORT void __cdecl wxpayReleaseResponse(char** response) {
    ++release_count;
    if (response == nullptr || *response != (answer.null_pointer ? nullptr : issued.get())) {
        ++wrong_releases;
    }
    issued.reset();
    if (response != nullptr) *response = nullptr;
}

// The next answers: `result`, and on success the `length` bytes of `bytes`.
STANDIN_EXPORT void __cdecl standin_answer(int result, const char* bytes, int length) {
    answer = Answer{};
    answer.result = result;
    if (length > 0) answer.response.assign(bytes, static_cast<std::size_t>(length));
}

// Makes the next successful answers report `length` instead of the real one, and a null
// response pointer when null_pointer is non-zero.
STANDIN_EXPORT void __cdecl standin_misreport(int length, int null_pointer) {
    answer.use_reported_length = true;
    answer.reported_length = length;
    answer.null_pointer = null_pointer != 0;
}

STANDIN_EXPORT int __cdecl standin_call_count() { return call_count; }
STANDIN_EXPORT int __cdecl standin_release_count() { return release_count; }
STANDIN_EXPORT int __cdecl standin_wrong_releases() { return wrong_releases; }

// Copies the last request into buffer (at most capacity bytes); returns its full length.
STANDIN_EXPORT int __cdecl standin_last_request(char* buffer, int capacity) {
    const auto n = std::min(last_request.size(), static_cast<std::size_t>(capacity));
    std::memcpy(buffer, last_request.data(), n);
    return static_cast<int>(last_request.size());
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        const std::string result = environment("WXPAY_STANDIN_RESULT");
        answer.result = result.empty() ? 0 : std::atoi(result.c_str());
        answer.response = environment("WXPAY_STANDIN_RESPONSE");
    }
    return TRUE;
}
