/*
 * Checks that PackBits turns a list of flags into bytes with the first flag in the lowest bit,
 * against a table of written-out results and then with a single set flag at each position of lists
 * of 1 to 40 flags.
 */
#include <util/base/bitpacking.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct PackCase {
    std::vector<bool> bits;
    Bytes packed;
};

class PackBitsTest : public testing::TestWithParam<PackCase>
{
};

TEST_P(PackBitsTest, LeastSignificantBitFirst)
{
    EXPECT_EQ(PackBits(GetParam().bits), GetParam().packed);
}

// In the last row, flags 0, 2 and 3 give 1 + 4 + 8 = 0x0d, and flags 8 and 9 start a second byte
// as 0x03.
INSTANTIATE_TEST_SUITE_P(
    Table, PackBitsTest,
    testing::Values(PackCase{{}, {}}, PackCase{{false}, {0x00}}, PackCase{{true}, {0x01}},
                    PackCase{{false, true}, {0x02}},
                    PackCase{{false, false, false, false, false, false, false, true}, {0x80}},
                    PackCase{{true, false, false, false, false, false, false, false, true}, {0x01, 0x01}},
                    PackCase{std::vector<bool>(9, false), {0x00, 0x00}},
                    PackCase{std::vector<bool>(8, true), {0xff}},
                    PackCase{std::vector<bool>(17, true), {0xff, 0xff, 0x01}},
                    PackCase{{true, false, true, true, false, false, false, false, true, true}, {0x0d, 0x03}}));

TEST(PackBits, EveryFlagLandsInItsOwnBit)
{
    for (size_t n = 1; n <= 40; ++n) {
        for (size_t set = 0; set < n; ++set) {
            std::vector<bool> bits(n, false);
            bits[set] = true;
            const Bytes packed = PackBits(bits);
            ASSERT_EQ(packed.size(), (n + 7) / 8);
            for (size_t byte = 0; byte < packed.size(); ++byte) {
                // With flag 10 set, byte 10 / 8 = 1 must be 1 << 2 = 0x04 and the others zero.
                const unsigned char expected = byte == set / 8 ? static_cast<unsigned char>(1U << (set % 8)) : 0;
                ASSERT_EQ(packed[byte], expected) << "n " << n << " flag " << set;
            }
        }
    }
}

} // namespace
