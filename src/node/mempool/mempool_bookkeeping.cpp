// Fee deltas set by users, the set of local transactions not yet
// announced, and the flag of the start-up load.
#include <node/mempool/txmempool.h>

#include <consensus/amount/moneystr.h>
#include <util/base/overflow.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>

// Deltas add up per txid, and the transaction need not be in the mempool: the sum waits in
// m_fee_deltas until ChangeSet::AddTx picks it up through ApplyStoredDelta.
void CTxMemPool::PrioritiseTransaction(const Txid& txid, CAmount delta)
{
    LockGuard lock{m_mutex};
    // The lookup creates a zero entry for an unknown txid. The zero case below erases it again, so
    // +500 followed by -500 leaves no entry behind.
    CAmount& stored{m_fee_deltas[txid]};
    stored = SaturatingAdd(stored, delta);
    const auto it{mapTx.find(txid)};
    const bool in_mempool{it != mapTx.end()};
    if (in_mempool) {
        // The stored delta and the modified fee saturate separately: after a
        // clamp they may disagree, and nothing reconciles them.
        Mutable(it).UpdateModifiedFee(delta);
        // The graph orders by the fee it was last told, so it has to hear of the new modified fee
        // as well.
        m_txgraph->UpdateTransactionFee(*it, it->GetModifiedFee());
        ++m_update_counter;
    }
    // Copied because `stored` refers into the map and dangles once the entry is erased.
    const CAmount new_delta{stored};
    if (new_delta == 0) {
        m_fee_deltas.erase(txid);
        LogAtInfo("PrioritiseTransaction: %s (%sin mempool) delta cleared\n", txid.ToReversedHex(),
                  in_mempool ? "" : "not ");
    } else {
        LogAtInfo("PrioritiseTransaction: %s (%sin mempool) fee += %s, new delta=%s\n", txid.ToReversedHex(),
                  in_mempool ? "" : "not ", FormatAmount(delta), FormatAmount(new_delta));
    }
}

// Adds to `value` and leaves it alone when no delta is stored. It takes no lock itself; AddTx
// calls it with the mutex held.
void CTxMemPool::ApplyStoredDelta(const Txid& txid, CAmount& value) const
{
    const auto it{m_fee_deltas.find(txid)};
    if (it != m_fee_deltas.end()) value += it->second;
}

void CTxMemPool::ClearDelta(const Txid& txid) { m_fee_deltas.erase(txid); }

std::vector<FeeDeltaInfo> CTxMemPool::ListDeltas() const
{
    LockGuard lock{m_mutex};
    std::vector<FeeDeltaInfo> out;
    out.reserve(m_fee_deltas.size());
    for (const auto& [txid, delta] : m_fee_deltas) {
        const auto it{mapTx.find(txid)};
        const bool in_mempool{it != mapTx.end()};
        out.push_back(FeeDeltaInfo{in_mempool, delta,
                                   in_mempool ? std::optional<CAmount>{it->GetModifiedFee()} : std::nullopt,
                                   txid});
    }
    return out;
}

void CTxMemPool::AddUnbroadcastTx(const Txid& txid)
{
    LockGuard lock{m_mutex};
    // An id outside the mempool is ignored. Together with the removal in EraseEntry, this keeps
    // ids of departed transactions out of the set.
    if (mapTx.find(txid) != mapTx.end()) m_unbroadcast.insert(txid);
}

void CTxMemPool::RemoveUnbroadcastTx(const Txid& txid, bool unchecked)
{
    LockGuard lock{m_mutex};
    // EraseEntry calls this for every entry it removes, announced or not, so a missing id is
    // normal and is not logged.
    if (m_unbroadcast.erase(txid) != 0) {
        LogAtDebug(KzLog::MEMPOOL, "Removed %s from set of unbroadcast txns%s\n", txid.ToReversedHex(),
                   unchecked ? " before confirmation that txn was sent out" : "");
    }
}

std::set<Txid> CTxMemPool::GetUnbroadcastTxs() const
{
    LockGuard lock{m_mutex};
    // The caller gets a copy, which it can walk after the lock is released.
    return m_unbroadcast;
}

bool CTxMemPool::IsUnbroadcastTx(const Txid& txid) const
{
    LockGuard lock{m_mutex};
    return m_unbroadcast.count(txid) != 0;
}

bool CTxMemPool::InitialLoadFinished() const
{
    LockGuard lock{m_mutex};
    // Reports the value last given to SetInitialLoadFinished; it is not derived from the mempool's
    // contents.
    return m_load_attempted;
}

void CTxMemPool::SetInitialLoadFinished(bool finished)
{
    LockGuard lock{m_mutex};
    m_load_attempted = finished;
}
