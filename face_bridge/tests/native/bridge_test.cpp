// The bridge built natively against a stand-in SDK that lives in this test: every buffer the
// stand-in hands out is a fresh heap block freed on release, so AddressSanitizer catches a
// bridge that reads the response after releasing it, releases twice or leaks a handle.

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>

#include "bridge_cases.h"
#include "kestrel.h"
#include "wxpay_face_sdk.h"

namespace {

// What the stand-in SDK answers and what it saw.
struct StandIn {
    int result = 0;
    std::string response;
    // Can be set to a false length such as INT_MAX while the issued block still holds only
    // response.size() bytes, so a bridge that believed it would read past the block.
    std::optional<int> reported_length;  // a length other than response.size()
    bool null_pointer = false;           // report a null response pointer

    int calls = 0;
    int releases = 0;
    std::string last_request;
    std::unique_ptr<char[]> issued;  // the buffer the bridge must hand back
    bool released_wrong_buffer = false;
};

// Global, because the SDK's C functions take no context argument; SetUp resets it so that one
// test's answer and counts do not reach the next.
StandIn sdk;

}  // namespace

extern "C" int wxpayCallFaceService(const char* request, int request_length, char** response,
                                    int* response_length) {
    ++sdk.calls;
    // Taken by count, not up to a zero byte, so a request such as "ab\0c" of length 4 is recorded
    // with all four bytes.
    sdk.last_request.assign(request, static_cast<std::size_t>(request_length));
    // A failure issues no buffer and leaves both outputs alone, so a release by the bridge after
    // it counts as one too many.
    if (sdk.result != 0) return sdk.result;
    // Exactly the response's size with no terminating zero: a bridge that treats the bytes as a C
    // string reads outside the block. An empty response still gets a non-null pointer.
    sdk.issued = std::make_unique<char[]>(sdk.response.size());
    sdk.response.copy(sdk.issued.get(), sdk.response.size());
    *response = sdk.null_pointer ? nullptr : sdk.issued.get();
    *response_length = sdk.reported_length.value_or(static_cast<int>(sdk.response.size()));
    return 0;
}

extern "C" void wxpayReleaseResponse(char** response) {
    ++sdk.releases;
    // A bridge that was given null has to hand null back. Releasing twice through the same
    // variable compares null with null here, so it is the release count that shows it.
    if (*response != (sdk.null_pointer ? nullptr : sdk.issued.get())) {
        sdk.released_wrong_buffer = true;
    }
    sdk.issued.reset();
    *response = nullptr;
}

namespace {

using bridge_cases::guard_byte;
using bridge_cases::guard_bytes;
using bridge_cases::untouched_size;

class Bridge : public ::testing::Test {
protected:
    void SetUp() override { sdk = StandIn{}; }
    void TearDown() override {
        EXPECT_FALSE(sdk.released_wrong_buffer);
        EXPECT_FALSE(sdk.issued) << "the SDK's buffer was not handed back";
    }

