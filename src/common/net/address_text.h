// Text forms of addresses: IPv6 text with zero-run compression, and the
// names of Tor v3 onion services with their checksum. The text of a whole
// CNetAddr, CService or CSubNet is a member of each (FormatAddress,
// FormatAddressPort, FormatSubnet), defined with these helpers.
#ifndef ZARNOCK_COMMON_NET_ADDRESS_TEXT_H
#define ZARNOCK_COMMON_NET_ADDRESS_TEXT_H

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

/** The text suffix of onion service names. */
inline constexpr std::string_view ONION_SUFFIX{".onion"};
/** The text suffix of I2P names (compared in either case). */
inline constexpr std::string_view I2P_SUFFIX{".b32.i2p"};
/** The onion service version that names carry. */
inline constexpr uint8_t TORV3_VERSION{3};

/** Writes the dotted decimal text of 4 address bytes at `out` (no
 *  terminator) and returns the end of the text. Room for 15 characters is
 *  needed at `out`, whatever the text's length: characters past the end of
 *  the text, within those 15, may be changed. */
char* WriteIPv4Text(std::span<const uint8_t, 4> bytes, char* out);

/** The same text held in two words: character i is byte i % 8, counted
 *  from the low end, of words[i / 8]; the bytes past the text are zero.
 *  Returns the text's length (7 to 15). Lets a caller store the text with
 *  whole-word writes instead of a character at a time. */
unsigned IPv4TextWords(std::span<const uint8_t, 4> bytes, std::array<uint64_t, 2>& words);

/** Appends the first `length` (at most 15) characters held in `words`, as
 *  IPv4TextWords lays them out, to the empty `text`, on a little-endian
 *  machine: a fixed room of 15 characters, which the compiler fills inline
 *  with two whole-word stores, cut to the length. */
inline void AssignTextWords(std::string& text, const std::array<uint64_t, 2>& words, unsigned length)
{
    constexpr size_t ROOM{15}; // the longest IPv4 text, "255.255.255.255"
    text.append(ROOM, '0');
    // Characters 0-7 and 7-14: two whole stores inside the room.
    const uint64_t tail{words[0] >> 56 | words[1] << 8};
    std::memcpy(text.data(), &words[0], 8);
    std::memcpy(text.data() + 7, &tail, 8);
    text.resize(length);
}

/**
 * IPv6 text: eight groups of lower-case hexadecimal without leading zeros,
 * the first longest run of two or more zero groups written as "::", and
 * "%<scope>" when the scope id is not 0. Exactly 16 bytes are required
 * (programming error otherwise).
 */
std::string FormatIPv6Text(std::span<const uint8_t> bytes, uint32_t scope_id);

/** The first two bytes of SHA3-256(".onion checksum" || key || version 3). */
std::array<uint8_t, 2> OnionChecksum(std::span<const uint8_t, 32> key);

/** "<base32 of key, checksum, version>.onion": 62 characters, lower case. */
std::string FormatOnionAddress(std::span<const uint8_t, 32> key);

#endif // ZARNOCK_COMMON_NET_ADDRESS_TEXT_H
