/*
 * Checks that a whole text becomes a number in the given base or nothing at all, and that just '0'
 * to '9' count as decimal digits.
 */
#include <util/strings/parse_integral.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

struct ParseCase {
    const char* text;
    int base;
    std::optional<int64_t> expected;
};

class ParseIntegralTest : public testing::TestWithParam<ParseCase>
{
};

TEST_P(ParseIntegralTest, WholeTextOrNothing)
{
    const ParseCase& c = GetParam();
    EXPECT_EQ(ParseIntegral<int64_t>(c.text, c.base), c.expected) << '"' << c.text << "\" base " << c.base;
}

constexpr int64_t MIN64{std::numeric_limits<int64_t>::min()};
constexpr int64_t MAX64{std::numeric_limits<int64_t>::max()};

// Letters of either case carry on after 9, so "-Ab" in base 16 is -(10 * 16 + 11) = -171. A minus
// is accepted, while a plus, a space or a 0x prefix is not. One past either 64-bit limit gives
// nothing instead of wrapping round.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseIntegralTest,
    testing::Values(ParseCase{"42", 10, 42}, ParseCase{"-0", 10, 0}, ParseCase{"0", 10, 0},
                    ParseCase{"-17", 10, -17}, ParseCase{"007", 10, 7}, ParseCase{"+1", 10, std::nullopt},
                    ParseCase{" 1", 10, std::nullopt}, ParseCase{"1 ", 10, std::nullopt},
                    ParseCase{"", 10, std::nullopt}, ParseCase{"-", 10, std::nullopt},
                    ParseCase{"--1", 10, std::nullopt}, ParseCase{"1a", 10, std::nullopt},
                    ParseCase{"9223372036854775807", 10, MAX64},
                    ParseCase{"9223372036854775808", 10, std::nullopt},
                    ParseCase{"-9223372036854775808", 10, MIN64},
                    ParseCase{"-9223372036854775809", 10, std::nullopt}, ParseCase{"ff", 16, 255},
                    ParseCase{"FF", 16, 255}, ParseCase{"-Ab", 16, -171}, ParseCase{"0x10", 16, std::nullopt},
                    ParseCase{"z", 36, 35}, ParseCase{"Z", 36, 35}, ParseCase{"2", 2, std::nullopt},
                    ParseCase{"101", 2, 5}));

TEST(IsDigit, OnlyTheTenDecimalDigits)
{
    // Where char is signed, values from 128 up become negative in the cast, so characters outside
    // ASCII are covered too.
    for (int c = 0; c < 256; ++c) {
        const bool expected = c >= '0' && c <= '9';
        EXPECT_EQ(IsDigit(static_cast<char>(c)), expected) << c;
    }
}

} // namespace
