// Base58 text of byte strings, and Base58Check: Base58 of a payload followed
// by the first 4 bytes of its double SHA-256. The text form of legacy
// addresses, private keys and extended keys.
#ifndef ZARNOCK_COMMON_KEYS_BASE58_H
#define ZARNOCK_COMMON_KEYS_BASE58_H

#include <span>
#include <string>
#include <string_view>
#include <vector>

/** The 58 digits of Base58 text, in the order of their values. */
inline constexpr std::string_view BASE58_ALPHABET{
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"};

/** Base58 text of the bytes: one '1' per leading zero byte, then the digits
 *  of the remaining bytes read as one big-endian number. Empty in, empty out. */
std::string Base58Encode(std::span<const unsigned char> input);

/** Decodes NUL-terminated Base58 text, allowing whitespace before and after
 *  (not inside) the digits. Fails when the decoded length would exceed
 *  max_ret_len. On success out is replaced by the bytes; on failure it is
 *  left as it was. */
bool Base58Decode(const char* psz, std::vector<unsigned char>& out, int max_ret_len);

/** As above; a string with a NUL byte anywhere fails (out unchanged). */
bool Base58Decode(const std::string& str, std::vector<unsigned char>& out, int max_ret_len);

/** Base58 of the payload followed by its 4-byte double-SHA-256 checksum. */
std::string Base58CheckEncode(std::span<const unsigned char> input);

/** Decodes Base58Check text whose payload is at most max_ret_len bytes.
 *  On success out holds the payload without its checksum. A string with a
 *  NUL byte fails with out unchanged; every other failure (bad text, fewer
 *  than 4 bytes, wrong checksum) clears out. */
bool Base58CheckDecode(const std::string& str, std::vector<unsigned char>& out, int max_ret_len);

#endif // ZARNOCK_COMMON_KEYS_BASE58_H
