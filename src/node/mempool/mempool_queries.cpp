// The read queries of the mempool. Everything about ancestry, clusters and
// order comes from the graph's main level; the mempool maps graph handles
// back to its entries.
#include <node/mempool/txmempool.h>

#include <util/base/check.h>
#include <util/base/overflow.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_set>
#include <vector>

using Level = TxGraph::Level;

size_t CTxMemPool::size() const
{
    LockGuard lock{m_mutex};
    return mapTx.size();
}

bool CTxMemPool::exists(const Txid& txid) const
{
    LockGuard lock{m_mutex};
    return mapTx.find(txid) != mapTx.end();
}

bool CTxMemPool::exists(const Wtxid& wtxid) const
{
    LockGuard lock{m_mutex};
    return mapTx.get<1>().count(wtxid) != 0;
}

CTransactionRef CTxMemPool::get(const Txid& txid) const
{
    LockGuard lock{m_mutex};
    const auto it{mapTx.find(txid)};
    return it == mapTx.end() ? nullptr : it->GetSharedTx();
}

CTransactionRef CTxMemPool::get(const Wtxid& wtxid) const
{
    LockGuard lock{m_mutex};
    const auto it{FindEntryIter(wtxid)};
    return it ? (*it)->GetSharedTx() : nullptr;
}

const CTxMemPoolEntry* CTxMemPool::GetEntry(const Txid& txid) const
{
    const auto it{mapTx.find(txid)};
    return it == mapTx.end() ? nullptr : &*it;
}

std::optional<CTxMemPool::txiter> CTxMemPool::FindEntryIter(const Txid& txid) const
{
    const auto it{mapTx.find(txid)};
    if (it == mapTx.end()) return std::nullopt;
    return it;
}

std::optional<CTxMemPool::txiter> CTxMemPool::FindEntryIter(const Wtxid& wtxid) const
{
    const auto& by_wtxid{mapTx.get<1>()};
    const auto it{by_wtxid.find(wtxid)};
    if (it == by_wtxid.end()) return std::nullopt;
    return mapTx.project<0>(it);
}

CTxMemPool::EntrySet CTxMemPool::FindEntrySet(const std::set<Txid>& txids) const
{
    EntrySet out;
    for (const Txid& txid : txids) {
        if (const auto it{FindEntryIter(txid)}) out.insert(*it);
    }
    return out;
}

std::vector<CTxMemPool::txiter> CTxMemPool::FindEntryList(const std::vector<Txid>& txids) const
{
    std::vector<txiter> out;
    out.reserve(txids.size());
    for (const Txid& txid : txids) {
        const auto it{FindEntryIter(txid)};
        if (!it) return {};
        out.push_back(*it);
    }
    return out;
}

const CTransaction* CTxMemPool::SpenderOfOutpoint(const COutPoint& outpoint) const
{
    const auto it{mapNextTx.find(outpoint)};
    return it == mapNextTx.end() ? nullptr : &it->second->GetTx();
}

bool CTxMemPool::IsOutpointSpentInPool(const COutPoint& outpoint) const
{
    LockGuard lock{m_mutex};
    return mapNextTx.find(outpoint) != mapNextTx.end();
}

bool CTxMemPool::SpendsNoPoolOutputs(const CTransaction& tx) const
{
    for (const CTxIn& in : tx.vin) {
        if (exists(in.prevout.hash)) return false;
    }
    return true;
}

CTxMemPool::EntrySet CTxMemPool::CollectAncestors(const CTxMemPoolEntry& entry) const
{
    EntrySet out;
    const auto ancestors{m_txgraph->GetAncestorsOf(entry, Level::MAIN)};
    if (!ancestors.empty()) {
        for (const TxGraph::Ref* ref : ancestors) {
            if (ref != &entry) out.insert(IterOf(ref));
        }
        return out;
    }
    // Not in the mempool (a transaction being validated): start from the
    // in-mempool transactions its inputs spend from.
    std::vector<const TxGraph::Ref*> parents;
    std::set<Txid> seen;
    for (const CTxIn& in : entry.GetTx().vin) {
        if (!seen.insert(in.prevout.hash).second) continue;
        if (const auto it{FindEntryIter(in.prevout.hash)}) parents.push_back(&**it);
    }
    if (parents.empty()) return out;
    for (const TxGraph::Ref* ref : m_txgraph->GetAncestorsOfAll(parents, Level::MAIN))
        out.insert(IterOf(ref));
    return out;
}

