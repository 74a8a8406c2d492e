/*
 * Keeps coins in a hash map in front of another coins view and passes changes on to it in batches.
 * Reads load missing coins from the base as unflagged entries; inserts and spends flag entries
 * DIRTY, which also links them into a ring around m_sentinel. Flush and WriteBack hand that ring
 * to the base's BatchWrite as a cursor, so caches can be stacked. FRESH marks a coin the base does
 * not hold unspent, so its spend need not be passed on. Code that changes an entry must keep the
 * dirty count, memory total and height index in step.
 */
#include <node/coins/coinscache.h>

#include <consensus/amount/amount.h>
#include <consensus/rules/consensus.h>
#include <consensus/serialize/serialize.h>
#include <util/base/memusage.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <tuple>

namespace {

//! The one spent coin that reads without a coin return by reference.
const Coin& EmptyCoin()
{
    static const Coin empty;
    return empty;
}

//! The most outputs one block can create: its weight limit over the weight
//! of the smallest output (an empty script and an amount).
const uint32_t MAX_OUTPUTS_PER_BLOCK{
    static_cast<uint32_t>(MAX_BLOCK_WEIGHT / (WITNESS_SCALE_FACTOR * GetSerializeSize(CTxOut())))};

bool MoneyRangeUnsigned(CAmount amount)
{
    // A negative amount becomes a huge unsigned one, so one comparison refuses both ends: -1 turns
    // into 2^64 - 1.
    return static_cast<uint64_t>(amount) <= static_cast<uint64_t>(MAX_MONEY);
}

} // namespace

// Entries.

