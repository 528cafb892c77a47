// The bridge's behaviour cases, shared by the native unit test and the 32-bit client that
// drives the real kestrel.dll under Wine.
#pragma once

#include <climits>
#include <string>

#include "kestrel.h"

namespace bridge_cases {

using namespace std::string_literals;

// The value a caller put behind size_out before the call, where the bridge must leave it.
inline constexpr int untouched_size = 0x5A5A;

// One PBwxpayCallFaceService call against an SDK answer, then ParseString on the handle.
struct Call {
    const char* name;
    std::string request;  // the client's bytes
    int request_length;
    int sdk_result;
    std::string response;    // the SDK's response bytes
    int misreported_length;  // 0: the SDK reports the real length
    bool null_pointer;       // the SDK reports a null response pointer
    int expected_result;
    int expected_size;    // untouched_size: left alone
    std::string sdk_saw;  // the request the SDK receives
    int parse_length;
    std::string parsed;  // the ParseString buffer afterwards
};

inline const Call calls[] = {
    {"ten_bytes_exact_buffer", "req", 3, 0, "0123456789", 0, false, 0, 11, "req", 11, "0123456789\0"s},
    {"ten_bytes_larger_buffer", "req", 3, 0, "0123456789", 0, false, 0, 11, "req", 64,
     "0123456789"s + std::string(54, '\0')},
    {"ten_bytes_short_buffer", "req", 3, 0, "0123456789", 0, false, 0, 11, "req", 5, "01234"},
    {"zero_length_buffer", "req", 3, 0, "0123456789", 0, false, 0, 11, "req", 0, ""},
    {"zero_byte_inside_response", "q", 1, 0, "ab\0cd"s, 0, false, 0, 6, "q", 6, "ab\0cd\0"s},
    {"zero_terminated_request", "hello\0world"s, -1, 0, "ok", 0, false, 0, 3, "hello", 3, "ok\0"s},
    {"counted_request_keeps_zero_bytes", "ab\0c"s, 4, 0, "ok", 0, false, 0, 3, "ab\0c"s, 3, "ok\0"s},
    {"request_length_limits_copy", "abcdef", 2, 0, "ok", 0, false, 0, 3, "ab", 3, "ok\0"s},
    {"empty_request", "ignored", 0, 0, "ok", 0, false, 0, 3, "", 3, "ok\0"s},
    // Code page 936 bytes (and bytes above 0x7F in general) pass through unconverted.
    {"bytes_pass_unconverted", "\xD4\xC6\xC9\xBC", -1, 0, "\xB3\xC9\xB9\xA6\x80\xFF", 0, false, 0, 7,
     "\xD4\xC6\xC9\xBC", 7, "\xB3\xC9\xB9\xA6\x80\xFF\0"s},
    {"empty_response", "q", 1, 0, "", 0, false, 0, 1, "q", 4, std::string(4, '\0')},
    {"null_response_of_length_zero", "q", 1, 0, "", 0, true, 0, 1, "q", 2, std::string(2, '\0')},
    {"sdk_failure", "q", 1, 7, "", 0, false, 7, untouched_size, "q", 2, std::string(2, '\0')},
    {"sdk_failure_negative_code", "q", 1, -2, "", 0, false, -2, untouched_size, "q", 2, std::string(2, '\0')},
    {"sdk_failure_lowest_code", "q", 1, INT_MIN, "", 0, false, INT_MIN, untouched_size, "q", 2,
     std::string(2, '\0')},
    {"negative_response_length", "q", 1, 0, "0123456789", -3, false, kestrel::bad_response, untouched_size,
     "q", 2, std::string(2, '\0')},
    {"null_response_with_a_length", "q", 1, 0, "0123456789", 10, true, kestrel::bad_response, untouched_size,
     "q", 2, std::string(2, '\0')},
    {"size_not_representable", "q", 1, 0, "0123456789", INT_MAX, false, kestrel::bad_response, untouched_size,
     "q", 2, std::string(2, '\0')},
};

// A call the bridge refuses with kestrel::invalid_argument before reaching the SDK.
struct Refused {
    const char* name;
    const char* request;
    int request_length;
    bool pass_handle_out;
    bool pass_size_out;
};

inline const Refused refused[] = {
    {"null_request_with_a_length", nullptr, 5, true, true},
    {"null_zero_terminated_request", nullptr, -1, true, true},
    {"null_handle_out", "q", 1, false, true},
    {"null_size_out", "q", 1, true, false},
    {"nothing_given", nullptr, 3, false, false},
};

inline constexpr char guard_byte = '\xAA';
inline constexpr int guard_bytes = 16;

}  // namespace bridge_cases
