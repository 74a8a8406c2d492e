/*
 * Compares the result code tables of the two port mapping protocols with their full expected
 * contents, and checks that each ends at its last known code.
 */
#include <gtest/gtest.h>

#include <util/names/portmap_results.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// Turns either table into a vector of pairs in the map's own order, with the code converted to
// unsigned, so that both can be compared with the same expected type.
template <typename Map>
std::vector<std::pair<unsigned, std::string>> Entries(const Map& map)
{
    std::vector<std::pair<unsigned, std::string>> entries;
    for (const auto& [code, name] : map) entries.emplace_back(code, name);
    return entries;
}

TEST(PortmapResultsTest, NatPmp)
{
    const std::vector<std::pair<unsigned, std::string>> expected{
        {0, "SUCCESS"},      {1, "UNSUPP_VERSION"}, {2, "NOT_AUTHORIZED"},
        {3, "NETWORK_FAILURE"}, {4, "NO_RESOURCES"}, {5, "UNSUPP_OPCODE"},
    };
    EXPECT_EQ(Entries(NatPmpResultNames), expected);
    // The codes run from 0 to 5 without a gap, so 6 is the first one with no name.
    EXPECT_FALSE(NatPmpResultNames.contains(6));
}

TEST(PortmapResultsTest, Pcp)
{
    const std::vector<std::pair<unsigned, std::string>> expected{
        {0, "SUCCESS"},
        {1, "UNSUPP_VERSION"},
        {2, "NOT_AUTHORIZED"},
        {3, "MALFORMED_REQUEST"},
        {4, "UNSUPP_OPCODE"},
        {5, "UNSUPP_OPTION"},
        {6, "MALFORMED_OPTION"},
        {7, "NETWORK_FAILURE"},
        {8, "NO_RESOURCES"},
        {9, "UNSUPP_PROTOCOL"},
        {10, "USER_EX_QUOTA"},
        {11, "CANNOT_PROVIDE_EXTERNAL"},
        {12, "ADDRESS_MISMATCH"},
        {13, "EXCESSIVE_REMOTE_PEER"},
    };
    EXPECT_EQ(Entries(PcpResultNames), expected);
    EXPECT_FALSE(PcpResultNames.contains(14));
}

TEST(PortmapResultsTest, SameCodeDiffersBetweenProtocols)
{
    // The protocols number their failures apart: NETWORK_FAILURE is 3 in NAT-PMP but 7 in PCP, so
    // a code must be looked up in the table of its own protocol.
    EXPECT_EQ(PcpResultNames.at(3), "MALFORMED_REQUEST");
    EXPECT_EQ(NatPmpResultNames.at(3), "NETWORK_FAILURE");
}

} // namespace
