/*
 * Exercises turning text into network addresses, services and subnets. The TableLookup tests swap
 * the process-wide resolver for a table that records its calls, so they can check the result and
 * also whether, and with which DNS flag, the resolver was asked. The plain ParseSubnet and
 * SystemNameLookup tests go through the system resolver instead. Whether CJDNS is reachable is
 * process-wide state too and changes how fc00 addresses are read, so a test that removes it must
 * see it put back.
 */
#include <common/net/lookup.h>

#include <common/net/address_text.h>
#include <common/net/ports.h>
#include <test/fixtures/address_builders.h>
#include <test/fixtures/lookup_table.h>
#include <util/names/reachable_networks.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using test_addr::FromBytes;
using test_addr::IPv4;
using test_addr::IPv6;

const std::string ONION = "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion";
// The 32 bytes that the onion name above carries; the tests build the expected address from them.
const std::string ONION_KEY = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

/** Answers from a table and records every call; replaces the process-wide
 *  lookup function for the test's lifetime. */
class TableLookup : public ::testing::Test
{
protected:
    // Must stay ahead of the two references below: they bind to its fields, and members are
    // initialised in the order they are declared.
    test::ScopedLookupTable m_lookup;
    std::map<std::string, std::vector<CNetAddr>>& m_table{m_lookup.table};
    std::vector<std::pair<std::string, bool>>& m_calls{m_lookup.calls};

    // Also runs when an ASSERT ends a test early, so a removed network cannot leak into the next
    // test.
    ~TableLookup() override
    {
        // Tests that narrow the reachable networks leave them whole again.
        g_reachable_networks.Add(NET_CJDNS);
    }
};

TEST_F(TableLookup, NulNeverReachesTheLookup)
{
    // The explicit length of 9 keeps the NUL and the x; without it the string would end after
    // 1.2.3.4. The table does know this name, so the failures below come from a check made before
    // the lookup.
    const std::string name{"1.2.3.4\0x", 9};
    m_table[name] = {IPv4(1, 2, 3, 4)};
    EXPECT_FALSE(ResolveHostAddress(name, true));
    EXPECT_TRUE(LookupAddresses(name, 0, true).empty());
    EXPECT_TRUE(ResolveServiceAddresses(name, 1, true, 0).empty());
    EXPECT_EQ(ResolveNumericService(name, 1), CService{});
    EXPECT_FALSE(ParseSubnet(name).IsValid());
    EXPECT_TRUE(m_calls.empty());
}

TEST_F(TableLookup, SpecialNamesNeedNoLookup)
{
    const std::string i2p = "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq.b32.i2p";
    EXPECT_EQ(ResolveHostAddress(ONION, false), FromBytes(CNetAddr::TORV3, ONION_KEY));
    EXPECT_EQ(ResolveHostAddress(i2p, false), FromBytes(CNetAddr::I2P, ONION_KEY));
    EXPECT_EQ(ResolveServiceAddress(ONION + ":9050", 1, false),
              CService(FromBytes(CNetAddr::TORV3, ONION_KEY), 9050));
    EXPECT_TRUE(m_calls.empty());
}

TEST_F(TableLookup, ResultsFilteredAndLimited)
{
    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternalName("x"));
    m_table["host"] = {internal, IPv4(1, 1, 1, 1), IPv4(2, 2, 2, 2), IPv4(1, 1, 1, 1)};
    EXPECT_EQ(LookupAddresses("host", 0, true),
              (std::vector{IPv4(1, 1, 1, 1), IPv4(2, 2, 2, 2), IPv4(1, 1, 1, 1)}));
    // The limit counts what passes the filter: the internal address in front does not use up the
    // one place. A limit of 0, as above, means no limit.
    EXPECT_EQ(LookupAddresses("host", 1, true), std::vector{IPv4(1, 1, 1, 1)});
    EXPECT_EQ(LookupAddresses("host", 2, false), (std::vector{IPv4(1, 1, 1, 1), IPv4(2, 2, 2, 2)}));
    // The flag reaches the function unchanged.
    EXPECT_EQ(m_calls.back(), std::pair(std::string{"host"}, false));
    // The table holds only the bare name, so the brackets must be gone before the lookup.
    EXPECT_EQ(ResolveHostAddress("[host]", true), IPv4(1, 1, 1, 1));
    EXPECT_TRUE(ResolveHostAddresses("", 0, true).empty());
}

