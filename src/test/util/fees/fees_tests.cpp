/*
 * Checks the conversion between FeeSource values and their names. Names are produced in lower
 * case, read back in either case, and refused on other differences.
 */
#include <gtest/gtest.h>

#include <util/fees/fees.h>

#include <optional>
#include <string_view>

namespace {

struct NameCase {
    FeeSource source;
    std::string_view name;
};

// Used in both directions, so a new source needs just one row here.
const NameCase NAMES[]{
    {FeeSource::Auto, "auto"},
    {FeeSource::BlockPolicy, "block_policy"},
    {FeeSource::MempoolPolicy, "mempool_policy"},
};

TEST(FeeSourceTest, NamesRoundTrip)
{
    for (const NameCase& c : NAMES) {
        EXPECT_EQ(FeeSourceToString(c.source), c.name);
        EXPECT_EQ(FeeSourceFromString(c.name), c.source);
    }
}

TEST(FeeSourceTest, FromStringFoldsAsciiCase)
{
    EXPECT_EQ(FeeSourceFromString("MEMPOOL_POLICY"), FeeSource::MempoolPolicy);
    EXPECT_EQ(FeeSourceFromString("Block_Policy"), FeeSource::BlockPolicy);
    EXPECT_EQ(FeeSourceFromString("AuTo"), FeeSource::Auto);
}

TEST(FeeSourceTest, FromStringRefusesOtherText)
{
    // Covers padding, a wrong separator, a prefix, a longer word and non-ASCII bytes.
    for (std::string_view text : {"", "auto ", " auto", "block-policy", "mempool", "autoo", "\xC3\x84uto"}) {
        EXPECT_EQ(FeeSourceFromString(text), std::nullopt) << text;
    }
}

TEST(FeeSourceDeathTest, ToStringOfUnknownValueStops)
{
    // The number cast here must not belong to a named source, or the conversion would succeed.
    EXPECT_DEATH(FeeSourceToString(static_cast<FeeSource>(3)), "false");
}

} // namespace
