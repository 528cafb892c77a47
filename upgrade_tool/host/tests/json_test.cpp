// The JSON writer: each kind of value as RFC 8259 text.
#include "host/json.h"

#include <gtest/gtest.h>

namespace schemalift {
namespace {

TEST(JsonTest, EachValueAsText) {
    const struct {
        json::Value value;
        const char* text;
    } cases[] = {
        {json::Value(), "null"},
        {true, "true"},
        {std::size_t{408}, "408"},
        {-12L, "-12"},
        {0.5, "0.5"},
        {json::Decimal{12.3456, 3}, "12.346"},
        {json::Decimal{1.0 / 0.0, 3}, "null"},
        {"a\"b\\c\n\r\t\x01", R"("a\"b\\c\n\r\t\u0001")"},
        {std::string("\xe4\xb8\xad"), "\"\xe4\xb8\xad\""},       // UTF-8 stays as it is
        {json::from_gbk(Text("\xd6\xd0")), "\"\xe4\xb8\xad\""},  // GBK 中 as UTF-8
        {json::from_gbk(std::optional<Text>{}), "null"},
        {json::Array{1, "x", json::Array{}}, R"([1,"x",[]])"},
        {json::Lines{{json::Object{{"a", 1}}, json::Object{{"a", 2}}}}, "[\n{\"a\":1},\n{\"a\":2}]"},
        {json::Object{{"k", json::Object{}}, {"z", nullptr}}, R"({"k":{},"z":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.dump(), c.text);
}

}  // namespace
}  // namespace schemalift
