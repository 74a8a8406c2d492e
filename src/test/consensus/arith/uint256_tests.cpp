/*
 * Checks the fixed-width values uint256 and uint160: their null state, text form, ordering,
 * serialized bytes and the two hex parsers. The tests turn on one distinction: storage order
 * starts at byte 0, while display order puts byte 0 in the last digit pair. StorageHex shows the
 * first and ToReversedHex the second. The parser cases form one table run through HashParse, where
 * each row picks a parser and gives the expected text or a failure.
 */
#include <crypto/bytes/hex_base.h>
#include <consensus/serialize/streams.h>
#include <consensus/arith/uint256.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

std::string StorageHex(const uint256& h) { return BytesToHex(std::span<const uint8_t>{h.data(), h.size()}); }

TEST(Uint256Test, DefaultIsNullAndOneHasByteZeroSet)
{
    EXPECT_TRUE(uint256{}.IsNull());
    EXPECT_TRUE(uint160{}.IsNull());
    EXPECT_FALSE(uint256::ONE.IsNull());
    EXPECT_EQ(uint256::ONE.ToReversedHex(), std::string(63, '0') + "1");
    EXPECT_EQ(uint256::ONE.HexText(), uint256::ONE.ToReversedHex());
    EXPECT_EQ(uint256::ZERO.ToReversedHex(), std::string(64, '0'));
    uint256 h = uint256::ONE;
    h.SetNull();
    EXPECT_TRUE(h.IsNull());
}

TEST(Uint256Test, HexTextShowsTheBytesReversed)
{
    std::vector<uint8_t> bytes(20);
    // Values 1 to 20 make each position distinct, so the text must run from 14 (byte 19) down to
    // 01 (byte 0).
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
    const uint160 h{bytes};
    EXPECT_EQ(h.ToReversedHex(), "14131211100f0e0d0c0b0a090807060504030201");
    EXPECT_EQ(h.HexText().size(), 40u);
}

TEST(Uint256Test, ComparisonIsBytewiseFromByteZero)
{
    std::vector<uint8_t> a(32, 0), b(32, 0);
    a[0] = 1;  // byte 0 decides first
    b[31] = 9; // larger in display order, smaller in storage order
    const uint256 ha{a}, hb{b};
    EXPECT_EQ(ha.Compare(hb), 1);
    EXPECT_EQ(hb.Compare(ha), -1);
    EXPECT_EQ(ha.Compare(ha), 0);
    EXPECT_TRUE(hb < ha);
    EXPECT_TRUE(ha != hb);
    EXPECT_TRUE(ha == uint256{a});

    std::vector<uint8_t> c(32, 0x80), d(32, 0x7f);
    EXPECT_GT(uint256{c}, uint256{d}); // unsigned bytes

    std::map<uint256, int> sorted{{ha, 1}, {hb, 2}, {uint256::ZERO, 0}};
    std::vector<int> order;
    for (const auto& [k, v] : sorted) order.push_back(v);
    // The map walks its keys in operator< order: ZERO first, then hb, which equals it until byte
    // 31, and last ha, which is already larger at byte 0.
    EXPECT_EQ(order, (std::vector<int>{0, 2, 1}));
}

TEST(Uint256Test, SerializedAsRawBytes)
{
    std::vector<uint8_t> bytes(32);
    for (size_t i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
    const uint256 h{bytes};
    DataStream s;
    s << h;
    ASSERT_EQ(s.size(), 32u);
    EXPECT_EQ(BytesToHex(std::span<const std::byte>{s.data(), s.size()}), StorageHex(h));
    uint256 back;
    s >> back;
    EXPECT_EQ(back, h);
    // Each word is read little-endian: word 0 covers bytes 0 to 7 (A0 to A7) with byte 0 lowest,
    // and word 3 covers bytes 24 to 31 (B8 to BF).
    EXPECT_EQ(h.GetUint64(0), 0xA7A6A5A4A3A2A1A0ULL);
    EXPECT_EQ(h.GetUint64(3), 0xBFBEBDBCBBBAB9B8ULL);
}

TEST(Uint256DeathTest, WrongLengthStopsTheProcess)
{
    const std::vector<uint8_t> short_bytes(31);
    // The block runs in a child process, so its abort does not end the test run. The second
    // argument is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH({ uint256 h{short_bytes}; (void)h; }, "vch.size\\(\\) == WIDTH");
}

struct ParseCase {
    std::string text;
    bool padded;
    std::optional<std::string> reversed_hex; // nullopt: fails
};

class HashParse : public testing::TestWithParam<ParseCase>
{
};

TEST_P(HashParse, ParsesExactlyTheAcceptedTexts)
{
    const auto& c = GetParam();
    const auto r = c.padded ? HashFromPaddedHex(c.text) : HashFromHex(c.text);
    // Must stop the test on a mismatch, because the check below dereferences the expected text
    // whenever parsing succeeded.
    ASSERT_EQ(r.has_value(), c.reversed_hex.has_value()) << c.text;
    if (r) {
        EXPECT_EQ(r->ToReversedHex(), *c.reversed_hex);
    }
}

const std::string ONE_HEX = std::string(63, '0') + "1";
const std::string ZERO_HEX(64, '0');
const std::string MIXED = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";
const std::string MIXED_LOWER = "0123456789abcdefabcdef0123456789abcdef0123456789abcdef0123456789";

// The strict parser wants exactly 64 digits, in either case. The padded one takes up to 64 digits,
// fills with zeros on the left and allows one lowercase 0x, which does not count towards the 64.
INSTANTIATE_TEST_SUITE_P(
    Table, HashParse,
    testing::Values(ParseCase{MIXED, false, MIXED_LOWER}, ParseCase{ONE_HEX, false, ONE_HEX},
                    ParseCase{"1", false, std::nullopt},
                    ParseCase{std::string(63, '0'), false, std::nullopt},
                    ParseCase{std::string(65, '0'), false, std::nullopt},
                    ParseCase{std::string(63, '0') + "g", false, std::nullopt},
                    ParseCase{std::string(63, '0') + " ", false, std::nullopt},
                    ParseCase{"0x1", true, ONE_HEX}, ParseCase{"1", true, ONE_HEX}, ParseCase{"", true, ZERO_HEX},
                    ParseCase{"0x", true, ZERO_HEX}, ParseCase{"0X1", true, std::nullopt},
                    ParseCase{std::string(65, '0'), true, std::nullopt},
                    ParseCase{"0x" + ONE_HEX, true, ONE_HEX},
                    ParseCase{"0x0x1", true, std::nullopt}, ParseCase{"-1", true, std::nullopt}));

TEST(Uint256Test, ParsedTextRoundTrips)
{
    const auto h = HashFromHex(MIXED);
    ASSERT_TRUE(h);
    EXPECT_EQ(HashFromHex(h->ToReversedHex()), h);
    // The last digit pair of the text is byte 0.
    EXPECT_EQ(h->data()[0], 0x89);
    EXPECT_EQ(h->data()[31], 0x01);
}

} // namespace
