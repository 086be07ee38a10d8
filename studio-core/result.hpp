// Result<T>: the value of an operation or the error text that explains why it failed.
// Error texts are ready to show (bilingual for merchant-facing failures); callers pass them on
// unchanged. Result values are plain data: safe to move between threads, not to share mutably.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace studio_core {

// The error side of a Result. A distinct type so that Result<std::string> stays unambiguous.
struct Error {
    std::string text;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, T> &&
                                                !std::is_same_v<std::decay_t<U>, Error> &&
                                                !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(state_).text; }
    Error take_error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_.text; }
    Error take_error() && { return std::move(error_); }

private:
    Error error_;
    bool failed_ = false;
};

inline Result<void> ok() { return {}; }

}  // namespace studio_core

// TRY(expr): evaluate a Result; on error return that error from the enclosing function,
// otherwise yield the value (nothing for Result<void>). The project's only macro.
#define TRY(expr)                                                          \
    ({                                                                     \
        auto try_result_ = (expr);                                         \
        if (!try_result_.ok()) return std::move(try_result_).take_error(); \
        ::studio_core::detail::take_value(std::move(try_result_));         \
    })

namespace studio_core::detail {
template <class T>
T take_value(Result<T>&& r) { return std::move(r).value(); }
inline void take_value(Result<void>&&) {}
}  // namespace studio_core::detail