void CCoinsCacheEntry::AddFlags(uint8_t flags, CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept
{
    // Having a flag and being in the ring go together, so only the first flag links the entry;
    // linking twice would tear the ring. New entries go in just before the sentinel, which keeps
    // them in the order of their first change.
    if (!pair.second.m_flags) {
        CoinsCachePair* last{sentinel.second.m_prev};
        pair.second.m_prev = last;
        pair.second.m_next = &sentinel;
        last->second.m_next = &pair;
        sentinel.second.m_prev = &pair;
    }
    pair.second.m_flags |= flags;
}

void CCoinsCacheEntry::SetClean() noexcept
{
    if (!m_flags) return;
    m_next->second.m_prev = m_prev;
    m_prev->second.m_next = m_next;
    m_flags = 0;
    m_prev = m_next = nullptr;
}

void CCoinsCacheEntry::SelfRef(CoinsCachePair& pair) noexcept
{
    Assert(&pair.second == this);
    // An empty ring is the sentinel pointing at itself, so linking and unlinking need no null
    // checks.
    m_prev = m_next = &pair;
    m_flags = DIRTY;
}

CoinsCachePair* CoinsViewCacheCursor::NextEntry(CoinsCachePair& current) noexcept
{
    // Read before anything else, because both erasing the entry and SetClean destroy its link.
    CoinsCachePair* const next{current.second.Next()};
    if (current.second.IsDirty() && m_dirty_count > 0) --m_dirty_count;
    // If the owner is going to erase the whole map, the entries are left alone. Otherwise a spent
    // entry has done its work once the base was told and is removed, while an unspent one stays as
    // a clean copy.
    if (!m_will_erase) {
        if (current.second.coin.IsSpent()) {
            Assert(current.second.coin.DynamicMemoryUsage() == 0);
            m_map.erase(current.first);
        } else {
            current.second.SetClean();
        }
    }
    return next;
}

// The cache.

CCoinsViewCache::CCoinsViewCache(CCoinsView* in_base)
    : CCoinsViewBacked{in_base}, m_cache_coins_memory_resource{std::make_unique<CCoinsMapMemoryResource>()},
      m_sentinel{std::piecewise_construct, std::forward_as_tuple(), std::forward_as_tuple()},
      cacheCoins{0, SaltedCoinsCacheHasher{}, std::equal_to<COutPoint>{},
                 CCoinsMap::allocator_type{m_cache_coins_memory_resource.get()}}
{
    // Must happen before the first entry is flagged, since AddFlags follows the sentinel's links.
    m_sentinel.second.SelfRef(m_sentinel);
}

CCoinsViewCache::~CCoinsViewCache()
{
    // The entries use the pool; they go before it does.
    cacheCoins.clear();
}

void CCoinsViewCache::SubtractNeverBelowZero(size_t& counter, size_t value)
{
    // A subtraction larger than the counter is dropped whole, not cut to zero: 3 minus 5 leaves 3.
    if (counter >= value) counter -= value;
}

void CCoinsViewCache::IndexAdd(const CoinsCachePair& pair) const
{
    if (!m_height_index) return;
    const Coin& coin{pair.second.coin};
    if (coin.IsSpent() || coin.out.scriptPubKey.IsUnspendable()) return;
    m_height_index->emplace(coin.nHeight, pair.first);
}

void CCoinsViewCache::IndexRemove(const CoinsCachePair& pair) const
{
    if (!m_height_index) return;
    // The key is built from the coin's present height, so this has to run before the coin is
    // replaced, moved out or cleared. Erasing a key that is not there does nothing.
    m_height_index->erase(HeightKey{pair.second.coin.nHeight, pair.first});
}

CCoinsMap::iterator CCoinsViewCache::FetchCoin(const COutPoint& outpoint) const
{
    if (const auto found{cacheCoins.find(outpoint)}; found != cacheCoins.end()) return found;
    return LoadFromBase(outpoint);
}

// Gives end() when the layers below have no such coin. A loaded entry gets no flags: it only
// repeats what the base holds and can be dropped without loss.
CCoinsMap::iterator CCoinsViewCache::LoadFromBase(const COutPoint& outpoint) const
{
    // The layers below are asked before an entry is made: a coin found
    // nowhere (as for the outputs of a new transaction) then costs no
    // insertion and removal in the map.
    std::optional<Coin> coin{ForwardHook(outpoint)};
    if (!coin) return cacheCoins.end();
    const auto it{cacheCoins.try_emplace(outpoint).first};
    it->second.coin = std::move(*coin);
    Assert(!it->second.coin.IsSpent());
    IndexAdd(*it);
    cachedCoinsUsage += it->second.coin.DynamicMemoryUsage();
    return it;
}

std::optional<Coin> CCoinsViewCache::GetCoin(const COutPoint& outpoint) const
{
    const auto it{FetchCoin(outpoint)};
    // A spent entry records a removal the base may not know yet, so it answers "no coin" without
    // asking the base.
    if (it != cacheCoins.end() && !it->second.coin.IsSpent()) return it->second.coin;
    return std::nullopt;
}

// Unlike GetCoin, this adds no entry here: a miss is passed down as another peek.
std::optional<Coin> CCoinsViewCache::PeekCoin(const COutPoint& outpoint) const
{
    const auto it{cacheCoins.find(outpoint)};
    if (it == cacheCoins.end()) return base->PeekCoin(outpoint);
    if (it->second.coin.IsSpent()) return std::nullopt;
    return it->second.coin;
}

bool CCoinsViewCache::HaveCoin(const COutPoint& outpoint) const
{
    const auto it{FetchCoin(outpoint)};
    return it != cacheCoins.end() && !it->second.coin.IsSpent();
}

std::optional<size_t> CCoinsViewCache::FirstUnspentCoin(std::span<const COutPoint> outpoints) const
{
    // A large map misses the processor's caches on every search, three
    // times one behind the other: the bucket's slot, the node before the
    // bucket, the bucket's first node. The searches of a group of outpoints
    // are therefore made in steps, each step for the whole group, so that
    // the memory reads of different outpoints overlap: every bucket, then
    // every bucket's first node (whose read waits on the two before it),
    // with a prefetch of that node, then the walks of the buckets as find
    // walks them. Nothing changes the map meanwhile: only a read below that
    // finds a coin adds an entry, and that coin is unspent and ends the
    // walk, so the iterators of the group stay valid. Outpoints found
    // nowhere cost no entry, as in FetchCoin.
    constexpr size_t GROUP{64};
    std::array<size_t, GROUP> buckets;
    std::array<CCoinsMap::local_iterator, GROUP> heads;
    for (size_t start = 0; start < outpoints.size(); start += GROUP) {
        // The last group may be shorter: 150 outpoints make groups of 64, 64 and 22. A hit at i =
        // 3 of the second group returns 67.
        const std::span<const COutPoint> group{outpoints.subspan(start, std::min(GROUP, outpoints.size() - start))};
        for (size_t i = 0; i < group.size(); ++i)
            buckets[i] = cacheCoins.bucket(group[i]);
        for (size_t i = 0; i < group.size(); ++i)
            heads[i] = cacheCoins.begin(buckets[i]);
        for (size_t i = 0; i < group.size(); ++i) {
            if (heads[i] != cacheCoins.end(buckets[i])) __builtin_prefetch(&*heads[i]);
        }
        for (size_t i = 0; i < group.size(); ++i) {
            const auto entry{std::find_if(heads[i], cacheCoins.end(buckets[i]),
                                          [&](const CoinsCachePair& pair) { return pair.first == group[i]; })};
            if (entry != cacheCoins.end(buckets[i])) {
                if (!entry->second.coin.IsSpent()) return start + i;
                // The removal recorded here overrides the layers below; asking them could bring
                // back a coin already spent.
                continue;
            }
            if (LoadFromBase(group[i]) != cacheCoins.end()) return start + i;
        }
    }
    return std::nullopt;
}

bool CCoinsViewCache::IsCoinCached(const COutPoint& outpoint) const
{
    const auto it{cacheCoins.find(outpoint)};
    return it != cacheCoins.end() && !it->second.coin.IsSpent();
}

// The reference points into the map, so it must not be used after the entry is erased or the cache
// flushed. A missing coin and a recorded removal both come back as a spent coin, which callers
// have to test for.
const Coin& CCoinsViewCache::GetCoinRef(const COutPoint& outpoint) const
{
    const auto it{FetchCoin(outpoint)};
    return it == cacheCoins.end() ? EmptyCoin() : it->second.coin;
}

bool CCoinsViewCache::HaveAllInputs(const CTransaction& tx) const
{
    if (tx.IsCoinBase()) return true;
    for (const CTxIn& in : tx.vin) {
        // HaveCoin also loads the input, so a later SpendCoin finds it in the map.
        if (!HaveCoin(in.prevout)) return false;
    }
    return true;
}

uint256 CCoinsViewCache::GetBestBlock() const
{
    // A null hash stands for "not read yet"; the base's answer is then kept for later calls.
    if (hashBlock.IsNull()) hashBlock = base->GetBestBlock();
    return hashBlock;
}

CAmount CCoinsViewCache::GetRecyclePool() const
{
    // Remembered without the dirty mark, so a balance that was merely read is not written back.
    if (!m_recycle_pool) m_recycle_pool = base->GetRecyclePool();
    return *m_recycle_pool;
}

void CCoinsViewCache::SetRecyclePool(CAmount amount)
{
    if (!MoneyRangeUnsigned(amount)) throw std::logic_error("Invalid recycle pool balance");
    m_recycle_pool = amount;
    m_recycle_pool_dirty = true;
}

std::set<COutPoint> CCoinsViewCache::GetCoinsByHeight(uint32_t height) const
{
    // Built by one pass over the map on the first call, then kept current by IndexAdd and
    // IndexRemove. Caches never asked by height pay nothing for it.
    if (!m_height_index) {
        m_height_index = std::make_unique<HeightIndex>();
        for (const auto& pair : cacheCoins)
            IndexAdd(pair);
    }
    std::set<COutPoint> result{base->GetCoinsByHeight(height)};
    for (auto it = result.begin(); it != result.end();) {
        const auto entry{cacheCoins.find(*it)};
        // This cache overrides the base: a base coin stays if there is no entry for it here, or if
        // the entry is still an unspent, spendable coin of this height.
        const bool keep{entry == cacheCoins.end() ||
                        (!entry->second.coin.IsSpent() && entry->second.coin.nHeight == height &&
                         !entry->second.coin.out.scriptPubKey.IsUnspendable())};
        it = keep ? std::next(it) : result.erase(it);
    }
    // Keys sort by height first, so the coins of one height form a single run. This adds coins the
    // base has not seen, and the set absorbs those found in both.
    for (auto it = m_height_index->lower_bound(HeightKey{height, COutPoint{Txid{}, 0}});
         it != m_height_index->end() && it->first == height; ++it) {
        result.insert(it->second);
    }
    return result;
}

std::unique_ptr<CCoinsViewCursor> CCoinsViewCache::OpenCursor() const
{
    throw std::logic_error("CCoinsViewCache cursor iteration not supported.");
}

// Passing false for possible_overwrite is the caller's promise that no unspent coin exists at the
// outpoint. Only this map is checked, not the base.
void CCoinsViewCache::InsertCoin(const COutPoint& outpoint, Coin&& coin, bool possible_overwrite)
{
    Assert(!coin.IsSpent());
    if (coin.out.scriptPubKey.IsUnspendable()) return;
    const auto [it, inserted]{cacheCoins.try_emplace(outpoint)};
    bool fresh{false};
    if (!possible_overwrite) {
        if (!it->second.coin.IsSpent()) {
            throw std::logic_error(
                "Attempted to overwrite an unspent coin (when possible_overwrite is false)");
        }
        // A dirty entry may be a removal the base has not heard of. Suppose a base coin is spent
        // here, created again and spent again: with FRESH set, the last spend would erase the
        // entry and the base would keep the coin as unspent.
        fresh = !it->second.IsDirty();
    }
    // The old coin leaves both counters before the new one is added, so replacing a coin does not
    // count it twice.
    if (!inserted) {
        if (it->second.IsDirty()) SubtractNeverBelowZero(m_dirty_count, 1);
        SubtractNeverBelowZero(cachedCoinsUsage, it->second.coin.DynamicMemoryUsage());
    }
    IndexRemove(*it);
    it->second.coin = std::move(coin);
    IndexAdd(*it);
    CCoinsCacheEntry::SetDirty(*it, m_sentinel);
    ++m_dirty_count;
    if (fresh) CCoinsCacheEntry::SetFresh(*it, m_sentinel);
    cachedCoinsUsage += it->second.coin.DynamicMemoryUsage();
}

void CCoinsViewCache::InsertDirtyCoinUnchecked(const COutPoint& outpoint, Coin&& coin)
{
    // An existing entry wins and the new coin is ignored. FRESH is not set, so a later spend still
    // reaches the base.
    const auto [it, inserted]{cacheCoins.try_emplace(outpoint, std::move(coin))};
    if (!inserted) return;
    IndexAdd(*it);
    CCoinsCacheEntry::SetDirty(*it, m_sentinel);
    ++m_dirty_count;
    cachedCoinsUsage += it->second.coin.DynamicMemoryUsage();
}

bool CCoinsViewCache::SpendCoin(const COutPoint& outpoint, Coin* moveout)
{
    // Fetching also loads a coin that only the base has, which gives its removal an entry to be
    // recorded in.
    const auto it{FetchCoin(outpoint)};
    if (it == cacheCoins.end()) return false;
    if (it->second.IsDirty()) SubtractNeverBelowZero(m_dirty_count, 1);
    // Memory use and height are read from the coin, so both must be settled before it is moved
    // out.
    SubtractNeverBelowZero(cachedCoinsUsage, it->second.coin.DynamicMemoryUsage());
    IndexRemove(*it);
    if (moveout) *moveout = std::move(it->second.coin);
    // The base has no unspent coin for a FRESH entry, so a coin created and spent between two
    // writes simply vanishes. Any other entry stays as a spent, dirty one, to carry the removal
    // down.
    if (it->second.IsFresh()) {
        cacheCoins.erase(it);
    } else {
        CCoinsCacheEntry::SetDirty(*it, m_sentinel);
        ++m_dirty_count;
        // Leaves a spent coin whether or not it was moved out. NextEntry asserts that such coins
        // hold no memory.
        it->second.coin.Clear();
    }
    return true;
}

void CCoinsViewCache::DropUnmodified(const COutPoint& outpoint)
{
    const auto it{cacheCoins.find(outpoint)};
    // A dirty entry holds a change the base lacks, so erasing it would lose that change. A clean
    // one can be loaded again.
    if (it == cacheCoins.end() || it->second.IsDirty()) return;
    SubtractNeverBelowZero(cachedCoinsUsage, it->second.coin.DynamicMemoryUsage());
    IndexRemove(*it);
    cacheCoins.erase(it);
}

void CCoinsViewCache::CheckBatchApplicable(const CoinsViewCacheCursor& cursor) const
{
    // Follows the links with Next, because NextEntry would use up the cursor before BatchWrite
    // makes its own walk.
    for (const CoinsCachePair* it{cursor.Begin()}; it != cursor.End(); it = it->second.Next()) {
        if (!it->second.IsDirty() || !it->second.IsFresh()) continue;
        const auto parent{cacheCoins.find(it->first)};
        if (parent != cacheCoins.end() && !parent->second.coin.IsSpent()) {
            throw std::logic_error("FRESH flag misapplied to coin that exists in parent cache");
        }
    }
    if (const auto update{cursor.RecyclePoolUpdate()}; update && !MoneyRangeUnsigned(*update)) {
        throw std::logic_error("Invalid recycle pool balance");
    }
}

void CCoinsViewCache::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& best_block)
{
    // Checked in full before the first change, so that a refused write
    // leaves this cache exactly as it was and never holds half a block.
    CheckBatchApplicable(cursor);
    for (CoinsCachePair* it{cursor.Begin()}; it != cursor.End(); it = cursor.NextEntry(*it)) {
        CCoinsCacheEntry& child{it->second};
        if (!child.IsDirty()) continue;
        const auto [parent_it, inserted]{cacheCoins.try_emplace(it->first)};
        CCoinsCacheEntry& parent{parent_it->second};
        if (inserted) {
            Assert(parent.coin.DynamicMemoryUsage() == 0);
            // Created and spent within the child, so there is nothing to record. No counter has
            // been touched yet, and erasing the new entry is enough.
            if (child.IsFresh() && child.coin.IsSpent()) {
                cacheCoins.erase(parent_it);
                continue;
            }
            // Moves only where the cursor allows it, since after WriteBack the child goes on using
            // its coins.
            parent.coin = cursor.CanMoveCoin(*it) ? std::move(child.coin) : child.coin;
            CCoinsCacheEntry::SetDirty(*parent_it, m_sentinel);
            ++m_dirty_count;
            cachedCoinsUsage += parent.coin.DynamicMemoryUsage();
            IndexAdd(*parent_it);
            // The child's FRESH says no unspent coin was visible through this cache, so the layers
            // below have none either. Without it they may hold one, and a later spend has to reach
            // them.
            if (child.IsFresh()) CCoinsCacheEntry::SetFresh(*parent_it, m_sentinel);
            continue;
        }
        IndexRemove(*parent_it);
        // The base never had this coin and the child has spent it, so the entry goes instead of
        // becoming a removal.
        if (parent.IsFresh() && child.coin.IsSpent()) {
            if (parent.IsDirty()) SubtractNeverBelowZero(m_dirty_count, 1);
            SubtractNeverBelowZero(cachedCoinsUsage, parent.coin.DynamicMemoryUsage());
            cacheCoins.erase(parent_it);
            continue;
        }
        SubtractNeverBelowZero(cachedCoinsUsage, parent.coin.DynamicMemoryUsage());
        parent.coin = cursor.CanMoveCoin(*it) ? std::move(child.coin) : child.coin;
        cachedCoinsUsage += parent.coin.DynamicMemoryUsage();
        IndexAdd(*parent_it);
        // The child's FRESH is not copied to an entry that already existed: it may be a removal
        // not yet written below, the case InsertCoin guards against. The count rises only if the
        // entry was clean.
        if (!parent.IsDirty()) {
            CCoinsCacheEntry::SetDirty(*parent_it, m_sentinel);
            ++m_dirty_count;
        }
    }
    if (const auto update{cursor.RecyclePoolUpdate()}) SetRecyclePool(*update);
    hashBlock = best_block;
}

