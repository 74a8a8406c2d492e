/*
 * Checks the bucket hashes, the quality rules and the public calls of the address manager one at a
 * time. The hash tests rebuild each hashed byte string by hand, run it through a local double
 * SHA-256 and compare the resulting bucket or position. The rules for bad addresses and selection
 * chance are tested right at their limits. The remaining tests drive a deterministic manager under
 * a fixed mock time and read its state back through ListEntries, LocateAddress and Count.
 */
#include <node/net/addrman.h>
#include <node/net/addrman_impl.h>
#include <node/net/netgroup.h>

#include <crypto/hash/sha256.h>
#include <test/fixtures/address_builders.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace std::chrono_literals;
using test_addr::IPv4;

/** Double SHA-256 of a byte string, first 8 bytes little-endian. */
uint64_t CheapHash(const std::vector<unsigned char>& bytes)
{
    unsigned char digest[32];
    Sha256Hasher{}.Append(bytes.data(), bytes.size()).Digest(digest);
    // The second round reads the first digest and then overwrites it in the same buffer.
    Sha256Hasher{}.Append(digest, 32).Digest(digest);
    uint64_t out = 0;
    // Runs from byte 7 down to 0, so that digest[0] ends up as the lowest byte of the result.
    for (int i = 7; i >= 0; --i) out = out << 8 | digest[i];
    return out;
}

void PutVec(std::vector<unsigned char>& out, const std::vector<unsigned char>& v)
{
    out.push_back(static_cast<unsigned char>(v.size())); // all short here
    out.insert(out.end(), v.begin(), v.end());
}