void CTxMemPool::CollectDescendants(txiter it, EntrySet& out) const
{
    for (const TxGraph::Ref* ref : m_txgraph->GetDescendantsOf(*it, Level::MAIN))
        out.insert(IterOf(ref));
}

namespace {

MempoolSetStats SumStats(const std::vector<TxGraph::Ref*>& refs)
{
    MempoolSetStats stats;
    for (const TxGraph::Ref* ref : refs) {
        const auto& entry{static_cast<const CTxMemPoolEntry&>(*ref)};
        stats.modified_fees = SaturatingAdd(stats.modified_fees, entry.GetModifiedFee());
        stats.vsize += entry.GetTxSize();
    }
    stats.count = refs.size();
    return stats;
}

} // namespace

MempoolSetStats CTxMemPool::SumAncestorStats(const CTxMemPoolEntry& entry) const
{
    return SumStats(m_txgraph->GetAncestorsOf(entry, Level::MAIN));
}

MempoolSetStats CTxMemPool::SumDescendantStats(const CTxMemPoolEntry& entry) const
{
    return SumStats(m_txgraph->GetDescendantsOf(entry, Level::MAIN));
}

size_t CTxMemPool::AncestorCount(const CTxMemPoolEntry& entry) const
{
    LockGuard lock{m_mutex};
    return m_txgraph->GetAncestorsOf(entry, Level::MAIN).size();
}

size_t CTxMemPool::DescendantCount(const CTxMemPoolEntry& entry) const
{
    LockGuard lock{m_mutex};
    return m_txgraph->GetDescendantsOf(entry, Level::MAIN).size();
}

void CTxMemPool::AncestryCounts(const Txid& txid, size_t& ancestors, size_t& cluster_size,
                                int64_t* ancestor_vsize, CAmount* ancestor_fees) const
{
    LockGuard lock{m_mutex};
    const auto it{mapTx.find(txid)};
    if (it == mapTx.end()) {
        ancestors = 0;
        cluster_size = 0;
        return;
    }
    const MempoolSetStats stats{SumAncestorStats(*it)};
    ancestors = stats.count;
    if (ancestor_vsize) *ancestor_vsize = stats.vsize;
    if (ancestor_fees) *ancestor_fees = stats.modified_fees;
    cluster_size = m_txgraph->GetClusterOf(*it, Level::MAIN).size();
}

bool CTxMemPool::HasPoolDescendants(const Txid& txid) const
{
    LockGuard lock{m_mutex};
    const auto it{mapTx.find(txid)};
    return it != mapTx.end() && m_txgraph->GetDescendantsOf(*it, Level::MAIN).size() > 1;
}

std::vector<CTxMemPool::EntryRef> CTxMemPool::ParentsOf(const CTxMemPoolEntry& entry) const
{
    LockGuard lock{m_mutex};
    // Each funding id once, in ascending order: sorted in one vector rather
    // than a tree node per input.
    std::vector<Txid> funding;
    funding.reserve(entry.GetTx().vin.size());
    for (const CTxIn& in : entry.GetTx().vin)
        funding.push_back(in.prevout.hash);
    std::sort(funding.begin(), funding.end());
    funding.erase(std::unique(funding.begin(), funding.end()), funding.end());
    std::vector<EntryRef> out;
    for (const Txid& txid : funding) {
        if (const auto it{FindEntryIter(txid)}) out.emplace_back(**it);
    }
    return out;
}

