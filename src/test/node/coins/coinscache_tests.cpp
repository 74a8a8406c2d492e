/*
 * Checks the coin cache that sits over another coin view: what it stores, when it marks entries
 * DIRTY or FRESH, and what it hands down on Flush or WriteBack. The first tests drive one cache,
 * or a child over a parent, through hand-picked cases with a plain map as the base. Changes
 * collect in the cache and reach the base only with a write, so many tests look at both sides
 * before and after one. The last tests run random operations over stacks of two and three caches
 * and compare the answers with LayeredModel, which keeps the same changes in ordinary maps.
 * SanityCheck is called along the way to catch counters and flags that no longer fit the entries.
 */
#include <node/coins/coinscache.h>

#include <consensus/primitives/transaction.h>
#include <test/fixtures/coins_test_util.h>
#include <util/random/random.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

using namespace coins_test;

TEST(CoinsCacheTest, NewCacheMemoryFigure)
{
    CoinsViewMap base;
    CCoinsViewCache cache{&base};
    // The same figure is expected again after RebuildCoinMap in a later test, so a change in what
    // an empty cache allocates has to be followed in both places.
    EXPECT_EQ(cache.MemoryUsage(), 262240u);
    EXPECT_EQ(cache.CachedCoinCount(), 0u);
}

TEST(CoinsCacheTest, UnspendableCoinsAreNotAdded)
{
    CoinsViewMap base;
    CCoinsViewCache cache{&base};
    const size_t before{cache.MemoryUsage()};
    cache.InsertCoin(OutpointOf(1, 0), Coin{CTxOut{1, CScript{} << OP_RETURN}, 1, false}, false);
    // One byte over the script size limit. With the OP_RETURN output above, this covers both ways
    // a script counts as unspendable.
    cache.InsertCoin(OutpointOf(1, 1), MakeCoin(1, 1, false, 10001), false);
    EXPECT_EQ(cache.CachedCoinCount(), 0u);
    EXPECT_EQ(cache.DirtyCount(), 0u);
    // A refused coin must not leave its script or a map node in the memory figure either.
    EXPECT_EQ(cache.MemoryUsage(), before);
    // 10000 bytes is still spendable.
    cache.InsertCoin(OutpointOf(1, 2), MakeCoin(1, 1, false, 10000), false);
    EXPECT_EQ(cache.CachedCoinCount(), 1u);
}

TEST(CoinsCacheTest, InsertFlagsAndOverwrite)
{
    CoinsViewMap base;
    base.coins.emplace(OutpointOf(2, 0), MakeCoin(5, 1));
    CCoinsViewCache cache{&base};
    // Unknown outpoint: DIRTY and FRESH; spending it removes the entry.
    cache.InsertCoin(OutpointOf(1, 0), MakeCoin(3, 2), false);
    EXPECT_EQ(cache.DirtyCount(), 1u);
    // The outpoint holds an unspent coin and possible_overwrite is false, so the insert throws.
    // The next check shows that the throw comes before the entry is touched: the value is still 3,
    // not 4.
    EXPECT_THROW(cache.InsertCoin(OutpointOf(1, 0), MakeCoin(4, 2), false), std::logic_error);
    EXPECT_EQ(cache.GetCoin(OutpointOf(1, 0))->out.nValue, 3);
    ASSERT_TRUE(cache.SpendCoin(OutpointOf(1, 0)));
    EXPECT_EQ(cache.CachedCoinCount(), 0u);
    EXPECT_EQ(cache.DirtyCount(), 0u);

    // A coin loaded from the base and spent stays as a DIRTY spent entry...
    Coin moved;
    // The coin is not in the cache yet, so the spend first loads it from the base and then hands
    // the old contents out through the pointer.
    ASSERT_TRUE(cache.SpendCoin(OutpointOf(2, 0), &moved));
    EXPECT_EQ(moved.out.nValue, 5);
    EXPECT_EQ(cache.CachedCoinCount(), 1u);
    EXPECT_EQ(cache.DirtyCount(), 1u);
    // ...re-adding it is DIRTY but not FRESH, so spending keeps the entry.
    cache.InsertCoin(OutpointOf(2, 0), MakeCoin(6, 1), false);
    // FRESH would claim that the base has no such coin and let this spend erase the entry. The
    // base still holds the coin of value 5, which would then come back as unspent, so the spent
    // entry has to stay until it is written.
    ASSERT_TRUE(cache.SpendCoin(OutpointOf(2, 0)));
    EXPECT_EQ(cache.CachedCoinCount(), 1u);
    cache.SanityCheck();
    cache.SetBestBlockHash(uint256::ONE);
    cache.Flush();
    EXPECT_FALSE(base.coins.contains(OutpointOf(2, 0)));

    // Spending an outpoint that nobody knows reports false and must not leave an empty entry
    // behind from the lookup.
    EXPECT_FALSE(cache.SpendCoin(OutpointOf(7, 7)));
    EXPECT_EQ(cache.CachedCoinCount(), 0u);
}

