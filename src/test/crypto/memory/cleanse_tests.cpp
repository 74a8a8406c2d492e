/*
 * Checks that SecureWipe clears the bytes it is given and no others, and accepts a length of zero.
 */
#include <crypto/memory/cleanse.h>

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

TEST(SecureWipe, ZeroesExactlyTheRange)
{
    for (size_t len : {1, 7, 8, 31, 64, 1000}) {
        // Eight filler bytes stand on each side, so for length 1 only index 8 of 17 may become
        // zero.
        std::vector<unsigned char> buf(len + 16, 0xa5);
        SecureWipe(buf.data() + 8, len);
        for (size_t i = 0; i < buf.size(); ++i) {
            const bool inside = i >= 8 && i < 8 + len;
            EXPECT_EQ(buf[i], inside ? 0x00 : 0xa5) << "length " << len << " byte " << i;
        }
    }
}

TEST(SecureWipe, LengthZeroChangesNothing)
{
    std::array<unsigned char, 4> buf{1, 2, 3, 4};
    SecureWipe(buf.data(), 0);
    EXPECT_EQ(buf, (std::array<unsigned char, 4>{1, 2, 3, 4}));
    SecureWipe(nullptr, 0);
}

} // namespace
