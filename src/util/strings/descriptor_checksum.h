// Inner step of the output-descriptor checksum.
//
// The descriptor code maps its text to 5-bit symbols and feeds them through
// this step, starting from the state 1; the final state gives the eight
// checksum characters. The step multiplies the state, a polynomial over GF(32)
// of degree below 8 packed five bits a coefficient, by x and adds the symbol,
// reducing modulo the code's generator.
#ifndef ZARNOCK_UTIL_STRINGS_DESCRIPTOR_CHECKSUM_H
#define ZARNOCK_UTIL_STRINGS_DESCRIPTOR_CHECKSUM_H

#include <array>
#include <cstdint>

namespace descriptor_checksum_detail {

// The generator multiples for each value of the coefficient shifted out:
// entry c is the sum of the generator terms of c's set bits. One lookup then
// replaces five tests, and the step (run for every character of every
// descriptor text written) inlines into its caller.
constexpr std::array<uint64_t, 32> MakeReductionTable()
{
    constexpr uint64_t GENERATOR[5]{0xf5dee51989, 0xa9fdca3312, 0x1bab10e32d, 0x3706b1677a, 0x644d626ffd};
    std::array<uint64_t, 32> table{};
    for (unsigned c = 0; c < 32; ++c) {
        for (unsigned bit = 0; bit < 5; ++bit) {
            if (c & (1u << bit)) table[c] ^= GENERATOR[bit];
        }
    }
    return table;
}

inline constexpr std::array<uint64_t, 32> REDUCTION{MakeReductionTable()};

} // namespace descriptor_checksum_detail

/// Feed one symbol (0 to 31) into a checksum state of 40 bits; the result again
/// fits in 40 bits. Pure.
constexpr uint64_t DescriptorChecksumStep(uint64_t state, int symbol) noexcept
{
    // The coefficient shifted out of degree 8, reduced by the generator.
    const uint64_t c0{state >> 35};
    return (((state & 0x7ffffffff) << 5) ^ static_cast<uint64_t>(symbol)) ^
           descriptor_checksum_detail::REDUCTION[c0 & 31];
}

#endif // ZARNOCK_UTIL_STRINGS_DESCRIPTOR_CHECKSUM_H
