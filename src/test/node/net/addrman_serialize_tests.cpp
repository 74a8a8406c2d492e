// The body of the peers file: its bytes against a layout built here byte by
// byte, the round trip, and every malformed body with its error.
#include <node/net/addrman.h>
#include <node/net/addrman_impl.h>
#include <node/net/netgroup.h>

#include <common/net/asmap.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/address_builders.h>
#include <test/fixtures/asmap_builder.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using namespace std::chrono_literals;
using test_addr::IPv4;
using Bytes = std::vector<uint8_t>;

// Appends the low n bytes of v, lowest first: 0x40000400 with n = 4 becomes 00 04 00 40. n may be
// at most 8, as a shift by 64 bits or more is undefined.
void LE(Bytes& out, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

/** A CAddress record in the VIP155 disk form: IPv4 only here. */
Bytes AddressRecord(const CService& s, uint32_t time, uint8_t services)
{
    Bytes out;
    LE(out, 0x20035B60, 4);
    LE(out, time, 4);
    out.push_back(services); // CompactSize below 253
    const std::vector<unsigned char> bytes = s.AddressBytes();
    out.push_back(1); // IPv4
    out.push_back(4);
    // The four IPv4 octets are the tail of the longer AddressBytes form.
    out.insert(out.end(), bytes.end() - 4, bytes.end());
    // The port goes high byte first, unlike the integers written by LE: 8333 is 0x208D and becomes
    // 20 8D.
    out.push_back(static_cast<uint8_t>(s.PortNumber() >> 8));
    out.push_back(static_cast<uint8_t>(s.PortNumber()));
    return out;
}

// The network type, the length and the four octets, in the same form as inside AddressRecord but
// without time, services or port.
Bytes SourceRecord(const CNetAddr& a)
{
    const std::vector<unsigned char> bytes = a.AddressBytes();
    Bytes out{1, 4};
    out.insert(out.end(), bytes.end() - 4, bytes.end());
    return out;
}

// Always 46 bytes: two format bytes, the 32-byte key and three 4-byte integers. The counts are
// written as given, so a test can claim more entries than follow, and -1 becomes four bytes of ff.
Bytes Header(uint8_t format, uint8_t compat, int32_t n_new, int32_t n_tried, int32_t buckets)
{
    Bytes out{format, compat};
    const uint256 key = AddrManImpl::DeterministicKey();
    out.insert(out.end(), key.begin(), key.end());
    LE(out, static_cast<uint32_t>(n_new), 4);
    LE(out, static_cast<uint32_t>(n_tried), 4);
    LE(out, static_cast<uint32_t>(buckets), 4);
    return out;
}

Bytes Write(const AddrMan& addrman)
{
    DataStream s;
    addrman.Serialize(s);
    Bytes out(s.size());
    std::memcpy(out.data(), s.data(), s.size());
    return out;
}

// Errors from Unserialize pass through to the caller, which the test of malformed bodies relies
// on.
void Read(AddrMan& addrman, const Bytes& body)
{
    DataStream s{std::span<const uint8_t>{body}};
    addrman.Unserialize(s);
}

// The clock stands still, so the age of an entry is the same when written and when read back. The
// groups have no asmap, which leaves the last 32 bytes of a written body zero.
class AddrManFileTest : public ::testing::Test
{
protected:
    void SetUp() override { SetMockTime(1700000000s); }
    void TearDown() override { SetMockTime(0s); }
    NetGroupManager m_groups{{}, {}};
};

TEST_F(AddrManFileTest, BodyBytesFollowTheLayout)
{
    AddrMan addrman{m_groups, true, 1};
    Bytes empty = Header(4, 36, 0, 0, 0x40000400);
    for (int b = 0; b < 1024; ++b) LE(empty, 0, 4);
    empty.resize(empty.size() + 32, 0);
    // 46 header bytes, 1024 bucket counts of 4 bytes each (4096) and 32 closing bytes make 4174.
    EXPECT_EQ(empty.size(), 4174u);
    EXPECT_EQ(Write(addrman), empty);

    const CService a{IPv4(1, 2, 3, 4), 8333};
    const CService b{IPv4(5, 6, 7, 8), 9000};
    const CNetAddr source = IPv4(9, 9, 9, 9);
    ASSERT_TRUE(addrman.Add({CAddress{a, NODE_NETWORK, NodeSeconds{1699990000s}},
                             CAddress{b, static_cast<NodeServices>(9), NodeSeconds{1699990001s}}},
                            source));
    ASSERT_TRUE(addrman.Good(b, NodeSeconds{1700000000s}));
    // This first failure of a is counted, hence the 1 in its tries field below. The entry of b
    // went through Good and has a success time and zero tries instead.
    addrman.RecordAttempt(a, true, NodeSeconds{1700000000s});
    const auto slot = addrman.LocateAddress(a);
    ASSERT_TRUE(slot && !slot->tried);

    // New entries come before tried ones. Each is an address record, the source, the last success
    // in 8 bytes and the tries in 4.
    Bytes expected = Header(4, 36, 1, 1, 0x40000400);
    Append(expected, AddressRecord(a, 1699990000, 1));
    Append(expected, SourceRecord(source));
    LE(expected, 0, 8);
    LE(expected, 1, 4);
    Append(expected, AddressRecord(b, 1699990001, 9));
    Append(expected, SourceRecord(source));
    LE(expected, 1700000000, 8);
    LE(expected, 0, 4);
    // Each bucket is a count followed by that many entry indices. Only a is in the new table, so
    // its bucket holds one reference to index 0. The tried entry b is not listed, and its slot is
    // found again on reading.
    for (int bucket = 0; bucket < 1024; ++bucket) {
        LE(expected, bucket == slot->bucket ? 1 : 0, 4);
        if (bucket == slot->bucket) LE(expected, 0, 4);
    }
    expected.resize(expected.size() + 32, 0);
    const Bytes written = Write(addrman);
    EXPECT_EQ(written, expected);

    // Read back: the same places; attempt times are not stored.
    AddrMan back{m_groups, true, 1};
    Read(back, written);
    EXPECT_EQ(back.LocateAddress(a), addrman.LocateAddress(a));
    EXPECT_EQ(back.LocateAddress(b), addrman.LocateAddress(b));
    for (const bool tried : {false, true}) {
        const auto entries = back.ListEntries(tried);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].first.nLastAttempt, NodeSeconds{});
        EXPECT_EQ(entries[0].first.nTries, tried ? 0 : 1);
    }
    // Writing the loaded manager again must give the same bytes, so nothing that belongs to the
    // body was lost or reordered.
    EXPECT_EQ(Write(back), written);
}

