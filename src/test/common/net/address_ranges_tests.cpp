/*
 * Checks how network addresses are classified: membership in reserved ranges, validity,
 * routability, grouping, embedded IPv4 and the score of a local address as seen by a peer. Most
 * tests are tables of addresses with expected answers, run by one loop that labels failures with
 * the address. The range predicates are tested first at their bounds; the IPv4 sweep then uses
 * them to work out what IsPubliclyRoutable must say. Addresses come from the test builders, which
 * take IPv6 and other raw addresses as hex digits.
 */
#include <common/net/netaddress.h>

#include <test/fixtures/address_builders.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using test_addr::FromBytes;
using test_addr::Internal;
using test_addr::IPv4;
using test_addr::IPv6;

// 64 hex digits give 32 bytes, the length of a Tor v3 key and of an I2P hash. The content does not
// matter to these tests.
const std::string ONION_KEY(64, 'a');
const std::string I2P_HASH(64, 'b');

// Ties one range predicate, held as a member function pointer, to addresses it must accept and
// addresses it must refuse.
struct RangeCase
{
    const char* name;
    bool (CNetAddr::*test)() const;
    std::vector<CNetAddr> inside;
    std::vector<CNetAddr> outside;
};

TEST(AddressRanges, EachRangeHasItsBounds)
{
    const RangeCase cases[] = {
        {"RFC1918",
         &CNetAddr::InRFC1918,
         {IPv4(10, 0, 0, 1), IPv4(172, 16, 0, 0), IPv4(172, 31, 255, 255), IPv4(192, 168, 1, 1)},
         {IPv4(11, 0, 0, 1), IPv4(172, 15, 0, 0), IPv4(172, 32, 0, 0), IPv4(192, 169, 0, 0),
          IPv6("0a000001000000000000000000000000")}},
        {"RFC2544",
         &CNetAddr::InRFC2544,
         {IPv4(198, 18, 0, 0), IPv4(198, 19, 255, 255)},
         {IPv4(198, 17, 0, 0), IPv4(198, 20, 0, 0)}},
        {"RFC3927", &CNetAddr::InRFC3927, {IPv4(169, 254, 3, 4)}, {IPv4(169, 253, 3, 4)}},
        {"RFC6598",
         &CNetAddr::InRFC6598,
         {IPv4(100, 64, 0, 0), IPv4(100, 127, 255, 255)},
         {IPv4(100, 63, 0, 0), IPv4(100, 128, 0, 0)}},
        {"RFC5737",
         &CNetAddr::InRFC5737,
         {IPv4(192, 0, 2, 9), IPv4(198, 51, 100, 1), IPv4(203, 0, 113, 255)},
         {IPv4(192, 0, 3, 9), IPv4(198, 51, 101, 1), IPv4(203, 0, 112, 255)}},
        {"RFC3849",
         &CNetAddr::InRFC3849,
         {IPv6("20010db8000000000000000000000001")},
         {IPv6("20010db9000000000000000000000001")}},
        {"RFC9637",
         &CNetAddr::InRFC9637,
         {IPv6("3fff0000000000000000000000000001"), IPv6("3fff0fff000000000000000000000001")},
         {IPv6("3fff1000000000000000000000000001"), IPv6("3ffe0000000000000000000000000001")}},
        {"RFC3964",
         &CNetAddr::InRFC3964,
         {IPv6("20020102030400000000000000000001")},
         {IPv6("20030102030400000000000000000001")}},
        {"RFC6052",
         &CNetAddr::InRFC6052,
         {IPv6("0064ff9b000000000000000001020304")},
         {IPv6("0064ff9b000000000000000101020304")}},
        {"RFC4380",
         &CNetAddr::InRFC4380,
         {IPv6("20010000000000000000000001020304")},
         {IPv6("20010001000000000000000001020304")}},
        {"RFC4862",
         &CNetAddr::InRFC4862,
         {IPv6("fe800000000000000000000000000001")},
         {IPv6("fe800000000000010000000000000001"), IPv6("fe810000000000000000000000000001")}},
        {"RFC4193",
         &CNetAddr::InRFC4193,
         {IPv6("fc000000000000000000000000000001"), IPv6("fd000000000000000000000000000001")},
         {IPv6("fe000000000000000000000000000001"), IPv6("fb000000000000000000000000000001")}},
        {"RFC6145",
         &CNetAddr::InRFC6145,
         {IPv6("0000000000000000ffff000001020304")},
         {IPv6("0000000000000000fffe000001020304"), IPv6("0000000000000000ffff000101020304")}},
        {"RFC4843",
         &CNetAddr::InRFC4843,
         {IPv6("20010010000000000000000000000001"), IPv6("2001001f000000000000000000000001")},
         {IPv6("20010020000000000000000000000001")}},
        {"RFC7343",
         &CNetAddr::InRFC7343,
         {IPv6("20010020000000000000000000000001"), IPv6("2001002f000000000000000000000001")},
         {IPv6("20010010000000000000000000000001")}},
        {"2001:470",
         &CNetAddr::InPrefix2001_470,
         {IPv6("20010470000000000000000000000001")},
         {IPv6("20010471000000000000000000000001")}},
    };
    for (const RangeCase& c : cases) {
        for (const CNetAddr& addr : c.inside)
            EXPECT_TRUE(std::invoke(c.test, addr)) << c.name << " " << addr.FormatAddress();
        for (const CNetAddr& addr : c.outside)
            EXPECT_FALSE(std::invoke(c.test, addr)) << c.name << " " << addr.FormatAddress();
        // Ranges of one family never match the other networks.
        for (const CNetAddr& addr : {FromBytes(CNetAddr::CJDNS, "fc000000000000000000000000000001"),
                                     FromBytes(CNetAddr::TORV3, ONION_KEY), Internal("x")}) {
            // RFC 4193 sits out this loop. Its CJDNS case, where the first byte does fit the
            // range, is checked separately after it.
            if (c.test == &CNetAddr::InRFC4193) continue;
            EXPECT_FALSE(std::invoke(c.test, addr)) << c.name;
        }
    }
    // A CJDNS address starts with FC but is not an RFC 4193 IPv6 address.
    EXPECT_FALSE(FromBytes(CNetAddr::CJDNS, "fc000000000000000000000000000001").InRFC4193());
}

