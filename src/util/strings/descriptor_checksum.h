// Inner step of the output-descriptor checksum.
//
// The descriptor code maps its text to 5-bit symbols and feeds them through
// this step, starting from the state 1; the final state gives the eight
// checksum characters. The step multiplies the state, a polynomial over GF(32)
// of degree below 8 packed five bits a coefficient, by x and adds the symbol,
// reducing modulo the code's generator.
#ifndef ZARNOCK_UTIL_STRINGS_DESCRIPTOR_CHECKSUM_H
#define ZARNOCK_UTIL_STRINGS_DESCRIPTOR_CHECKSUM_H

#include <cstdint>

/// Feed one symbol (0 to 31) into a checksum state of 40 bits; the result again
/// fits in 40 bits. Pure.
uint64_t DescriptorChecksumStep(uint64_t state, int symbol) noexcept;

#endif // ZARNOCK_UTIL_STRINGS_DESCRIPTOR_CHECKSUM_H
