// The VIP155 reader against hostile input: every network id, lengths from 0
// past the limit, complete and truncated records, over every stream kind.
#include <common/net/netaddress.h>

#include <consensus/serialize/hash.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/address_builders.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/stream_checks.h>
#include <util/files/fs.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <ios>
#include <optional>
#include <string>
#include <vector>

namespace {

using test_addr::FromVIP155;
using test_stream::ExpectStreamFailure;

/** Shows how much storage a read made for the address bytes. */
struct ProbedAddr : CNetAddr
{
    size_t Allocated() const { return m_addr.allocated_memory(); }
    size_t Size() const { return m_addr.size(); }
};

/** The length a known id requires, or nothing for an unknown id. */
std::optional<size_t> RequiredLength(uint8_t id)
{
    // Ids without a case, such as 3 (the Tor v2 entry further down), give nothing, and the table
    // then expects the body to be skipped instead of refused.
    switch (id) {
    case CNetAddr::IPV4:
        return ADDR_IPV4_SIZE;
    case CNetAddr::IPV6:
        return ADDR_IPV6_SIZE;
    case CNetAddr::TORV3:
        return ADDR_TORV3_SIZE;
    case CNetAddr::I2P:
        return ADDR_I2P_SIZE;
    case CNetAddr::CJDNS:
        return ADDR_CJDNS_SIZE;
    default:
        return std::nullopt;
    }
}

// The announced length and the bytes that follow are set apart, so a record can lie about its
// size: Record(1, 4, 2) gives 01 04 2a 2a, an IPv4 entry cut off halfway.
std::vector<uint8_t> Record(uint8_t id, size_t length, size_t body_bytes)
{
    DataStream s;
    s << id;
    // The width of this field depends on the value: 252 takes one byte, 253 takes three (fd fd 00)
    // and 65536 takes five.
    PutCompactSize(s, length);
    std::vector<uint8_t> out(UCharCast(s.data()), UCharCast(s.data()) + s.size());
    // 0x2a keeps IPv6 bodies clear of the prefixes the reader drops.
    out.insert(out.end(), body_bytes, 0x2a);
    return out;
}

// The most the reader may ever hold for one address: the longest network.
constexpr size_t MAX_HELD = ADDR_TORV3_SIZE;

TEST(VIP155Reader, HostileTable)
{
    const std::vector<size_t> lengths = [] {
        std::vector<size_t> l;
        for (size_t i = 0; i <= 40; ++i)
            l.push_back(i);
        // These sit on the edges: 252/253 and 65535/65536 are where the length encoding widens,
        // and 511 to 513 surround the limit of 512.
        for (size_t i : {100u, 252u, 253u, 511u, 512u, 513u, 1000u, 65535u, 65536u, 0x2000000u})
            l.push_back(i);
        return l;
    }();
    // An int counter is needed, since a uint8_t would wrap from 255 to 0 and the loop would not
    // end.
    for (int id = 0; id < 256; ++id) {
        const std::optional<size_t> required = RequiredLength(static_cast<uint8_t>(id));
        for (const size_t length : lengths) {
            const bool too_long = length > MAX_ADDRV2_SIZE;
            const bool wrong_length = required && length != *required;
            // The complete record, and every truncation of its body (only
            // the bodies the reader would look at are built).
            const size_t body = too_long ? 0 : length;
            // Each size up to 40 is tried, then only the last two: for length 512 the steps are 0
            // to 40, 511 and 512. A length over the limit gets a single pass with no body.
            for (size_t given = 0; given <= body;
                 given = (given < 40 || given + 1 >= body) ? given + 1 : body - 1) {
                const std::vector<uint8_t> bytes = Record(static_cast<uint8_t>(id), length, given);
                SpanReader reader{std::span<const uint8_t>{bytes}};
                ProbedAddr addr;
                bool threw = false;
                try {
                    reader >> CNetAddr::VIP155(static_cast<CNetAddr&>(addr));
                } catch (const std::ios_base::failure&) {
                    threw = true;
                }
                const std::string label = "id " + std::to_string(id) + " length " + std::to_string(length) +
                                          " body " + std::to_string(given);
                // Checked before the outcome is looked at, so it binds refused records too: an
                // announced length of 512 with no bytes behind it must not reserve 512 bytes.
                EXPECT_LE(addr.Allocated(), MAX_HELD) << label;
                // A cut body is an error even for an unknown id, whose bytes would only be
                // skipped. The other two reasons depend on the length field alone.
                if (too_long || wrong_length || given < length) {
                    EXPECT_TRUE(threw) << label;
                    continue;
                }
                ASSERT_FALSE(threw) << label;
                // Nothing may be left over, also after an unknown id, or the next entry in a list
                // would start in the middle of this one.
                EXPECT_TRUE(reader.empty()) << label;
                if (required) {
                    EXPECT_EQ(addr.Size(), *required) << label;
                    EXPECT_EQ(addr.ToVIP155NetworkId(), id) << label;
                } else {
                    EXPECT_EQ(static_cast<const CNetAddr&>(addr), CNetAddr{}) << label;
                }
            }
        }
    }
}

TEST(VIP155Reader, RefusalTexts)
{
    ExpectStreamFailure([] { FromVIP155("01050102030405"); },
                        "VIP155 IPv4 address with length 5 (should be 4)");
    // Id c8 (200) is unknown and fd0102 is little-endian for 513. No body follows, so the refusal
    // has to come from the length alone.
    ExpectStreamFailure([] { FromVIP155("c8fd0102"); }, "Address too long: 513 > 512");
}

TEST(VIP155Reader, EveryStreamKindSkipsAndHashesUnknownEntries)
{
    // A Tor v2 entry, then an IPv4 entry.
    const std::vector<uint8_t> bytes = HexToBytes("030a" + std::string(20, 'e') + "010401020304");
    const CNetAddr expected = FromVIP155("010401020304");

    const auto check = [&](auto& stream) {
        // The first address starts out filled, so the check below proves that an unknown entry
        // resets it and does not just leave it alone.
        CNetAddr skipped = expected, second;
        // The second read succeeds only if the first consumed all ten body bytes; otherwise an ee
        // byte would be taken for the next id.
        stream >> CNetAddr::VIP155(skipped) >> CNetAddr::VIP155(second);
        EXPECT_EQ(skipped, CNetAddr{});
        EXPECT_EQ(second, expected);
    };
    DataStream data{std::span<const uint8_t>{bytes}};
    check(data);

    DataStream hashed_data{std::span<const uint8_t>{bytes}};
    HashVerifier<DataStream> verifier{hashed_data};
    check(verifier);
    HashWriter whole;
    // Hashes all 18 bytes in one go, 12 of the skipped entry and 6 of the IPv4 entry, as the
    // reference for both verifiers.
    whole.write(std::as_bytes(std::span{bytes}));
    const uint256 expected_hash = whole.GetHash();
    EXPECT_EQ(verifier.GetHash(), expected_hash) << "skipped bytes feed the checksum";

    const TempLogDir dir;
    const std::filesystem::path path = dir.Path() / "addresses.bin";
    {
        // The writer has a scope of its own so that it is gone before the file is opened for
        // reading; buffered bytes could be missing otherwise.
        AutoFile out{fs::OpenFile(path, "wb")};
        out.write(std::as_bytes(std::span{bytes}));
    }
    {
        AutoFile in{fs::OpenFile(path, "rb")};
        check(in);
    }
    {
        AutoFile in{fs::OpenFile(path, "rb")};
        HashVerifier<AutoFile> file_verifier{in};
        check(file_verifier);
        EXPECT_EQ(file_verifier.GetHash(), expected_hash);
    }
}

} // namespace