struct ClassCase
{
    CNetAddr addr;
    bool valid;
    bool routable;
    bool loopback;
    Network effective;
    // Differs from effective for IPv6 tunnels: 2002:102:304::1 is an IPv6 address, but it is
    // grouped by the IPv4 network it carries.
    Network grouping;
};

TEST(AddressRanges, Classification)
{
    const CNetAddr cjdns = FromBytes(CNetAddr::CJDNS, "fc000001000200030004000500060007");
    const ClassCase cases[] = {
        {CNetAddr{}, false, false, false, NET_UNROUTABLE, NET_UNROUTABLE},
        {IPv4(0, 0, 0, 0), false, false, true, NET_UNROUTABLE, NET_UNROUTABLE},
        {IPv4(255, 255, 255, 255), false, false, false, NET_UNROUTABLE, NET_UNROUTABLE},
        {IPv4(0, 1, 2, 3), true, false, true, NET_UNROUTABLE, NET_UNROUTABLE},
        {IPv4(127, 0, 0, 1), true, false, true, NET_UNROUTABLE, NET_UNROUTABLE},
        {IPv4(10, 1, 2, 3), true, false, false, NET_UNROUTABLE, NET_UNROUTABLE},
        {IPv4(8, 8, 8, 8), true, true, false, NET_IPV4, NET_IPV4},
        {IPv6("00000000000000000000000000000001"), true, false, true, NET_UNROUTABLE, NET_UNROUTABLE},
        {IPv6("20010db8000000000000000000000001"), false, false, false, NET_UNROUTABLE, NET_UNROUTABLE},
        {IPv6("3fff0fff000000000000000000000001"), false, false, false, NET_UNROUTABLE, NET_UNROUTABLE},
        {IPv6("3fff1000000000000000000000000001"), true, true, false, NET_IPV6, NET_IPV6},
        {IPv6("fd000000000000000000000000000001"), true, false, false, NET_UNROUTABLE, NET_UNROUTABLE},
        {IPv6("fe800000000000000000000000000001"), true, false, false, NET_UNROUTABLE, NET_UNROUTABLE},
        {IPv6("20010010000000000000000000000001"), true, false, false, NET_UNROUTABLE, NET_UNROUTABLE},
        {IPv6("20010020000000000000000000000001"), true, false, false, NET_UNROUTABLE, NET_UNROUTABLE},
        // Tunnels that carry IPv4 are routable and group with IPv4.
        {IPv6("20020102030400000000000000000001"), true, true, false, NET_IPV6, NET_IPV4},
        {IPv6("0064ff9b000000000000000001020304"), true, true, false, NET_IPV6, NET_IPV4},
        {IPv6("20010000000000000000000001020304"), true, true, false, NET_IPV6, NET_IPV4},
        {IPv6("0000000000000000ffff000001020304"), true, true, false, NET_IPV6, NET_IPV4},
        {IPv6("2a000000000000000000000000000001"), true, true, false, NET_IPV6, NET_IPV6},
        {FromBytes(CNetAddr::TORV3, ONION_KEY), true, true, false, NET_ONION, NET_ONION},
        {FromBytes(CNetAddr::I2P, I2P_HASH), true, true, false, NET_I2P, NET_I2P},
        {cjdns, true, true, false, NET_CJDNS, NET_CJDNS},
        {FromBytes(CNetAddr::CJDNS, "fd000001000200030004000500060007"), false, false, false, NET_UNROUTABLE,
         NET_UNROUTABLE},
        {Internal("seed.example"), false, false, false, NET_INTERNAL, NET_INTERNAL},
    };
    for (const ClassCase& c : cases) {
        const std::string label = c.addr.IsInternalNetwork() ? "internal" : c.addr.FormatAddress();
        EXPECT_EQ(c.addr.IsValid(), c.valid) << label;
        EXPECT_EQ(c.addr.IsPubliclyRoutable(), c.routable) << label;
        EXPECT_EQ(c.addr.IsLoopback(), c.loopback) << label;
        EXPECT_EQ(c.addr.EffectiveNetwork(), c.effective) << label;
        EXPECT_EQ(c.addr.NetClassForGrouping(), c.grouping) << label;
    }
}