TEST(CoinsCacheTest, BatchWriteRules)
{
    CoinsViewMap base;
    base.coins.emplace(OutpointOf(1, 0), MakeCoin(1, 1));
    CCoinsViewCache parent{&base};
    parent.InsertCoin(OutpointOf(2, 0), MakeCoin(2, 1), false); // FRESH in the parent
    {
        // FRESH and spent child entry, unknown to the parent: nothing.
        CCoinsViewCache child{&parent};
        child.InsertCoin(OutpointOf(3, 0), MakeCoin(3, 1), false);
        // The child's entry is FRESH, so the spend erases it at once and the flush has nothing to
        // tell the parent about this outpoint.
        child.SpendCoin(OutpointOf(3, 0));
        // Spent child entry over a FRESH parent entry: the parent entry goes.
        child.SpendCoin(OutpointOf(2, 0));
        // FRESH child entry unknown to the parent: FRESH in the parent.
        child.InsertCoin(OutpointOf(4, 0), MakeCoin(4, 1), false);
        child.SetBestBlockHash(uint256::ONE);
        child.Flush();
    }
    parent.SanityCheck();
    EXPECT_FALSE(parent.IsCoinCached(OutpointOf(3, 0)));
    // The parent began with (2, 0), which the child's spend removed, and gained only (4, 0). The
    // base coin (1, 0) was never read, so it has no entry.
    EXPECT_EQ(parent.CachedCoinCount(), 1u);
    ASSERT_TRUE(parent.IsCoinCached(OutpointOf(4, 0)));
    // FRESH in the parent: spending it there leaves no entry.
    parent.SpendCoin(OutpointOf(4, 0));
    EXPECT_EQ(parent.CachedCoinCount(), 0u);
    // The child's best block travels with its coins into the parent's memory, and the parent
    // answers with it before it has written anything itself.
    EXPECT_EQ(parent.GetBestBlock(), uint256::ONE);
}

TEST(CoinsCacheTest, MisappliedFreshRefusesTheWholeBatch)
{
    CoinsViewMap base;
    CCoinsViewCache parent{&base};
    parent.InsertCoin(OutpointOf(1, 0), MakeCoin(1, 1), false);
    parent.SetBestBlockHash(uint256::ONE);
    // A child that wrongly believes the parent's coin is new; its first
    // entry is a harmless change.
    CoinsViewMap empty;
    // Over an empty base both inserts below are marked FRESH. For (1, 0) that becomes untrue once
    // SetBase puts the child over a parent that already holds the coin.
    CCoinsViewCache child{&empty};
    child.InsertCoin(OutpointOf(5, 0), MakeCoin(5, 5), false);
    child.InsertCoin(OutpointOf(1, 0), MakeCoin(9, 9), false);
    child.SetRecyclePool(10);
    child.SetBestBlockHash(uint256{2});
    // Taken just before the failing flush, so that memory left over from a partly applied batch
    // would show up in the comparison below.
    const size_t usage{parent.MemoryUsage()};
    child.SetBase(&parent);
    try {
        child.Flush();
        FAIL() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "FRESH flag misapplied to coin that exists in parent cache");
    }
    // The parent is exactly as before: no half-applied block.
    parent.SanityCheck();
    EXPECT_EQ(parent.CachedCoinCount(), 1u);
    EXPECT_EQ(parent.DirtyCount(), 1u);
    // This entry alone would have been acceptable. Its absence shows that one bad entry stops the
    // whole batch, not just itself.
    EXPECT_FALSE(parent.IsCoinCached(OutpointOf(5, 0)));
    EXPECT_EQ(parent.GetCoin(OutpointOf(1, 0))->out.nValue, 1);
    EXPECT_EQ(parent.GetBestBlock(), uint256::ONE);
    EXPECT_EQ(parent.MemoryUsage(), usage);
    // And the child still holds its changes.
    EXPECT_EQ(child.DirtyCount(), 2u);
    child.SanityCheck();
}

