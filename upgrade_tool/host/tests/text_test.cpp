#include "host/text.h"
#include "host/console.h"

#include <gtest/gtest.h>

namespace schemalift {
namespace {

TEST(Text, GbkLiteralsConvertBothWays) {
    EXPECT_EQ(gbk(u8"提示"), "\xcc\xe1\xca\xbe");
    EXPECT_EQ(gbk(u8"完成"), "\xcd\xea\xb3\xc9");
    EXPECT_EQ(text::to_utf8("\xcc\xe1\xca\xbe"), "提示");
    EXPECT_EQ(text::to_utf16("A\xb1\xed"), u"A表");
    EXPECT_EQ(text::from_utf16(u"A表"), "A\xb1\xed");
    EXPECT_EQ(text::to_utf8("\x80"), "€");  // code page 936 maps 0x80 to the euro sign
}

TEST(Text, UnconvertibleBytesBecomeQuestionMarksAndStrictFormsRefuse) {
    struct Case {
        std::string gbk;
        std::string utf8;
    } cases[] = {
        {"a\xff"
         "b",
         "a?b"},          // 0xFF is no GBK byte
        {"a\xb1", "a?"},  // a lead byte cut off at the end
        {"\xb1\xed\xff", "表?"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::to_utf8(c.gbk), c.utf8);
        EXPECT_FALSE(text::to_utf8_exact(c.gbk));
    }
    EXPECT_EQ(text::from_utf8("x😀y"), "x?y");  // no GBK form
    EXPECT_FALSE(text::from_utf8_exact("x😀y"));
    EXPECT_EQ(text::from_utf8("x\xffy"), "x?y");
    EXPECT_EQ(text::from_utf16(u"x😀y"), "x?y");  // a surrogate pair is one character
}

TEST(Text, CaseFoldingTouchesAsciiLettersOnlyNeverTrailBytes) {
    // 0xD5 0x5C, 0x81 0x41 and 0x81 0x61 are double-byte characters with ASCII trail bytes.
    EXPECT_EQ(text::lower_ascii("CREATE \x81\x41 Go"), "create \x81\x41 go");
    EXPECT_EQ(text::upper_ascii("go \x81\x61 x"), "GO \x81\x61 X");
    EXPECT_EQ(text::lower_ascii("\xd5\x5cZ"), "\xd5\x5cz");
}

TEST(Text, TrimmingRemovesBlanksOnly) {
    EXPECT_EQ(text::trim_blanks("  \r\n\tx y\t \r\n  "), "\r\n\tx y\t \r\n");
    EXPECT_EQ(text::trim_blanks("    "), "");
    EXPECT_EQ(text::trim_blanks(""), "");
}

TEST(Text, SpaceTrimmingAlsoRemovesTabsAndLineEnds) {
    EXPECT_EQ(text::trim_space(" \t x y\r\n"), "x y");
    EXPECT_EQ(text::trim_space("\r\n"), "");
    EXPECT_EQ(text::trim("\t a \t", " \t"), "a");
}

TEST(Text, EqualIgnoringCaseFoldsAsciiLettersOnly) {
    struct Case {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        {"FreeTDS", "freetds", true},     {"RU", "ru", true}, {"ab", "abc", false},
        {"\x81\x41", "\x81\x61", false},  // trail bytes of double-byte characters are not letters
        {"x\x81\x41", "X\x81\x41", true}, {"", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(text::equal_ignore_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_TRUE(text::contains_ignore_case("ODBC Driver (freetds)", "FreeTDS"));
    EXPECT_FALSE(text::contains_ignore_case("SQL", "SQL Server"));
}

TEST(Text, NameOrderIgnoresCaseAndIsTotal) {
    EXPECT_TRUE(text::less_ignore_case("a.sql", "B.sql"));
    EXPECT_TRUE(text::less_ignore_case("B.sql", "b.sql"));  // equal but for case: by bytes
    EXPECT_FALSE(text::less_ignore_case("b.sql", "B.sql"));
    EXPECT_EQ(text::compare_ignore_case("x", "x"), 0);
}

TEST(Text, SecretConversionsMatchTheOrdinaryOnesOrFail) {
    // A password and a connection string with ASCII, Chinese and the euro sign (0x80 in GBK).
    for (std::string utf8 : {std::string("abc}{;="), std::string("\xe5\xaf\x86\xe7\xa0\x81x"),
                             std::string("\xe2\x82\xac"
                                         "1"),
                             std::string()}) {
        Text gbk_text;
        ASSERT_TRUE(text::secret_from_utf8(utf8, gbk_text)) << utf8;
        EXPECT_EQ(gbk_text, text::from_utf8(utf8));
        std::u16string wide;
        ASSERT_TRUE(text::secret_to_utf16(gbk_text, wide));
        EXPECT_EQ(wide, text::to_utf16(gbk_text));
    }
    Text out = "kept?";
    EXPECT_FALSE(text::secret_from_utf8("\xf0\x9f\x98\x80", out));  // an emoji: no GBK spelling
    EXPECT_TRUE(out.empty());
    std::u16string wide = u"kept?";
    EXPECT_FALSE(text::secret_to_utf16("a\xff", wide));
    EXPECT_TRUE(wide.empty());
}

TEST(Text, FirstInvalidGbkByte) {
    EXPECT_EQ(text::first_invalid_gbk("select '\xb1\xed'"), std::nullopt);
    EXPECT_EQ(text::first_invalid_gbk("ab\xff"
                                      "c"),
              std::optional<std::size_t>(2));
    EXPECT_EQ(text::first_invalid_gbk("\xb1\xed\x81"),
              std::optional<std::size_t>(2));                                       // lead byte at the end
    EXPECT_EQ(text::first_invalid_gbk("\xb1\x20"), std::optional<std::size_t>(0));  // 0x20 is no trail byte
}

}  // namespace
// Control characters in a name or a message never reach the terminal as they are; the text
// around them, Chinese included, stays; a GBK trail byte is never taken for one.
TEST(Text, ControlCharactersAreFoundAndShownEscaped) {
    struct Case {
        const char* in;
        const char* shown;
    } cases[] = {
        {"store1", "store1"},
        {"x\x1b[8m\nstore9 upgraded", "x\\x1B[8m\\x0Astore9 upgraded"},
        {"tab\there\x7f", "tab\\x09here\\x7F"},
        {"csi\xc2\x9b"
         "2J",
         "csi\\xC2\\x9B2J"},
        {"\xe9\x97\xa8\xe5\xba\x97", "\xe9\x97\xa8\xe5\xba\x97"},  // 门店
        {"C:\\dir", "C:\\dir"},
    };
    for (const auto& c : cases) EXPECT_EQ(console::printable(c.in), c.shown) << c.in;
    EXPECT_EQ(console::printable("C:\\dir", "\\"), "C:\\x5Cdir");
    EXPECT_EQ(text::first_control_character("qz\npos"), 2u);
    EXPECT_EQ(text::first_control_character(gbk(u8"门店\x7f")), 4u);
    EXPECT_FALSE(text::first_control_character(gbk(u8"门店")));
}

}  // namespace schemalift
