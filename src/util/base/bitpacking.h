// Packing of flag vectors into bytes, least significant bit first.
#ifndef ZARNOCK_UTIL_BASE_BITPACKING_H
#define ZARNOCK_UTIL_BASE_BITPACKING_H

#include <vector>

//! ceil(n / 8) bytes for n flags: flag i sets bit (i mod 8) of byte i / 8
//! (bit 0 the least significant); the unused high bits of the last byte are
//! zero. No flags give no bytes.
std::vector<unsigned char> PackBits(const std::vector<bool>& bits);

#endif // ZARNOCK_UTIL_BASE_BITPACKING_H
