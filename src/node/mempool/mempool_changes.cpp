// Every change of the mempool's contents: staged additions and
// replacements (ChangeSet, Apply) and the removals for blocks, conflicts,
// reorganisations, expiry and cluster limits. All removals end in
// EraseEntry.
#include <node/mempool/txmempool.h>

#include <node/kernel/signals.h>
#include <util/base/check.h>
#include <util/base/overflow.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>
#include <util/time/time.h>

using Level = TxGraph::Level;

// ---- ChangeSet -------------------------------------------------------------

namespace {

//! An empty container that hashes like `like`.
CTxMemPool::indexed_transaction_set::ctor_args_list
SameHashing(const CTxMemPool::indexed_transaction_set& like)
{
    // The two hashed indices start with the smallest bucket count and copies of the hash functions
    // of `like`, so a txid hashes alike in both containers. The index by time is ordered and needs
    // only its key and comparison.
    return boost::make_tuple(
        boost::make_tuple(0, MempoolEntryTxid{}, like.get<0>().hash_function(), std::equal_to<Txid>{}),
        boost::make_tuple(0, MempoolEntryWtxid{}, like.get<1>().hash_function(), std::equal_to<Wtxid>{}),
        boost::make_tuple(MempoolEntryTime{}, std::less<int64_t>{}));
}

} // namespace

// Opens the graph's staging level. Until Apply, additions and removals touch only that level and
// this object's own containers, while mapTx and the spend records stay as they were.
CTxMemPool::ChangeSet::ChangeSet(CTxMemPool* pool) : m_pool{pool}, m_staged{SameHashing(pool->mapTx)}
{
    m_pool->m_txgraph->BeginStaging();
}

CTxMemPool::ChangeSet::~ChangeSet()
{
    LockGuard lock{m_pool->m_mutex};
    // After Apply the staging has already been adopted and there is nothing to discard; this is
    // the path of a change set that is abandoned.
    if (m_pool->m_txgraph->HasStaging()) m_pool->m_txgraph->DiscardStaging();
    // The members go next; each staged entry unlinks its handle.
}

CTxMemPool::ChangeSet::StagedIter CTxMemPool::ChangeSet::AddTx(const CTransactionRef& tx, CAmount fee,
                                                               int64_t time, uint32_t entry_height,
                                                               uint64_t entry_sequence, bool spends_coinbase,
                                                               int64_t sigop_cost, LockPoints lock_points)
{
    LockGuard lock{m_pool->m_mutex};
    // The new transaction may spend, or be spent by, others that are staged, so links made earlier
    // no longer cover everything.
    m_links_done = false;
    CAmount delta{0};
    m_pool->ApplyStoredDelta(tx->GetHash(), delta);
    const auto [it, inserted]{m_staged.emplace(tx, fee, time, entry_height, entry_sequence, spends_coinbase,
                                               sigop_cost, lock_points)};
    // Staging the same transaction twice is a caller's error. One that is already in the mempool
    // is not noticed here but by the assertion in CTxMemPool::Apply.
    Assert(inserted);
    CTxMemPoolEntry& entry{Mutable(it)};
    m_pool->m_txgraph->InsertTransaction(entry, entry.GraphFeerate());
    // The entry joins the graph before its stored delta is counted. With a fee of 1000 and a delta
    // of 500, the graph is then told 1500.
    if (delta != 0) {
        entry.UpdateModifiedFee(delta);
        m_pool->m_txgraph->UpdateTransactionFee(entry, entry.GetModifiedFee());
    }
    m_staged_order.push_back(it);
    return it;
}

// Only the named entry is staged for removal, and its descendants are not followed: a caller that
// wants them gone must pass each one. The entry stays in mapTx until Apply.
void CTxMemPool::ChangeSet::RemoveTx(txiter it)
{
    LockGuard lock{m_pool->m_mutex};
    m_pool->m_txgraph->EraseTransaction(*it);
    m_removals.insert(it);
}

void CTxMemPool::ChangeSet::LinkDependencies()
{
    LockGuard lock{m_pool->m_mutex};
    // Runs once the transactions are staged, so a child may have been added before its parent. A
    // funding txid found neither in the mempool nor among the staged gets no link. Existing
    // mempool transactions that spend a staged one are not linked here; RelinkAfterDisconnect does
    // that.
    for (const StagedIter& child : m_staged_order) {
        for (const CTxIn& in : child->GetTx().vin) {
            const Txid& funding{in.prevout.hash};
            if (const auto parent{m_pool->mapTx.find(funding)}; parent != m_pool->mapTx.end()) {
                m_pool->m_txgraph->InsertDependency(*parent, *child);
            } else if (const auto staged{m_staged.find(funding)}; staged != m_staged.end()) {
                m_pool->m_txgraph->InsertDependency(*staged, *child);
            }
        }
    }
    m_links_done = true;
}

