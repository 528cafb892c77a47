// The JSON documents that --json prints: a small value type and its writer. Output only, so a
// value tree and one writer of RFC 8259 text are all that is needed; Debian's JSON libraries
// are not available to the Windows cross build, whose headers come from mingw alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace schemalift::json {

class Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;  // members in the order written

class Value {
public:
    Value() = default;                       // null
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    Value(I i) : v_(static_cast<std::int64_t>(i)) {}  // every integer type, whatever its width here
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}  // UTF-8
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
    Value(Object o) : v_(std::make_shared<Object>(std::move(o))) {}

    std::string dump() const;  // compact, one line

private:
    void write(std::string& out) const;
    std::variant<std::monostate, bool, std::int64_t, double, std::string, std::shared_ptr<Array>,
                 std::shared_ptr<Object>>
        v_;
};

}  // namespace schemalift::json
