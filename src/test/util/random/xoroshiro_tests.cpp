/*
 * Checks a seeded 64-bit generator against fixed expected values and by comparing instances built
 * from one seed. Such twins give the same draws, so one serves as the reference while another is
 * read in pieces; the order of calls on each matters, since a draw moves its state on.
 */
#include <util/random/xoroshiro.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

TEST(XoroshiroRng, SplitMix64PublishedOutputs)
{
    uint64_t state{0};
    EXPECT_EQ(XoroshiroRng::SplitMix64(state), 0xe220a8397b1dcdafULL);
    EXPECT_EQ(XoroshiroRng::SplitMix64(state), 0x6e789e6aa1b965f4ULL);
    EXPECT_EQ(XoroshiroRng::SplitMix64(state), 0x06c45d188009454fULL);
}

TEST(XoroshiroRng, Rand64Sequences)
{
    struct Case
    {
        uint64_t seed;
        std::array<uint64_t, 3> outputs;
    };
    for (const Case& tc :
         {Case{0, {0x6f68e1e7e2646ee1, 0xbf971b7f454094ad, 0x48f2de556f30de38}},
          Case{1, {0x08260b0f1b52fcac, 0x5d9320f71ce29ff1, 0x28197699ec67f190}},
          Case{0x0123456789abcdef, {0x2abfea6a9af18078, 0x2132616b35565259, 0x850378c3b2e42309}}}) {
        XoroshiroRng rng{tc.seed};
        for (const uint64_t out : tc.outputs)
            EXPECT_EQ(rng.rand64(), out) << tc.seed;
    }
}

TEST(XoroshiroRng, RandbitsUsesTheBuffer)
{
    XoroshiroRng whole{42};
    const uint64_t first{whole.rand64()};
    const uint64_t second{whole.rand64()};

    XoroshiroRng bits{42};
    // 40 bits of the first draw, then 24 more: the rest of the first draw.
    EXPECT_EQ(bits.randbits(40), first & ((uint64_t{1} << 40) - 1));
    EXPECT_EQ(bits.randbits(24), first >> 40);
    // The buffer is empty: 10 bits come from the second draw.
    EXPECT_EQ(bits.randbits(10), second & 0x3ff);
    // 54 bits are left; 60 need a third draw for the high 6 bits.
    XoroshiroRng ahead{42};
    ahead.rand64();
    ahead.rand64();
    const uint64_t next{ahead.rand64()};
    // The 54 bits left of the second draw fill bits 0 to 53. Shifting next by 54 puts its low 10
    // bits above them, and the mask keeps bits 54 to 59 of those.
    EXPECT_EQ(bits.randbits(60), ((second >> 10) | (next << 54)) & ((uint64_t{1} << 60) - 1));
    EXPECT_EQ(bits.randbits(0), 0u);
}

TEST(XoroshiroRng, RandrangeStaysInRange)
{
    XoroshiroRng rng{7};
    EXPECT_EQ(rng.randrange(1), 0u);
    std::array<int, 6> seen{};
    for (int i = 0; i < 6000; ++i) {
        const uint64_t v{rng.randrange(6)};
        // Must stop the test on failure, because v is the index into the six counters.
        ASSERT_LT(v, 6u);
        ++seen[v];
    }
    // 6000 draws over 6 values average 1000 each, so 800 leaves ample room for chance.
    for (const int n : seen)
        EXPECT_GT(n, 800);
    for (int i = 0; i < 100; ++i)
        EXPECT_LT(rng.randrange(uint64_t{1} << 63 | 5), uint64_t{1} << 63 | 5);
}

TEST(XoroshiroRng, RandrangeOneDrawsNothing)
{
    XoroshiroRng a{3};
    XoroshiroRng b{3};
    a.randrange(1);
    EXPECT_EQ(a.rand64(), b.rand64());
}

} // namespace
