/*
 * Exercises a cache of extended public keys of three kinds: parent and last hardened keys stored
 * under one index, and derived keys stored under two. The fixture makes four distinct keys for
 * each test and counts the entries of a cache. The tests then check plain storing and lookup,
 * merging one cache into another with the new entries handed back, and a merge that must fail
 * without changing anything.
 */
#include <common/script/descriptor_cache.h>

#include <common/keys/key.h>
#include <test/fixtures/signing_context.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

class DescriptorCacheTest : public ::testing::Test
{
protected:
    // gtest runs this once, before it constructs the first fixture object. The order matters
    // because the fixture's members generate keys and derive public keys while being constructed.
    static void SetUpTestSuite() { test::EnsureSigningContext(); }

    // Distinct extended keys: a fresh key with a chain code from n.
    static ExtPubKey Xpub(unsigned char n)
    {
        ExtPubKey x;
        x.depth = n;
        x.child_number = n;
        x.chaincode = ChainCode{std::vector<unsigned char>(32, n)};
        x.pubkey = CKey::GenerateRandom(true).DerivePubKey();
        return x;
    }

    // Derived keys sit in a map of maps, so the outer size counts indexes and not keys: entries
    // (1,0) and (1,5) are one outer entry but count as two here.
    static size_t DerivedCount(const DescriptorCache& cache)
    {
        size_t n = 0;
        for (const auto& [index, inner] : cache.GetDerivedXpubs())
            n += inner.size();
        return n;
    }
    static size_t Size(const DescriptorCache& cache)
    {
        return cache.GetParentXpubs().size() + DerivedCount(cache) + cache.GetLastHardenedXpubs().size();
    }

    // Made anew for each test, since gtest constructs a fixture object per test. The keys are
    // random, so tests may compare them but not expect fixed values.
    const ExtPubKey a = Xpub(1), b = Xpub(2), c = Xpub(3), d = Xpub(4);
};

TEST_F(DescriptorCacheTest, StoresAndLooksUp)
{
    DescriptorCache cache;
    ExtPubKey out;
    EXPECT_FALSE(cache.GetCachedParentXpub(0, out));
    EXPECT_FALSE(cache.GetCachedLastHardenedXpub(0, out));
    EXPECT_FALSE(cache.GetCachedDerivedXpub(0, 0, out));

    // Storing directly overwrites a different key in the same place, whereas MergeAndDiff throws
    // on such a mismatch.
    cache.CacheParentXpub(0, a);
    cache.CacheParentXpub(0, b); // replaced without complaint
    ASSERT_TRUE(cache.GetCachedParentXpub(0, out));
    EXPECT_EQ(out, b);
    EXPECT_FALSE(cache.GetCachedParentXpub(1, out));

    cache.CacheDerivedXpub(2, 7, c);
    ASSERT_TRUE(cache.GetCachedDerivedXpub(2, 7, out));
    EXPECT_EQ(out, c);
    EXPECT_FALSE(cache.GetCachedDerivedXpub(2, 8, out)) << "index with entries, none at that position";
    EXPECT_FALSE(cache.GetCachedDerivedXpub(3, 7, out)) << "index without entries";

    cache.CacheLastHardenedXpub(5, d);
    ASSERT_TRUE(cache.GetCachedLastHardenedXpub(5, out));
    EXPECT_EQ(out, d);
    // One entry of each kind; the replaced parent key counts once.
    EXPECT_EQ(Size(cache), 3u);
}

// The held cache grows from 3 entries to 4 and then to 7. After each merge the returned difference
// must have exactly the number of entries that were added.
TEST_F(DescriptorCacheTest, MergeAndDiffReturnsOnlyNewEntries)
{
    DescriptorCache held;
    held.CacheParentXpub(0, a);
    held.CacheDerivedXpub(1, 0, b);
    held.CacheLastHardenedXpub(0, c);

    EXPECT_EQ(Size(held.MergeAndDiff(DescriptorCache{})), 0u) << "an empty cache adds nothing";
    EXPECT_EQ(Size(held), 3u);

    DescriptorCache same = held;
    EXPECT_EQ(Size(held.MergeAndDiff(same)), 0u) << "entries already held are no difference";

    // One entry is already held and one is new, so only (1,5) may come back, and it must also be
    // in the held cache.
    DescriptorCache more;
    more.CacheDerivedXpub(1, 0, b);
    more.CacheDerivedXpub(1, 5, d);
    const DescriptorCache diff = held.MergeAndDiff(more);
    EXPECT_EQ(Size(diff), 1u);
    ExtPubKey out;
    ASSERT_TRUE(diff.GetCachedDerivedXpub(1, 5, out));
    EXPECT_EQ(out, d);
    ASSERT_TRUE(held.GetCachedDerivedXpub(1, 5, out));
    EXPECT_EQ(Size(held), 4u);

    DescriptorCache fresh;
    fresh.CacheParentXpub(9, d);
    fresh.CacheLastHardenedXpub(9, a);
    fresh.CacheDerivedXpub(9, 1, b);
    EXPECT_EQ(Size(held.MergeAndDiff(fresh)), 3u);
    EXPECT_EQ(Size(held), 7u);
}

// A conflict throws before anything is merged, so the cache in memory never
// holds entries that the returned (discarded) difference would have named.
TEST_F(DescriptorCacheTest, ConflictThrowsAndMergesNothing)
{
    // The function writes a given key to one fixed place. Calling it with key a on the held cache
    // and key d on the other makes the two disagree there.
    struct Case
    {
        const char* what;
        void (*conflict)(DescriptorCache&, const ExtPubKey&);
        std::string text;
    };
    const Case cases[] = {
        {"parent", [](DescriptorCache& c, const ExtPubKey& x) { c.CacheParentXpub(0, x); },
         "MergeAndDiff: New cached parent xpub does not match already cached parent xpub"},
        {"derived", [](DescriptorCache& c, const ExtPubKey& x) { c.CacheDerivedXpub(0, 3, x); },
         "MergeAndDiff: New cached derived xpub does not match already cached derived xpub"},
        {"last hardened", [](DescriptorCache& c, const ExtPubKey& x) { c.CacheLastHardenedXpub(0, x); },
         "MergeAndDiff: New cached last hardened xpub does not match already cached last hardened xpub"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        DescriptorCache held;
        k.conflict(held, a);
        DescriptorCache other;
        // New entries of every kind, met before and after the conflict in
        // whatever order the maps give.
        for (uint32_t i = 1; i < 20; ++i) {
            other.CacheParentXpub(i, b);
            other.CacheDerivedXpub(i, i, b);
            other.CacheLastHardenedXpub(i, b);
        }
        k.conflict(other, d);
        try {
            held.MergeAndDiff(other);
            ADD_FAILURE() << "no conflict reported";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, k.text);
        }
        // The single entry is the one stored before the merge.
        EXPECT_EQ(Size(held), 1u) << "nothing merged";
    }
}

} // namespace
