/*
 * Checks the conversion between amounts in the smallest unit and decimal text, in both directions.
 * Two tables fix the exact text and the accepted input, and round trips over edge values and a
 * random sample then tie the two functions together. Parsing is the narrower side: it takes only
 * amounts from 0 to MAX_MONEY, while formatting covers the whole range of the integer.
 */
#include <gtest/gtest.h>

#include <consensus/amount/moneystr.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace {

struct FormatCase {
    CAmount amount;
    const char* text;
};

// At least two decimals are kept and further trailing zeros are cut: 120000000 gives 1.20, and 10
// gives 0.0000001. The smallest integer has no positive counterpart, so plain negation would
// overflow on it.
const FormatCase FORMAT_CASES[]{
    {0, "0.00"},
    {1, "0.00000001"},
    {10, "0.0000001"},
    {1000, "0.00001"},
    {-1, "-0.00000001"},
    {COIN, "1.00"},
    {120000000, "1.20"},
    {100000001, "1.00000001"},
    {123456789, "1.23456789"},
    {-150000000, "-1.50"},
    {MAX_MONEY, "21000000.00"},
    {std::numeric_limits<CAmount>::max(), "92233720368.54775807"},
    {std::numeric_limits<CAmount>::min(), "-92233720368.54775808"},
};

class FormatAmountTest : public testing::TestWithParam<FormatCase>
{
};

TEST_P(FormatAmountTest, Text) { EXPECT_EQ(FormatAmount(GetParam().amount), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Cases, FormatAmountTest, testing::ValuesIn(FORMAT_CASES));

struct ParseCase {
    std::string_view text;
    std::optional<CAmount> amount;
};

using namespace std::string_view_literals;

// The whole part may have ten digits at most, leading zeros included, so eleven digits are refused
// even when the value is 1. Whitespace is dropped at the ends only. The sv suffix keeps embedded
// NULs in the length, and the split literals stop a following digit from joining the octal escape.
const ParseCase PARSE_CASES[]{
    {"1", COIN},
    {"1.", COIN},
    {"0000000001", COIN},
    {"00000000001", std::nullopt},
    {"12345678901", std::nullopt},
    {" 1.5", 150000000},
    {"1.5\n", 150000000},
    {"1.5 ", 150000000},
    {"\t\v\f\r1.5\r\n", 150000000},
    {"0.00000001", 1},
    {".5", 50000000},
    {".", 0},
    {"0", 0},
    {"0.12345678", 12345678},
    {"21000000", MAX_MONEY},
    {"21000000.00000000", MAX_MONEY},
    {"21000000.00000001", std::nullopt},
    {"99999999.99999999", std::nullopt},
    {"9999999999", std::nullopt},
    {"", std::nullopt},
    {" \t\n", std::nullopt},
    {"-1", std::nullopt},
    {"+1", std::nullopt},
    {"1e3", std::nullopt},
    {"1.000000000", std::nullopt},
    {"1.2.3", std::nullopt},
    {"1 000", std::nullopt},
    {"1. 5", std::nullopt},
    {"0x10", std::nullopt},
    {"1,5", std::nullopt},
    {"1\0"sv, std::nullopt},
    {"\0" "1"sv, std::nullopt},
    {"1.5\0" "0"sv, std::nullopt},
};

class ParseAmountTest : public testing::TestWithParam<ParseCase>
{
};

TEST_P(ParseAmountTest, Result)
{
    const ParseCase& c{GetParam()};
    EXPECT_EQ(ParseAmount(c.text), c.amount) << "text: '" << std::string{c.text} << "'";
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseAmountTest, testing::ValuesIn(PARSE_CASES));

void ExpectRoundTrip(CAmount amount)
{
    const std::string text{FormatAmount(amount)};
    EXPECT_EQ(ParseAmount(text), amount) << "text: " << text;
}

TEST(MoneyStrTest, RoundTripAtEdges)
{
    for (CAmount base : {CAmount{0}, COIN, 10 * COIN, MAX_MONEY - 1000}) {
        for (CAmount offset{0}; offset <= 1000; ++offset) ExpectRoundTrip(base + offset);
    }
    // Ends at 10^15, the last power of ten below MAX_MONEY (2.1 * 10^15), so power + 1 stays
    // parseable.
    for (CAmount power{1}; power <= MAX_MONEY; power *= 10) {
        ExpectRoundTrip(power - 1);
        ExpectRoundTrip(power);
        ExpectRoundTrip(power + 1);
    }
}

TEST(MoneyStrTest, RoundTripRandomSample)
{
    std::mt19937_64 rng{20260101};
    std::uniform_int_distribution<CAmount> any{0, MAX_MONEY};
    for (int i{0}; i < 200000; ++i) ExpectRoundTrip(any(rng));
}

TEST(MoneyStrTest, OutsideMoneyRangeDoesNotParseBack)
{
    // Formats as 21000000.00000001, which is well formed but out of range; the next line fails on
    // its minus sign.
    EXPECT_EQ(ParseAmount(FormatAmount(MAX_MONEY + 1)), std::nullopt);
    EXPECT_EQ(ParseAmount(FormatAmount(-1)), std::nullopt);
}

} // namespace
