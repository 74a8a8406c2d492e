// util::Result<T>: a value, or an error message for the user.
#ifndef ZARNOCK_UTIL_BASE_RESULT_H
#define ZARNOCK_UTIL_BASE_RESULT_H

#include <util/strings/translation.h>

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace util {

//! Marks a failure: `return util::Error{_("Cannot open file")};`
struct Error {
    bilingual_str message;
};

template <typename T>
class Result
{
    using ValueType = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

public:
    //! Success of a Result<void>.
    Result()
        requires std::is_void_v<T>
        : m_variant{std::in_place_index<1>}
    {
    }
    template <typename U = ValueType>
        requires(!std::is_void_v<T> && std::is_constructible_v<ValueType, U &&> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Error>)
    Result(U&& value) : m_variant{std::in_place_index<1>, std::forward<U>(value)}
    {
    }
    Result(Error error) : m_variant{std::in_place_index<0>, std::move(error.message)} {}

    bool has_value() const noexcept { return m_variant.index() == 1; }
    explicit operator bool() const noexcept { return has_value(); }

    //! Requires has_value().
    const ValueType& value() const
    {
        assert(has_value());
        return std::get<1>(m_variant);
    }
    ValueType& value()
    {
        assert(has_value());
        return std::get<1>(m_variant);
    }
    const ValueType& operator*() const { return value(); }
    ValueType& operator*() { return value(); }
    const ValueType* operator->() const { return &value(); }
    ValueType* operator->() { return &value(); }

    template <typename U>
    friend bilingual_str ResultErrorMessage(const Result<U>& result);

private:
    std::variant<bilingual_str, ValueType> m_variant;
};

//! The error message, or an empty message when the result holds a value.
template <typename T>
bilingual_str ResultErrorMessage(const Result<T>& result)
{
    if (result.m_variant.index() == 1) return {};
    return std::get<0>(result.m_variant);
}

} // namespace util

#endif // ZARNOCK_UTIL_BASE_RESULT_H