TEST_F(TableLookup, ServicePorts)
{
    m_table["host"] = {IPv4(1, 2, 3, 4)};
    m_table["::1"] = {IPv6("00000000000000000000000000000001")};
    const CNetAddr loopback6 = IPv6("00000000000000000000000000000001");
    EXPECT_EQ(ResolveServiceAddress("host", 7, true), CService(IPv4(1, 2, 3, 4), 7));
    EXPECT_EQ(ResolveServiceAddress("host:8080", 7, true), CService(IPv4(1, 2, 3, 4), 8080));
    EXPECT_EQ(ResolveServiceAddress("[::1]:8080", 7, true), CService(loopback6, 8080));
    EXPECT_EQ(ResolveServiceAddress("[::1]", 7, true), CService(loopback6, 7));
    // Bare IPv6 text: every colon belongs to the address.
    EXPECT_EQ(ResolveServiceAddress("::1", 7, true), CService(loopback6, 7));
    // A bad port makes the whole text the host name, which is not found.
    EXPECT_FALSE(ResolveServiceAddress("host:99999", 7, true));
    EXPECT_EQ(m_calls.back().first, "host:99999");
    EXPECT_EQ(ResolveServiceAddresses("host", 7, true, 0).size(), 1u);
}

TEST_F(TableLookup, NumericServiceNeverAllowsDns)
{
    // The table answers whatever the flag says, so the name resolves here; the recorded flag is
    // what shows that DNS was ruled out.
    m_table["host"] = {IPv4(1, 2, 3, 4)};
    EXPECT_EQ(ResolveNumericService("host:5", 1), CService(IPv4(1, 2, 3, 4), 5));
    EXPECT_FALSE(m_calls.back().second);
    // Failure gives a default CService here, where ResolveServiceAddress gives an empty result.
    EXPECT_EQ(ResolveNumericService("nothing", 1), CService{});
}

TEST_F(TableLookup, SubnetsNeverUseDns)
{
    m_table["1.2.3.0"] = {IPv4(1, 2, 3, 0)};
    m_table["255.255.255.0"] = {IPv4(255, 255, 255, 0)};
    m_table["1.2.3.4"] = {IPv4(1, 2, 3, 4)};
    EXPECT_EQ(ParseSubnet("1.2.3.0/24"), CSubNet(IPv4(1, 2, 3, 0), 24));
    EXPECT_EQ(ParseSubnet("1.2.3.0/255.255.255.0"), CSubNet(IPv4(1, 2, 3, 0), 24));
    EXPECT_EQ(ParseSubnet("1.2.3.4"), CSubNet(IPv4(1, 2, 3, 4)));
    for (const auto& call : m_calls)
        EXPECT_FALSE(call.second) << call.first;
}

TEST_F(TableLookup, SubnetShorthandIsRefused)
{
    // A resolver that reads shorthand as the system one does: "10.1" is
    // 10.0.0.1, "010.0.0.1" octal 8.0.0.1, a single number a whole address.
    m_table["10.1"] = {IPv4(10, 0, 0, 1)};
    m_table["010.0.0.1"] = {IPv4(8, 0, 0, 1)};
    m_table["167772161"] = {IPv4(10, 0, 0, 1)};
    m_table["0x0a.0.0.1"] = {IPv4(10, 0, 0, 1)};
    m_table["10.0.0.1"] = {IPv4(10, 0, 0, 1)};
    m_table["255.255"] = {IPv4(255, 0, 0, 255)};
    for (const std::string text :
         {"10.1", "010.0.0.1", "167772161", "0x0a.0.0.1", "10.1/8", "10.0.0.1/255.255", "10.0.0.1/ 8",
          "1.2.3.4.5", "256.0.0.1", "1..2.3", "1.2.3.4."}) {
        // The table would answer for the shorthand forms, so their refusal has to come from
        // ParseSubnet's own look at the text, for the mask as well as the address.
        EXPECT_FALSE(ParseSubnet(text).IsValid()) << text;
    }
    EXPECT_EQ(ParseSubnet("10.0.0.1/8"), CSubNet(IPv4(10, 0, 0, 0), 8));
}