    // ParseString into a buffer of `length` bytes, pre-filled with guard bytes and followed by
    // more of them; returns the buffer's bytes and checks that nothing after them was written.
    static std::string parse(void* handle, int length) {
        // For length 5 the buffer is 21 bytes of 0xAA and ParseString is told 5. Length 0 still
        // passes a non-null pointer, so result 1 is expected there too.
        std::string buffer(static_cast<std::size_t>(length + guard_bytes), guard_byte);
        EXPECT_EQ(ParseString(handle, buffer.data(), length), 1);
        EXPECT_EQ(buffer.substr(static_cast<std::size_t>(length)), std::string(guard_bytes, guard_byte))
            << "ParseString wrote past the buffer";
        buffer.resize(static_cast<std::size_t>(length));
        return buffer;
    }
};

class BridgeCall : public Bridge, public ::testing::WithParamInterface<bridge_cases::Call> {};

TEST_P(BridgeCall, ReturnsHandleSizeAndTextAndReleasesOncePerSuccess) {
    const bridge_cases::Call& c = GetParam();
    sdk.result = c.sdk_result;
    sdk.response = c.response;
    sdk.null_pointer = c.null_pointer;
    if (c.misreported_length != 0) sdk.reported_length = c.misreported_length;
    void* handle = nullptr;
    int size = untouched_size;
    // data() is zero-terminated, which the cases with request_length -1 need: "hello\0world" then
    // reaches the SDK as "hello".
    EXPECT_EQ(PBwxpayCallFaceService(c.request.data(), c.request_length, &handle, &size), c.expected_result);
    ASSERT_NE(handle, nullptr) << "a handle is returned whatever the outcome";
    EXPECT_EQ(size, c.expected_size);
    EXPECT_EQ(sdk.calls, 1);
    // A response the bridge rejects as bad_response still came from a successful SDK call, so its
    // buffer is due back as well.
    EXPECT_EQ(sdk.releases, c.sdk_result == 0 ? 1 : 0);
    EXPECT_EQ(sdk.last_request, c.sdk_saw);
    EXPECT_EQ(parse(handle, c.parse_length), c.parsed);
    EXPECT_EQ(parse(handle, c.parse_length), c.parsed) << "ParseString changed the handle";
    EXPECT_EQ(ReleaseString(handle), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, BridgeCall, ::testing::ValuesIn(bridge_cases::calls),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Bridge, NullRequestWithZeroLengthIsAnEmptyRequest) {
    sdk.response = "ok";
    void* handle = nullptr;
    int size = untouched_size;
    // A null request is refused only with a non-zero length; with 0 the bridge does not read the
    // pointer, and "ok" gives size 2 + 1 = 3.
    ASSERT_EQ(PBwxpayCallFaceService(nullptr, 0, &handle, &size), 0);
    EXPECT_EQ(sdk.last_request, "");
    EXPECT_EQ(size, 3);
    EXPECT_EQ(ReleaseString(handle), 1);
}

class BridgeRefuses : public Bridge, public ::testing::WithParamInterface<bridge_cases::Refused> {};

TEST_P(BridgeRefuses, WithoutCallingTheSdk) {
    const bridge_cases::Refused& c = GetParam();
    void* handle = &sdk;  // anything but null: the bridge must clear it
    int size = untouched_size;
    EXPECT_EQ(PBwxpayCallFaceService(c.request, c.request_length, c.pass_handle_out ? &handle : nullptr,
                                     c.pass_size_out ? &size : nullptr),
              kestrel::invalid_argument);
    EXPECT_EQ(sdk.calls, 0);
    EXPECT_EQ(size, untouched_size);
    EXPECT_EQ(handle, c.pass_handle_out ? nullptr : static_cast<void*>(&sdk));
}

INSTANTIATE_TEST_SUITE_P(Cases, BridgeRefuses, ::testing::ValuesIn(bridge_cases::refused),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Bridge, ParseStringRefusesWhatItCannotWriteAndTouchesNothing) {
    sdk.response = "0123456789";
    void* handle = nullptr;
    int size = 0;
    // The handle is a real one, so each refusal below has one bad argument as its cause.
    ASSERT_EQ(PBwxpayCallFaceService("q", 1, &handle, &size), 0);
    std::string buffer(8, guard_byte);
    EXPECT_EQ(ParseString(nullptr, buffer.data(), 8), 0);
    EXPECT_EQ(ParseString(handle, nullptr, 8), 0);
    EXPECT_EQ(ParseString(handle, nullptr, 0), 0);
    EXPECT_EQ(ParseString(handle, buffer.data(), -1), 0);
    EXPECT_EQ(ParseString(handle, buffer.data(), INT_MIN), 0);
    EXPECT_EQ(buffer, std::string(8, guard_byte));
    EXPECT_EQ(ReleaseString(handle), 1);
}

TEST_F(Bridge, ReleaseStringOfNullHandleReturnsZero) { EXPECT_EQ(ReleaseString(nullptr), 0); }

TEST_F(Bridge, ReleasesOncePerSuccessOverManyCalls) {
    sdk.response = "abc";
    for (int i = 0; i < 100; ++i) {
        // i = 0, 3, ..., 99 fail, which is 34 calls; the other 66 succeed and each owes one
        // release.
        sdk.result = i % 3 == 0 ? 2 : 0;
        void* handle = nullptr;
        int size = 0;
        PBwxpayCallFaceService("q", 1, &handle, &size);
        // Failed calls return a handle too, which would otherwise leak.
        ReleaseString(handle);
    }
    EXPECT_EQ(sdk.calls, 100);
    EXPECT_EQ(sdk.releases, 66);
}

}  // namespace
