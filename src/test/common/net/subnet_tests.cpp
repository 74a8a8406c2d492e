/*
 * Checks how subnets are built from an address alone, with a prefix length or with a netmask, and
 * how they then match, print and sort. Bad input doesn't throw; it gives a subnet whose IsValid()
 * is false. Building from a prefix or mask clears the host bits, so subnets made from different
 * hosts of one network are equal and share a map key. Onion, I2P and CJDNS addresses work only as
 * single addresses.
 */
#include <common/net/subnet.h>

#include <common/net/netaddress.h>
#include <test/fixtures/address_builders.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace {

using test_addr::FromBytes;
using test_addr::Internal;
using test_addr::IPv4;
using test_addr::IPv6;

const std::string ONION_KEY(64, 'a');

TEST(CSubNet, DefaultIsInvalid)
{
    const CSubNet subnet;
    EXPECT_FALSE(subnet.IsValid());
    EXPECT_FALSE(subnet.ContainsAddress(IPv4(1, 2, 3, 4)));
    EXPECT_FALSE(subnet.ContainsAddress(CNetAddr{}));
    // An invalid subnet still prints as a plausible range, so the text says nothing about
    // validity.
    EXPECT_EQ(subnet.FormatSubnet(), "::/0");
}

TEST(CSubNet, FromPrefixMasksTheNetwork)
{
    const CSubNet subnet{IPv4(10, 1, 2, 3), 8};
    ASSERT_TRUE(subnet.IsValid());
    EXPECT_EQ(subnet.FormatSubnet(), "10.0.0.0/8");
    EXPECT_EQ(subnet, CSubNet(IPv4(10, 0, 0, 0), IPv4(255, 0, 0, 0)));
    EXPECT_TRUE(subnet.ContainsAddress(IPv4(10, 255, 0, 1)));
    EXPECT_FALSE(subnet.ContainsAddress(IPv4(11, 0, 0, 1)));
    EXPECT_FALSE(subnet.ContainsAddress(IPv6("0a000000000000000000000000000001")));

    // Prefix 21 keeps five bits of the third byte: 77 is 01001101, which leaves 01001000, or 72.
    // In the next case, prefix 33 keeps just the top bit of ab, which gives 80.
    EXPECT_EQ(CSubNet(IPv4(192, 168, 77, 200), 21).FormatSubnet(), "192.168.72.0/21");
    EXPECT_EQ(CSubNet(IPv6("20010db8abcdef000000000000000001"), 33).FormatSubnet(), "2001:db8:8000::/33");
    EXPECT_EQ(CSubNet(IPv6("2a000000000000000000000000000001"), 128).FormatSubnet(), "2a00::1/128");
}

TEST(CSubNet, Ipv4TextOfEveryPrefix)
{
    // Each prefix of two addresses (the widest digits and single digits),
    // against the masked address written byte by byte.
    for (const uint32_t address : {0xFFFFFFFFu, 0x09080706u, 0xC0A8FE01u}) {
        for (int prefix = 0; prefix <= 32; ++prefix) {
            // Shifting a 32-bit value by 32 is undefined in C++, so prefix 0 needs its own branch.
            // For prefix 21 the shift is 11 and the mask 0xfffff800.
            const uint32_t mask{prefix == 0 ? 0u : ~uint32_t{0} << (32 - prefix)};
            const uint32_t network{address & mask};
            const std::string expected{std::to_string(network >> 24) + "." +
                                       std::to_string((network >> 16) & 255) + "." +
                                       std::to_string((network >> 8) & 255) + "." +
                                       std::to_string(network & 255) + "/" + std::to_string(prefix)};
            const CSubNet subnet{
                IPv4(address >> 24, (address >> 16) & 255, (address >> 8) & 255, address & 255),
                static_cast<uint8_t>(prefix)};
            EXPECT_EQ(subnet.FormatSubnet(), expected);
        }
    }
}

TEST(CSubNet, PrefixBounds)
{
    EXPECT_TRUE(CSubNet(IPv4(1, 2, 3, 4), 32).IsValid());
    EXPECT_FALSE(CSubNet(IPv4(1, 2, 3, 4), 33).IsValid());
    EXPECT_TRUE(CSubNet(IPv6("2a000000000000000000000000000001"), 128).IsValid());
    EXPECT_FALSE(CSubNet(IPv6("2a000000000000000000000000000001"), 129).IsValid());
    // 8 would be a fine prefix for IPv4 or IPv6, but an onion address takes none.
    EXPECT_FALSE(CSubNet(FromBytes(CNetAddr::TORV3, ONION_KEY), 8).IsValid());

    // Prefix 0 is the whole network, but holds only valid addresses.
    const CSubNet all{IPv4(1, 2, 3, 4), 0};
    ASSERT_TRUE(all.IsValid());
    EXPECT_EQ(all.FormatSubnet(), "0.0.0.0/0");
    EXPECT_TRUE(all.ContainsAddress(IPv4(200, 1, 1, 1)));
    EXPECT_FALSE(all.ContainsAddress(IPv4(0, 0, 0, 0)));
    EXPECT_FALSE(all.ContainsAddress(IPv4(255, 255, 255, 255)));
}