// Public routability of IPv4 against the range tests one by one, over
// addresses at and beside every range boundary.
TEST(AddressRanges, IPv4RoutabilityMatchesTheRanges)
{
    const uint8_t seconds[] = {0, 1, 15, 16, 17, 18, 19, 20, 31, 32, 51, 63, 64, 127, 128, 167, 168, 169, 253, 254, 255};
    const uint8_t thirds[] = {0, 1, 2, 3, 99, 100, 101, 112, 113, 114, 255};
    const uint8_t fourths[] = {0, 1, 254, 255};
    size_t routable{0};
    size_t unroutable{0};
    for (unsigned first = 0; first < 256; ++first) {
        for (const uint8_t second : seconds) {
            for (const uint8_t third : thirds) {
                for (const uint8_t fourth : fourths) {
                    const CNetAddr addr{IPv4(static_cast<uint8_t>(first), second, third, fourth)};
                    // The expected answer is built from the single predicates, so a range added to
                    // the routability rule must be added here too.
                    const bool expected{addr.IsValid() && !addr.IsLoopback() && !addr.InRFC1918() &&
                                        !addr.InRFC2544() && !addr.InRFC3927() && !addr.InRFC6598() &&
                                        !addr.InRFC5737()};
                    // ASSERT ends the test at the first mismatch, which keeps one wrong range from
                    // printing thousands of failures.
                    ASSERT_EQ(addr.IsPubliclyRoutable(), expected) << addr.FormatAddress();
                    ASSERT_EQ(addr.NetClassForGrouping(), expected ? NET_IPV4 : NET_UNROUTABLE)
                        << addr.FormatAddress();
                    // The conditional yields the counter itself, not a copy, so the chosen one is
                    // incremented.
                    ++(expected ? routable : unroutable);
                }
            }
        }
    }
    // Both answers occur across the sweep (the loop above checked each).
    EXPECT_GT(routable, 0u);
    // Without these two checks the sweep could pass with one constant answer on both sides.
    EXPECT_GT(unroutable, 0u);
}

TEST(AddressRanges, AnyAddress)
{
    EXPECT_TRUE(IPv4(0, 0, 0, 0).IsAnyAddress());
    EXPECT_TRUE(CNetAddr{}.IsAnyAddress());
    EXPECT_FALSE(IPv4(0, 0, 0, 1).IsAnyAddress());
    // 32 zero digits are 16 zero bytes. The bytes alone do not decide; the network type has to fit
    // as well.
    EXPECT_FALSE(FromBytes(CNetAddr::CJDNS, std::string(32, '0')).IsAnyAddress());
}

TEST(AddressRanges, EmbeddedIPv4)
{
    const struct
    {
        CNetAddr addr;
        uint32_t ipv4;
    } cases[] = {
        {IPv4(1, 2, 3, 4), 0x01020304},
        {IPv6("20020102030400000000000000000001"), 0x01020304},
        {IPv6("0064ff9b000000000000000001020304"), 0x01020304},
        {IPv6("0000000000000000ffff000001020304"), 0x01020304},
        // Teredo stores the client's address with every bit inverted.
        {IPv6("200100004136e378800063bffefdfcfb"), 0x01020304},
    };
    // The position depends on the tunnel: 6to4 has the IPv4 address right after its 2002 prefix,
    // the two translation prefixes have it in the last four bytes. Teredo also uses the last four,
    // inverted: fe fd fc fb becomes 01 02 03 04.
    for (const auto& c : cases) {
        EXPECT_TRUE(c.addr.HasEmbeddedIPv4()) << c.addr.FormatAddress();
        EXPECT_EQ(c.addr.EmbeddedIPv4(), c.ipv4) << c.addr.FormatAddress();
    }
    // Private IPv4 and non-routable tunnels carry nothing usable.
    EXPECT_FALSE(IPv4(10, 0, 0, 1).HasEmbeddedIPv4());
    // An ordinary IPv6 address has nothing embedded, however routable it is.
    EXPECT_FALSE(IPv6("2a000000000000000000000000000001").HasEmbeddedIPv4());
    EXPECT_FALSE(FromBytes(CNetAddr::TORV3, ONION_KEY).HasEmbeddedIPv4());
}