TEST_F(AddrManFileTest, RoundTripKeepsEverySlot)
{
    AddrMan addrman{m_groups, false, 0};
    for (int i = 0; i < 2000; ++i) {
        addrman.Add({CAddress{CService{IPv4(uint8_t(1 + i % 97), uint8_t(i / 97), 3, uint8_t(i)), 8333}, NODE_NETWORK,
                              NodeSeconds{1699990000s}}},
                    IPv4(uint8_t(100 + i % 13), 1, 1, 1));
        if (i % 5 == 0) addrman.Good(CService{IPv4(uint8_t(1 + i % 97), uint8_t(i / 97), 3, uint8_t(i)), 8333});
    }
    ASSERT_GT(addrman.Count(std::nullopt, true), 1000u);
    ASSERT_GT(addrman.Count(std::nullopt, false), 100u);
    AddrMan back{m_groups, false, 0};
    Read(back, Write(addrman));
    for (const bool tried : {false, true}) {
        const auto want = addrman.ListEntries(tried);
        const auto got = back.ListEntries(tried);
        ASSERT_EQ(got.size(), want.size());
        // Entries are compared by index, so both managers must also list their slots in the same
        // order.
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(CService{got[i].first}, CService{want[i].first});
            EXPECT_EQ(got[i].second, want[i].second);
            EXPECT_EQ(got[i].first.m_time, want[i].first.m_time);
            EXPECT_EQ(got[i].first.nLastSuccess, want[i].first.nLastSuccess);
        }
    }
}