void PutLE(std::vector<unsigned char>& out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

std::vector<unsigned char> KeyPrefix(const uint256& key) { return {key.begin(), key.end()}; }

TEST(AddrManBucketTest, HashesFollowTheirByteStrings)
{
    const NetGroupManager groups{{}, {}};
    const uint256 key = AddrManImpl::DeterministicKey();
    const CNetAddr source = IPv4(9, 9, 1, 1);
    for (const CService& s : {CService{IPv4(1, 2, 3, 4), 8333}, CService{IPv4(250, 1, 0, 7), 1},
                             CService{test_addr::IPv6("2a0104f8123400000000000000000001"), 65535}}) {
        const AddrInfo info{CAddress{s, NODE_NONE}, source};
        const std::vector<unsigned char> k = s.KeyBytes();

        // Two hashes choose the tried bucket. The address picks one of 8 values, and that value is
        // hashed with the address group, so one group can reach at most 8 of the 256 buckets
        // however many addresses it has.
        std::vector<unsigned char> a = KeyPrefix(key);
        PutVec(a, k);
        std::vector<unsigned char> b = KeyPrefix(key);
        PutVec(b, groups.NetGroupOf(s));
        PutLE(b, CheapHash(a) % 8, 8);
        EXPECT_EQ(TriedBucket(info, key, groups), static_cast<int>(CheapHash(b) % 256));

        // For new buckets the address group and the source group pick one of 64 values, which is
        // hashed with the source group alone. All announcements from one source group therefore
        // share at most 64 of the 1024 buckets.
        std::vector<unsigned char> c = KeyPrefix(key);
        PutVec(c, groups.NetGroupOf(s));
        PutVec(c, groups.NetGroupOf(source));
        std::vector<unsigned char> d = KeyPrefix(key);
        PutVec(d, groups.NetGroupOf(source));
        PutLE(d, CheapHash(c) % 64, 8);
        EXPECT_EQ(NewBucket(info, key, source, groups), static_cast<int>(CheapHash(d) % 1024));

        for (const bool in_new : {true, false}) {
            std::vector<unsigned char> e = KeyPrefix(key);
            // The letter separates the two tables, so the same address and bucket number hash
            // differently in each. The bucket number takes 4 bytes here, while the values above
            // take 8.
            e.push_back(in_new ? 'N' : 'K');
            PutLE(e, 77, 4);
            PutVec(e, k);
            EXPECT_EQ(BucketPosition(info, key, in_new, 77), static_cast<int>(CheapHash(e) % 64));
        }
    }
}

TEST(AddrManBucketTest, TerribleAndChance)
{
    const NodeSeconds now{1700000000s};
    struct Case
    {
        // All three are distances back from now. A negative age puts the address in the future,
        // and a negative since_success means that it never succeeded.
        std::chrono::seconds age, since_attempt, since_success;
        int tries;
        bool terrible;
    };
    const Case cases[] = {
        {31 * 24h, 61s, 0s, 0, true},           // too old
        {31 * 24h, 60s, 0s, 0, false},          // just attempted: never bad
        {-601s, 3600s, 0s, 0, true},            // from the future
        {-600s, 3600s, 0s, 0, false},
        {1h, 3600s, -1s, 3, true},              // never succeeded, three tries
        {1h, 3600s, -1s, 2, false},
        {1h, 3600s, 604801s, 10, true},         // ten failures, old success
        {1h, 3600s, 604800s, 10, false},
    };
    for (const Case& c : cases) {
        AddrInfo info{CAddress{CService{IPv4(1, 2, 3, 4), 1}, NODE_NONE, now - c.age}, IPv4(1, 2, 3, 4)};
        info.nLastAttempt = now - c.since_attempt;
        info.nLastSuccess = c.since_success < 0s ? NodeSeconds{} : now - c.since_success;
        info.nTries = c.tries;
        EXPECT_EQ(IsTerrible(info, now), c.terrible) << c.age.count() << " " << c.tries;
    }
    AddrInfo info;
    info.nTries = 12;
    info.nLastAttempt = now - 599s;
    // An attempt less than ten minutes ago scales the chance by 0.01, and the exponent stops at 8
    // although there were 12 tries. At exactly 600 seconds, below, the scaling is gone and two
    // tries give 0.66 squared, 0.4356.
    EXPECT_DOUBLE_EQ(SelectionChance(info, now), 0.01 * std::pow(0.66, 8));
    info.nTries = 2;
    info.nLastAttempt = now - 600s;
    EXPECT_DOUBLE_EQ(SelectionChance(info, now), 0.66 * 0.66);
}

class AddrManTest : public ::testing::Test
{
protected:
    void SetUp() override { SetMockTime(1700000000s); }
    void TearDown() override { SetMockTime(0s); }
    NetGroupManager m_groups{{}, {}};
};

TEST_F(AddrManTest, OwnAnnouncementHasNoPenaltyAndUnroutableIsIgnored)
{
    AddrMan addrman{m_groups, true, 1};
    const NodeSeconds t{1700000000s - 100s};
    const CService s{IPv4(5, 6, 7, 8), 8333};
    // The source equals the address, so the two-hour penalty is passed in but must not be applied.
    // The stored time checked below is still t.
    EXPECT_TRUE(addrman.Add({CAddress{s, NODE_NONE, t}}, IPv4(5, 6, 7, 8), 7200s));
    EXPECT_FALSE(addrman.Add({CAddress{CService{IPv4(10, 0, 0, 1), 1}, NODE_NONE, t}}, IPv4(5, 6, 7, 8)));
    const auto entries = addrman.ListEntries(false);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first.m_time, t);
    EXPECT_EQ(addrman.LocateAddress(s), entries[0].second);

    const CService other{IPv4(5, 9, 7, 8), 8333};
    EXPECT_TRUE(addrman.Add({CAddress{other, NODE_NONE, t}}, IPv4(5, 6, 7, 8), 7200s));
    EXPECT_EQ(addrman.ListEntries(false).size(), 2u);
    for (const auto& [info, slot] : addrman.ListEntries(false)) {
        if (info == other) {
            EXPECT_EQ(info.m_time, t - 7200s);
        }
    }
    // The port is part of the identity: the same IP with another port is unknown.
    EXPECT_FALSE(addrman.LocateAddress(CService{IPv4(5, 9, 7, 8), 8334}));
}

