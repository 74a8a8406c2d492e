/*
 * Checks that a 64-bit service mask becomes a list of names, lowest bit first, in which a bit
 * without a name is shown by its position.
 */
#include <common/net/service_flags.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;

TEST(ServiceFlags, Names)
{
    EXPECT_EQ(ServiceFlagNames(0), Names{});
    EXPECT_EQ(ServiceFlagNames(0x409), (Names{"NETWORK", "WITNESS", "NETWORK_LIMITED"}));
    EXPECT_EQ(ServiceFlagNames(0x2), Names{"UNKNOWN[2^1]"});
    EXPECT_EQ(ServiceFlagNames(NODE_BLOOM | NODE_COMPACT_FILTERS | NODE_P2P_V2),
              (Names{"BLOOM", "COMPACT_FILTERS", "P2P_V2"}));
    // 0x1000 is bit 12, so it comes before bit 63.
    EXPECT_EQ(ServiceFlagNames(uint64_t{1} << 63 | 0x1000), (Names{"UNKNOWN[2^12]", "UNKNOWN[2^63]"}));
    EXPECT_EQ(ServiceFlagNames(~uint64_t{0}).size(), 64u);
}

} // namespace
