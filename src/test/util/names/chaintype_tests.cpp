/*
 * Checks the conversion between chain types and their names in both directions, and pins the
 * number behind each type.
 */
#include <util/names/chaintype.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(ChainTypeTest, NamesBothWays)
{
    struct Case {
        ChainType type;
        int value;
        std::string name;
    };
    const Case cases[] = {
        {ChainType::Main, 0, "main"},       {ChainType::Testnet, 1, "test"},
        {ChainType::Signet, 2, "signet"},   {ChainType::Regtest, 3, "regtest"},
        {ChainType::Testnet4, 4, "testnet4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.type), c.value);
        EXPECT_EQ(ChainTypeName(c.type), c.name);
        EXPECT_EQ(ChainTypeFromName(c.name), c.type);
    }
}

TEST(ChainTypeTest, UnknownNames)
{
    // The match is exact: letter case and a trailing space count, and since the test chain is
    // named "test", "testnet" finds nothing.
    for (const char* name : {"testnet", "Main", "", "Regtest", "main ", "testnet3"}) {
        EXPECT_EQ(ChainTypeFromName(name), std::nullopt) << name;
    }
}

TEST(ChainTypeDeathTest, ValueOutsideTheTable)
{
    // 4 is the highest value in the table, so 5 is the first without a name, and asking for it
    // ends the process.
    EXPECT_DEATH(ChainTypeName(static_cast<ChainType>(5)), "false");
}

} // namespace
