// Byte views of objects and containers, for the stream interfaces that take
// spans of std::byte.
#ifndef ZARNOCK_CONSENSUS_SERIALIZE_SPAN_H
#define ZARNOCK_CONSENSUS_SERIALIZE_SPAN_H

#include <cstddef>
#include <span>
#include <type_traits>

/** A one-byte element type that may be viewed as raw bytes. */
template<typename T>
concept ByteLike = sizeof(T) == 1 && (std::is_integral_v<T> || std::is_same_v<std::remove_cv_t<T>, std::byte>) &&
                   !std::is_same_v<std::remove_cv_t<T>, bool>;

/** Read-only byte view of any contiguous range (vector, array, string, prevector, span). */
template<typename V>
std::span<const std::byte> MakeByteSpan(const V& v) noexcept
{
    return std::as_bytes(std::span{v});
}

/** Writable byte view of any contiguous range of non-const elements. */
template<typename V>
std::span<std::byte> MakeWritableByteSpan(V&& v) noexcept
{
    return std::as_writable_bytes(std::span{std::forward<V>(v)});
}

/** The same bytes seen as unsigned char, for the primitives that take them. */
inline const unsigned char* UCharCast(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
inline unsigned char* UCharCast(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }
inline std::span<const unsigned char> UCharSpanCast(std::span<const std::byte> s) { return {UCharCast(s.data()), s.size()}; }
inline std::span<unsigned char> UCharSpanCast(std::span<std::byte> s) { return {UCharCast(s.data()), s.size()}; }

#endif // ZARNOCK_CONSENSUS_SERIALIZE_SPAN_H
