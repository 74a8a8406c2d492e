#include <crypto/bytes/hex_base.h>
#include <consensus/script/script.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> Bytes(std::string_view hex) { return HexToBytes(hex); }

struct SerializeCase {
    int64_t value;
    const char* hex;
};

class ScriptNumSerializeTest : public testing::TestWithParam<SerializeCase> {};

TEST_P(ScriptNumSerializeTest, RoundTrip)
{
    const SerializeCase& c = GetParam();
    const std::vector<unsigned char> bytes = ScriptNum::Serialize(c.value);
    EXPECT_EQ(BytesToHex(bytes), c.hex);
    // The written form is minimal and reads back to the value (up to 8
    // bytes: the longest a 64-bit value may need without its sign byte).
    if (bytes.size() <= 8) {
        EXPECT_EQ(ScriptNum(bytes, true, 8).GetInt64(), c.value);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptNumSerializeTest,
    testing::Values(SerializeCase{0, ""}, SerializeCase{1, "01"}, SerializeCase{-1, "81"}, SerializeCase{127, "7f"},
                    SerializeCase{-127, "ff"}, SerializeCase{128, "8000"}, SerializeCase{-128, "8080"},
                    SerializeCase{255, "ff00"}, SerializeCase{-255, "ff80"}, SerializeCase{256, "0001"},
                    SerializeCase{32767, "ff7f"}, SerializeCase{32768, "008000"},
                    SerializeCase{2147483647, "ffffff7f"}, SerializeCase{-2147483647, "ffffffff"},
                    SerializeCase{2147483648, "0000008000"}, SerializeCase{-2147483648, "0000008080"},
                    SerializeCase{std::numeric_limits<int64_t>::max(), "ffffffffffffff7f"},
                    SerializeCase{std::numeric_limits<int64_t>::min() + 1, "ffffffffffffffff"},
                    SerializeCase{std::numeric_limits<int64_t>::min(), "000000000000008080"}));

struct DecodeCase {
    const char* hex;
    bool minimal;
    size_t max_size;
    int64_t value;       // when no error
    const char* error;   // nullptr: decodes
};

class ScriptNumDecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(ScriptNumDecodeTest, Decode)
{
    const DecodeCase& c = GetParam();
    const std::vector<unsigned char> bytes = Bytes(c.hex);
    if (c.error) {
        try {
            ScriptNum n(bytes, c.minimal, c.max_size);
            FAIL() << "decoded " << n.GetInt64();
        } catch (const scriptnum_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    } else {
        EXPECT_EQ(ScriptNum(bytes, c.minimal, c.max_size).GetInt64(), c.value);
    }
}

constexpr const char* OVERFLOW_TEXT = "script number overflow";
constexpr const char* NONMINIMAL_TEXT = "non-minimally encoded script number";

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptNumDecodeTest,
    testing::Values(DecodeCase{"", true, 4, 0, nullptr}, DecodeCase{"0500000000", false, 4, 0, OVERFLOW_TEXT},
                    DecodeCase{"0500000000", false, 5, 5, nullptr},
                    DecodeCase{"0500000000", true, 5, 0, NONMINIMAL_TEXT},
                    DecodeCase{"ffffff7f", true, 4, 2147483647, nullptr},
                    DecodeCase{"ffffffff", true, 4, -2147483647, nullptr},
                    DecodeCase{"00000080", false, 4, 0, nullptr}, DecodeCase{"00000080", true, 4, 0, NONMINIMAL_TEXT},
                    DecodeCase{"00", false, 4, 0, nullptr}, DecodeCase{"80", false, 4, 0, nullptr},
                    DecodeCase{"000000", false, 4, 0, nullptr}, DecodeCase{"00", true, 4, 0, NONMINIMAL_TEXT},
                    DecodeCase{"80", true, 4, 0, NONMINIMAL_TEXT}, DecodeCase{"0100", true, 4, 0, NONMINIMAL_TEXT},
                    DecodeCase{"0180", true, 4, 0, NONMINIMAL_TEXT}, DecodeCase{"0100", false, 4, 1, nullptr},
                    DecodeCase{"0180", false, 4, -1, nullptr}, DecodeCase{"8000", true, 4, 128, nullptr},
                    DecodeCase{"8080", true, 4, -128, nullptr}, DecodeCase{"81", true, 4, -1, nullptr},
                    DecodeCase{"0000008000", true, 5, 2147483648, nullptr},
                    DecodeCase{"ffffffff7f", true, 5, 549755813887, nullptr},
                    DecodeCase{"ffffffffff", true, 5, -549755813887, nullptr},
                    DecodeCase{"ffffffffffff", true, 5, 0, OVERFLOW_TEXT}));

TEST(ScriptNumTest, GetIntClamps)
{
    EXPECT_EQ(ScriptNum(5000000000).GetInt(), 2147483647);
    EXPECT_EQ(ScriptNum(-5000000000).GetInt(), -2147483647 - 1);
    EXPECT_EQ(ScriptNum(2147483647).GetInt(), 2147483647);
    EXPECT_EQ(ScriptNum(-2147483648).GetInt(), -2147483647 - 1);
    EXPECT_EQ(ScriptNum(-7).GetInt(), -7);
}

TEST(ScriptNumTest, ArithmeticAndComparison)
{
    const ScriptNum a(5), b(-3);
    EXPECT_EQ((a + b).GetInt64(), 2);
    EXPECT_EQ((a - b).GetInt64(), 8);
    EXPECT_EQ((a + 10).GetInt64(), 15);
    EXPECT_EQ((a - 10).GetInt64(), -5);
    EXPECT_EQ((-a).GetInt64(), -5);
    ScriptNum c(1);
    c += a;
    c -= 2;
    c += -1;
    c -= b;
    EXPECT_EQ(c.GetInt64(), 6);
    EXPECT_TRUE(a > b);
    EXPECT_TRUE(b < a);
    EXPECT_TRUE(a >= ScriptNum(5));
    EXPECT_TRUE(a <= 5);
    EXPECT_TRUE(a == 5);
    EXPECT_TRUE(a != 4);
    EXPECT_TRUE(b < 0);
    EXPECT_FALSE(a == b);
    // Sums beyond 4 bytes are allowed and write a 5-byte number.
    const ScriptNum big = ScriptNum(2147483647) + ScriptNum(2147483647);
    EXPECT_EQ(ScriptNum::Serialize(big.GetInt64()).size(), 5u);
}

TEST(ScriptNumDeathTest, OverflowStops)
{
    ScriptNum max(std::numeric_limits<int64_t>::max());
    ScriptNum min(std::numeric_limits<int64_t>::min());
    EXPECT_DEATH(max += 1, "m_value <= std::numeric_limits<int64_t>::max\\(\\) - rhs");
    EXPECT_DEATH(min -= 1, "m_value >= std::numeric_limits<int64_t>::min\\(\\) \\+ rhs");
    EXPECT_DEATH((void)-min, "m_value != std::numeric_limits<int64_t>::min\\(\\)");
    EXPECT_DEATH((void)(min + ScriptNum(-1)), "m_value >= std::numeric_limits<int64_t>::min\\(\\) - rhs");
}

} // namespace
