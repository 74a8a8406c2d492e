// Integer arithmetic that cannot wrap: a product that reports when it does
// not fit, and a sum that stops at the limits of its type.
#ifndef ZARNOCK_UTIL_BASE_OVERFLOW_H
#define ZARNOCK_UTIL_BASE_OVERFLOW_H

#include <concepts>
#include <limits>
#include <optional>

/** a * b, or nothing when the exact product does not fit in T. */
template<std::integral T> constexpr std::optional<T> CheckedMul(T a, T b) noexcept
{
    T result;
    if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
    return result;
}

/** The exact sum a + b clamped to the range of T. */
template<std::integral T> constexpr T SaturatingAdd(T a, T b) noexcept
{
    T result;
    if (!__builtin_add_overflow(a, b, &result)) return result;
    if constexpr (std::is_signed_v<T>) {
        return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    } else {
        return std::numeric_limits<T>::max();
    }
}

#endif // ZARNOCK_UTIL_BASE_OVERFLOW_H