TEST(CoinsCacheTest, WriteBackKeepsUnspentEntriesClean)
{
    CoinsViewMap base;
    base.coins.emplace(OutpointOf(1, 0), MakeCoin(1, 1));
    CCoinsViewCache cache{&base};
    cache.SpendCoin(OutpointOf(1, 0));
    cache.InsertCoin(OutpointOf(2, 0), MakeCoin(2, 1), false);
    cache.SetBestBlockHash(uint256::ONE);
    cache.WriteBack();
    EXPECT_EQ(cache.DirtyCount(), 0u);
    // Two entries were DIRTY before the write. The spent one, (1, 0), is dropped once the base has
    // erased its coin, while the unspent (2, 0) stays as a clean copy.
    EXPECT_EQ(cache.CachedCoinCount(), 1u);
    EXPECT_TRUE(cache.IsCoinCached(OutpointOf(2, 0)));
    EXPECT_TRUE(base.coins.contains(OutpointOf(2, 0)));
    EXPECT_FALSE(base.coins.contains(OutpointOf(1, 0)));
    cache.SanityCheck();
}

/** A base that reads nothing of the cursor, so WriteBack finds flags left. */
class IgnoringView : public CoinsViewMap
{
public:
    // The cursor stays where it started, so the flags that are cleared while walking it remain
    // set.
    void BatchWrite(CoinsViewCacheCursor&, const uint256&) override {}
};

TEST(CoinsCacheTest, WriteBackNeedsTheCursorWalked)
{
    IgnoringView base;
    CCoinsViewCache cache{&base};
    cache.InsertCoin(OutpointOf(2, 0), MakeCoin(2, 1), false);
    try {
        // One unspent DIRTY entry goes in and is still flagged when BatchWrite returns. Treating
        // it as written would lose the coin without notice, so the cache throws.
        cache.WriteBack();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Not all unspent flagged entries were cleared");
    }
}

TEST(CoinsCacheTest, BestBlockAndRecyclePool)
{
    CoinsViewMap base;
    base.best_block = uint256::ONE;
    base.recycle_pool = 40;
    CCoinsViewCache cache{&base};
    EXPECT_EQ(cache.GetBestBlock(), uint256::ONE);
    base.best_block = uint256{2};
    // The first call fetched the hash and the cache keeps it, so a later change in the base is not
    // seen.
    EXPECT_EQ(cache.GetBestBlock(), uint256::ONE);
    cache.Flush();
    // The flush writes the held hash over the newer value in the base. The cache also goes on
    // holding it afterwards, as the next checks show.
    EXPECT_EQ(base.best_block, uint256::ONE);
    base.best_block = uint256{3};
    EXPECT_EQ(cache.GetBestBlock(), uint256::ONE);
    // Unlike Flush, ClearCache also forgets the held best block, so the next call asks the base
    // again.
    cache.ClearCache();
    EXPECT_EQ(cache.GetBestBlock(), uint256{3});

    // Only read: no update passes down.
    EXPECT_EQ(cache.GetRecyclePool(), 40);
    base.recycle_pool = 41;
    cache.WriteBack();
    // The cache had read 40 before the base moved to 41. Writing back a balance that was merely
    // read would undo the base's own change.
    EXPECT_EQ(base.recycle_pool, 41);
    // Set: written back with the next write, once.
    cache.SetRecyclePool(MAX_MONEY);
    cache.WriteBack();
    EXPECT_EQ(base.recycle_pool, MAX_MONEY);
    base.recycle_pool = 5;
    cache.Flush();
    // The balance set above went down with the WriteBack and is no longer pending, so this flush
    // leaves the 5 alone.
    EXPECT_EQ(base.recycle_pool, 5);
    // MAX_MONEY itself was accepted above. These two values lie just outside the range, one at
    // each end.
    for (const CAmount bad : {MAX_MONEY + 1, CAmount{-1}}) {
        try {
            cache.SetRecyclePool(bad);
            FAIL() << bad;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Invalid recycle pool balance");
        }
    }
    // The cache cannot be iterated as a view, even when its base could be.
    EXPECT_THROW(cache.OpenCursor(), std::logic_error);
}

