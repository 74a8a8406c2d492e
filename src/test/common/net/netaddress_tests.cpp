/*
 * Pins the byte-level behaviour of network addresses and of services, which are an address with a
 * port: legacy and VIP155 encodings, socket structures, ordering and key bytes. Tests typically
 * decode a short hex string into an address, pass it through one operation, then compare hex or a
 * second decoded address. RawNetAddr goes around the decoders to plant states they refuse, which
 * the death tests and the scope id tests need. Expected failures are matched by message text, so
 * rewording an assertion or exception breaks tests here.
 */
#include <common/net/netaddress.h>

#include <crypto/bytes/hex_base.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/address_builders.h>
#include <test/fixtures/stream_checks.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using test_stream::HexOf;
using test_addr::FromVIP155;
using test_addr::Internal;
using test_stream::ExpectStreamFailure;

const std::string ONION_KEY(64, 'a');  // 32 bytes of 0xaa
const std::string I2P_HASH(64, 'b');   // 32 bytes of 0xbb
// Sixteen bytes, the same length as an IPv6 address. The socket tests reuse them in an IPv6 entry,
// where only the network id tells the two apart.
const std::string CJDNS_BYTES = "fc000001000200030004000500060007";
const std::string IPV6_BYTES = "20010db8000000000000000000000001";

// Decodes into a fresh default address, so no earlier state can influence the result; the scope id
// test calls the setter directly for that reason.
CNetAddr FromLegacy(const std::string& hex)
{
    const std::vector<uint8_t> bytes = HexToBytes(hex);
    CNetAddr addr;
    addr.SetFromLegacyIPv6Bytes(bytes);
    return addr;
}

std::string Legacy16(const CNetAddr& addr)
{
    std::array<uint8_t, 16> arr;
    // The 0x55 filler makes an unwritten byte visible. With a zeroed buffer, the tests that expect
    // 32 zero digits would pass even if ToLegacyArray16 wrote nothing.
    arr.fill(0x55);
    addr.ToLegacyArray16(arr);
    return BytesToHex(arr);
}

/** Reaches the fields that no public operation sets to broken values. */
struct RawNetAddr : CNetAddr {
    // Stores the values as given, without checking that the byte count suits the network, so five
    // bytes can sit under NET_IPV4.
    RawNetAddr(Network net, std::vector<uint8_t> bytes, uint32_t scope = 0)
    {
        m_net = net;
        m_addr.assign(bytes.begin(), bytes.end());
        m_scope_id = scope;
    }
    uint32_t ScopeId() const { return m_scope_id; }
};

TEST(CNetAddr, DefaultIsZeroIPv6)
{
    const CNetAddr addr;
    EXPECT_TRUE(addr.IsIPv6());
    EXPECT_EQ(Legacy16(addr), std::string(32, '0'));
    // 02 is the IPv6 network id and 10 the length, 16 in hex. Entries that are skipped or dropped
    // decode to this same default value, so later tests compare against CNetAddr{}.
    EXPECT_EQ(HexOf(CNetAddr::VIP155(addr)), "0210" + std::string(32, '0'));
}

TEST(CNetAddr, LegacyForm)
{
    struct Case {
        CNetAddr addr;
        std::string legacy;
    };
    // The legacy form is always 16 bytes: a 12-byte prefix plus 4 for IPv4, or a 6-byte prefix
    // plus the first 10 hash bytes for an internal name. Onion, I2P and CJDNS addresses have no
    // such form and give zeros.
    const Case cases[] = {
        {FromVIP155("010401020304"), "00000000000000000000ffff01020304"},
        {FromVIP155("0210" + IPV6_BYTES), IPV6_BYTES},
        // SHA-256("abc") begins ba7816bf8f01cfea4141.
        {Internal("abc"), "fd6b88c08724ba7816bf8f01cfea4141"},
        {FromVIP155("0420" + ONION_KEY), std::string(32, '0')},
        {FromVIP155("0520" + I2P_HASH), std::string(32, '0')},
        {FromVIP155("0610" + CJDNS_BYTES), std::string(32, '0')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Legacy16(c.addr), c.legacy);
        // The LEGACY serializer must produce the same bytes as ToLegacyArray16, since both
        // describe one format.
        EXPECT_EQ(HexOf(CNetAddr::LEGACY(c.addr)), c.legacy);
    }
}