TEST_F(AddrManFileTest, AnotherAsmapRebuckets)
{
    AddrMan addrman{m_groups, true, 0};
    const CService a{IPv4(1, 2, 3, 4), 8333};
    for (int i = 0; i < 50; ++i) {
        // Each announcement is one second newer than the last. One that is not newer than the
        // stored time would add no reference, and the gain stays below the hour that would refresh
        // that time.
        addrman.Add({CAddress{a, NODE_NONE, NodeSeconds{1699990000s + i * 1s}}}, IPv4(uint8_t(20 + i), 1, 1, 1));
    }
    ASSERT_GT(addrman.LocateAddress(a)->refs, 1);
    std::array<uint8_t, 16> prefix{};
    prefix[10] = prefix[11] = 0xff;
    prefix[12] = 1;
    std::vector<std::byte> map = test_asmap::Compile({{prefix, 104, 64512}});
    const std::span<const std::byte> view{map};
    // The view is taken before the move and stays valid, because moving a vector hands over its
    // buffer without relocating the bytes.
    const NetGroupManager mapped{view, std::move(map)};
    AddrMan back{mapped, true, 1};
    Read(back, Write(addrman));
    // Every stored reference leads to the bucket of the entry's own source.
    EXPECT_EQ(back.LocateAddress(a)->refs, 1);
}

// A malformed body and the failure it must cause. version_error selects the expected exception
// type. A version error must match the text exactly, other errors need only contain it, and a null
// error accepts any message.
struct BadBody
{
    const char* name;
    std::function<Bytes()> body;
    const char* error;
    bool version_error;
};

// A body with empty buckets and no entry records, whatever the counts claim. Only formats from 2
// on get the 32 closing bytes.
Bytes EmptyBody(uint8_t format, uint8_t compat, int32_t n_new, int32_t n_tried)
{
    Bytes body = Header(format, compat, n_new, n_tried, format == 0 ? 1024 : 0x40000400);
    for (int b = 0; b < 1024; ++b) LE(body, 0, 4);
    if (format >= 2) body.resize(body.size() + 32, 0);
    return body;
}

TEST_F(AddrManFileTest, BadBodiesFailWithTheirError)
{
    const CService a{IPv4(1, 2, 3, 4), 8333};
    const CNetAddr source = IPv4(9, 9, 9, 9);
    // The compat byte is 32 plus the lowest format a reader must know: 37 asks for format 5, which
    // is above 4, and 31 lies below the base. The count limits are 1024 buckets times 64 places
    // for new and 256 times 64 for tried.
    const BadBody cases[] = {
        {"compat 31", [] { return EmptyBody(4, 31, 0, 0); },
         "Corrupted addrman database: The compat value (31) is lower than the expected minimum value 32.", false},
        {"compat 37", [] { return EmptyBody(7, 37, 0, 0); },
         "Unsupported format of addrman database: 7. It is compatible with formats >=5, but the maximum supported by "
         "this version of Vornalith is 4.",
         true},
        {"nNew 65537", [] { return EmptyBody(4, 36, 65537, 0); },
         "Corrupt AddrMan serialization: nNew=65537, should be in [0, 65536]", false},
        {"nNew -1", [] { return EmptyBody(4, 36, -1, 0); },
         "Corrupt AddrMan serialization: nNew=-1, should be in [0, 65536]", false},
        {"nTried 16385", [] { return EmptyBody(4, 36, 0, 16385); },
         "Corrupt AddrMan serialization: nTried=16385, should be in [0, 16384]", false},
        {"truncated", [] { Bytes b = EmptyBody(4, 36, 0, 0); b.pop_back(); return b; }, nullptr, false},
        {"tried entry never succeeded",
         [&] {
             // The body is well formed, but a tried entry with a last success of zero contradicts
             // itself. The check after loading reports it even though the manager is built with a
             // check ratio of 0.
             Bytes b = Header(4, 36, 0, 1, 0x40000400);
             Append(b, AddressRecord(a, 1699990000, 1));
             Append(b, SourceRecord(source));
             LE(b, 0, 8);
             LE(b, 0, 4);
             for (int i = 0; i < 1024; ++i) LE(b, 0, 4);
             b.resize(b.size() + 32, 0);
             return b;
         },
         "Corrupt data. Consistency check failed with code -1", false},
        {"VIP155 record in a format 2 body",
         [&] {
             // The body can stop after the first address record, since reading fails there.
             Bytes b = Header(2, 32, 1, 0, 0x40000400);
             Append(b, AddressRecord(a, 1699990000, 1));
             return b;
         },
         "Unsupported CAddress disk format version", false},
    };
    for (const BadBody& c : cases) {
        AddrMan addrman{m_groups, true, 0};
        try {
            Read(addrman, c.body());
            ADD_FAILURE() << c.name << ": no error";
        } catch (const InvalidAddrManVersionError& e) {
            EXPECT_TRUE(c.version_error) << c.name;
            EXPECT_STREQ(e.what(), c.error) << c.name;
        } catch (const std::ios_base::failure& e) {
            EXPECT_FALSE(c.version_error) << c.name;
            if (c.error) {
                EXPECT_NE(std::string{e.what()}.find(c.error), std::string::npos) << c.name << ": " << e.what();
            }
        }
    }
}

