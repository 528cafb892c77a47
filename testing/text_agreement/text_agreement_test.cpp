// The same texts through the tool's GBK conversions (host/text.h) and through the test server's
// codec (text_codec.h): both must give the same bytes, broken input included, because a value
// the tool writes is read back by the server and the other way round.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "host/text.h"
#include "text_codec.h"

namespace {

namespace text = schemalift::text;

std::string le_bytes(const std::u16string& u) {
    std::string out;
    for (char16_t c : u) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

std::u16string from_le_bytes(std::string_view b) {
    std::u16string out;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2)
        out += static_cast<char16_t>(static_cast<unsigned char>(b[i]) | static_cast<unsigned char>(b[i + 1])
                                                                            << 8);
    return out;
}

// UTF-8 texts: suite captions and names, the euro sign (0x80 in code page 936), characters code
// page 936 does not have (they become '?'), and broken UTF-8.
const char* const kUtf8Texts[] = {
    "",
    "select 1",
    "\xE6\x95\xB0\xE6\x8D\xAE\xE5\xBA\x93\xE5\x8D\x87\xE7\xBA\xA7(U)",  // 数据库升级(U)
    "t_sys_system \xE4\xBA\x91\xE6\x9D\x89 V10",                        // 云杉
    "\xE2\x82\xAC 12.50",                                               // euro sign
    "caf\xC3\xA9 \xF0\x9F\x98\x80 end",                                 // é and an emoji
    "\xE4\xBD",                                                         // cut-off sequence
    "a\xFF"
    "b\x80"
    "c",              // stray bytes
    "\xED\xA0\x80x",  // an encoded surrogate
};

// Code page 936 byte strings, broken ones included: a lead byte at the end, a lead byte before
// an ASCII character, bytes no character starts with.
const std::string kCp936Texts[] = {
    "",
    "LakeSide",
    "\xCA\xFD\xBE\xDD\xBF\xE2",  // 数据库
    std::string("\x80", 1),      // euro sign
    "abc\xC4",
    "\xC4"
    "a\xC4\xE3",
    "\xFF\xFE\xA1\xA1",
};

TEST(TextAgreement, Utf8ToCp936) {
    for (std::string_view s : kUtf8Texts) EXPECT_EQ(tds::utf8_to_cp936(s), text::from_utf8(s)) << s;
}

TEST(TextAgreement, Cp936ToUtf8) {
    for (const auto& s : kCp936Texts) EXPECT_EQ(tds::cp936_to_utf8(s), text::to_utf8(s)) << s;
}

TEST(TextAgreement, Cp936ToUtf16) {
    for (const auto& s : kCp936Texts)
        EXPECT_EQ(tds::utf8_to_utf16le(tds::cp936_to_utf8(s)), le_bytes(text::to_utf16(s))) << s;
}

TEST(TextAgreement, Utf16ToCp936) {
    for (std::string_view s : kUtf8Texts) {
        const std::string wire = tds::utf8_to_utf16le(s);
        EXPECT_EQ(tds::utf8_to_cp936(tds::utf16le_to_utf8(wire)), text::from_utf16(from_le_bytes(wire))) << s;
    }
    // Lone surrogates, a pair and a character code page 936 lacks, written as UTF-16 units.
    const std::u16string units[] = {
        u"\xD800"
        u"a",
        u"a\xDC00", u"\xD83D\xDE00", u"\x0100\x4E91"};
    for (const auto& u : units)
        EXPECT_EQ(tds::utf8_to_cp936(tds::utf16le_to_utf8(le_bytes(u))), text::from_utf16(u));
}

TEST(TextAgreement, RoundTrips) {
    for (const auto& s : kCp936Texts) {
        const std::string once = text::from_utf8(tds::cp936_to_utf8(s));
        EXPECT_EQ(tds::cp936_to_utf8(once), text::to_utf8(once)) << s;
    }
}

}  // namespace