TEST(CoinsCacheTest, CoinsByHeightCorrectsTheBase)
{
    CoinsViewMap base;
    base.coins.emplace(OutpointOf(1, 0), MakeCoin(1, 10));
    base.coins.emplace(OutpointOf(1, 1), MakeCoin(1, 10));
    base.coins.emplace(OutpointOf(1, 2), MakeCoin(1, 10));
    CCoinsViewCache cache{&base};
    // The base still lists this coin at height 10, so the cache has to take it out of the base's
    // answer.
    cache.SpendCoin(OutpointOf(1, 0));
    // Held at another height here, though the base says 10.
    cache.InsertCoin(OutpointOf(1, 1), MakeCoin(1, 11), true);
    cache.InsertCoin(OutpointOf(2, 0), MakeCoin(2, 10), false);
    cache.InsertCoin(OutpointOf(2, 1), Coin{CTxOut{2, CScript{} << OP_RETURN}, 10, false}, false);
    // Of the five outpoints, (1, 0) is spent here, (1, 1) now sits at height 11 and (2, 1) was
    // never stored. That leaves (1, 2) from the base and (2, 0) from the cache.
    const std::set<COutPoint> expected{OutpointOf(1, 2), OutpointOf(2, 0)};
    EXPECT_EQ(cache.GetCoinsByHeight(10), expected);
    EXPECT_EQ(cache.GetCoinsByHeight(11), std::set<COutPoint>{OutpointOf(1, 1)});
    // The index follows later changes.
    cache.SpendCoin(OutpointOf(2, 0));
    cache.InsertCoin(OutpointOf(3, 0), MakeCoin(3, 10), false);
    EXPECT_EQ(cache.GetCoinsByHeight(10), (std::set<COutPoint>{OutpointOf(1, 2), OutpointOf(3, 0)}));
    cache.SanityCheck();
    const size_t with_index{cache.MemoryUsage()};
    cache.SetBestBlockHash(uint256::ONE);
    cache.WriteBack();
    // The write drops the spent entry for (1, 0), yet the figure must not move.
    EXPECT_EQ(cache.MemoryUsage(), with_index);
}

TEST(CoinsCacheTest, FindCoinByTxidAndInputs)
{
    CoinsViewMap base;
    CCoinsViewCache cache{&base};
    base.coins.emplace(OutpointOf(1, 1), MakeCoin(11, 3));
    // The coin sits at output 1, not 0, so the search has to go on past a missing first output.
    EXPECT_EQ(FindCoinByTxid(cache, TxidOf(1)).out.nValue, 11);
    // A txid without coins gives a spent coin rather than an error, so callers have to test
    // IsSpent.
    EXPECT_TRUE(FindCoinByTxid(cache, TxidOf(2)).IsSpent());

    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vout.emplace_back(7, ScriptOfSize(25));
    // The single default input has a null prevout, which makes this a coinbase. It spends no
    // coins, so there is nothing to look up.
    EXPECT_TRUE(cache.HaveAllInputs(CTransaction{coinbase}));
    CMutableTransaction spend;
    spend.vin.emplace_back(COutPoint{TxidOf(1), 1});
    spend.vin.emplace_back(COutPoint{TxidOf(1), 2});
    // The first input exists and the second does not; one missing coin is enough for a false
    // answer.
    EXPECT_FALSE(cache.HaveAllInputs(CTransaction{spend}));
    spend.vin.pop_back();
    EXPECT_TRUE(cache.HaveAllInputs(CTransaction{spend}));

    const CTransaction cb{coinbase};
    AddTransactionCoins(cache, cb, 5);
    // A coinbase may overwrite its own outputs.
    AddTransactionCoins(cache, cb, 6);
    EXPECT_EQ(cache.GetCoin(COutPoint{cb.GetHash(), 0})->nHeight, 6u);
    EXPECT_TRUE(cache.GetCoin(COutPoint{cb.GetHash(), 0})->IsCoinBase());
    const CTransaction plain{spend};
    CMutableTransaction with_out{spend};
    with_out.vout.emplace_back(8, ScriptOfSize(25));
    const CTransaction tx{with_out};
    AddTransactionCoins(cache, tx, 7);
    // Outside a coinbase, adding the same outputs twice is an error unless the caller asks for the
    // overwrite check, as the next call does.
    EXPECT_THROW(AddTransactionCoins(cache, tx, 7), std::logic_error);
    AddTransactionCoins(cache, tx, 7, /*check_for_overwrite=*/true);
    cache.SanityCheck();
}