TEST_F(TableLookup, CJDNSWhileReachable)
{
    const std::string text = "fc00:1:2:3:4:5:6:7";
    m_table[text] = {IPv6("fc000001000200030004000500060007")};
    const CNetAddr cjdns = FromBytes(CNetAddr::CJDNS, "fc000001000200030004000500060007");
    EXPECT_EQ(ParseSubnet(text), CSubNet(cjdns));
    // A first byte of fc marks CJDNS; the fd address below passes through as IPv6.
    EXPECT_EQ(ReinterpretIPv6AsCJDNS(CService(IPv6("fc000001000200030004000500060007"), 5)),
              CService(cjdns, 5));
    EXPECT_EQ(ReinterpretIPv6AsCJDNS(CService(IPv6("fd000001000200030004000500060007"), 5)),
              CService(IPv6("fd000001000200030004000500060007"), 5));
    g_reachable_networks.Remove(NET_CJDNS);
    EXPECT_EQ(ParseSubnet(text), CSubNet(IPv6("fc000001000200030004000500060007")));
    EXPECT_EQ(ParseSubnet(text).FormatSubnet(), text + "/128");
}

TEST(ParseSubnet, TextOfAValidSubnetReadsBack)
{
    // ff80::/6 keeps the masked address fc00::, whose text reads as CJDNS
    // while CJDNS is reachable: refused like fc00::/6 itself, so that no
    // subnet is accepted whose saved text would be refused on reading.
    for (const std::string text : {"ff80::/6", "fc00::/6", "fc00::/7", "ff80::/254.0.0.0", "fdff::/fe00::"}) {
        // Examples of the masking: /6 keeps the bits fc of the first byte, so ff becomes fc; the
        // mask fe00:: is a /7 and turns fd into fc.
        EXPECT_FALSE(ParseSubnet(text).IsValid()) << text;
    }
    g_reachable_networks.Remove(NET_CJDNS);
    EXPECT_EQ(ParseSubnet("ff80::/6").FormatSubnet(), "fc00::/6");
    EXPECT_EQ(ParseSubnet("fdff::/fe00::").FormatSubnet(), "fc00::/7");
    // This test has no fixture to restore the network, and the checks below are meant to hold
    // while it is reachable.
    g_reachable_networks.Add(NET_CJDNS);
    // Not masked into the FC range: still valid.
    EXPECT_EQ(ParseSubnet("ff80::/5").FormatSubnet(), "f800::/5");
    // A /5 mask turned ff into f8 above, and ten bits leave fe80 unchanged, so neither lands on
    // fc.
    EXPECT_EQ(ParseSubnet("fe80::/10").FormatSubnet(), "fe80::/10");
    for (const std::string text :
         {"1.2.3.0/24", "2001:db8::/33", "fe80::1%1/64", "10.0.0.0/255.0.0.0", "::/0"}) {
        const CSubNet subnet = ParseSubnet(text);
        ASSERT_TRUE(subnet.IsValid()) << text;
        EXPECT_EQ(ParseSubnet(subnet.FormatSubnet()), subnet) << text;
    }
}