TEST(CNetAddr, LegacyFormOfUnknownNetworkCodeIsZero)
{
    // A code outside the known networks yields zeros quietly, while NET_UNROUTABLE and NET_MAX
    // abort in the next test.
    const RawNetAddr odd{static_cast<Network>(42), {1, 2, 3}};
    EXPECT_EQ(Legacy16(odd), std::string(32, '0'));
}

TEST(CNetAddrDeathTest, LegacyFormAssertions)
{
    EXPECT_DEATH(Legacy16(RawNetAddr(NET_UNROUTABLE, {1, 2, 3, 4})), "Assertion `false' failed");
    EXPECT_DEATH(Legacy16(RawNetAddr(NET_MAX, {})), "Assertion `false' failed");
    // Prefix and address must fill the array exactly: here 12 + 5 is 17, and the internal case
    // below gives 6 + 3, which is 9. The expected texts are regular expressions, hence the escaped
    // plus sign and parentheses.
    EXPECT_DEATH(Legacy16(RawNetAddr(NET_IPV4, {1, 2, 3, 4, 5})),
                 "Assertion `prefix_size \\+ m_addr.size\\(\\) == sizeof\\(arr\\)' failed");
    EXPECT_DEATH(Legacy16(RawNetAddr(NET_INTERNAL, {1, 2, 3})),
                 "Assertion `prefix_size \\+ m_addr.size\\(\\) == sizeof\\(arr\\)' failed");
    EXPECT_DEATH(Legacy16(RawNetAddr(NET_IPV6, {1, 2, 3})), "Assertion `m_addr.size\\(\\) == sizeof\\(arr\\)' failed");
    // An internal address has no network id of its own. It is written under the IPv6 id, so the
    // writer has to handle it before asking for an id.
    EXPECT_DEATH(RawNetAddr(NET_INTERNAL, {}).ToVIP155NetworkId(), "Assertion `false' failed");
}

TEST(CNetAddr, FromLegacyBytes)
{
    EXPECT_EQ(FromLegacy("00000000000000000000ffff01020304"), FromVIP155("010401020304"));
    EXPECT_TRUE(FromLegacy("00000000000000000000ffff01020304").IsIPv4());
    EXPECT_EQ(FromLegacy("fd6b88c08724ba7816bf8f01cfea4141"), Internal("abc"));
    // The prefix fd87d87eeb43 marks a retired onion address; the ten bytes after it are discarded
    // and the default address results.
    EXPECT_EQ(FromLegacy("fd87d87eeb43" + std::string(20, '1')), CNetAddr{});
    EXPECT_EQ(FromLegacy(IPV6_BYTES), FromVIP155("0210" + IPV6_BYTES));
    // A legacy read keeps the scope id.
    RawNetAddr scoped{NET_IPV6, std::vector<uint8_t>(16, 0), 9};
    // The scope 9 planted above survives this call, whereas a VIP155 read resets it to zero.
    scoped.SetFromLegacyIPv6Bytes(HexToBytes(IPV6_BYTES));
    EXPECT_EQ(scoped.ScopeId(), 9u);
}

TEST(CNetAddr, InternalName)
{
    CNetAddr addr = FromVIP155("010401020304");
    // An empty name is refused before anything is changed, so the address is still the IPv4 one
    // afterwards.
    EXPECT_FALSE(addr.SetInternalName(""));
    EXPECT_EQ(addr, FromVIP155("010401020304"));
    EXPECT_TRUE(addr.SetInternalName("abc"));
    EXPECT_TRUE(addr.IsInternalNetwork());
    EXPECT_EQ(addr, Internal("abc"));
    EXPECT_FALSE(Internal("abd") == Internal("abc"));
}

TEST(CNetAddr, VIP155RoundTrip)
{
    const std::string cases[] = {
        "010401020304",
        "0210" + IPV6_BYTES,
        "0420" + ONION_KEY,
        "0520" + I2P_HASH,
        "0610" + CJDNS_BYTES,
        // An internal address travels as IPv6 in its legacy form.
        "0210fd6b88c08724ba7816bf8f01cfea4141",
    };
    for (const std::string& hex : cases) {
        const CNetAddr addr = FromVIP155(hex);
        // Writing back must give the input digit for digit. For the last case this means the
        // internal address found on reading is turned into an IPv6 entry again.
        EXPECT_EQ(HexOf(CNetAddr::VIP155(addr)), hex);
    }
    // Reading recognises the six prefix bytes fd6b88c08724 inside an IPv6 entry and switches the
    // network to internal; the other ten bytes are the address.
    EXPECT_TRUE(FromVIP155("0210fd6b88c08724ba7816bf8f01cfea4141").IsInternalNetwork());
    EXPECT_EQ(FromVIP155("0210fd6b88c08724ba7816bf8f01cfea4141"), Internal("abc"));
    EXPECT_TRUE(FromVIP155("0420" + ONION_KEY).IsOnion());
    EXPECT_TRUE(FromVIP155("0520" + I2P_HASH).IsI2P());
    EXPECT_TRUE(FromVIP155("0610" + CJDNS_BYTES).IsCJDNS());
}

