// kestrel.cpp - the face-payment bridge: forwards a client's request to WxpayFaceSDK, copies
// the response into a handle of its own at once and hands the SDK's buffer back, so that the
// client can fetch the text later with ParseString and free it with ReleaseString.
//
// The bridge keeps no state between calls. No exception leaves an export: every allocation
// failure becomes kestrel::out_of_memory.

#include "kestrel.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "wxpay_face_sdk.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

// What a client holds as an opaque handle: the response bytes. std::string keeps a
// terminating zero after them, which ParseString copies along.
struct ResponseHandle {
    std::string text;
};

// Hands the SDK's response buffer back exactly once, after a successful call, however the
// copy of it ends.
class SdkResponseRelease {
public:
    explicit SdkResponseRelease(char** response) noexcept : response_(response) {}
    SdkResponseRelease(const SdkResponseRelease&) = delete;
    SdkResponseRelease& operator=(const SdkResponseRelease&) = delete;
    ~SdkResponseRelease() { wxpayReleaseResponse(response_); }

private:
    char** response_;
};

// The request bytes as the client described them: `length` bytes, up to the first zero byte
// for a negative length, nothing for 0 (the pointer is then not read).
std::string copy_request(const char* request, int length) {
    if (length < 0) return std::string(request);
    if (length == 0) return std::string();
    return std::string(request, static_cast<std::size_t>(length));
}

bool response_copyable(const char* response, int length) {
    if (length < 0 || length == INT_MAX) return false;  // INT_MAX: size would overflow
    return response != nullptr || length == 0;
}

int call_face_service(const char* request, int request_length, void** handle_out, int* size_out) {
    const std::string request_copy = copy_request(request, request_length);

    // The handle belongs to the client from here on, whatever the SDK answers.
    auto handle = std::make_unique<ResponseHandle>();
    ResponseHandle& response_handle = *handle;
    *handle_out = handle.release();

    char* response = nullptr;
    int response_length = 0;
    const int result = wxpayCallFaceService(request_copy.c_str(), static_cast<int>(request_copy.size()),
                                            &response, &response_length);
    if (result != 0) return result;

    const SdkResponseRelease release(&response);
    if (!response_copyable(response, response_length)) return kestrel::bad_response;
    if (response_length > 0) {
        response_handle.text.assign(response, static_cast<std::size_t>(response_length));
    }
    *size_out = response_length + 1;
    return 0;
}

}  // namespace

extern "C" {

int KESTREL_STDCALL PBwxpayCallFaceService(const char* request, int request_length, void** handle_out,
                                           int* size_out) noexcept {
    if (handle_out == nullptr || size_out == nullptr || (request == nullptr && request_length != 0)) {
        // A client that always releases what it got back then passes a null handle, which
        // ReleaseString accepts.
        if (handle_out != nullptr) *handle_out = nullptr;
        return kestrel::invalid_argument;
    }
    *handle_out = nullptr;
    try {
        return call_face_service(request, request_length, handle_out, size_out);
    } catch (...) {
        // Only allocations throw here (std::bad_alloc, or std::length_error for a response
        // larger than a string can hold); the handle, if made, stays with the client, empty.
        return kestrel::out_of_memory;
    }
}

int KESTREL_STDCALL ParseString(void* handle, char* buffer, int length) noexcept {
    if (handle == nullptr || buffer == nullptr || length < 0) return 0;
    const std::string& text = static_cast<const ResponseHandle*>(handle)->text;
    const auto capacity = static_cast<std::size_t>(length);
    std::memset(buffer, 0, capacity);
    std::memcpy(buffer, text.c_str(), std::min(capacity, text.size() + 1));
    return 1;
}

int KESTREL_STDCALL ReleaseString(void* handle) noexcept {
    if (handle == nullptr) return 0;
    // The client hands back the ownership it received from PBwxpayCallFaceService.
    const std::unique_ptr<ResponseHandle> owned(static_cast<ResponseHandle*>(handle));
    return 1;
}

}  // extern "C"

#if defined(_WIN32)
// Loading and unloading need no work.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
