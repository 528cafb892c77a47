// The JSON documents the tool writes (the run report, the command line's --json): a small value
// type and its writer of RFC 8259 text. Output only, so a value tree and one writer are all that
// is needed; Debian's JSON libraries are not available to the Windows cross build, whose headers
// come from mingw alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "text.h"

namespace schemalift::json {

class Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;  // members in the order written

// An array written one element per line (each element after a line break), for long lists
// that a reader opens in an editor.
struct Lines {
    Array items;
};

// A number written with a fixed count of decimals ("12.345").
struct Decimal {
    double value;
    int places;
};

class Value {
public:
    Value() = default;  // null
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    Value(I i) : v_(static_cast<std::int64_t>(i)) {}  // every integer type, whatever its width here
    Value(double d) : v_(d) {}
    Value(Decimal d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}  // UTF-8
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
    Value(Lines l) : v_(std::make_shared<Lines>(std::move(l))) {}
    Value(Object o) : v_(std::make_shared<Object>(std::move(o))) {}

    std::string dump() const;  // compact: one line, unless Lines break it

private:
    void write(std::string& out) const;
    std::variant<std::monostate, bool, std::int64_t, double, Decimal, std::string, std::shared_ptr<Array>,
                 std::shared_ptr<Lines>, std::shared_ptr<Object>>
        v_;
};

// A text of the tool (GBK) as a JSON string; a missing value as null.
Value from_gbk(const Text& gbk);
Value from_gbk(const std::optional<Text>& gbk);

// Appends utf8 to out as a JSON string, quotes and escapes included.
void append_string(std::string& out, std::string_view utf8);

}  // namespace schemalift::json