CoinsViewCacheCursor CCoinsViewCache::MakeCursor(bool will_erase)
{
    std::optional<CAmount> update;
    // Without a newly set balance the cursor carries none, and the base keeps its own.
    if (m_recycle_pool_dirty) update = m_recycle_pool;
    return CoinsViewCacheCursor{m_dirty_count, m_sentinel, cacheCoins, will_erase, update};
}

void CCoinsViewCache::Flush(bool reallocate)
{
    CoinsViewCacheCursor cursor{MakeCursor(/*will_erase=*/true)};
    // If the base is another CCoinsViewCache and refuses the batch, it throws before the first
    // change, and this cache still holds everything.
    base->BatchWrite(cursor, hashBlock);
    m_recycle_pool_dirty = false;
    cacheCoins.clear();
    m_height_index.reset();
    // Has to follow the clear, as RebuildCoinMap asserts an empty map.
    if (reallocate) RebuildCoinMap();
    cachedCoinsUsage = 0;
}

void CCoinsViewCache::WriteBack()
{
    // The coins stay cached: as the base walks the cursor, spent entries are erased and unspent
    // ones lose their flags. The memory total and height index need no correction, because spent
    // coins count in neither.
    CoinsViewCacheCursor cursor{MakeCursor(/*will_erase=*/false)};
    base->BatchWrite(cursor, hashBlock);
    m_recycle_pool_dirty = false;
    // The ring is empty only if the base walked the cursor to its end.
    if (m_sentinel.second.Next() != &m_sentinel) {
        throw std::logic_error("Not all unspent flagged entries were cleared");
    }
}

