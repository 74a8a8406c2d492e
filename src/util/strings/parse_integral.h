// Strict whole-text integer parsing and the decimal digit test, for parsers
// of structured text (descriptors, miniscript thresholds).
#ifndef ZARNOCK_UTIL_STRINGS_PARSE_INTEGRAL_H
#define ZARNOCK_UTIL_STRINGS_PARSE_INTEGRAL_H

#include <util/strings/strencodings.h>

#include <optional>
#include <string_view>

//! True exactly for '0' to '9'.
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

//! True for a text of one or more decimal digits and nothing else.
constexpr bool IsDigits(std::string_view text)
{
    if (text.empty()) return false;
    for (const char c : text) {
        if (!IsDigit(c)) return false;
    }
    return true;
}

//! The whole text as an integer of type T in `base` (2 to 36; letters of
//! either case stand for 10 upwards): an optional '-' (for signed T), then
//! at least one digit, nothing else, within the range of T. No '+', no
//! whitespace, no base prefix. Anything else, the empty text included, gives
//! nothing. Independent of the locale.
//! For the integer types of ParseIntegerExact, whose rules these are.
template<typename T>
std::optional<T> ParseIntegral(std::string_view text, int base)
{
    return ParseIntegerExact<T>(text, base);
}

#endif // ZARNOCK_UTIL_STRINGS_PARSE_INTEGRAL_H