std::vector<CTxMemPool::EntryRef> CTxMemPool::ChildrenOf(const CTxMemPoolEntry& entry) const
{
    LockGuard lock{m_mutex};
    const Txid& txid{entry.GetTx().GetHash()};
    EntrySet children;
    for (auto it{mapNextTx.lower_bound(COutPoint{txid, 0})}; it != mapNextTx.end() && it->first->hash == txid;
         ++it) {
        children.insert(it->second);
    }
    std::vector<EntryRef> out;
    out.reserve(children.size());
    for (const txiter& child : children)
        out.emplace_back(*child);
    return out;
}

std::vector<const CTxMemPoolEntry*> CTxMemPool::ClusterOf(const Txid& txid) const
{
    std::vector<const CTxMemPoolEntry*> out;
    const auto it{mapTx.find(txid)};
    if (it == mapTx.end()) return out;
    for (const TxGraph::Ref* ref : m_txgraph->GetClusterOf(*it, Level::MAIN)) {
        out.push_back(static_cast<const CTxMemPoolEntry*>(ref));
    }
    return out;
}

std::vector<CTxMemPool::txiter> CTxMemPool::CollectClusters(const std::vector<Txid>& txids) const
{
    std::vector<txiter> out;
    std::unordered_set<const TxGraph::Ref*> first_members;
    for (const Txid& txid : txids) {
        const auto it{mapTx.find(txid)};
        if (it == mapTx.end()) continue;
        const auto cluster{m_txgraph->GetClusterOf(*it, Level::MAIN)};
        if (!first_members.insert(cluster.front()).second) continue;
        for (const TxGraph::Ref* ref : cluster)
            out.push_back(IterOf(ref));
        // Stop gathering as soon as the answer is known to be too large.
        if (out.size() > MAX_CLUSTER_GATHERING) return {};
    }
    return out;
}

size_t CTxMemPool::CountClusters(const EntrySet& entries) const
{
    return m_txgraph->CountClusters(Refs(entries), Level::MAIN);
}

std::vector<CTxMemPool::txiter> CTxMemPool::SortedByMainOrder() const
{
    std::vector<txiter> out;
    out.reserve(mapTx.size());
    for (auto it{mapTx.begin()}; it != mapTx.end(); ++it)
        out.push_back(it);
    SortIntoMainOrder(out, out.size());
    return out;
}

void CTxMemPool::SortIntoMainOrder(std::vector<txiter>& entries, size_t count) const
{
    std::vector<const TxGraph::Ref*> refs;
    refs.reserve(entries.size());
    for (const txiter& it : entries)
        refs.push_back(&*it);
    m_txgraph->SortByMainOrder(refs, count);
    for (size_t i = 0; i < refs.size(); ++i)
        entries[i] = mapTx.iterator_to(static_cast<const CTxMemPoolEntry&>(*refs[i]));
}

std::vector<CTxMemPool::EntryRef> CTxMemPool::AllEntries() const
{
    std::vector<EntryRef> out;
    out.reserve(mapTx.size());
    // The walk of the main chunks visits them already in the main order
    // (each in its cluster's order), so nothing is sorted. It gives way to
    // the sort while another walk is running, or should it ever miss an
    // entry.
    if (!m_builder) {
        std::vector<const CTxMemPoolEntry*> chunk;
        const BuilderWalk walk{*this};
        for (FeePerUnit<WeightTag> rate{CurrentBuilderChunk(chunk)}; rate.fee != 0 || rate.size != 0;
             rate = CurrentBuilderChunk(chunk)) {
            IncludeBuilderChunk();
        }
        if (chunk.size() == mapTx.size()) {
            for (const CTxMemPoolEntry* entry : chunk)
                out.emplace_back(*entry);
            return out;
        }
    }
    for (const txiter& it : SortedByMainOrder())
        out.emplace_back(*it);
    return out;
}

