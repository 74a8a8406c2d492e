#include <common/net/addrinfo.h>

#include <crypto/bytes/hex_base.h>
#include <consensus/serialize/hash.h>
#include <common/net/netaddress.h>
#include <common/net/protocol.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/address_builders.h>
#include <util/files/obfuscation.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using test_addr::FromVIP155;
using namespace std::chrono_literals;

// The values are picked to be recognisable in the hex. Port 8333 is 208d, high byte first, while
// the time 7 is 07000000, low byte first. The last success of -2 shows that negative times are
// kept as signed 64-bit values, feffffffffffffff.
AddrInfo Sample()
{
    const CAddress addr{CService{FromVIP155("010401020304"), 8333}, static_cast<NodeServices>(9), NodeSeconds{7s}};
    AddrInfo info{addr, FromVIP155("01040a000001")};
    info.nLastSuccess = NodeSeconds{std::chrono::seconds{-2}};
    info.nTries = 3;
    // Kept in memory only.
    info.nLastAttempt = NodeSeconds{11s};
    // The memory-only fields get values other than their defaults, so a record that stored them by
    // mistake would differ in its bytes.
    info.nLastCountedAttempt = NodeSeconds{12s};
    info.nRefCount = 2;
    info.fInTried = true;
    info.nRndPos = 5;
    return info;
}

// Has to be called before the stream is read back, since reading leaves it empty.
std::string Hex(const DataStream& s) { return BytesToHex(std::span<const std::byte>{s.data(), s.size()}); }

// version word, time, services, service, source, last success, tries
const std::string VIP155_RECORD = "605b0320" "07000000" "09" "010401020304208d" "01040a000001"
                                  "feffffffffffffff" "03000000";
// Differs from the record above in three ways: the version word lacks the 0x20 in its top byte,
// the services take eight bytes instead of one, and both IPv4 addresses are written as 16 bytes
// behind the ffff prefix.
const std::string LEGACY_RECORD = "605b0300" "07000000" "0900000000000000"
                                  "00000000000000000000ffff01020304208d" "00000000000000000000ffff0a000001"
                                  "feffffffffffffff" "03000000";

TEST(AddrInfo, FileRecord)
{
    const struct {
        const CAddress::SerParams& params;
        const std::string& hex;
    } cases[] = {{CAddress::VIP155_DISK, VIP155_RECORD}, {CAddress::LEGACY_DISK, LEGACY_RECORD}};
    for (const auto& c : cases) {
        DataStream s;
        s << c.params(Sample());
        EXPECT_EQ(Hex(s), c.hex);

        AddrInfo back;
        s >> c.params(back);
        // Nothing may be left over, which shows that reading consumes exactly as many bytes as
        // writing produced.
        EXPECT_TRUE(s.empty());
        const AddrInfo sample = Sample();
        // The casts limit this comparison to address and port. The remaining stored fields are
        // compared one by one below, so a newly stored field needs its own line here.
        EXPECT_EQ(static_cast<const CService&>(back), static_cast<const CService&>(sample));
        EXPECT_EQ(back.m_time, sample.m_time);
        EXPECT_EQ(back.m_services, sample.m_services);
        EXPECT_EQ(back.addrSource, sample.addrSource);
        EXPECT_EQ(back.nLastSuccess, sample.nLastSuccess);
        EXPECT_EQ(back.nTries, sample.nTries);
        // What the record does not hold keeps its initial value.
        EXPECT_EQ(back.nLastAttempt, NodeSeconds{});
        EXPECT_EQ(back.nRefCount, 0);
        EXPECT_FALSE(back.fInTried);
        EXPECT_EQ(back.nRndPos, -1);
    }
}

TEST(AddrInfo, HashedFileWriterHashesThePlainBytes)
{
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const std::array<std::byte, Obfuscation::KEY_SIZE> key_bytes{std::byte{1}, std::byte{2}, std::byte{3},
                                                                 std::byte{4}, std::byte{5}, std::byte{6},
                                                                 std::byte{7}, std::byte{8}};
    const Obfuscation key{key_bytes};
    AutoFile f{file, key};
    HashedWriter<AutoFile> writer{f};
    // A record is 35 bytes long, so the second one starts at offset 35, which is not a multiple of
    // eight. Writing two also shows that the hash runs on across separate writes.
    writer << CAddress::VIP155_DISK(Sample()) << CAddress::VIP155_DISK(Sample());
    const uint256 hash = writer.GetHash();

    HashWriter expected;
    const std::vector<uint8_t> plain = HexToBytes(VIP155_RECORD + VIP155_RECORD);
    expected.write(std::as_bytes(std::span{plain}));
    EXPECT_EQ(hash, expected.GetHash());

    // On disk the bytes are obfuscated; read back with the key they are the record.
    f.seek(0, SEEK_SET);
    std::vector<std::byte> raw(plain.size());
    f.read(raw);
    EXPECT_EQ(BytesToHex(std::span<const std::byte>{raw}), VIP155_RECORD + VIP155_RECORD);
    // Goes back to the start through the raw handle, so fread bypasses the key and returns the
    // bytes as stored.
    std::fseek(file, 0, SEEK_SET);
    std::vector<uint8_t> stored(plain.size());
    ASSERT_EQ(std::fread(stored.data(), 1, stored.size(), file), stored.size());
    EXPECT_NE(stored, plain);
}

} // namespace
