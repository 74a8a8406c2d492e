/*
 * Pins the exact bytes of a peer address record, which holds a time, service flags and a service.
 * A record has four forms, network or disk layout combined with legacy or VIP155 encoding, and
 * each is chosen by applying a SerParams value to the address. HexOf turns such a pair into hex
 * and ReadHex goes the other way, so tests can compare both directions. Disk forms begin with a
 * version word, and on reading that word decides the encoding.
 */
#include <common/net/protocol.h>

#include <crypto/bytes/hex_base.h>
#include <common/net/netaddress.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/address_builders.h>
#include <test/fixtures/stream_checks.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using test_stream::HexOf;
using test_addr::FromVIP155;
using test_addr::Internal;
using test_stream::ExpectStreamFailure;
using namespace std::chrono_literals;

// Reads one record and expects it to use up the input, so a form that reads too few bytes fails
// here. A stream error passes through to the caller, which the refusal tests rely on.
CAddress ReadHex(const CAddress::SerParams& params, const std::string& hex)
{
    const std::vector<uint8_t> bytes = HexToBytes(hex);
    SpanReader reader{std::span<const uint8_t>{bytes}};
    CAddress addr;
    reader >> params(addr);
    EXPECT_TRUE(reader.empty()) << hex;
    return addr;
}

// The shared record behind the hex strings below. Its time has four different bytes, so a wrong
// byte order shows, and its flags 0x409 are too large for a one-byte CompactSize.
const CAddress SAMPLE{CService{FromVIP155("010401020304"), 1234}, static_cast<NodeServices>(0x409),
                      NodeSeconds{0x5f5e1001s}};

TEST(CAddress, Defaults)
{
    const CAddress addr;
    // A default record has a fixed, nonzero time.
    EXPECT_EQ(addr.m_time, NodeSeconds{100000000s});
    EXPECT_EQ(addr.m_services, NODE_NONE);
    EXPECT_EQ(static_cast<const CService&>(addr), CService{});
}

TEST(CAddress, Forms)
{
    // The time 0x5f5e1001 is little-endian here, while the port 04d2 at the end of the service
    // strings is big-endian.
    const std::string time = "01105e5f";
    const std::string legacy_service = "00000000000000000000ffff0102030404d2";
    const std::string vip155_service = "01040102030404d2";
    // Legacy forms write the flags as eight fixed bytes, 0904000000000000, and VIP155 forms as the
    // CompactSize fd0904. The version word 605b0300 is 0x00035b60 little-endian; the VIP155 disk
    // form adds 0x20000000, which changes the last byte to 20.
    const struct {
        const CAddress::SerParams& params;
        std::string hex;
    } cases[] = {
        // A legacy network entry is 30 bytes.
        {CAddress::LEGACY_NETWORK, time + "0904000000000000" + legacy_service},
        {CAddress::VIP155_NETWORK, time + "fd0904" + vip155_service},
        {CAddress::LEGACY_DISK, "605b0300" + time + "0904000000000000" + legacy_service},
        {CAddress::VIP155_DISK, "605b0320" + time + "fd0904" + vip155_service},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HexOf(c.params(SAMPLE)), c.hex);
        const CAddress back = ReadHex(c.params, c.hex);
        EXPECT_EQ(static_cast<const CService&>(back), static_cast<const CService&>(SAMPLE));
        EXPECT_EQ(back.m_time, SAMPLE.m_time);
        EXPECT_EQ(back.m_services, SAMPLE.m_services);
    }
    // 60 hex digits are 30 bytes: 4 for time, 8 for flags, 16 for the address and 2 for the port.
    EXPECT_EQ(HexOf(CAddress::LEGACY_NETWORK(SAMPLE)).size(), 60u);
}

TEST(CAddress, TimeIsWrittenAsItsLow32Bits)
{
    CAddress addr = SAMPLE;
    // 2^32 + 5 doesn't fit the four-byte field. The upper bits are dropped without an error and
    // the record reads back as 5 seconds.
    addr.m_time = NodeSeconds{std::chrono::seconds{(int64_t{1} << 32) + 5}};
    const std::string hex = HexOf(CAddress::VIP155_NETWORK(addr));
    EXPECT_EQ(hex.substr(0, 8), "05000000");
    EXPECT_EQ(ReadHex(CAddress::VIP155_NETWORK, hex).m_time, NodeSeconds{5s});
}

TEST(CAddress, DiskVersionWord)
{
    // Both bodies leave out the version word, so each case below can put its own in front.
    const std::string body_legacy = "01105e5f0904000000000000" "00000000000000000000ffff0102030404d2";
    const std::string body_vip155 = "01105e5ffd0904" "01040102030404d2";
    // The low 19 bits are ignored.
    EXPECT_EQ(ReadHex(CAddress::LEGACY_DISK, "655b0300" + body_legacy).m_services, SAMPLE.m_services);
    // ffff0700 is 0x0007ffff: all 19 ignored bits are set and nothing above them, so even the
    // VIP155 reader uses the legacy encoding.
    EXPECT_EQ(ReadHex(CAddress::VIP155_DISK, "ffff0700" + body_legacy).m_services, SAMPLE.m_services);
    // A legacy record is read by a VIP155 reader in the legacy encoding.
    EXPECT_EQ(static_cast<const CService&>(ReadHex(CAddress::VIP155_DISK, "605b0300" + body_legacy)),
              static_cast<const CService&>(SAMPLE));
    // 0x20000000 has the VIP155 flag and no low bits, which is enough to select that encoding.
    EXPECT_EQ(ReadHex(CAddress::VIP155_DISK, "00000020" + body_vip155).m_services, SAMPLE.m_services);

    // Above the ignored bits, only zero or exactly 0x20000000 is accepted. So 605b0330, which is
    // 0x30035b60, fails because bit 28 is set beside the flag in bit 29.
    const struct {
        const CAddress::SerParams& params;
        std::string version;
    } refused[] = {
        {CAddress::LEGACY_DISK, "605b0320"}, // VIP155 needs a reader that allows it
        {CAddress::VIP155_DISK, "00000040"},
        {CAddress::VIP155_DISK, "605b0330"},
        {CAddress::VIP155_DISK, "00000800"}, // bit 19, just above the ignored bits
        {CAddress::LEGACY_DISK, "00000080"},
    };
    for (const auto& r : refused) {
        ExpectStreamFailure([&] { ReadHex(r.params, r.version + body_vip155); },
                            "Unsupported CAddress disk format version");
    }
}