void CCoinsViewCache::ClearCache()
{
    // Changes not yet written are thrown away too. The null hash and the emptied balance make the
    // next reads ask the base again.
    cacheCoins.clear();
    m_height_index.reset();
    cachedCoinsUsage = 0;
    m_dirty_count = 0;
    m_recycle_pool.reset();
    m_recycle_pool_dirty = false;
    hashBlock.SetNull();
}

void CCoinsViewCache::RebuildCoinMap()
{
    Assert(cacheCoins.size() == 0);
    // A cleared map keeps its bucket array, so a cache that was once large would stay large; a new
    // map with a new pool gives that memory back.
    auto resource{std::make_unique<CCoinsMapMemoryResource>()};
    {
        CCoinsMap fresh{0, SaltedCoinsCacheHasher{}, std::equal_to<COutPoint>{},
                        CCoinsMap::allocator_type{resource.get()}};
        // The old map leaves with `fresh`, while its pool still exists.
        cacheCoins.swap(fresh);
    }
    m_cache_coins_memory_resource = std::move(resource);
}

size_t CCoinsViewCache::MemoryUsage() const
{
    // The coins' own allocations, such as long scripts, lie outside the map's pool and are counted
    // by cachedCoinsUsage.
    size_t usage{memusage::PoolResourceUsage(*m_cache_coins_memory_resource) + cachedCoinsUsage +
                 memusage::BucketArrayUsage(cacheCoins)};
    if (m_height_index) {
        usage += m_height_index->size() * memusage::TreeNodeUsage<HeightKey>() + sizeof(HeightIndex);
    }
    return usage;
}

