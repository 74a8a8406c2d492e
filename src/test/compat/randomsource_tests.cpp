/*
 * Checks that the system's random bytes arrive for empty and large requests, spread evenly and
 * never repeat between two calls.
 */
#include <gtest/gtest.h>

#include <compat/randomsource.h>

#include <array>
#include <vector>

TEST(RandomSourceTest, FillsBuffersOfAnySize)
{
    EXPECT_TRUE(compat::GetOsRandom(nullptr, 0));
    // Large requests are served by several reads.
    std::vector<unsigned char> big(1 << 20);
    ASSERT_TRUE(compat::GetOsRandom(big.data(), big.size()));
    std::array<size_t, 256> counts{};
    for (const unsigned char b : big)
        ++counts[b];
    // 2^20 bytes over 256 values is 4096 each; the 20% margin (819) is nearly 13 standard
    // deviations.
    for (const size_t c : counts)
        EXPECT_NEAR(static_cast<double>(c), big.size() / 256.0, big.size() / 256.0 * 0.2);
}

TEST(RandomSourceTest, SuccessiveReadsDiffer)
{
    std::array<unsigned char, 32> a{}, b{};
    ASSERT_TRUE(compat::GetOsRandom(a.data(), a.size()));
    ASSERT_TRUE(compat::GetOsRandom(b.data(), b.size()));
    EXPECT_NE(a, b);
}