TEST(CNetAddr, VIP155DroppedForms)
{
    // IPv4-mapped and retired onion bytes have their own forms; inside an
    // IPv6 entry they give the default address, which consumers ignore.
    EXPECT_EQ(FromVIP155("021000000000000000000000ffff01020304"), CNetAddr{});
    EXPECT_EQ(FromVIP155("0210fd87d87eeb43" + std::string(20, '7')), CNetAddr{});
}

TEST(CNetAddr, VIP155WrongLength)
{
    // The second byte of each entry is the length, so 0521 announces 33 bytes. Every row supplies
    // as many bytes as it announces, which means the failure comes from the length check and not
    // from running out of data.
    const struct {
        std::string hex;
        std::string message;
    } cases[] = {
        {"01050102030405", "VIP155 IPv4 address with length 5 (should be 4)"},
        {"0200", "VIP155 IPv6 address with length 0 (should be 16)"},
        {"0410" + std::string(32, '0'), "VIP155 TORv3 address with length 16 (should be 32)"},
        {"0521" + std::string(66, '0'), "VIP155 I2P address with length 33 (should be 32)"},
        {"0604fc000000", "VIP155 CJDNS address with length 4 (should be 16)"},
    };
    for (const auto& c : cases) {
        ExpectStreamFailure([&] { FromVIP155(c.hex); }, c.message);
    }
}

TEST(CNetAddr, VIP155UnknownNetworksAreSkipped)
{
    // Tor v2 (id 3), then an IPv4 entry that must still read normally.
    const std::vector<uint8_t> bytes = HexToBytes("030a" + std::string(20, 'e') + "010401020304");
    SpanReader reader{std::span<const uint8_t>{bytes}};
    // Starts as a real address so that the check below proves a skipped entry resets its target
    // instead of leaving the old value in place.
    CNetAddr first = FromVIP155("010408080808");
    CNetAddr second;
    // Skipping must consume exactly the ten bytes announced by 0a. One byte more or less and the
    // IPv4 entry behind it would be misread.
    reader >> CNetAddr::VIP155(first) >> CNetAddr::VIP155(second);
    EXPECT_EQ(first, CNetAddr{});
    EXPECT_EQ(second, FromVIP155("010401020304"));
    EXPECT_TRUE(reader.empty());

    // The longest length is still skipped.
    EXPECT_EQ(FromVIP155("c8fd0002" + std::string(1024, 'f')), CNetAddr{});
}

TEST(CNetAddr, VIP155LengthBoundedBeforeReading)
{
    // No address bytes follow: the bound is applied before any are read or
    // any storage is made for them.
    for (const std::string hex : {"c8fd0102", "01fd0102", "04fe00000001"}) {
        // In fd0102 the length is 0x0201 little-endian, which is 513, one above the bound;
        // fe00000001 is 0x01000000, or 16777216. Ids 01 and 04 report the same error as the
        // unknown id c8, so the bound comes before the per-network length check.
        const std::vector<uint8_t> bytes = HexToBytes(hex);
        ExpectStreamFailure(
            [&] {
                SpanReader reader{std::span<const uint8_t>{bytes}};
                CNetAddr addr;
                reader >> CNetAddr::VIP155(addr);
            },
            hex == "04fe00000001" ? "Address too long: 16777216 > 512" : "Address too long: 513 > 512");
    }
    // Beyond the framework's general limit the CompactSize itself fails.
    ExpectStreamFailure([] { FromVIP155("01fe01000002"); }, "ReadCompactSize(): size too large");
    // The value 3 fits in a single byte, so spelling it as fd0300 is refused even though the
    // number itself is harmless.
    ExpectStreamFailure([] { FromVIP155("01fd0300"); }, "non-canonical ReadCompactSize()");
    // Two bytes are present where more are announced. A known network fetches them with read(), an
    // unknown one passes over them with ignore(), hence the different messages here and on the
    // next line.
    ExpectStreamFailure([] { FromVIP155("01040102"); }, "SpanReader::read(): end of data");
    ExpectStreamFailure([] { FromVIP155("c80a0102"); }, "SpanReader::ignore(): end of data");
    ExpectStreamFailure([] { FromVIP155("01"); }, "SpanReader::read(): end of data");
}

