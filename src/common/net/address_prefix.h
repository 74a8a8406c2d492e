// Prefix tests over address bytes, shared by the units that implement the
// address types. Not part of the address types' interface.
#ifndef ZARNOCK_COMMON_NET_ADDRESS_PREFIX_H
#define ZARNOCK_COMMON_NET_ADDRESS_PREFIX_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace address_prefix {

/** Whether the bytes start with the prefix (and are at least as long). */
template<size_t N> bool HasPrefix(std::span<const uint8_t> bytes, const std::array<uint8_t, N>& prefix)
{
    return bytes.size() >= N && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

/** The same for any contiguous byte container (prevector, vector). */
template<typename Bytes, size_t N>
requires(!std::is_convertible_v<const Bytes&, std::span<const uint8_t>>) bool HasPrefix(
    const Bytes& bytes, const std::array<uint8_t, N>& prefix)
{
    return HasPrefix(std::span<const uint8_t>{bytes.data(), bytes.size()}, prefix);
}

} // namespace address_prefix

#endif // ZARNOCK_COMMON_NET_ADDRESS_PREFIX_H
