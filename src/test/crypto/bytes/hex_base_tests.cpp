/*
 * Checks hex encoding and digit decoding against fixed texts and against each other. The text that
 * BytesToHex makes of all 256 byte values is decoded again with HexCharValue, so a mistake in
 * either one shows up. Characters that are not hex digits must give -1.
 */
#include <crypto/bytes/hex_base.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

TEST(HexBase, EmptySpanGivesEmptyString)
{
    EXPECT_EQ(BytesToHex(std::span<const uint8_t>{}), "");
}

TEST(HexBase, BytesBecomeLowerCasePairsInOrder)
{
    const std::array<uint8_t, 4> bytes{0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(BytesToHex(bytes), "000fa0ff");
}

TEST(HexBase, StdByteSpanGivesSameText)
{
    const std::array<std::byte, 3> bytes{std::byte{0x12}, std::byte{0xab}, std::byte{0x7e}};
    EXPECT_EQ(BytesToHex(bytes), "12ab7e");
}

TEST(HexBase, EveryByteValueRoundTripsThroughDigitValues)
{
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    const std::string hex = BytesToHex(all);
    // Fatal on purpose: the loop below indexes hex up to position 511.
    ASSERT_EQ(hex.size(), 512u);
    for (int i = 0; i < 256; ++i) {
        const char hi = hex[2 * i];
        const char lo = hex[2 * i + 1];
        // HexCharValue accepts both cases, so the round trip alone would not notice upper-case
        // output.
        EXPECT_FALSE(hi >= 'A' && hi <= 'F');
        EXPECT_FALSE(lo >= 'A' && lo <= 'F');
        EXPECT_EQ(HexCharValue(hi) * 16 + HexCharValue(lo), i);
    }
    // A long input goes past any small-string buffer.
    EXPECT_EQ(hex.substr(0, 6), "000102");
    // Offset 506 is 2 * 253, the pair for byte 0xfd.
    EXPECT_EQ(hex.substr(506), "fdfeff");
}

TEST(HexBase, DigitValuesOfEveryCharacter)
{
    // Values from 128 up become negative where char is signed, and must still give -1.
    for (int c = 0; c < 256; ++c) {
        int expected = -1;
        if (c >= '0' && c <= '9') expected = c - '0';
        if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
        EXPECT_EQ(HexCharValue(static_cast<char>(c)), expected) << "character " << c;
    }
}

TEST(HexBase, NamedDigitCases)
{
    struct Case {
        char c;
        int value;
    };
    const Case cases[] = {{'a', 10}, {'A', 10}, {'f', 15}, {'F', 15}, {'0', 0}, {'9', 9},
                          {'g', -1}, {'G', -1}, {' ', -1}, {'\0', -1}, {'\x80', -1}, {'\xff', -1}};
    // Printed as a number because characters such as '\0' would be unreadable in the message.
    for (const Case& c : cases) EXPECT_EQ(HexCharValue(c.c), c.value) << "character " << int(c.c);
}
