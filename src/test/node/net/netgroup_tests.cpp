/*
 * Checks how NetGroupManager turns an address into a group key, first from address prefixes alone
 * and then with an AS map that places several networks in one group. Keys are compared as hex, so
 * each expected string shows the class byte followed by the bytes that tell groups apart. The map
 * is compiled in memory from three prefixes, and the manager gets it twice: as a view it reads and
 * as the vector that owns the bytes. The last tests cover the health-check log line and the rule
 * that both arguments name one buffer.
 */
#include <node/net/netgroup.h>

#include <common/net/asmap.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/address_builders.h>
#include <test/fixtures/asmap_builder.h>
#include <test/fixtures/log_capture.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

namespace {

using test_addr::IPv4;
using test_addr::IPv6;

std::string Key(const NetGroupManager& groups, const CNetAddr& addr) { return BytesToHex(groups.NetGroupOf(addr)); }

// The copy has no bound of its own, so hex may hold at most 32 digits; with fewer, the tail stays
// zero.
std::array<uint8_t, 16> Bytes16(const std::string& hex)
{
    std::array<uint8_t, 16> out{};
    const std::vector<unsigned char> bytes = HexToBytes(hex);
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// 1.2.0.0/16 and 2a01:4f8::/32 to AS 64512; 8.8.0.0/16 to AS 15169.
std::vector<std::byte> TestAsmap()
{
    // Prefix lengths count from the start of the 16-byte form, so an IPv4 /16 is written as 96 +
    // 16 = 112.
    return test_asmap::Compile({
        {Bytes16("00000000000000000000ffff01020000"), 112, 64512},
        {Bytes16("2a0104f8000000000000000000000000"), 32, 64512},
        {Bytes16("00000000000000000000ffff08080000"), 112, 15169},
    });
}

TEST(NetGroupTest, PrefixGroupsWithoutAsmap)
{
    const NetGroupManager groups{{}, {}};
    EXPECT_FALSE(groups.HasAsmap());
    EXPECT_TRUE(groups.AsmapVersionHash().IsNull());
    // Prefix lengths differ by network. 2a01:4f8 keeps 32 bits, while 2001:470 keeps 36: the
    // nibble a is followed by four set bits, giving af. CJDNS keeps 12 bits (fc34 becomes fc3f),
    // Tor and I2P keep 4 (41 becomes 4f). Unroutable addresses share the bare key 00.
    const struct {
        CNetAddr addr;
        const char* key;
    } cases[] = {
        {IPv4(1, 2, 3, 4), "010102"},
        {IPv4(1, 2, 200, 7), "010102"},
        {IPv4(1, 3, 0, 1), "010103"},
        {IPv4(127, 0, 0, 1), "00"},
        {IPv4(10, 0, 0, 1), "00"},
        {IPv4(192, 168, 1, 1), "00"},
        {IPv6("00000000000000000000000000000001"), "00"},
        {IPv6("2a0104f8123400000000000000000001"), "022a0104f8"},
        {IPv6("20010470abcd00000000000000000001"), "0220010470af"},
        // 6to4 and the IPv4-embedding prefix carry 5.6.7.8: its IPv4 group.
        {IPv6("20020506070800000000000000000000"), "010506"},
        {IPv6("0064ff9b000000000000000005060708"), "010506"},
        {IPv6("fc000000000000000000000000000001"), "00"},
        {test_addr::FromBytes(CNetAddr::CJDNS, "fc345678000000000000000000000001"), "05fc3f"},
        {test_addr::FromBytes(CNetAddr::TORV3, std::string(2, 'a') + std::string(62, '0')), "03af"},
        {test_addr::FromBytes(CNetAddr::I2P, "41" + std::string(62, '0')), "044f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Key(groups, c.addr), c.key) << c.addr.FormatAddress();
        EXPECT_EQ(groups.MappedASNumber(c.addr), 0u);
    }
    // Internal: the class byte, then the ten bytes after the internal prefix.
    const CNetAddr internal = test_addr::Internal("seed.example");
    const std::vector<unsigned char> bytes = internal.AddressBytes();
    EXPECT_EQ(Key(groups, internal), "06" + BytesToHex(std::span{bytes}.subspan(6)));
}

TEST(NetGroupTest, AsmapGroupsByAsNumber)
{
    std::vector<std::byte> map = TestAsmap();
    ASSERT_TRUE(CheckStandardAsmap(map));
    // Moving a vector hands over its buffer without relocating it, so this view stays valid after
    // map is moved into the manager.
    const std::span<const std::byte> view{map};
    const uint256 version = AsmapDataHash(view);
    const NetGroupManager groups{view, std::move(map)};
    EXPECT_TRUE(groups.HasAsmap());
    EXPECT_EQ(groups.AsmapVersionHash(), version);

    EXPECT_EQ(groups.MappedASNumber(IPv4(1, 2, 3, 4)), 64512u);
    // 64512 is 0xfc00, stored as four bytes with the lowest first: 00 fc 00 00. The leading 02 is
    // the same for IPv4 and IPv6, which lets both prefixes of the AS fall into one group.
    EXPECT_EQ(Key(groups, IPv4(1, 2, 3, 4)), "0200fc0000");
    EXPECT_EQ(Key(groups, IPv6("2a0104f8123400000000000000000001")), "0200fc0000");
    // 6to4 of 8.8.1.1: looked up by its IPv4 address.
    EXPECT_EQ(groups.MappedASNumber(IPv6("20020808010100000000000000000000")), 15169u);
    // Not covered: the prefix group. Not routable: never looked up.
    EXPECT_EQ(groups.MappedASNumber(IPv4(1, 3, 0, 1)), 0u);
    EXPECT_EQ(Key(groups, IPv4(1, 3, 0, 1)), "010103");
    EXPECT_EQ(Key(groups, IPv4(10, 0, 0, 1)), "00");
}

TEST(NetGroupTest, HealthCheckCounts)
{
    std::vector<std::byte> map = TestAsmap();
    const std::span<const std::byte> view{map};
    const NetGroupManager groups{view, std::move(map)};
    const struct {
        std::vector<CNetAddr> addrs;
        const char* line;
    } cases[] = {
        {{}, "ASMap Health Check: 0 clearnet peers are mapped to 0 ASNs with 0 peers being unmapped\n"},
        {{IPv4(1, 2, 3, 4), IPv4(1, 2, 3, 4), IPv4(8, 8, 8, 8), IPv4(9, 9, 9, 9), IPv4(9, 9, 9, 9)},
         "ASMap Health Check: 5 clearnet peers are mapped to 2 ASNs with 2 peers being unmapped\n"},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        groups.ASMapHealthCheck(c.addrs);
        EXPECT_EQ(capture.Lines(), std::vector<std::string>{c.line});
    }
}

TEST(NetGroupDeathTest, LoadedDataMustBeTheView)
{
    std::vector<std::byte> map = TestAsmap();
    const std::vector<std::byte> other = map;
    // Equal contents are not enough, because the check compares data pointers. The extra
    // parentheses keep the macro from splitting the braced arguments at their commas.
    EXPECT_DEATH((NetGroupManager{std::span<const std::byte>{other}, std::move(map)}),
                 "m_loaded_asmap.empty\\(\\) \\|\\| m_asmap.data\\(\\) == m_loaded_asmap.data\\(\\)");
}

} // namespace