void CCoinsViewCache::SanityCheck() const
{
    size_t dirty{0};
    size_t usage{0};
    size_t indexed{0};
    for (const auto& [outpoint, entry] : cacheCoins) {
        Assert(!entry.IsFresh() || entry.IsDirty());
        // A spent entry exists only to carry a removal down. Clean, it would have nothing to tell;
        // FRESH, it would have been erased by SpendCoin or BatchWrite.
        if (entry.coin.IsSpent()) Assert(entry.IsDirty() && !entry.IsFresh());
        if (entry.IsDirty()) ++dirty;
        usage += entry.coin.DynamicMemoryUsage();
        if (m_height_index && !entry.coin.IsSpent() && !entry.coin.out.scriptPubKey.IsUnspendable()) {
            Assert(m_height_index->contains(HeightKey{entry.coin.nHeight, outpoint}));
            ++indexed;
        }
    }
    size_t listed{0};
    for (const CoinsCachePair* it{m_sentinel.second.Next()}; it != &m_sentinel; it = it->second.Next()) {
        Assert(it->second.IsDirty());
        Assert(it->second.Next()->second.Prev() == it);
        Assert(it->second.Prev()->second.Next() == it);
        // Comparing addresses as well as keys shows that the ring holds the map's own entry and
        // not a stale one with the same outpoint.
        Assert(cacheCoins.find(it->first) != cacheCoins.end() &&
               &cacheCoins.find(it->first)->second == &it->second);
        ++listed;
    }
    Assert(dirty == m_dirty_count);
    Assert(listed == m_dirty_count);
    Assert(usage == cachedCoinsUsage);
    if (m_height_index) Assert(m_height_index->size() == indexed);
}