TEST(CoinsCacheTest, ReadsBelowFillTheCacheOnlyWithCoinsFound)
{
    // Every read that misses the map asks the base: a coin found there is
    // kept (counted in the memory figure), one found nowhere and one whose
    // read fails leave no entry behind; a spent entry answers without the
    // base.
    CoinsViewMap base;
    base.coins.emplace(OutpointOf(1, 0), MakeCoin(10, 2, false, 100));
    base.coins.emplace(OutpointOf(2, 0), MakeCoin(20, 2));
    base.failing.insert(OutpointOf(3, 0));
    CCoinsViewCache cache{&base};
    const size_t empty_usage{cache.MemoryUsage()};

    struct Read
    {
        COutPoint outpoint;
        bool unspent;
        // Number of entries expected after this row, counted over all rows so far. The rows depend
        // on their order: the repeated (1, 0) stays at 1 because the first read already cached it.
        unsigned int cached_after;
    };
    const Read reads[]{
        {OutpointOf(9, 0), false, 0},
        {OutpointOf(1, 0), true, 1},
        {OutpointOf(1, 0), true, 1},
        {OutpointOf(1, 1), false, 1},
        {OutpointOf(2, 0), true, 2},
    };
    for (const Read& read : reads) {
        EXPECT_EQ(!cache.GetCoinRef(read.outpoint).IsSpent(), read.unspent) << read.outpoint.ToString();
        EXPECT_EQ(cache.HaveCoin(read.outpoint), read.unspent) << read.outpoint.ToString();
        EXPECT_EQ(cache.CachedCoinCount(), read.cached_after) << read.outpoint.ToString();
    }
    EXPECT_GT(cache.MemoryUsage(), empty_usage);
    // The base throws for this outpoint. The error must reach the caller, and the count stays at 2
    // because no half-made entry is left.
    EXPECT_THROW(cache.GetCoinRef(OutpointOf(3, 0)), std::runtime_error);
    EXPECT_EQ(cache.CachedCoinCount(), 2u);

    // Spent in the cache: the base still holds the coin, the cache answers.
    EXPECT_TRUE(cache.SpendCoin(OutpointOf(2, 0)));
    // The spent entry hides the base's coin until a write erases it there. Asking the base here
    // would bring a spent coin back.
    EXPECT_FALSE(cache.HaveCoin(OutpointOf(2, 0)));
    EXPECT_TRUE(cache.GetCoinRef(OutpointOf(2, 0)).IsSpent());
    EXPECT_TRUE(base.coins.contains(OutpointOf(2, 0)));
    cache.SanityCheck();
}

TEST(CoinsCacheDeathTest, HardChecks)
{
    CoinsViewMap base;
    CCoinsViewCache cache{&base};
    // A spent coin is refused even though overwriting is allowed. EXPECT_DEATH runs the statement
    // in a separate process, so the cache used below is unchanged.
    EXPECT_DEATH(cache.InsertCoin(OutpointOf(1, 0), Coin{}, true), "!coin.IsSpent");
    cache.InsertCoin(OutpointOf(1, 0), MakeCoin(1, 1), false);
    // Rebuilding needs an empty map, and the coin just inserted breaks that. The text is a regular
    // expression, hence the escaped parentheses.
    EXPECT_DEATH(cache.RebuildCoinMap(), "cacheCoins.size\\(\\) == 0");
}