TEST(CSubNet, FromNetmask)
{
    EXPECT_TRUE(CSubNet(IPv4(1, 2, 3, 4), IPv4(255, 255, 255, 0)).IsValid());
    EXPECT_EQ(CSubNet(IPv4(1, 2, 3, 4), IPv4(255, 255, 255, 0)).FormatSubnet(), "1.2.3.0/24");
    // 254 is 11111110, so the mask has 8 + 7 = 15 leading ones. 253 in the refused cases is
    // 11111101, which has a hole.
    EXPECT_EQ(CSubNet(IPv4(1, 2, 3, 4), IPv4(255, 254, 0, 0)).FormatSubnet(), "1.2.0.0/15");
    EXPECT_EQ(CSubNet(IPv4(1, 2, 3, 4), IPv4(0, 0, 0, 0)).FormatSubnet(), "0.0.0.0/0");
    // Holes in the mask, bytes that are not a run of top bits, the other family.
    EXPECT_FALSE(CSubNet(IPv4(1, 2, 3, 4), IPv4(255, 255, 0, 255)).IsValid());
    EXPECT_FALSE(CSubNet(IPv4(1, 2, 3, 4), IPv4(255, 0, 255, 0)).IsValid());
    EXPECT_FALSE(CSubNet(IPv4(1, 2, 3, 4), IPv4(255, 253, 0, 0)).IsValid());
    EXPECT_FALSE(CSubNet(IPv4(1, 2, 3, 4), IPv6("ffffffff000000000000000000000000")).IsValid());
    EXPECT_FALSE(CSubNet(IPv6("2a000000000000000000000000000001"), IPv4(255, 0, 0, 0)).IsValid());
    // fffffff0 has 28 leading ones, so the last four bits of 1234 are cleared and 1230 remains.
    EXPECT_EQ(CSubNet(IPv6("2a001234000000000000000000000001"), IPv6("fffffff0000000000000000000000000"))
                  .FormatSubnet(),
              "2a00:1230::/28");
}

TEST(CSubNet, SingleAddress)
{
    const CNetAddr onion = FromBytes(CNetAddr::TORV3, ONION_KEY);
    // Differs from the first key only in its last hex digit, so the mismatch below proves that the
    // key is compared to its end.
    const CNetAddr other_onion = FromBytes(CNetAddr::TORV3, std::string(63, 'a') + "b");
    // Uses the same 32 bytes as the onion address. Only the network separates them, so a match on
    // bytes alone would wrongly accept it.
    const CNetAddr i2p = FromBytes(CNetAddr::I2P, ONION_KEY);
    const CNetAddr cjdns = FromBytes(CNetAddr::CJDNS, "fc000001000200030004000500060007");

    EXPECT_EQ(CSubNet(IPv4(1, 2, 3, 4)).FormatSubnet(), "1.2.3.4/32");
    EXPECT_EQ(CSubNet(IPv6("2a000000000000000000000000000001")).FormatSubnet(), "2a00::1/128");
    EXPECT_TRUE(CSubNet(IPv4(1, 2, 3, 4)).ContainsAddress(IPv4(1, 2, 3, 4)));
    EXPECT_FALSE(CSubNet(IPv4(1, 2, 3, 4)).ContainsAddress(IPv4(1, 2, 3, 5)));

    for (const CNetAddr& addr : {onion, i2p, cjdns}) {
        const CSubNet subnet{addr};
        ASSERT_TRUE(subnet.IsValid());
        EXPECT_TRUE(subnet.ContainsAddress(addr));
        // These networks print the bare address, without a slash and prefix.
        EXPECT_EQ(subnet.FormatSubnet(), addr.FormatAddress());
    }
    EXPECT_FALSE(CSubNet(onion).ContainsAddress(other_onion));
    EXPECT_FALSE(CSubNet(onion).ContainsAddress(i2p));

    const CSubNet internal{Internal("name")};
    EXPECT_FALSE(internal.IsValid());
    // An invalid subnet doesn't contain even the address it was made from.
    EXPECT_FALSE(internal.ContainsAddress(Internal("name")));
}

TEST(CSubNet, OrderingKeysTheBanMap)
{
    std::map<CSubNet, int> map;
    map[CSubNet(IPv4(10, 0, 0, 0), 8)] = 1;
    map[CSubNet(IPv4(10, 1, 2, 3), 8)] = 2; // the same subnet
    map[CSubNet(IPv4(10, 0, 0, 0), 16)] = 3;
    map[CSubNet(IPv6("2a000000000000000000000000000001"))] = 4;
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map.begin()->second, 2);
    // Same network address: the narrower mask compares higher.
    EXPECT_TRUE(CSubNet(IPv4(10, 0, 0, 0), 8) < CSubNet(IPv4(10, 0, 0, 0), 16));
    // IPv4 networks sort before IPv6 ones.
    EXPECT_EQ(std::prev(map.end())->second, 4);
    // Both have an all-zero IPv6 address and a zero prefix, yet a default subnet must not be equal
    // to a real one that covers the whole network.
    EXPECT_FALSE(CSubNet{} == CSubNet(IPv6(std::string(32, '0')), 0));
}

} // namespace
