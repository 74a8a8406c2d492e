// The in-memory layer of the UTXO set: loads coins from its backing view on
// first use, records every change as a flagged entry, and hands the flagged
// entries to the backing view in one BatchWrite when it is flushed.
#ifndef ZARNOCK_NODE_COINS_COINSCACHE_H
#define ZARNOCK_NODE_COINS_COINSCACHE_H

#include <node/coins/coinsview.h>

#include <consensus/primitives/transaction.h>
#include <util/base/check.h>
#include <util/base/pool.h>
#include <util/random/hasher.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>

struct CCoinsCacheEntry;
using CoinsCachePair = std::pair<const COutPoint, CCoinsCacheEntry>;

/**
 * One slot of a cache. DIRTY: the entry may differ from the backing view and
 * must be written back. FRESH: the backing view holds no unspent coin for the
 * outpoint, so the entry can be dropped instead of written when it is spent.
 * FRESH implies DIRTY. An entry is in the cache's flagged list (a doubly
 * linked list through the pairs, headed by a sentinel) exactly while it has
 * flags; entries come in the order in which they were first flagged.
 */
struct CCoinsCacheEntry
{
private:
    CoinsCachePair* m_prev{nullptr};
    CoinsCachePair* m_next{nullptr};
    uint8_t m_flags{0};

