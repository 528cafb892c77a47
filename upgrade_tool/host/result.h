// The outcome of an operation of the tool's own interfaces: the value, or why there is none.
// (The services whose results the suite's scripting conventions fix, such as file_open's -1 or
// registry_get's untouched target, keep them.)
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace schemalift {

template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    static Result failure(E error) { return Result(std::in_place_index<1>, std::move(error)); }

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const { return std::get<1>(v_); }

    // The value, or fallback when there is none.
    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

private:
    Result(std::in_place_index_t<1>, E error) : v_(std::in_place_index<1>, std::move(error)) {}
    std::variant<T, E> v_;
};

// An operation that gives nothing back but may fail.
template <class E = std::string>
using Status = Result<std::monostate, E>;

}  // namespace schemalift
