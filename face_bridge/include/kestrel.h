// kestrel.h - the three exports of kestrel.dll, the bridge between a point-of-sale client
// and the face-payment SDK WxpayFaceSDK.
//
// On 32-bit Windows the exports use the standard calling convention (the callee removes its
// arguments) and carry undecorated names (kestrel.def). Built natively for the tests, the
// calling-convention macros are empty.
#pragma once

#if defined(_WIN32)
#define KESTREL_STDCALL __stdcall
#define KESTREL_CDECL __cdecl
#else
#define KESTREL_STDCALL
#define KESTREL_CDECL
#endif

extern "C" {

// Passes the request to wxpayCallFaceService and stores a new response handle through
// handle_out and, on success, the response size (response bytes + 1) through size_out.
// Returns the SDK's result unchanged, or one of the bridge's own codes below.
int KESTREL_STDCALL PBwxpayCallFaceService(const char* request, int request_length, void** handle_out,
                                           int* size_out) noexcept;

// Zeroes `length` bytes of buffer and copies the response text with its terminating zero,
// at most `length` bytes. Returns 1, or 0 for a null handle, a null buffer or a negative length.
int KESTREL_STDCALL ParseString(void* handle, char* buffer, int length) noexcept;

// Destroys the handle. Returns 1, or 0 for a null handle.
int KESTREL_STDCALL ReleaseString(void* handle) noexcept;

}  // extern "C"

namespace kestrel {

// Results of PBwxpayCallFaceService that come from the bridge itself, not from the SDK.
// They sit far below the small codes a service returns, so a client can tell them apart.

// A null request with a non-zero length, or a null handle_out or size_out: the SDK is not called.
inline constexpr int invalid_argument = -10001;
// The bridge could not allocate the request copy, the handle or the response copy.
inline constexpr int out_of_memory = -10002;
// The SDK reported success with a response that cannot be copied: a negative length, a null
// pointer with a non-zero length, or a length whose size (length + 1) is not representable.
inline constexpr int bad_response = -10003;

}  // namespace kestrel