TEST(CAddress, VIP155ServicesHaveNoSizeLimit)
{
    // After the time come nine ff bytes: the CompactSize marker and a 64-bit value of all ones. A
    // CompactSize read as a length would be refused at this magnitude, so the flags must be read
    // without that limit.
    const std::string hex = "01105e5fffffffffffffffffff" "01040102030404d2";
    EXPECT_EQ(static_cast<uint64_t>(ReadHex(CAddress::VIP155_NETWORK, hex).m_services), ~uint64_t{0});
    CAddress all = SAMPLE;
    all.m_services = static_cast<NodeServices>(~uint64_t{0});
    EXPECT_EQ(HexOf(CAddress::VIP155_NETWORK(all)), hex);
}

TEST(CAddress, TruncatedRecordsFail)
{
    const std::string full = HexOf(CAddress::VIP155_DISK(SAMPLE));
    // Two hex digits are one byte, so this cuts the 19-byte record at each byte boundary from 0 to
    // 18. The failure must appear wherever the cut falls, including inside the version word or the
    // flags.
    for (size_t len = 0; len < full.size(); len += 2) {
        const std::vector<uint8_t> bytes = HexToBytes(full.substr(0, len));
        SpanReader reader{std::span<const uint8_t>{bytes}};
        CAddress addr;
        EXPECT_THROW(reader >> CAddress::VIP155_DISK(addr), std::ios_base::failure) << len;
    }
}

TEST(CAddressDeathTest, UnknownFormatIsAProgrammingError)
{
    const CAddress::SerParams odd{{CNetAddr::Encoding::VIP155}, static_cast<CAddress::Format>(2)};
    EXPECT_DEATH(HexOf(odd(SAMPLE)), "Assertion `params.fmt == Format::Network' failed");
    // One byte is too short for any field, so the assertion has to fire before the first read;
    // otherwise a stream error would come instead.
    EXPECT_DEATH(ReadHex(odd, "00"), "Assertion `params.fmt == Format::Network' failed");
}

TEST(CAddress, EveryNetworkThroughEveryForm)
{
    const CNetAddr addresses[] = {
        FromVIP155("010401020304"),
        FromVIP155("02102a000000000000000000000000000001"),
        FromVIP155("0420" + std::string(64, 'a')),
        FromVIP155("0520" + std::string(64, 'b')),
        FromVIP155("0610fc000001000200030004000500060007"),
        Internal("seed.example"),
    };
    const CAddress::SerParams* forms[] = {&CAddress::LEGACY_NETWORK, &CAddress::VIP155_NETWORK, &CAddress::LEGACY_DISK,
                                          &CAddress::VIP155_DISK};
    for (const CNetAddr& net_addr : addresses) {
        const CAddress addr{CService{net_addr, 0xabcd}, static_cast<NodeServices>(NODE_NETWORK | NODE_P2P_V2),
                            NodeSeconds{1700000000s}};
        for (const CAddress::SerParams* params : forms) {
            const std::string hex = HexOf((*params)(addr));
            // ReadHex also checks that nothing is left over, so a form that writes more than it
            // reads back fails here.
            const CAddress back = ReadHex(*params, hex);
            EXPECT_EQ(back.m_time, addr.m_time);
            EXPECT_EQ(back.m_services, addr.m_services);
            EXPECT_EQ(back.PortNumber(), addr.PortNumber());
            // Time, flags and port survive in all four forms and are checked above without
            // conditions. Only the address can be lost, when a legacy form meets an onion, I2P or
            // CJDNS address.
            const bool legacy = params->enc == CNetAddr::Encoding::Legacy;
            if (!legacy || net_addr.FitsLegacyAddrFormat()) {
                EXPECT_EQ(static_cast<const CNetAddr&>(back), net_addr) << hex;
            } else {
                // No 16-byte form: the record carries the ignored default address.
                EXPECT_EQ(static_cast<const CNetAddr&>(back), CNetAddr{}) << hex;
            }
        }
        // A disk record written in the legacy encoding is read by a VIP155 reader too.
        if (net_addr.FitsLegacyAddrFormat()) {
            // The writer leaves the VIP155 flag out of the version word, and the reader switches
            // to the legacy encoding because of that.
            const CAddress back = ReadHex(CAddress::VIP155_DISK, HexOf(CAddress::LEGACY_DISK(addr)));
            EXPECT_EQ(static_cast<const CService&>(back), static_cast<const CService&>(addr));
        }
    }
}

} // namespace