TEST(CNetAddr, VIP155ReadResetsScopeId)
{
    RawNetAddr addr{NET_IPV6, std::vector<uint8_t>(16, 1), 5};
    const std::vector<uint8_t> bytes = HexToBytes("0210" + IPV6_BYTES);
    SpanReader reader{std::span<const uint8_t>{bytes}};
    // The cast wraps the base class part of the object, so the read works on a plain CNetAddr
    // while ScopeId() can still inspect the result.
    reader >> CNetAddr::VIP155(static_cast<CNetAddr&>(addr));
    // Equality ignores the scope id, so it needs this check of its own.
    EXPECT_EQ(addr.ScopeId(), 0u);
    EXPECT_EQ(static_cast<const CNetAddr&>(addr), FromVIP155("0210" + IPV6_BYTES));
}

TEST(CNetAddr, SetNetworkFromVIP155)
{
    CNetAddr addr;
    EXPECT_TRUE(addr.SetNetworkFromVIP155(CNetAddr::IPV4, 4));
    EXPECT_TRUE(addr.IsIPv4());
    EXPECT_TRUE(addr.SetNetworkFromVIP155(CNetAddr::I2P, 32));
    EXPECT_TRUE(addr.IsI2P());
    // A refused id returns false even when the length is right, as with 10 for Tor v2, and leaves
    // the network alone: the address is still I2P at the end.
    EXPECT_FALSE(addr.SetNetworkFromVIP155(CNetAddr::TORV2, 10));
    EXPECT_FALSE(addr.SetNetworkFromVIP155(0, 0));
    EXPECT_FALSE(addr.SetNetworkFromVIP155(7, 16));
    EXPECT_TRUE(addr.IsI2P());
}

TEST(CNetAddr, Ordering)
{
    const CNetAddr v4a = FromVIP155("010401020304");
    const CNetAddr v4b = FromVIP155("010401020305");
    const CNetAddr v6 = FromVIP155("0210" + IPV6_BYTES);
    const CNetAddr onion = FromVIP155("0420" + ONION_KEY);
    // Within one network the byte count decides before the content does. The last check shows it:
    // a single ff ranks before sixteen zero bytes.
    EXPECT_TRUE(v4a < v4b);
    EXPECT_FALSE(v4b < v4a);
    EXPECT_TRUE(v4b < v6) << "network first";
    EXPECT_TRUE(v6 < onion);
    EXPECT_FALSE(v4a < v4a);
    // The scope id takes no part.
    EXPECT_EQ(RawNetAddr(NET_IPV4, {1, 2, 3, 4}, 3), v4a);
    // Same network, fewer bytes first.
    EXPECT_TRUE(RawNetAddr(NET_IPV6, {0xff}) < CNetAddr{});
}

TEST(CService, PortIsBigEndian)
{
    const CService v4{FromVIP155("010401020304"), 1234};
    EXPECT_EQ(v4.PortNumber(), 1234);
    // 1234 is 0x04d2, written high byte first and directly after the address, with no length or
    // separator between them.
    EXPECT_EQ(HexOf(CNetAddr::LEGACY(v4)), "00000000000000000000ffff0102030404d2");
    EXPECT_EQ(HexOf(CNetAddr::VIP155(v4)), "01040102030404d2");
    const CService internal{Internal("abc"), 0xfffe};
    EXPECT_EQ(HexOf(CNetAddr::VIP155(internal)), "0210fd6b88c08724ba7816bf8f01cfea4141fffe");
}