// The system resolver with numeric text: no DNS query is made.
TEST(SystemNameLookup, NumericText)
{
    EXPECT_EQ(SystemNameLookup("127.0.0.1", false), std::vector{IPv4(127, 0, 0, 1)});
    EXPECT_EQ(SystemNameLookup("::1", false), std::vector{IPv6("00000000000000000000000000000001")});
    // IPv4-mapped IPv6 results come back as IPv4.
    EXPECT_EQ(SystemNameLookup("::ffff:1.2.3.4", false), std::vector{IPv4(1, 2, 3, 4)});
    EXPECT_TRUE(SystemNameLookup("not-a-number.invalid", false).empty());
    EXPECT_TRUE(SystemNameLookup("", false).empty());
    // The scope after the percent sign has to survive, because a link-local address is ambiguous
    // without it.
    const std::vector<CNetAddr> scoped = SystemNameLookup("fe80::1%1", false);
    ASSERT_EQ(scoped.size(), 1u);
    EXPECT_EQ(scoped[0].FormatAddress(), "fe80::1%1");
}

TEST(SystemNameLookup, ThroughTheDefaultFunction)
{
    EXPECT_EQ(ResolveNumericService("[2001:db8::1]:8333", 1).FormatAddressPort(), "[2001:db8::1]:8333");
    EXPECT_EQ(ResolveNumericService("1.2.3.4", 80).FormatAddressPort(), "1.2.3.4:80");
    EXPECT_EQ(ParseSubnet("192.168.0.0/16").FormatSubnet(), "192.168.0.0/16");
    EXPECT_EQ(ParseSubnet("[::1]").FormatSubnet(), "::1/128");
    EXPECT_EQ(ParseSubnet("2001:db8::/255.255.0.0").IsValid(), false);
    EXPECT_EQ(ParseSubnet("10.0.0.0/255.255.0.0").FormatSubnet(), "10.0.0.0/16");
    EXPECT_EQ(ParseSubnet(ONION).FormatSubnet(), ONION);
    // The prefix length takes no sign or space and is at most 32 for IPv4, and neither side of the
    // slash may be empty.
    for (const std::string text : {"10.1", "1.2.3.4/", "/24", "1.2.3.4/+8", "1.2.3.4/ 8", "1.2.3.4/33",
                                   "localhost", "example.com/24", "1.2.3.4/-1"}) {
        EXPECT_FALSE(ParseSubnet(text).IsValid()) << text;
    }
}

TEST(ReachableNetworks, AddressesCountByTheirEffectiveNetwork)
{
    ReachableNetworks reachable;
    reachable.RemoveAll();
    reachable.Add(NET_IPV4);
    EXPECT_TRUE(reachable.Contains(IPv4(8, 8, 8, 8)));
    EXPECT_FALSE(reachable.Contains(IPv4(10, 0, 0, 1)));
    reachable.Add(NET_UNROUTABLE);
    EXPECT_TRUE(reachable.Contains(IPv4(10, 0, 0, 1)));
    EXPECT_FALSE(reachable.Contains(IPv6("2a000000000000000000000000000001")));
}

TEST(DisallowedPorts, WellKnownServices)
{
    for (const uint16_t port : {1, 22, 25, 53, 465, 6667, 27017})
        EXPECT_TRUE(IsDisallowedPort(port)) << port;
    for (const uint16_t port : {0, 2, 80, 443, 8080, 8333, 65535})
        EXPECT_FALSE(IsDisallowedPort(port)) << port;
    // The total catches a port added to or lost from the list that the samples above miss.
    int count = 0;
    // An int counter, because a uint16_t would wrap from 65535 to 0 and never end the loop.
    for (int port = 0; port <= 65535; ++port)
        count += IsDisallowedPort(static_cast<uint16_t>(port));
    EXPECT_EQ(count, 85);
}

TEST(LocalSocketPath, NeverOnThisPlatform)
{
    EXPECT_FALSE(IsLocalSocketPath("unix:/tmp/socket"));
    EXPECT_FALSE(IsLocalSocketPath(""));
}

} // namespace
