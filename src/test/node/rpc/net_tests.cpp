#include <node/rpc/net.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Names(const UniValue& array)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < array.size(); ++i)
        out.push_back(array[i].get_str());
    return out;
}

TEST(ServiceNamesArray, NamesEverySetBitInBitOrder)
{
    struct Case
    {
        uint64_t flags;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases{
        {0, {}},
        {0x409, {"NETWORK", "WITNESS", "NETWORK_LIMITED"}},
        {0xc09, {"NETWORK", "WITNESS", "NETWORK_LIMITED", "P2P_V2"}},
        {0x44, {"BLOOM", "COMPACT_FILTERS"}},
        // Unknown bits keep their place among the known ones.
        {(uint64_t{1} << 24) | 0x801, {"NETWORK", "P2P_V2", "UNKNOWN[2^24]"}},
        {uint64_t{1} << 63, {"UNKNOWN[2^63]"}},
        {0x2, {"UNKNOWN[2^1]"}},
    };
    for (const Case& c : cases) {
        const UniValue array{ServiceNamesArray(c.flags)};
        EXPECT_TRUE(array.is_array());
        EXPECT_EQ(Names(array), c.names) << c.flags;
    }
}

} // namespace