bool CTxMemPool::ChangeSet::WithinClusterLimits()
{
    LockGuard lock{m_pool->m_mutex};
    if (!m_links_done) LinkDependencies();
    return !m_pool->m_txgraph->IsOversized(Level::UPPER);
}

util::Result<std::pair<std::vector<FeeFrac>, std::vector<FeeFrac>>> CTxMemPool::ChangeSet::FeerateDiagrams()
{
    LockGuard lock{m_pool->m_mutex};
    // This check also creates any links still missing, without which the diagrams would treat
    // parent and child as unrelated. It takes the mutex a second time on the same thread, so the
    // mutex must be recursive.
    if (!WithinClusterLimits()) return util::Error{BilingualFromText("cluster size limit exceeded")};
    return m_pool->m_txgraph->GetStagingDiagrams();
}

CTxMemPool::EntrySet CTxMemPool::ChangeSet::AncestorsOf(StagedIter it)
{
    // An answer is computed once per entry and kept until Apply; later AddTx and RemoveTx calls do
    // not refresh it.
    if (const auto cached{m_ancestor_cache.find(it)}; cached != m_ancestor_cache.end()) return cached->second;
    LockGuard lock{m_pool->m_mutex};
    return m_ancestor_cache.emplace(it, m_pool->CollectAncestors(*it)).first->second;
}

void CTxMemPool::ChangeSet::Apply()
{
    LockGuard lock{m_pool->m_mutex};
    // The links must exist before the staging is adopted, or the main graph would hold the new
    // entries without their parents.
    if (!m_links_done) LinkDependencies();
    m_pool->Apply(this);
    m_staged.clear();
    m_removals.clear();
    m_staged_order.clear();
    m_ancestor_cache.clear();
}

// ---- CTxMemPool changes ----------------------------------------------------

std::unique_ptr<CTxMemPool::ChangeSet> CTxMemPool::OpenChangeSet()
{
    // The graph has room for one staging level, so a second change set cannot be opened while
    // another is pending.
    Assert(!m_txgraph->HasStaging());
    return std::make_unique<ChangeSet>(this);
}

void CTxMemPool::Apply(ChangeSet* changeset)
{
    m_txgraph->AdoptStaging();
    // Replaced entries must go before the new ones are linked: both spend the same outpoint, and a
    // leftover spend record would trip the assertion in LinkNewEntry.
    EraseSet(changeset->m_removals, MemPoolRemovalReason::REPLACED);
    // The removal set names entries that are gone now.
    changeset->m_removals.clear();
    for (const ChangeSet::StagedIter& staged : changeset->m_staged_order) {
        // The node moves as a whole: the entry keeps its address, which the
        // graph holds.
        auto result{mapTx.insert(changeset->m_staged.extract(staged))};
        Assert(result.inserted);
        LinkNewEntry(result.position);
    }
    changeset->m_staged_order.clear();
    changeset->m_ancestor_cache.clear();
    ImproveOrdering("addition(s)");
}

// Counterpart of EraseEntry: every total, spend record and list position set here is undone there.
// The spend records are keyed by pointers into the entry's own transaction, so they may not
// outlive the entry.
void CTxMemPool::LinkNewEntry(txiter it)
{
    cachedInnerUsage += it->GetMemoryUsage();
    for (const CTxIn& in : it->GetTx().vin) {
        // Two entries spending one outpoint would leave one of them without
        // a spend record and corrupt every later removal.
        const bool spend_recorded{mapNextTx.emplace(&in.prevout, it).second};
        Assert(spend_recorded);
    }
    ++m_update_counter;
    totalTxSize += it->GetTxSize();
    m_total_fee += it->GetFee();
    m_wtxid_list.emplace_back(it->GetTx().GetWitnessHash(), it);
    Mutable(it).SetListIndex(m_wtxid_list.size() - 1);
}