TEST(CService, RoundTripInBothEncodings)
{
    // The ports include both ends of the range, 0 and 65535, which must travel like any other
    // value.
    const CService services[] = {
        {FromVIP155("010401020304"), 8333},
        {FromVIP155("0210" + IPV6_BYTES), 1},
        {Internal("seed"), 65535},
        {FromVIP155("0420" + ONION_KEY), 0},
    };
    for (const CService& svc : services) {
        DataStream s;
        s << CNetAddr::VIP155(svc);
        CService back;
        s >> CNetAddr::VIP155(back);
        EXPECT_EQ(back, svc);
        EXPECT_TRUE(s.empty());
    }
    // Legacy keeps what the 16-byte form can hold.
    for (const CService& svc : {services[0], services[1], services[2]}) {
        DataStream s;
        s << CNetAddr::LEGACY(svc);
        // 16 address bytes and 2 port bytes. The onion service is left out of this loop because
        // its legacy form is all zeros and could not compare equal.
        EXPECT_EQ(s.size(), 18u);
        CService back;
        s >> CNetAddr::LEGACY(back);
        EXPECT_EQ(back, svc);
    }
}

TEST(CService, WritersAgree)
{
    const CService svc{FromVIP155("0420" + ONION_KEY), 9050};
    std::vector<unsigned char> out{0x99};
    // The writer starts at the current end of the vector, position 1, so it must append and leave
    // the 99 byte untouched.
    ByteVectorWriter writer{out, out.size()};
    writer << CNetAddr::VIP155(svc);
    EXPECT_EQ(BytesToHex(out), "99" + HexOf(CNetAddr::VIP155(svc)));
    // 9050 is 0x235a, which gives the last two bytes.
    EXPECT_EQ(HexOf(CNetAddr::VIP155(svc)), "0420" + ONION_KEY + "235a");
}

TEST(CService, Ordering)
{
    const CNetAddr a = FromVIP155("010401020304");
    const CNetAddr b = FromVIP155("010401020305");
    // The address decides first: the service with the higher port still ranks lower because its
    // address does.
    EXPECT_TRUE(CService(a, 2) < CService(b, 1));
    EXPECT_TRUE(CService(a, 1) < CService(a, 2));
    EXPECT_FALSE(CService(a, 2) < CService(a, 2));
    EXPECT_FALSE(CService(a, 1) == CService(a, 2));
}

// Takes the port as two bytes in network order and copies them as they are, so the result doesn't
// depend on the byte order of the host.
sockaddr_in SockAddr4(std::array<uint8_t, 4> addr, std::array<uint8_t, 2> port_be)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_port, port_be.data(), 2);
    std::memcpy(&in.sin_addr, addr.data(), 4);
    return in;
}

// The hex string must decode to at least 16 bytes, because the copy below reads that many without
// checking. The scope id is assigned as a plain number, unlike the port.
sockaddr_in6 SockAddr6(const std::string& hex, std::array<uint8_t, 2> port_be, uint32_t scope)
{
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_port, port_be.data(), 2);
    const std::vector<uint8_t> bytes = HexToBytes(hex);
    std::memcpy(&in6.sin6_addr, bytes.data(), 16);
    in6.sin6_scope_id = scope;
    return in6;
}

TEST(CService, FromSocketStructures)
{
    // 0x208d is 8333; the port bytes in the IPv6 case below, 0x0050, are 80.
    const CService v4{SockAddr4({1, 2, 3, 4}, {0x20, 0x8d})};
    EXPECT_EQ(v4, CService(FromVIP155("010401020304"), 8333));

    const CService v6{SockAddr6(IPV6_BYTES, {0x00, 0x50}, 4)};
    // This comparison ignores the scope id, so only the text check that follows, with its %4,
    // proves that the constructor kept it.
    EXPECT_EQ(v6, CService(FromVIP155("0210" + IPV6_BYTES), 80));
    EXPECT_EQ(v6.FormatAddressPort(), "[2001:db8::1%4]:80");
    // IPv4-mapped bytes in an IPv6 structure become IPv4.
    EXPECT_TRUE(CService(SockAddr6("00000000000000000000ffff01020304", {0, 1}, 0)).IsIPv4());
}

TEST(CServiceDeathTest, WrongFamilyForTypedConstructorAborts)
{
    sockaddr_in in = SockAddr4({1, 2, 3, 4}, {0, 1});
    // The family is overwritten after building, so the structure type and its family field
    // disagree. A constructor can't return false as AssignFromSockAddr does, so it asserts.
    in.sin_family = AF_INET6;
    EXPECT_DEATH(CService{in}, "Assertion `addr.sin_family == AF_INET' failed");
    sockaddr_in6 in6 = SockAddr6(IPV6_BYTES, {0, 1}, 0);
    in6.sin6_family = AF_INET;
    EXPECT_DEATH(CService{in6}, "Assertion `addr.sin6_family == AF_INET6' failed");
}