TEST(CoinsCacheTest, RebuildReleasesChunksAndInsertDirtyUnchecked)
{
    CoinsViewMap base;
    CCoinsViewCache cache{&base};
    for (uint32_t i = 0; i < 5000; ++i)
        cache.InsertDirtyCoinUnchecked(OutpointOf(i, 0), MakeCoin(1, i));
    // The outpoint is already taken, so this insert has no effect and raises no error: the value
    // stays 1 instead of 99 and the count stays at 5000.
    cache.InsertDirtyCoinUnchecked(OutpointOf(0, 0), MakeCoin(99, 0));
    EXPECT_EQ(cache.GetCoin(OutpointOf(0, 0))->out.nValue, 1);
    EXPECT_EQ(cache.DirtyCount(), 5000u);
    const size_t big{cache.MemoryUsage()};
    EXPECT_GT(big, 2 * 262240u);
    cache.SetBestBlockHash(uint256::ONE);
    cache.Flush(/*reallocate=*/false);
    // Flushing without reallocation empties the map but keeps its memory, so the figure stays high
    // until RebuildCoinMap gives it back.
    EXPECT_GT(cache.MemoryUsage(), 2 * 262240u);
    cache.RebuildCoinMap();
    EXPECT_EQ(cache.MemoryUsage(), 262240u);
    EXPECT_EQ(base.coins.size(), 5000u);
    // Unmodified entries can be dropped, modified ones cannot.
    EXPECT_TRUE(cache.HaveCoin(OutpointOf(3, 0)));
    cache.InsertCoin(OutpointOf(4, 0), MakeCoin(1, 1), true);
    cache.DropUnmodified(OutpointOf(3, 0));
    // Dropping this entry would lose a change the base has not seen, so the call leaves it in
    // place.
    cache.DropUnmodified(OutpointOf(4, 0));
    EXPECT_FALSE(cache.IsCoinCached(OutpointOf(3, 0)));
    EXPECT_TRUE(cache.IsCoinCached(OutpointOf(4, 0)));
    cache.SanityCheck();
}

TEST(CoinsCacheTest, ResetGuardClearsAtScopeEnd)
{
    CoinsViewMap base;
    CCoinsViewCache cache{&base};
    {
        CCoinsViewCache::ResetGuard guard{cache};
        cache.InsertCoin(OutpointOf(1, 0), MakeCoin(1, 1), false);
        // Both guards end with this scope, and by then the coin inserted under the first one must
        // be gone, along with its DIRTY count.
        CCoinsViewCache::ResetGuard moved{std::move(guard)};
    }
    EXPECT_EQ(cache.CachedCoinCount(), 0u);
    EXPECT_EQ(cache.DirtyCount(), 0u);
}

/**
 * The model: layer 0 is the plain map, each cache layer a map of its changes
 * (nothing = spent there). A view's answer is the topmost layer that knows
 * the outpoint.
 */
class LayeredModel
{
public:
    // Takes the number of caches only. The bottom map belongs to the caller and is passed to the
    // methods that need it.
    explicit LayeredModel(size_t caches) : m_changes(caches) {}

    std::optional<Coin> Lookup(size_t layer, const COutPoint& outpoint,
                               const std::map<COutPoint, Coin>& bottom) const
    {
        for (size_t i = layer; i > 0; --i) {
            const auto it{m_changes[i - 1].find(outpoint)};
            // An entry without a coin ends the search too: spent in this layer means spent,
            // whatever lies below. For layer 2 the order is m_changes[1], m_changes[0], then the
            // bottom map.
            if (it != m_changes[i - 1].end()) return it->second;
        }
        const auto it{bottom.find(outpoint)};
        if (it == bottom.end()) return std::nullopt;
        return it->second;
    }
    // Layers count from 1 here, since layer 0 is the bottom map and has no slot in m_changes.
    void Set(size_t layer, const COutPoint& outpoint, std::optional<Coin> coin)
    {
        m_changes[layer - 1].insert_or_assign(outpoint, std::move(coin));
    }
    //! Layer's changes go one down (into the bottom map for layer 1).
    void Merge(size_t layer, std::map<COutPoint, Coin>& bottom)
    {
        for (auto& [outpoint, coin] : m_changes[layer - 1]) {
            if (layer == 1) {
                if (coin) {
                    bottom.insert_or_assign(outpoint, *coin);
                } else {
                    bottom.erase(outpoint);
                }
            } else {
                // The spent mark is copied down as it is, because a layer further below may still
                // hold the coin. Only the bottom map, with nothing beneath it, can simply erase.
                m_changes[layer - 2].insert_or_assign(outpoint, coin);
            }
        }
        m_changes[layer - 1].clear();
    }
    void Drop(size_t layer) { m_changes[layer - 1].clear(); }

private:
    // Slot i belongs to layer i + 1. An outpoint missing from a map means that layer has no change
    // of its own, which differs from an entry holding nothing.
    std::vector<std::map<COutPoint, std::optional<Coin>>> m_changes;
};