// Free functions over a cache.

const Coin& FindCoinByTxid(const CCoinsViewCache& cache, const Txid& txid)
{
    // Lower outputs may be spent already, so the numbers are tried in turn. A txid with no unspent
    // output runs through the whole range, asking the base for each number not cached.
    for (uint32_t n = 0; n < MAX_OUTPUTS_PER_BLOCK; ++n) {
        const Coin& coin{cache.GetCoinRef(COutPoint{txid, n})};
        if (!coin.IsSpent()) return coin;
    }
    return EmptyCoin();
}

void AddTransactionCoins(CCoinsViewCache& cache, const CTransaction& tx, int height, bool check_for_overwrite)
{
    const bool coinbase{tx.IsCoinBase()};
    const Txid& txid{tx.GetHash()};
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        const COutPoint outpoint{txid, i};
        // Identical coinbase transactions share a txid, so without the check a coinbase is assumed
        // to overwrite and is not marked FRESH, while for other transactions InsertCoin throws on
        // a cached unspent coin. With the check, HaveCoin asks the base too, so coins that are
        // really new can become FRESH.
        const bool overwrite{check_for_overwrite ? cache.HaveCoin(outpoint) : coinbase};
        cache.InsertCoin(outpoint, Coin{tx.vout[i], static_cast<uint32_t>(height), coinbase}, overwrite);
    }
}
