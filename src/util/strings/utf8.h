// Well-formed UTF-8 as Unicode defines it: no overlong forms, no encoded
// surrogates, nothing above U+10FFFF, no truncated sequence.
#ifndef ZARNOCK_UTIL_STRINGS_UTF8_H
#define ZARNOCK_UTIL_STRINGS_UTF8_H

#include <cstddef>
#include <string>
#include <string_view>

/** The length (1 to 4) of the well-formed sequence that starts at text[pos],
 *  or 0 when none does. pos must lie within text. */
size_t WellFormedUtf8Length(std::string_view text, size_t pos);

/** Every byte belongs to a well-formed sequence. */
bool IsWellFormedUtf8(std::string_view text);

/** The UTF-8 of `code_point`; empty for a surrogate or one past U+10FFFF,
 *  which have none. */
std::string Utf8FromCodePoint(char32_t code_point);

#endif // ZARNOCK_UTIL_STRINGS_UTF8_H
