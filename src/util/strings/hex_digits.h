// Decoding of texts made only of hex digit pairs, the form in which
// requests carry transactions, and the text of a 32-byte id.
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

//! The 64 lower-case hex digits of `bytes` taken from the last to the first
//! (the text form of hashes and ids, which every 32-byte blob's text uses),
//! written to `out`. Sixteen bytes at a time where the processor has the
//! vector instructions for it: results list ids by the dozen.
void WriteReversedHexDigits(std::span<const unsigned char, 32> bytes, char* out);

#endif // ZARNOCK_UTIL_STRINGS_HEX_DIGITS_H
