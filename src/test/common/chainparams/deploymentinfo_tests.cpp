/*
 * Checks the two-way mapping between buried deployments and their names, then the single
 * version-bits deployment and its entry in the names table. The numeric values of the enums are
 * pinned as well as the names.
 */
#include <common/chainparams/deploymentinfo.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(DeploymentInfoTest, BuriedNames)
{
    struct Case {
        Consensus::BuriedDeploymentId dep;
        int value;
        std::string name;
        // Differs from name in two rows: "vip65" is found as "cltv" and "vip66" as "dersig", so
        // lookup is not the inverse of BuriedDeploymentName there.
        std::string lookup_name;
    };
    const Case cases[] = {
        {Consensus::Vip34, -32768, "vip34", "vip34"}, {Consensus::Vip65, -32767, "vip65", "cltv"},
        {Consensus::Vip66, -32766, "vip66", "dersig"}, {Consensus::Csv, -32765, "csv", "csv"},
        {Consensus::Segwit, -32764, "segwit", "segwit"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.dep), c.value);
        EXPECT_EQ(BuriedDeploymentName(c.dep), c.name);
        EXPECT_EQ(LookupBuriedDeployment(c.lookup_name), c.dep);
        EXPECT_TRUE(Consensus::ValidDeployment(c.dep));
    }
    static_assert(sizeof(Consensus::BuriedDeploymentId) == 2);
}

TEST(DeploymentInfoTest, LookupIsExact)
{
    // BuriedDeploymentName does return "vip65" and "vip66", yet neither can be looked up. The
    // other entries show that letter case and a trailing space count.
    for (const char* name : {"vip65", "vip66", "CSV", "Segwit", "", "testdummy", "segwit "}) {
        EXPECT_EQ(LookupBuriedDeployment(name), std::nullopt) << name;
    }
}

TEST(DeploymentInfoTest, VersionBits)
{
    static_assert(Consensus::MAX_VERSION_BITS_DEPLOYMENTS == 1);
    EXPECT_EQ(static_cast<int>(Consensus::TestDummy), 0);
    EXPECT_STREQ(VersionBitsDeploymentNames[Consensus::TestDummy].name, "testdummy");
    EXPECT_TRUE(VersionBitsDeploymentNames[Consensus::TestDummy].gbt_optional_rule);
    EXPECT_TRUE(Consensus::ValidDeployment(Consensus::TestDummy));
    // The count is one past the last valid index: with a count of 1, only 0 passes.
    EXPECT_FALSE(Consensus::ValidDeployment(Consensus::MAX_VERSION_BITS_DEPLOYMENTS));
}

TEST(DeploymentInfoDeathTest, InvalidBuriedDeployment)
{
    // One above Segwit's -32764, so just outside the listed values.
    EXPECT_DEATH(BuriedDeploymentName(static_cast<Consensus::BuriedDeploymentId>(-32763)), "ValidDeployment\\(dep\\)");
}

} // namespace