TEST_F(AddrManFileTest, OddButReadableBodies)
{
    const CService a{IPv4(1, 2, 3, 4), 8333};
    const CNetAddr source = IPv4(9, 9, 9, 9);
    // A later format with compat 36 reads like format 4.
    {
        AddrMan addrman{m_groups, true, 1};
        Read(addrman, EmptyBody(7, 36, 0, 0));
        EXPECT_EQ(addrman.Count(), 0u);
    }
    // Format 0: bucket count as stored, no asmap version; bad indices are
    // ignored, a negative count reads as empty, an unreferenced entry is lost.
    {
        Bytes b = Header(0, 32, 2, 0, 1024);
        // The older record form: services take a fixed 8 bytes, and the address is written in full
        // without a type or length in front.
        for (const CService& s : {a, CService{IPv4(1, 2, 9, 9), 1}}) {
            Bytes rec;
            LE(rec, 220000, 4);
            LE(rec, 1699990000, 4);
            LE(rec, 1, 8);
            const std::vector<unsigned char> bytes = s.AddressBytes();
            rec.insert(rec.end(), bytes.begin(), bytes.end());
            rec.push_back(static_cast<uint8_t>(s.PortNumber() >> 8));
            rec.push_back(static_cast<uint8_t>(s.PortNumber()));
            Append(b, rec);
            const std::vector<unsigned char> src = source.AddressBytes();
            b.insert(b.end(), src.begin(), src.end());
            LE(b, 0, 8);
            LE(b, 0, 4);
        }
        AddrInfo info{CAddress{a, NODE_NETWORK}, source};
        const int bucket = NewBucket(info, AddrManImpl::DeterministicKey(), source, m_groups);
        for (int i = 0; i < 1024; ++i) {
            // This bucket lists the indices -1, 7 and 0. With two entries only 0 is valid, so a
            // keeps its place. Index 1 is listed nowhere, so the second entry disappears and the
            // count is 1.
            if (i == bucket) {
                LE(b, 3, 4);
                LE(b, static_cast<uint32_t>(-1), 4);
                LE(b, 7, 4);
                LE(b, 0, 4);
            } else if (i == 0 && bucket != 0) {
                // A negative count must consume no indices, or all the buckets after it would be
                // read out of step.
                LE(b, static_cast<uint32_t>(-5), 4);
            } else {
                LE(b, 0, 4);
            }
        }
        AddrMan addrman{m_groups, true, 1};
        Read(addrman, b);
        EXPECT_EQ(addrman.Count(), 1u);
        EXPECT_EQ(addrman.LocateAddress(a)->bucket, bucket);
    }
}

} // namespace
