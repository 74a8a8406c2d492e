// Converters between text and bytes (hex, Base64, Base32) and between text
// and numbers, plus ASCII case handling, allowed-character filters, word
// wrapping and host:port splitting. Pure functions: no locale, no global
// state, no logging. Bad input is reported through the result (an empty
// optional, false, 0 or an empty vector) and never throws.
#ifndef ZARNOCK_UTIL_STRINGS_STRENCODINGS_H
#define ZARNOCK_UTIL_STRINGS_STRENCODINGS_H

#include <util/strings/string.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

//! True for a non-empty text of an even number of hex digits.
bool IsHexString(std::string_view str);

//! Hex digit pairs, with whitespace allowed around (not inside) pairs.
std::optional<std::vector<unsigned char>> ParseHexOptional(std::string_view str);

//! ParseHexOptional, or an empty vector for bad input.
std::vector<unsigned char> HexToBytes(std::string_view str);

//! RFC 4648 Base64 with padding.
std::string Base64Encode(std::span<const unsigned char> input);

//! Appends to a string the Base64Encode text of all the bytes written to it,
//! a block at a time as they arrive: a large object serialised into it is
//! encoded without first being built whole in memory. The text is complete
//! after Finish(); nothing may be written after that.
class Base64Writer
{
public:
    explicit Base64Writer(std::string& out) : m_out{out} {}
    //! Inline for the common case, a few bytes that fit the held block:
    //! serialisers write fields of one to a few dozen bytes at a time.
    void write(std::span<const std::byte> bytes)
    {
        if (bytes.size() < m_held.size() - m_count) {
            // An empty field may come with no storage at all, which memcpy
            // must not be handed even for zero bytes.
            if (bytes.empty()) return;
            std::memcpy(m_held.data() + m_count, bytes.data(), bytes.size());
            m_count += bytes.size();
            return;
        }
        WriteFilling(bytes);
    }
    //! Encodes the bytes still held, with the padding the total needs.
    void Finish();

private:
    //! Writes bytes that fill the held block, encoding each full block.
    void WriteFilling(std::span<const std::byte> bytes);
    //! Encodes the held bytes (a whole number of groups except at Finish).
    void Encode();

    std::string& m_out;
    //! A multiple of three bytes, so that only the last block is padded.
    std::array<unsigned char, 3 * 512> m_held;
    size_t m_count{0};
};

//! Canonical RFC 4648 Base64: the length a multiple of 4, at most two "="
//! at the end, no other characters, unused bits of the last character zero.
std::optional<std::vector<unsigned char>> Base64Decode(std::string_view str);

//! RFC 4648 Base32 in lower case, padded with "=" to a multiple of 8 only
//! when `pad` is true.
std::string Base32Encode(std::span<const unsigned char> input, bool pad = true);
std::string Base32Encode(std::string_view str, bool pad = true);

//! Canonical RFC 4648 Base32 in either case: the length a multiple of 8,
//! padding of 0, 1, 3, 4 or 6 "=", unused bits of the last character zero.
std::optional<std::vector<unsigned char>> Base32Decode(std::string_view str);

//! The whole text as one number of type T (uint8_t, uint16_t, int32_t,
//! uint32_t or int64_t): an optional "-" for signed types, at least
//! one digit, nothing else, within the range of T.
template <typename T>
std::optional<T> ParseIntegerExact(std::string_view str, int base = 10);

//! Classic atoi reading: trims whitespace, accepts one leading "+", reads
//! the longest leading number and ignores the rest; 0 without digits; out of
//! range saturates at the minimum or maximum of T. For the eight integer
//! types of 8 to 64 bits.
template <typename T>
T ParseDecimalSaturating(std::string_view str);

//! Parses a decimal text (optional "-", fraction, exponent) into a count of
//! 10^-decimals units below 10^18 in magnitude. Stores it through `amount_out`
//! when that is not null.
bool ParseScaledDecimal(std::string_view val, int decimals, int64_t* amount_out);

//! A byte count with an optional unit suffix (k, K, m, M, g, G, t, T: powers
//! of 1000 in lower case, of 1024 in upper case); without one the number is
//! multiplied by `default_multiplier`. No value on bad input or overflow.
std::optional<uint64_t> ParseByteSize(std::string_view str, uint64_t default_multiplier = 1);

//! The 62 letters and digits: lower case, upper case, then digits.
extern const std::string ALPHANUMERIC_CHARS;

enum AllowedCharsRule {
    ALLOWED_CHARS_DEFAULT = 0,             //!< " .,;-_/:?@()" after the alphanumerics
    ALLOWED_CHARS_UA_COMMENT = 1,          //!< " .,;-_?@"
    ALLOWED_CHARS_DOT_DASH_UNDERSCORE = 2, //!< ".-_"
    ALLOWED_CHARS_URI = 3,                 //!< the RFC 3986 repertoire
};

//! The four allowed-character sets, indexed by AllowedCharsRule.
extern const std::array<std::string, 4> ALLOWED_CHAR_SETS;

//! The characters of `str` that the rule allows, in order; others dropped.
std::string FilterAllowedChars(std::string_view str, AllowedCharsRule rule = ALLOWED_CHARS_DEFAULT);

//! ASCII case mapping; all other bytes are copied unchanged.
std::string ToLowerAscii(std::string_view str);
std::string ToUpperAscii(std::string_view str);

//! Capitalises the first byte when it is an ASCII lower-case letter.
std::string CapitalizeFirst(std::string str);

//! Equal length and equal bytes after folding ASCII letters.
bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b);

//! Wraps at spaces so that no line (indentation included) is longer than
//! `width`, unless it holds one longer word; continuation lines get `indent`
//! spaces. Requires width >= indent (assertion).
std::string WrapParagraph(std::string_view in, size_t width, size_t indent);

//! Splits "host", "host:port", "[v6]" and "[v6]:port". A port, when present
//! and valid, is stored in `port_out`; the result is false for a port that
//! is not a number up to 65535 (then both outputs keep the port unchanged
//! and the host is the whole text) and for port 0.
bool ParseHostPort(std::string_view in, uint16_t& port_out, std::string& host_out);

#endif // ZARNOCK_UTIL_STRINGS_STRENCODINGS_H
