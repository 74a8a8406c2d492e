// util::Expected<T, E>: a value, or an error value that the caller inspects.
#ifndef ZARNOCK_UTIL_BASE_EXPECTED_H
#define ZARNOCK_UTIL_BASE_EXPECTED_H

#include <util/base/check.h>

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace util {

//! Thrown by value() of an Expected that holds an error.
class BadExpectedAccess : public std::exception
{
public:
    const char* what() const noexcept override { return "Bad util::Expected access"; }
};

//! Marks an error value: `return util::Unexpected{Error::Timeout};`
template <typename E>
class Unexpected
{
public:
    constexpr explicit Unexpected(E e) : m_error(std::move(e)) {}
    constexpr const E& error() const& noexcept { return m_error; }
    constexpr E&& error() && noexcept { return std::move(m_error); }

private:
    E m_error;
};

template <typename>
struct IsUnexpected : std::false_type {
};
template <typename E>
struct IsUnexpected<Unexpected<E>> : std::true_type {
};

template <typename T, typename E>
class Expected
{
public:
    template <typename U = T>
        requires(std::is_constructible_v<T, U &&> && !IsUnexpected<std::remove_cvref_t<U>>::value &&
                 !std::is_same_v<std::remove_cvref_t<U>, Expected>)
    constexpr Expected(U&& value) : m_data{std::in_place_index<0>, std::forward<U>(value)}
    {
    }
    template <typename Err>
    constexpr Expected(Unexpected<Err> u) : m_data{std::in_place_index<1>, std::move(u).error()}
    {
    }

    constexpr bool has_value() const noexcept { return m_data.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    //! Throws BadExpectedAccess when an error is held.
    constexpr const T& value() const&
    {
        if (!has_value()) throw BadExpectedAccess{};
        return std::get<0>(m_data);
    }
    constexpr T& value() &
    {
        if (!has_value()) throw BadExpectedAccess{};
        return std::get<0>(m_data);
    }
    constexpr T&& value() && { return std::move(value()); }
    constexpr const T& operator*() const& { return value(); }
    constexpr T& operator*() & { return value(); }
    constexpr const T* operator->() const { return &value(); }
    constexpr T* operator->() { return &value(); }

    //! Requires an error to be held (fatal check otherwise).
    constexpr const E& error() const& { return *Assert(std::get_if<1>(&m_data)); }
    constexpr E& error() & { return *Assert(std::get_if<1>(&m_data)); }

private:
    std::variant<T, E> m_data;
};

template <typename E>
class Expected<void, E>
{
public:
    constexpr Expected() : m_data{std::in_place_index<0>} {}
    template <typename Err>
    constexpr Expected(Unexpected<Err> u) : m_data{std::in_place_index<1>, std::move(u).error()}
    {
    }

    constexpr bool has_value() const noexcept { return m_data.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    //! Throws BadExpectedAccess when an error is held.
    constexpr void value() const
    {
        if (!has_value()) throw BadExpectedAccess{};
    }

    //! Requires an error to be held (fatal check otherwise).
    constexpr const E& error() const& { return *Assert(std::get_if<1>(&m_data)); }
    constexpr E& error() & { return *Assert(std::get_if<1>(&m_data)); }

private:
    std::variant<std::monostate, E> m_data;
};

} // namespace util

#endif // ZARNOCK_UTIL_BASE_EXPECTED_H
