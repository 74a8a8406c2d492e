// Lower-case hex text of bytes and the value of a single hex digit.
#ifndef ZARNOCK_CRYPTO_BYTES_HEX_BASE_H
#define ZARNOCK_CRYPTO_BYTES_HEX_BASE_H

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

/** Value 0..15 of the hex digit c (either case), or -1 for any other
 *  character. The byte value is taken as unsigned, so characters of 128 and
 *  above are never digits even where char is signed. */
int8_t HexCharValue(char c);

#endif // ZARNOCK_CRYPTO_BYTES_HEX_BASE_H