TEST(CService, AssignFromSockAddrChecksFamilyAndLength)
{
    const CService before{FromVIP155("010408080808"), 1};
    // The storage type has room for either structure, so the deliberately wrong lengths below stay
    // inside the buffer.
    sockaddr_storage storage{};
    const sockaddr_in in = SockAddr4({1, 2, 3, 4}, {0x01, 0x00});
    std::memcpy(&storage, &in, sizeof(in));
    auto* sa = reinterpret_cast<sockaddr*>(&storage);

    CService svc = before;
    // The length must match the family exactly: the larger IPv6 size is refused just like one byte
    // too few, and a refusal leaves the service unchanged.
    EXPECT_FALSE(svc.AssignFromSockAddr(sa, sizeof(sockaddr_in6)));
    EXPECT_FALSE(svc.AssignFromSockAddr(sa, sizeof(sockaddr_in) - 1));
    EXPECT_EQ(svc, before);
    EXPECT_TRUE(svc.AssignFromSockAddr(sa, sizeof(sockaddr_in)));
    // Port bytes 01 00 mean 256. Reading them without conversion on a little-endian machine would
    // give 1.
    EXPECT_EQ(svc, CService(FromVIP155("010401020304"), 256));

    const sockaddr_in6 in6 = SockAddr6(CJDNS_BYTES, {0x12, 0x34}, 0);
    std::memcpy(&storage, &in6, sizeof(in6));
    // The storage now holds an IPv6 structure, so the length accepted a moment ago for IPv4 is
    // wrong.
    EXPECT_FALSE(svc.AssignFromSockAddr(sa, sizeof(sockaddr_in)));
    EXPECT_TRUE(svc.AssignFromSockAddr(sa, sizeof(sockaddr_in6)));
    // Socket structures know no CJDNS: the address reads as IPv6.
    EXPECT_EQ(svc, CService(FromVIP155("0210" + CJDNS_BYTES), 0x1234));

    storage.ss_family = AF_UNIX;
    // The length still suits IPv6, so this refusal comes from the family alone.
    EXPECT_FALSE(svc.AssignFromSockAddr(sa, sizeof(sockaddr_in6)));
}