TEST(AddressRangesDeathTest, EmbeddedIPv4OfOtherAddressesAborts)
{
    // EmbeddedIPv4 has no value for "none" and aborts instead, so callers must ask HasEmbeddedIPv4
    // first.
    EXPECT_DEATH(IPv6("2a000000000000000000000000000001").EmbeddedIPv4(), "Assertion `false' failed");
}

// The legacy format has 16 bytes per address and no network type. Tor v3 and I2P addresses are too
// long for it. A CJDNS address has the right size but is refused all the same, as it could not be
// told from IPv6.
TEST(AddressRanges, FitsLegacyAddrFormat)
{
    EXPECT_TRUE(IPv4(1, 2, 3, 4).FitsLegacyAddrFormat());
    EXPECT_TRUE(IPv6("2a000000000000000000000000000001").FitsLegacyAddrFormat());
    EXPECT_TRUE(Internal("a").FitsLegacyAddrFormat());
    EXPECT_FALSE(FromBytes(CNetAddr::TORV3, ONION_KEY).FitsLegacyAddrFormat());
    EXPECT_FALSE(FromBytes(CNetAddr::I2P, I2P_HASH).FitsLegacyAddrFormat());
    EXPECT_FALSE(FromBytes(CNetAddr::CJDNS, "fc000001000200030004000500060007").FitsLegacyAddrFormat());
}

TEST(AddressRanges, ReachabilityFrom)
{
    const CNetAddr v4 = IPv4(8, 8, 8, 8);
    const CNetAddr v6 = IPv6("2a000000000000000000000000000001");
    const CNetAddr v6_6to4 = IPv6("20020102030400000000000000000001");
    const CNetAddr teredo = IPv6("200100004136e378800063bffefdfcfb");
    const CNetAddr onion = FromBytes(CNetAddr::TORV3, ONION_KEY);
    const CNetAddr i2p = FromBytes(CNetAddr::I2P, I2P_HASH);
    const CNetAddr cjdns = FromBytes(CNetAddr::CJDNS, "fc000001000200030004000500060007");
    // A private address has no routable network, so it plays the peer about which nothing is
    // known.
    const CNetAddr unknown = IPv4(10, 0, 0, 1);
    // Each row scores how well theirs could reach ours, and the order matters: v4 seen from v6
    // gives REACH_IPV4, v6 seen from v4 only REACH_DEFAULT. Tunnels lower the score: native IPv6
    // on both sides is strong, but weak when our side is 6to4 or the peer is on Teredo. Onion, I2P
    // and CJDNS score as private towards their own kind. For an unknown peer, onion keeps that
    // score while I2P falls to the default.
    const struct
    {
        CNetAddr ours;
        CNetAddr theirs;
        int score;
    } cases[] = {
        {v4, v4, REACH_IPV4},
        {v6, v4, REACH_DEFAULT},
        {v6, v6, REACH_IPV6_STRONG},
        {v6_6to4, v6, REACH_IPV6_WEAK},
        {teredo, v6, REACH_TEREDO},
        {v4, v6, REACH_IPV4},
        {v4, onion, REACH_IPV4},
        {onion, onion, REACH_PRIVATE},
        {v6, onion, REACH_DEFAULT},
        {i2p, i2p, REACH_PRIVATE},
        {onion, i2p, REACH_DEFAULT},
        {cjdns, cjdns, REACH_PRIVATE},
        {v6, cjdns, REACH_DEFAULT},
        {teredo, teredo, REACH_TEREDO},
        {v6, teredo, REACH_IPV6_WEAK},
        {v4, teredo, REACH_IPV4},
        {onion, teredo, REACH_DEFAULT},
        {teredo, unknown, REACH_TEREDO},
        {v6, unknown, REACH_IPV6_WEAK},
        {v4, unknown, REACH_IPV4},
        {onion, unknown, REACH_PRIVATE},
        {i2p, unknown, REACH_DEFAULT},
        {v4, Internal("x"), REACH_IPV4},
        // A local address nobody can route to scores nothing, whoever asks.
        {IPv4(10, 0, 0, 2), v4, REACH_UNREACHABLE},
        {Internal("x"), v4, REACH_UNREACHABLE},
        {IPv4(127, 0, 0, 1), unknown, REACH_UNREACHABLE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.ours.ReachabilityFrom(c.theirs), c.score)
            << c.ours.FormatAddress() << " from "
            << (c.theirs.IsInternalNetwork() ? "internal" : c.theirs.FormatAddress());
    }
}

} // namespace