void CTxMemPool::EraseEntry(txiter it, MemPoolRemovalReason reason)
{
    // Each removal uses up a sequence number, including removals for a block, which send no signal
    // from here.
    const uint64_t sequence{NextSequence()};
    if (reason != MemPoolRemovalReason::BLOCK && m_opts.signals) {
        m_opts.signals->TransactionRemovedFromMempool(it->GetSharedTx(), reason, sequence);
    }
    for (const CTxIn& in : it->GetTx().vin) {
        // Only this entry's own record may go: erasing another spender's
        // record would leave that spender unindexed.
        const auto record{mapNextTx.find(in.prevout)};
        const bool own_record{record != mapNextTx.end() && record->second == it};
        Assert(own_record);
        mapNextTx.erase(record);
    }
    RemoveUnbroadcastTx(it->GetTx().GetHash(), /*unchecked=*/true);

    // The last list element fills the gap, which avoids shifting the rest. Removing index 1 of 5
    // moves the element at 4 to 1, tells its entry the new index and drops the tail. Without that
    // update the moved entry would later remove the wrong slot.
    const size_t index{it->GetListIndex()};
    if (m_wtxid_list.size() > 1) {
        m_wtxid_list[index] = m_wtxid_list.back();
        Mutable(m_wtxid_list[index].second).SetListIndex(index);
        m_wtxid_list.pop_back();
        // Memory is given back once less than half is used: with a capacity of 16, at 7 elements
        // but not at 8.
        if (m_wtxid_list.size() * 2 < m_wtxid_list.capacity()) m_wtxid_list.shrink_to_fit();
    } else {
        m_wtxid_list.clear();
    }

    // The totals are read from the entry, so they must be adjusted before mapTx.erase destroys it.
    // The base fee is subtracted because LinkNewEntry added the base fee, not the modified one.
    totalTxSize -= it->GetTxSize();
    m_total_fee -= it->GetFee();
    cachedInnerUsage -= it->GetMemoryUsage();
    mapTx.erase(it);
    ++m_update_counter;
}

void CTxMemPool::EraseSet(const EntrySet& entries, MemPoolRemovalReason reason)
{
    // Exactly the given entries are erased. Afterwards the iterators in the set dangle and must
    // not be followed.
    for (const txiter& it : entries)
        EraseEntry(it, reason);
}

void CTxMemPool::EraseRefs(const std::vector<TxGraph::Ref*>& refs, MemPoolRemovalReason reason)
{
    // Each handle is a distinct entry: destroying one leaves the others valid.
    for (const TxGraph::Ref* ref : refs)
        EraseEntry(IterOf(ref), reason);
}

void CTxMemPool::EraseDescendantsOf(txiter it, MemPoolRemovalReason reason)
{
    EraseRefs(m_txgraph->GetDescendantsOf(*it, Level::MAIN), reason);
}

void CTxMemPool::RemoveWithDescendants(const CTransaction& tx, MemPoolRemovalReason reason)
{
    const Txid& txid{tx.GetHash()};
    if (const auto it{mapTx.find(txid)}; it != mapTx.end()) {
        EraseDescendantsOf(it, reason);
        return;
    }
    std::vector<const TxGraph::Ref*> spenders;
    // Spend records are sorted by txid and then index, so the spenders of an absent transaction's
    // outputs lie in one run starting at index 0. A child spending two of the outputs is collected
    // twice, and EraseRefs relies on the graph naming each descendant once.
    for (auto record{mapNextTx.lower_bound(COutPoint{txid, 0})};
         record != mapNextTx.end() && record->first->hash == txid; ++record) {
        spenders.push_back(&*record->second);
    }
    if (spenders.empty()) return;
    EraseRefs(m_txgraph->GetDescendantsOfAll(spenders, Level::MAIN), reason);
}

void CTxMemPool::RemoveConflictsOf(const CTransaction& tx)
{
    for (const CTxIn& in : tx.vin) {
        // Looked up afresh for each input, since erasing an earlier conflict with its descendants
        // may have removed this record too.
        const auto record{mapNextTx.find(in.prevout)};
        if (record == mapNextTx.end()) continue;
        const txiter spender{record->second};
        if (spender->GetTx().GetHash() == tx.GetHash()) continue;
        // Must come before the erasure, which destroys the entry the txid is read from. Deltas of
        // the conflict's descendants are kept.
        ClearDelta(spender->GetTx().GetHash());
        EraseDescendantsOf(spender, MemPoolRemovalReason::CONFLICT);
    }
}