TEST(CService, FillSockAddrRoundTrips)
{
    const CService services[] = {
        {FromVIP155("010401020304"), 8333},
        {CService(SockAddr6(IPV6_BYTES, {0xff, 0xfe}, 9))},
        {FromVIP155("0610" + CJDNS_BYTES), 1},
    };
    for (const CService& svc : services) {
        sockaddr_storage storage;
        // Filling with 0x5a exposes fields that FillSockAddr leaves unset. A stale scope id, for
        // example, would show up in the formatted text after the trip back.
        std::memset(&storage, 0x5a, sizeof(storage));
        // Goes in as the room available and comes out as the size of the structure written, which
        // is then the exact length AssignFromSockAddr demands.
        socklen_t len = sizeof(storage);
        ASSERT_TRUE(svc.FillSockAddr(reinterpret_cast<sockaddr*>(&storage), len));
        EXPECT_EQ(len, svc.IsIPv4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        EXPECT_EQ(storage.ss_family, svc.SocketAddressFamily());
        CService back;
        ASSERT_TRUE(back.AssignFromSockAddr(reinterpret_cast<sockaddr*>(&storage), len));
        // CJDNS comes back as IPv6 with the same bytes and port.
        EXPECT_EQ(back.KeyBytes(), svc.KeyBytes());
        EXPECT_EQ(back.FormatAddressPort(), svc.FormatAddressPort());
    }
    // The scope id travels too.
    sockaddr_in6 in6;
    socklen_t len = sizeof(in6);
    ASSERT_TRUE(services[1].FillSockAddr(reinterpret_cast<sockaddr*>(&in6), len));
    EXPECT_EQ(in6.sin6_scope_id, 9u);
    // The port 0xfffe must lie in memory high byte first, so the raw bytes are compared instead of
    // the number.
    EXPECT_EQ(std::memcmp(&in6.sin6_port, "\xff\xfe", 2), 0);

    // Too little room, or a network without socket addresses.
    sockaddr_storage storage;
    // One byte too small for IPv6 but still larger than an IPv4 structure: the room needed depends
    // on the network of the service.
    socklen_t small = sizeof(sockaddr_in6) - 1;
    EXPECT_FALSE(services[1].FillSockAddr(reinterpret_cast<sockaddr*>(&storage), small));
    small = sizeof(sockaddr_in) - 1;
    EXPECT_FALSE(services[0].FillSockAddr(reinterpret_cast<sockaddr*>(&storage), small));
    socklen_t room = sizeof(storage);
    const CService onion{FromVIP155("0420" + ONION_KEY), 1};
    // There is plenty of room here, so the refusal is due to the network, which also reports
    // family 0.
    EXPECT_FALSE(onion.FillSockAddr(reinterpret_cast<sockaddr*>(&storage), room));
    EXPECT_EQ(onion.SocketAddressFamily(), 0);
    EXPECT_EQ(CService(Internal("x"), 1).SocketAddressFamily(), 0);
}

TEST(CNetAddr, InAddrConversions)
{
    in_addr v4;
    EXPECT_TRUE(FromVIP155("010401020304").ToInAddr(v4));
    EXPECT_EQ(std::memcmp(&v4, "\x01\x02\x03\x04", 4), 0);
    // The last line of this test builds an address from v4, so a refused conversion must not
    // overwrite it.
    EXPECT_FALSE(FromVIP155("0210" + IPV6_BYTES).ToInAddr(v4));
    in6_addr v6;
    // A CJDNS address is 16 bytes long and fits an in6_addr; a 32-byte onion key doesn't.
    EXPECT_TRUE(FromVIP155("0610" + CJDNS_BYTES).ToIn6Addr(v6));
    EXPECT_EQ(BytesToHex(std::span{reinterpret_cast<const uint8_t*>(&v6), 16}), CJDNS_BYTES);
    EXPECT_FALSE(FromVIP155("010401020304").ToIn6Addr(v6));
    EXPECT_FALSE(FromVIP155("0420" + ONION_KEY).ToIn6Addr(v6));
    EXPECT_EQ(CNetAddr{v4}, FromVIP155("010401020304"));
}

TEST(CNetAddr, AddressAndKeyBytes)
{
    // IPv4 and internal addresses come out in their 16-byte legacy form, the others as their own
    // bytes. KeyBytes() adds the port, high byte first, for 18 or 34 bytes in total.
    EXPECT_EQ(BytesToHex(FromVIP155("010401020304").AddressBytes()), "00000000000000000000ffff01020304");
    EXPECT_EQ(BytesToHex(Internal("abc").AddressBytes()), "fd6b88c08724ba7816bf8f01cfea4141");
    EXPECT_EQ(BytesToHex(FromVIP155("0420" + ONION_KEY).AddressBytes()), ONION_KEY);
    EXPECT_EQ(BytesToHex(FromVIP155("0610" + CJDNS_BYTES).AddressBytes()), CJDNS_BYTES);
    EXPECT_EQ(BytesToHex(CService(FromVIP155("010401020304"), 0x1234).KeyBytes()),
              "00000000000000000000ffff010203041234");
    EXPECT_EQ(BytesToHex(CService(FromVIP155("0520" + I2P_HASH), 0).KeyBytes()), I2P_HASH + "0000");
}

TEST(CNetAddr, SetAddressFromLeavesScope)
{
    RawNetAddr target{NET_IPV6, std::vector<uint8_t>(16, 1), 5};
    target.SetAddressFrom(FromVIP155("0420" + ONION_KEY));
    EXPECT_EQ(static_cast<const CNetAddr&>(target), FromVIP155("0420" + ONION_KEY));
    // Only network and bytes are taken from the source. The equality above can't notice the scope
    // id, so it is checked separately.
    EXPECT_EQ(target.ScopeId(), 5u);
}

TEST(CNetAddrDeathTest, SetAddressFromBrokenSourceAborts)
{
    CNetAddr target;
    // Three bytes can't be an IPv4 address. The pattern accepts any assertion, as these cases
    // don't fix which one fires.
    EXPECT_DEATH(target.SetAddressFrom(RawNetAddr(NET_IPV4, {1, 2, 3})), "Assertion");
    EXPECT_DEATH(target.SetAddressFrom(RawNetAddr(NET_UNROUTABLE, {})), "Assertion");
}

} // namespace
