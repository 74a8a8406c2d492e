// Lower-case hex text of bytes and the value of a single hex digit.
#ifndef ZARNOCK_CRYPTO_BYTES_HEX_BASE_H
#define ZARNOCK_CRYPTO_BYTES_HEX_BASE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

/** Returns exactly 2 * bytes.size() lower-case hex digits, high digit of each
 *  byte first; no prefix, separator or byte reversal. */
std::string BytesToHex(std::span<const uint8_t> bytes);
inline std::string BytesToHex(std::span<const std::byte> bytes)
{
    return BytesToHex(std::span<const uint8_t>{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

/** Entry c is the value 0..15 of the hex digit c (either case), -1 for any
 *  other byte. Constant-initialized, so usable during static initialization. */
extern const std::array<int8_t, 256> HEX_DIGIT_VALUES;

/** Value 0..15 of the hex digit c (either case), or -1 for any other
 *  character. The byte value is taken as unsigned, so characters of 128 and
 *  above are never digits even where char is signed. Inline: hex parsers
 *  call it for every character. */
inline int8_t HexCharValue(char c) { return HEX_DIGIT_VALUES[static_cast<unsigned char>(c)]; }

#endif // ZARNOCK_CRYPTO_BYTES_HEX_BASE_H
