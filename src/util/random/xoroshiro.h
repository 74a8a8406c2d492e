// A seeded, non-cryptographic random generator for reproducible searches.
#ifndef ZARNOCK_UTIL_RANDOM_XOROSHIRO_H
#define ZARNOCK_UTIL_RANDOM_XOROSHIRO_H

#include <util/base/check.h>

#include <bit>
#include <cstdint>

/// xoroshiro128++ seeded through SplitMix64. Equal seeds give equal
/// sequences on every platform; nothing here is fit for secrets. Small draws
/// come from a 64-bit bit buffer so that a coin flip does not cost a whole
/// step of the generator.
class XoroshiroRng
{
    uint64_t m_s0;
    uint64_t m_s1;
    uint64_t m_buffer{0};
    int m_buffered{0};

public:
    /// One output of SplitMix64 with the running state `x` (advanced).
    static constexpr uint64_t SplitMix64(uint64_t& x) noexcept
    {
        uint64_t z{x += 0x9e3779b97f4a7c15};
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }

    /// The two state words are the first two SplitMix64 outputs from `seed`.
    constexpr explicit XoroshiroRng(uint64_t seed) noexcept : m_s0{SplitMix64(seed)}, m_s1{SplitMix64(seed)}
    {}

    /// One step of xoroshiro128++.
    constexpr uint64_t rand64() noexcept
    {
        const uint64_t s0{m_s0};
        uint64_t s1{m_s1};
        const uint64_t result{std::rotl(s0 + s1, 17) + s0};
        s1 ^= s0;
        m_s0 = std::rotl(s0, 49) ^ s1 ^ (s1 << 21);
        m_s1 = std::rotl(s1, 28);
        return result;
    }

    /// A value below 2^bits for 0 <= bits < 64, from the bit buffer; a new
    /// 64-bit draw supplies the high bits when the buffer runs short and its
    /// unused bits stay buffered.
    constexpr uint64_t randbits(int bits) noexcept
    {
        Assert(bits >= 0 && bits < 64);
        if (bits == 0) return 0;
        const uint64_t mask{(uint64_t{1} << bits) - 1};
        if (m_buffered >= bits) {
            const uint64_t ret{m_buffer & mask};
            m_buffer >>= bits;
            m_buffered -= bits;
            return ret;
        }
        const uint64_t gen{rand64()};
        const uint64_t ret{((gen << m_buffered) | m_buffer) & mask};
        m_buffer = gen >> (bits - m_buffered);
        m_buffered += 64 - bits;
        return ret;
    }

    constexpr bool randbool() noexcept { return randbits(1) != 0; }

    /// A uniform value in [0, range) for range >= 1, by rejection on the
    /// smallest bit count that holds range - 1 (range 1 draws nothing).
    constexpr uint64_t randrange(uint64_t range) noexcept
    {
        Assert(range >= 1);
        const uint64_t max{range - 1};
        const int bits{static_cast<int>(std::bit_width(max))};
        if (bits == 64) {
            while (true) {
                const uint64_t v{rand64()};
                if (v <= max) return v;
            }
        }
        while (true) {
            const uint64_t v{randbits(bits)};
            if (v <= max) return v;
        }
    }
};

#endif // ZARNOCK_UTIL_RANDOM_XOROSHIRO_H