    //! Links the pair in before the sentinel when it had no flags.
    static void AddFlags(uint8_t flags, CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept;

public:
    Coin coin;

    enum Flags : uint8_t {
        DIRTY = 1,
        FRESH = 2,
    };

    CCoinsCacheEntry() noexcept = default;
    explicit CCoinsCacheEntry(Coin&& coin_in) noexcept : coin{std::move(coin_in)} {}
    ~CCoinsCacheEntry() { SetClean(); }
    CCoinsCacheEntry(const CCoinsCacheEntry&) = delete;
    CCoinsCacheEntry& operator=(const CCoinsCacheEntry&) = delete;

    static void SetDirty(CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept
    {
        AddFlags(DIRTY, pair, sentinel);
    }
    static void SetFresh(CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept
    {
        AddFlags(FRESH, pair, sentinel);
    }

    //! Unlinks the entry and clears its flags.
    void SetClean() noexcept;
    //! Makes this the head of an empty list: DIRTY, both links to itself.
    void SelfRef(CoinsCachePair& pair) noexcept;

    bool IsDirty() const noexcept { return m_flags & DIRTY; }
    bool IsFresh() const noexcept { return m_flags & FRESH; }
    CoinsCachePair* Next() const noexcept { return m_next; }
    CoinsCachePair* Prev() const noexcept { return m_prev; }
};

//! The largest block the map's pool serves: one node of the map (the pair
//! plus the node's link and cached hash) with room to spare.
inline constexpr size_t COINS_MAP_POOL_BLOCK_BYTES{sizeof(CoinsCachePair) + 4 * sizeof(void*)};
using CCoinsMapMemoryResource = PoolResource<COINS_MAP_POOL_BLOCK_BYTES, alignof(void*)>;
using CCoinsMap =
    std::unordered_map<COutPoint, CCoinsCacheEntry, SaltedCoinsCacheHasher, std::equal_to<COutPoint>,
                       PoolAllocator<CoinsCachePair, COINS_MAP_POOL_BLOCK_BYTES, alignof(void*)>>;

/**
 * What a cache hands its backing view's BatchWrite: a walk over the flagged
 * entries. With the erase flag (Flush) the cache empties itself after the
 * write, so entries stay in place; without it (WriteBack) each stepped-over
 * entry is erased when spent and cleaned otherwise.
 */
struct CoinsViewCacheCursor
{
    CoinsViewCacheCursor(size_t& dirty_count, CoinsCachePair& sentinel, CCoinsMap& map, bool will_erase,
                         std::optional<CAmount> recycle_pool_update) noexcept
        : m_dirty_count{dirty_count}, m_sentinel{sentinel}, m_map{map}, m_will_erase{will_erase},
          m_recycle_pool_update{recycle_pool_update}
    {}

    CoinsCachePair* Begin() const noexcept { return m_sentinel.second.Next(); }
    CoinsCachePair* End() const noexcept { return &m_sentinel; }

    //! The entry after `current`; then accounts for `current` having been
    //! handled (see above). Must be called exactly once per visited entry.
    CoinsCachePair* NextEntry(CoinsCachePair& current) noexcept;

    //! The receiver may move the coin out instead of copying it.
    bool CanMoveCoin(const CoinsCachePair& current) const noexcept
    {
        return m_will_erase || current.second.coin.IsSpent();
    }

    size_t DirtyCount() const noexcept { return m_dirty_count; }
    size_t TotalCount() const noexcept { return m_map.size(); }
    std::optional<CAmount> RecyclePoolUpdate() const noexcept { return m_recycle_pool_update; }

private:
    size_t& m_dirty_count;
    CoinsCachePair& m_sentinel;
    CCoinsMap& m_map;
    bool m_will_erase;
    std::optional<CAmount> m_recycle_pool_update;
};

/**
 * A coins cache over a backing view. No lock of its own: one thread at a
 * time under its owner's lock, except PeekCoin, which changes nothing and may
 * run on several threads while nothing changes this cache or the views below.
 * Destroying a cache writes nothing back.
 */
class CCoinsViewCache : public CCoinsViewBacked
{
public:
    /** Clears a cache (its virtual ClearCache) when the scope ends. */
    class ResetGuard
    {
    public:
        explicit ResetGuard(CCoinsViewCache& cache) noexcept : m_cache{&cache} {}
        ResetGuard(ResetGuard&& other) noexcept : m_cache{std::exchange(other.m_cache, nullptr)} {}
        ResetGuard& operator=(ResetGuard&&) = delete;
        ResetGuard(const ResetGuard&) = delete;
        ~ResetGuard()
        {
            if (m_cache) m_cache->ClearCache();
        }

    private:
        CCoinsViewCache* m_cache;
    };

    explicit CCoinsViewCache(CCoinsView* in_base);
    ~CCoinsViewCache() override;
    CCoinsViewCache(const CCoinsViewCache&) = delete;
    CCoinsViewCache& operator=(const CCoinsViewCache&) = delete;

    // Reads.
    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    std::set<COutPoint> GetCoinsByHeight(uint32_t height) const override;
    CAmount GetRecyclePool() const override;
    //! Throws std::logic_error: a cache cannot be iterated.
    std::unique_ptr<CCoinsViewCursor> OpenCursor() const override;
    uint256 GetBestBlock() const override;
    //! Takes over a child's entries. All or nothing against the child's
    //! claims: a FRESH child entry over an unspent coin of this cache, or an
    //! out-of-range pool balance, throws std::logic_error before anything
    //! has changed.
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& best_block) override;

    //! The coin (possibly spent) after loading it; the empty coin when there
    //! is none. Valid until the entry is erased.
    const Coin& GetCoinRef(const COutPoint& outpoint) const;
    //! The position of the first outpoint whose coin is unspent, reading
    //! them in order as GetCoinRef reads each (loading what it loads); none
    //! when no coin is. Nothing after that position is read or loaded.
    std::optional<size_t> FirstUnspentCoin(std::span<const COutPoint> outpoints) const;
    //! Lookup without loading: an unspent coin is cached.
    bool IsCoinCached(const COutPoint& outpoint) const;
    bool HaveAllInputs(const CTransaction& tx) const;

    // Changes.
    //! Adds an unspent coin; unspendable scripts are ignored. Without
    //! possible_overwrite an unspent coin already cached throws
    //! std::logic_error, changing nothing.
    void InsertCoin(const COutPoint& outpoint, Coin&& coin, bool possible_overwrite);
    //! Spends a coin; false when there is none. The coin is moved out.
    bool SpendCoin(const COutPoint& outpoint, Coin* moveout = nullptr);
    //! Snapshot loading: adds a DIRTY (not FRESH) entry when none exists.
    void InsertDirtyCoinUnchecked(const COutPoint& outpoint, Coin&& coin);
    //! Drops an entry that is not DIRTY.
    void DropUnmodified(const COutPoint& outpoint);
    void SetBestBlockHash(const uint256& hash) { hashBlock = hash; }
    //! Throws std::logic_error "Invalid recycle pool balance" outside the
    //! money range.
    void SetRecyclePool(CAmount amount);

    // Write-back.
    //! Hands everything to the base and empties the map; with reallocate the
    //! map's memory goes back to the system.
    virtual void Flush(bool reallocate = true);
    //! Hands everything to the base and keeps the unspent entries, clean.
    void WriteBack();

    // Housekeeping.
    //! Throws all changes away; keeps the memory chunks.
    virtual void ClearCache();
    //! The map must be empty; releases its memory and makes it again.
    void RebuildCoinMap();
    size_t MemoryUsage() const;
    unsigned int CachedCoinCount() const { return static_cast<unsigned int>(cacheCoins.size()); }
    //! Room for `count` entries, so that filling the cache to that size
    //! does not rehash the map on the way; the entries are unchanged.
    void ReserveEntries(size_t count) { cacheCoins.reserve(count); }
    size_t DirtyCount() const { return m_dirty_count; }
    //! Checks every invariant of the map, the flagged list, the counters and
    //! the height index; a broken one stops the process. Linear time.
    void SanityCheck() const;

protected:
    //! How a miss of the map is answered: the base's GetCoin.
    virtual std::optional<Coin> ForwardHook(const COutPoint& outpoint) const
    {
        return base->GetCoin(outpoint);
    }

private:
    using HeightKey = std::pair<uint32_t, COutPoint>;
    using HeightIndex = std::set<HeightKey>;

    CCoinsMap::iterator FetchCoin(const COutPoint& outpoint) const;
    //! FetchCoin after a miss of the map: the base's coin, entered in the
    //! map, or the map's end when the base has none.
    CCoinsMap::iterator LoadFromBase(const COutPoint& outpoint) const;
    void IndexAdd(const CoinsCachePair& pair) const;
    void IndexRemove(const CoinsCachePair& pair) const;
    //! Subtracts from a counter only when it is at least the value.
    static void SubtractNeverBelowZero(size_t& counter, size_t value);
    void CheckBatchApplicable(const CoinsViewCacheCursor& cursor) const;
    CoinsViewCacheCursor MakeCursor(bool will_erase);
    void MakeCoinMap();

    mutable std::unique_ptr<HeightIndex> m_height_index;
    mutable uint256 hashBlock;
    mutable std::optional<CAmount> m_recycle_pool;
    bool m_recycle_pool_dirty{false};
    std::unique_ptr<CCoinsMapMemoryResource> m_cache_coins_memory_resource;
    mutable CoinsCachePair m_sentinel;
    mutable CCoinsMap cacheCoins;
    mutable size_t cachedCoinsUsage{0};
    mutable size_t m_dirty_count{0};
};

/** The first unspent output of the transaction among its first 111111
 *  indexes (every tried outpoint is loaded); the empty coin when none. */
const Coin& FindCoinByTxid(const CCoinsViewCache& cache, const Txid& txid);

/** Adds every output of the transaction at the height. With
 *  check_for_overwrite an output may replace a cached coin only when the
 *  cache has it; otherwise only a coinbase's outputs may replace. */
void AddTransactionCoins(CCoinsViewCache& cache, const CTransaction& tx, int height,
                         bool check_for_overwrite = false);

#endif // ZARNOCK_NODE_COINS_COINSCACHE_H
