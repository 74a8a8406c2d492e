// Decoding of texts made only of hex digit pairs, the form in which
// requests carry transactions.
#ifndef ZARNOCK_UTIL_STRINGS_HEX_DIGITS_H
#define ZARNOCK_UTIL_STRINGS_HEX_DIGITS_H

#include <span>
#include <string_view>

//! The bytes of a text that IsHexString accepts, written to `out`, which
//! must hold exactly half as many bytes as the text has characters; false
//! for any other text or size (with `out` partly written). Sixteen digits
//! at a time where the processor has the vector instructions for it:
//! transactions arrive in requests as hex, up to megabytes of it.
bool DecodeHexDigits(std::string_view hex, std::span<unsigned char> out);

#endif // ZARNOCK_UTIL_STRINGS_HEX_DIGITS_H