std::vector<MempoolTxInfo> CTxMemPool::AllInfos() const
{
    LockGuard lock{m_mutex};
    std::vector<MempoolTxInfo> out;
    out.reserve(mapTx.size());
    for (const CTxMemPoolEntry& entry : AllEntries()) {
        out.push_back(MempoolTxInfo{entry.GetSharedTx(), entry.GetTime(), entry.GetFee(), entry.GetTxSize(),
                                    entry.GetModifiedFee() - entry.GetFee()});
    }
    return out;
}

std::vector<FeeFrac> CTxMemPool::FeerateDiagram() const
{
    std::vector<FeeFrac> diagram{FeeFrac{}};
    const BuilderWalk walk{*this};
    std::vector<const CTxMemPoolEntry*> chunk;
    for (FeePerUnit<WeightTag> feerate{CurrentBuilderChunk(chunk)}; feerate.fee != 0 || feerate.size != 0;
         feerate = CurrentBuilderChunk(chunk)) {
        diagram.push_back(diagram.back() + feerate);
        IncludeBuilderChunk();
        chunk.clear();
    }
    return diagram;
}

void CTxMemPool::StartBuilderWalk() const
{
    Assert(!m_builder);
    m_builder = m_txgraph->MakeBlockBuilder();
}

FeePerUnit<WeightTag> CTxMemPool::CurrentBuilderChunk(std::vector<const CTxMemPoolEntry*>& entries) const
{
    if (!m_builder) return {};
    auto chunk{m_builder->CurrentChunk()};
    if (!chunk) return {};
    for (const TxGraph::Ref* ref : chunk->first)
        entries.push_back(static_cast<const CTxMemPoolEntry*>(ref));
    return chunk->second;
}

void CTxMemPool::IncludeBuilderChunk() const { Assert(m_builder)->MarkIncluded(); }

void CTxMemPool::SkipBuilderChunk() const { Assert(m_builder)->MarkSkipped(); }

void CTxMemPool::StopBuilderWalk() const { m_builder.reset(); }

template<typename Visit> void CTxMemPool::FindEntriesAhead(std::span<const Wtxid> wtxids, Visit&& visit) const
{
    // A lookup is dependent reads that miss the cache on a large pool: the
    // bucket, the entry, the transaction holding the wtxid it is compared
    // with, and for an entry that is not the one sought, the next entry of
    // the bucket. The ids are taken in groups, and each read runs over the
    // whole group before the next read starts: the reads of one step do not
    // depend on each other, so the processor keeps the whole group's misses
    // in flight at once, and the step after finds them in the cache. The
    // hashing has a step of its own for the same reason: between two long
    // hash computations only a few bucket reads would wait at once. Each id
    // is hashed once, and its bucket walked directly.
    constexpr size_t GROUP{32};
    const auto& by_wtxid{mapTx.get<1>()};
    using LocalIter = std::remove_cvref_t<decltype(by_wtxid)>::const_local_iterator;
    std::array<size_t, GROUP> buckets;
    std::array<LocalIter, GROUP> cursor;
    std::array<std::optional<txiter>, GROUP> found;
    // Places of the group whose bucket walk goes on, and those of the next round.
    std::array<uint8_t, GROUP> walking;
    std::array<uint8_t, GROUP> next;
    static_assert(GROUP <= 256);
    const size_t count{wtxids.size()};
    for (size_t base = 0; base < count; base += GROUP) {
        const size_t group{std::min(GROUP, count - base)};
        for (size_t j = 0; j < group; ++j)
            buckets[j] = by_wtxid.bucket(wtxids[base + j]);
        size_t walk_count{0};
        for (size_t j = 0; j < group; ++j) {
            found[j].reset();
            cursor[j] = by_wtxid.begin(buckets[j]);
            if (cursor[j] == by_wtxid.end(buckets[j])) continue;
            __builtin_prefetch(&*cursor[j]);
            walking[walk_count++] = static_cast<uint8_t>(j);
        }
        while (walk_count > 0) {
            for (size_t w = 0; w < walk_count; ++w)
                __builtin_prefetch(&cursor[walking[w]]->GetTx().GetWitnessHash());
            size_t next_count{0};
            for (size_t w = 0; w < walk_count; ++w) {
                const size_t j{walking[w]};
                if (cursor[j]->GetTx().GetWitnessHash() == wtxids[base + j]) {
                    found[j] = mapTx.iterator_to(*cursor[j]);
                } else {
                    next[next_count++] = static_cast<uint8_t>(j);
                }
            }
            walk_count = 0;
            for (size_t w = 0; w < next_count; ++w) {
                const size_t j{next[w]};
                if (++cursor[j] == by_wtxid.end(buckets[j])) continue;
                __builtin_prefetch(&*cursor[j]);
                walking[walk_count++] = static_cast<uint8_t>(j);
            }
        }
        for (size_t j = 0; j < group; ++j)
            visit(base + j, found[j]);
    }
}