// Runs 6000 random steps on a stack of caches and on the model side by side. A failing ASSERT
// leaves only this function, so the calling test still goes on to its next seed.
void RunModel(size_t layers, uint64_t seed)
{
    // The generator is deterministic, so a failure can be repeated. The seed is the number of
    // draws skipped before the run starts.
    FastRandomContext rng{true};
    for (uint64_t i = 0; i < seed; ++i)
        rng.Next64();
    CoinsViewMap bottom;
    std::vector<std::unique_ptr<CCoinsViewCache>> caches;
    for (size_t i = 0; i < layers; ++i) {
        // The first cache stands on the bottom map, each later one on the cache before it. They
        // are held by unique_ptr so that these addresses stay valid while the vector grows.
        CCoinsView* below{i == 0 ? static_cast<CCoinsView*>(&bottom) : caches.back().get()};
        caches.push_back(std::make_unique<CCoinsViewCache>(below));
    }
    LayeredModel model{layers};
    // Few outpoints, so that operations meet each other often.
    const auto random_outpoint{
        [&] { return OutpointOf(rng.UniformBelow(40), static_cast<uint32_t>(rng.UniformBelow(3))); }};
    uint256 best;
    uint32_t block{0};
    for (int step = 0; step < 6000; ++step) {
        const size_t top{layers};
        const COutPoint outpoint{random_outpoint()};
        // Picks the operation by share: 35 in 100 insert, 20 spend, 20 read, 7 list by height, 8
        // write down, 3 clear the top, and 7 read the best block and set the recycle pool.
        const uint64_t op{rng.UniformBelow(100)};
        // Coins are inserted and spent in the top cache only. Caches above a changed one could
        // still hold copies they loaded earlier and would answer with the old state.
        CCoinsViewCache& top_cache{*caches.back()};
        if (op < 35) {
            const std::optional<Coin> current{model.Lookup(top, outpoint, bottom.coins)};
            Coin coin{MakeCoin(static_cast<CAmount>(rng.UniformBelow(1000)),
                               static_cast<uint32_t>(rng.UniformBelow(5)), rng.UniformBelow(2) == 1,
                               rng.UniformBelow(4) == 0 ? 60 : 20)};
            if (rng.UniformBelow(10) == 0) coin.out.scriptPubKey = CScript{} << OP_RETURN;
            const bool unspendable{coin.out.scriptPubKey.IsUnspendable()};
            // The insert moves the coin away, so the model needs its own copy.
            const Coin copy{coin};
            // Without possible_overwrite only where the whole view has no coin.
            const bool possible_overwrite{current.has_value() || rng.UniformBelow(2) == 0};
            top_cache.InsertCoin(outpoint, std::move(coin), possible_overwrite);
            // An unspendable coin is ignored by the cache, so whatever the outpoint held before
            // must stay in the model as well.
            if (!unspendable) model.Set(top, outpoint, copy);
        } else if (op < 55) {
            const std::optional<Coin> current{model.Lookup(top, outpoint, bottom.coins)};
            Coin moved;
            const bool spent{top_cache.SpendCoin(outpoint, &moved)};
            if (current) {
                ASSERT_TRUE(spent);
                ASSERT_EQ(moved, *current);
                model.Set(top, outpoint, std::nullopt);
            } else if (spent) {
                // With no coin in the model, the cache may still find an entry that is already
                // spent. Either result is accepted, but the coin handed out must then be spent.
                ASSERT_TRUE(moved.IsSpent());
            }
        } else if (op < 75) {
            const size_t layer{1 + rng.UniformBelow(layers)};
            const std::optional<Coin> expected{model.Lookup(layer, outpoint, bottom.coins)};
            CCoinsViewCache& cache{*caches[layer - 1]};
            // The four ways to read a coin have to agree with the same expected answer. GetCoinRef
            // has no empty result and shows a missing coin as a spent one.
            switch (rng.UniformBelow(4)) {
            case 0:
                ASSERT_EQ(cache.GetCoin(outpoint), expected);
                break;
            case 1:
                ASSERT_EQ(cache.PeekCoin(outpoint), expected);
                break;
            case 2:
                ASSERT_EQ(cache.HaveCoin(outpoint), expected.has_value());
                break;
            default:
                ASSERT_EQ(cache.GetCoinRef(outpoint).IsSpent(), !expected.has_value());
                break;
            }
        } else if (op < 82) {
            const size_t layer{1 + rng.UniformBelow(layers)};
            const uint32_t height{static_cast<uint32_t>(rng.UniformBelow(5))};
            std::set<COutPoint> expected;
            // The expected set is built by asking the model for every possible outpoint, so it
            // does not depend on any index by height.
            for (uint64_t tx = 0; tx < 40; ++tx) {
                for (uint32_t n = 0; n < 3; ++n) {
                    const auto coin{model.Lookup(layer, OutpointOf(tx, n), bottom.coins)};
                    if (coin && coin->nHeight == height) expected.insert(OutpointOf(tx, n));
                }
            }
            ASSERT_EQ(caches[layer - 1]->GetCoinsByHeight(height), expected);
        } else if (op < 90) {
            const size_t layer{1 + rng.UniformBelow(layers)};
            // Each write gets a hash not used before, so the check on the bottom map cannot pass
            // on a value left by an earlier write.
            best = HashOf(++block);
            caches[layer - 1]->SetBestBlockHash(best);
            if (rng.UniformBelow(2) == 0) {
                caches[layer - 1]->Flush(rng.UniformBelow(2) == 0);
                ASSERT_EQ(caches[layer - 1]->CachedCoinCount(), 0u);
            } else {
                caches[layer - 1]->WriteBack();
            }
            ASSERT_EQ(caches[layer - 1]->DirtyCount(), 0u);
            // A write moves changes down but alters no answer seen from this layer or above, so
            // the model's maps are merged in the same way.
            model.Merge(layer, bottom.coins);
            // A write from a higher layer ends in the cache below it, so only layer 1 changes the
            // bottom map's best block at this point.
            if (layer == 1) {
                ASSERT_EQ(bottom.best_block, best);
            }
        } else if (op < 93) {
            // Only the top may throw its changes away: the layers above a
            // cleared cache would still hold what they loaded from it.
            top_cache.ClearCache();
            ASSERT_EQ(top_cache.CachedCoinCount(), 0u);
            model.Drop(top);
        } else {
            ASSERT_EQ(top_cache.GetBestBlock(), top_cache.GetBestBlock());
            const CAmount pool{static_cast<CAmount>(rng.UniformBelow(1000))};
            top_cache.SetRecyclePool(pool);
            ASSERT_EQ(top_cache.GetRecyclePool(), pool);
        }
        // Every cache is checked after every step, so broken flags or counters show at the step
        // that caused them and not thousands of steps later.
        for (const auto& cache : caches)
            cache->SanityCheck();
    }
    // Everything down: the bottom map must equal the model's view.
    for (size_t layer = layers; layer >= 1; --layer) {
        caches[layer - 1]->SetBestBlockHash(HashOf(++block));
        caches[layer - 1]->Flush();
        model.Merge(layer, bottom.coins);
    }
    for (uint64_t tx = 0; tx < 40; ++tx) {
        for (uint32_t n = 0; n < 3; ++n) {
            ASSERT_EQ(model.Lookup(0, OutpointOf(tx, n), bottom.coins),
                      caches[0]->GetCoin(OutpointOf(tx, n)));
        }
    }
}

// Two caches are the smallest stack in which one cache writes into another and not only into the
// plain map.
TEST(CoinsCacheModelTest, TwoLayersAgreeWithAPlainMap)
{
    for (uint64_t seed = 0; seed < 4; ++seed)
        RunModel(2, seed);
}

// The third cache adds a middle layer that takes batches from above and writes its own down, so
// flags set by one merge are put to use by the next.
TEST(CoinsCacheModelTest, ThreeLayersAgreeWithAPlainMap)
{
    for (uint64_t seed = 0; seed < 4; ++seed)
        RunModel(3, seed);
}

} // namespace
