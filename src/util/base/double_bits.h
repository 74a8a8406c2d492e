// Portable 64-bit form of a double for stored files.
//
// Files that keep floating-point numbers (the fee estimator's file) write each
// double as the integer of its IEEE 754 binary64 layout: bit 63 the sign, bits
// 52-62 the biased exponent, bits 0-51 the fraction. The integer is computed
// from sign, exponent and mantissa rather than copied from memory, so a file
// reads the same on every platform whatever its native double looks like.
#ifndef ZARNOCK_UTIL_BASE_DOUBLE_BITS_H
#define ZARNOCK_UTIL_BASE_DOUBLE_BITS_H

#include <cstdint>

/// The binary64 layout of `f`. Every NaN, of any sign or payload, gives the one
/// quiet NaN 0x7FF8000000000000; zeros and infinities keep their sign. On a
/// binary64 platform the result equals the machine's bit pattern of every
/// value that is not a NaN. Pure; never fails.
uint64_t EncodeDoubleBits(double f) noexcept;

/// The double that the binary64 layout `v` stands for. Every NaN pattern gives
/// a positive quiet NaN without payload. Decoding the encoding of a non-NaN
/// value returns that value exactly. Pure; never fails.
double DecodeDoubleBits(uint64_t v) noexcept;

#endif // ZARNOCK_UTIL_BASE_DOUBLE_BITS_H