std::vector<RemovedMempoolTransactionInfo> CTxMemPool::removeForBlock(const std::vector<CTransactionRef>& vtx)
{
    std::vector<RemovedMempoolTransactionInfo> removed;
    removed.reserve(vtx.size());
    // Stored deltas count here too: a mined transaction's delta is cleared even when the
    // transaction was never in the mempool.
    if (!mapTx.empty() || !mapNextTx.empty() || !m_fee_deltas.empty()) {
        for (const CTransactionRef& tx : vtx) {
            if (const auto it{mapTx.find(tx->GetHash())}; it != mapTx.end()) {
                removed.push_back(RemovedMempoolTransactionInfo{it->GetSharedTx(), it->GetFee(),
                                                                it->GetTxSize(), it->GetHeight()});
                // Children stay, because their parent is now confirmed rather than gone.
                EraseEntry(it, MemPoolRemovalReason::BLOCK);
            }
            RemoveConflictsOf(*tx);
            ClearDelta(tx->GetHash());
        }
    }
    // The rolling fee state is updated for every block, even when nothing was removed.
    m_rolling_fee_time = GetTimeSeconds();
    m_block_since_bump = true;
    ImproveOrdering("block");
    return removed;
}

void CTxMemPool::removeForReorg(const CChain& chain, const std::function<bool(txiter)>& filter)
{
    std::vector<const TxGraph::Ref*> to_remove;
    // Entries are collected first and erased afterwards, as erasing inside the loop would
    // invalidate the iterator.
    for (auto it{mapTx.begin()}; it != mapTx.end(); ++it) {
        if (filter(it)) to_remove.push_back(&*it);
    }
    if (!to_remove.empty()) {
        EraseRefs(m_txgraph->GetDescendantsOfAll(to_remove, Level::MAIN), MemPoolRemovalReason::REORG);
    }
    // Every survivor must have lock points valid on the new chain, so the filter has to select an
    // entry with stale ones or see them refreshed.
    for (auto it{mapTx.begin()}; it != mapTx.end(); ++it) {
        Assert(TestLockPointValidity(chain, it->GetLockPoints()));
    }
    ImproveOrdering("reorg");
}

int CTxMemPool::ExpireOlderThan(int64_t time)
{
    EntrySet expired;
    const auto& by_time{mapTx.get<2>()};
    // The index is sorted by entry time, so the walk stops at the first entry that is recent
    // enough. With a limit of 1000, an entry of time 999 expires and one of 1000 stays.
    for (auto it{by_time.begin()}; it != by_time.end() && it->GetTime() < time; ++it) {
        expired.insert(mapTx.project<0>(it));
    }
    EntrySet with_descendants;
    for (const txiter& it : expired)
        CollectDescendants(it, with_descendants);
    EraseSet(with_descendants, MemPoolRemovalReason::EXPIRY);
    // The count includes descendants that were not old themselves.
    return static_cast<int>(with_descendants.size());
}

void CTxMemPool::RelinkAfterDisconnect(const std::vector<Txid>& txids)
{
    // A transaction returned from a disconnected block may already have children in the mempool,
    // and LinkDependencies looks only at the parents of staged entries. The missing links are
    // added here, which can merge clusters beyond the limits; the trim below then evicts what the
    // graph gives up.
    for (auto txid{txids.rbegin()}; txid != txids.rend(); ++txid) {
        const auto parent{mapTx.find(*txid)};
        if (parent == mapTx.end()) continue;
        for (auto record{mapNextTx.lower_bound(COutPoint{*txid, 0})};
             record != mapNextTx.end() && record->first->hash == *txid; ++record) {
            const txiter childIter{record->second};
            Assert(childIter != mapTx.end());
            m_txgraph->InsertDependency(*parent, *childIter);
        }
    }
    EraseRefs(m_txgraph->TrimOversized(), MemPoolRemovalReason::SIZELIMIT);
}

bool CTxMemPool::FitsClusterLimits(const CTransactionRef& tx)
{
    LockGuard lock{m_mutex};
    // A trial run: the change set is never applied, and its destructor drops the staging on
    // return. It is declared after the lock and so destroyed while the lock is still held. No
    // other change set may be open.
    const auto changeset{OpenChangeSet()};
    changeset->AddTx(tx, 0, 0, 0, 0, false, 0, LockPoints{});
    return changeset->WithinClusterLimits();
}

void CTxMemPool::UpdateLockPoints(txiter it, const LockPoints& lock_points)
{
    // Changing the entry in place is possible because lock points are no part of the index keys,
    // which are txid, wtxid and time.
    Mutable(it).UpdateLockPoints(lock_points);
}

void CTxMemPool::ImproveOrdering(const char* after)
{
    // The work is bounded, so a large change may leave the ordering short of optimal. That is
    // logged and is not an error.
    if (!m_txgraph->ImproveLinearizations(POST_CHANGE_WORK)) {
        LogAtDebug(KzLog::MEMPOOL, "Mempool in non-optimal ordering after %s.\n", after);
    }
}