TEST_F(AddrManTest, GetAddrPercentAndSelectOnEmptyTables)
{
    AddrMan addrman{m_groups, true, 0};
    EXPECT_EQ(addrman.Select(), (std::pair{CAddress{}, NodeSeconds{}}));
    std::vector<CAddress> addrs;
    for (int i = 0; i < 4000; ++i) {
        addrs.emplace_back(CService{IPv4(uint8_t(1 + i % 200), uint8_t(i / 200), 1, 1), 8333}, NODE_NONE,
                           NodeSeconds{1700000000s - 60s});
    }
    // Many sources, so that the entries spread over many buckets.
    for (int i = 0; i < 40; ++i) {
        // Each of the 40 sources announces its own hundred addresses. Some may lose their slot to
        // others, so the checks below use the actual total instead of 4000.
        addrman.Add(std::vector(addrs.begin() + i * 100, addrs.begin() + (i + 1) * 100), IPv4(uint8_t(100 + i), 1, 1, 1));
    }
    const size_t total = addrman.Count();
    ASSERT_GT(total, 1000u);
    EXPECT_EQ(addrman.GetAddr(0, 23, std::nullopt, true).size(), 23 * total / 100);
    EXPECT_EQ(addrman.GetAddr(0, 0, std::nullopt, true).size(), total);
    // The smaller limit wins: 23 percent of more than 1000 entries is at least 230, so the cap of
    // 7 decides.
    EXPECT_EQ(addrman.GetAddr(7, 23, std::nullopt, true).size(), 7u);
    EXPECT_TRUE(addrman.GetAddr(0, 0, NET_IPV6, false).empty());
    // Only new entries: a tried-only request finds nothing, a new-only one does.
    EXPECT_EQ(addrman.Count(NET_IPV4, false), 0u);
    EXPECT_NE(addrman.Select(true).first, CAddress{});
    // No entry belongs to this network, so the selection has to end with the empty address.
    EXPECT_EQ(addrman.Select(false, {NET_ONION}).first, CAddress{});
}

TEST_F(AddrManTest, FurtherReferencesHalveInChance)
{
    // Re-announcements from many source groups: the mean number of references
    // grows slowly and never beyond eight.
    AddrMan addrman{m_groups, true, 1};
    const CService s{IPv4(5, 6, 7, 8), 8333};
    for (int i = 0; i < 400; ++i) {
        // The 200 source addresses come round twice. The times keep rising by a second, so no
        // announcement is turned away for being no newer than the stored time.
        addrman.Add({CAddress{s, NODE_NONE, NodeSeconds{1700000000s - 3000000s + i * 1s}}}, IPv4(uint8_t(20 + i % 200), 1, 1, 1));
    }
    const auto slot = addrman.LocateAddress(s);
    ASSERT_TRUE(slot);
    EXPECT_GE(slot->refs, 3);
    EXPECT_LE(slot->refs, 8);
    // ListEntries reports one item per occupied slot, so a single address appears as often as it
    // has references.
    EXPECT_EQ(addrman.ListEntries(false).size(), static_cast<size_t>(slot->refs));
}

TEST_F(AddrManTest, CountedFailuresNeedAGoodInBetween)
{
    AddrMan addrman{m_groups, true, 1};
    const CService a{IPv4(5, 6, 7, 8), 8333};
    const CService b{IPv4(7, 6, 7, 8), 8333};
    addrman.Add({CAddress{a, NODE_NONE, NodeSeconds{1700000000s}}, CAddress{b, NODE_NONE, NodeSeconds{1700000000s}}},
                IPv4(9, 9, 9, 9));
    // Looks only in the new table and gives -1 if a is missing. That suffices because Good is
    // called for b alone, so a is not moved to tried.
    const auto tries = [&] {
        for (const auto& [info, slot] : addrman.ListEntries(false)) {
            if (info == a) return info.nTries;
        }
        return -1;
    };
    // The failure at second 1 counts and the one at 2 does not, as nothing succeeded in between.
    // The success of b at 3 reopens the count for a too, so the failure at 4 counts. The attempt
    // at 5 asks not to be counted, which leaves 2.
    addrman.RecordAttempt(a, true, NodeSeconds{1700000001s});
    addrman.RecordAttempt(a, true, NodeSeconds{1700000002s});
    EXPECT_EQ(tries(), 1);
    addrman.Good(b, NodeSeconds{1700000003s});
    addrman.RecordAttempt(a, true, NodeSeconds{1700000004s});
    addrman.RecordAttempt(a, false, NodeSeconds{1700000005s});
    EXPECT_EQ(tries(), 2);
}

} // namespace