namespace {

/** A set of entry addresses, open addressing over a table sized once for
 *  at most `capacity` members: one probe into a small flat table, where a
 *  node-based set would allocate for every member. */
class EntryAddressSet
{
public:
    explicit EntryAddressSet(size_t capacity)
    {
        size_t slots{16};
        while (slots < 2 * capacity)
            slots *= 2;
        m_slots.assign(slots, nullptr);
        m_mask = slots - 1;
    }

    /** Adds `entry`; false when it was there already. */
    bool Insert(const void* entry)
    {
        for (size_t slot{SlotOf(entry)};; slot = (slot + 1) & m_mask) {
            if (m_slots[slot] == entry) return false;
            if (m_slots[slot] == nullptr) {
                m_slots[slot] = entry;
                return true;
            }
        }
    }

    bool Contains(const void* entry) const
    {
        for (size_t slot{SlotOf(entry)};; slot = (slot + 1) & m_mask) {
            if (m_slots[slot] == entry) return true;
            if (m_slots[slot] == nullptr) return false;
        }
    }

private:
    size_t SlotOf(const void* entry) const
    {
        // Heap addresses, not chosen by peers: a multiplicative hash spreads
        // them well enough.
        const uint64_t bits{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(entry))};
        return static_cast<size_t>(((bits >> 4) * 0x9E3779B97F4A7C15ULL) >> 32) & m_mask;
    }

    std::vector<const void*> m_slots;
    size_t m_mask;
};

} // namespace

std::vector<CTxMemPool::txiter> CTxMemPool::SelectForRelay(std::vector<Wtxid>& pending,
                                                           size_t max_count) const
{
    if (max_count == 0 || pending.empty()) return {};
    // The ids are looked up in queue order, without sorting them first: the
    // first id of each entry found keeps its place (compacted to the front
    // of `pending`), later duplicates and absent ids drop out. `found` and
    // `pending` stay aligned, so the ids not chosen stay without reading
    // their entries again.
    std::vector<const CTxMemPoolEntry*> found;
    found.reserve(pending.size());
    EntryAddressSet seen{pending.size()};
    size_t kept{0};
    FindEntriesAhead(pending, [&](size_t i, std::optional<txiter> it) {
        if (!it || !seen.Insert(&**it)) return;
        found.push_back(&**it);
        pending[kept++] = pending[i];
    });
    pending.resize(kept);

    const size_t wanted{std::min(max_count, found.size())};
    std::vector<const TxGraph::Ref*> order{found.begin(), found.end()};
    m_txgraph->SortByMainOrder(order, wanted);
    std::vector<txiter> selected;
    selected.reserve(wanted);
    for (size_t i = 0; i < wanted; ++i)
        selected.push_back(mapTx.iterator_to(static_cast<const CTxMemPoolEntry&>(*order[i])));
    if (wanted == found.size()) {
        pending.clear();
        return selected;
    }
    EntryAddressSet chosen{wanted};
    for (const txiter& it : selected)
        chosen.Insert(&*it);
    size_t left{0};
    for (size_t i = 0; i < found.size(); ++i) {
        if (!chosen.Contains(found[i])) pending[left++] = pending[i];
    }
    pending.resize(left);
    return selected;
}
