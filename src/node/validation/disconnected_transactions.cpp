/*
 * Holds the transactions of disconnected blocks in a memory-bounded queue, with a map from txid to
 * queue position for quick removal. Blocks are expected from the tip downwards, and each is queued
 * back to front, so the newest transactions sit at the front and are evicted first. The queue, the
 * map and the running size total must change together.
 */
#include <node/validation/disconnected_transactions.h>

#include <node/mempool/mempool_entry.h>
#include <util/base/check.h>
#include <util/base/memusage.h>

namespace {

//! A hash-map node: the link, the cached hash, the txid and the iterator.
constexpr size_t MAP_ENTRY_USAGE{64};
//! A list node: two links and the shared reference.
constexpr size_t LIST_NODE_USAGE{48};

} // namespace

// The owner must empty the queue first, for example through TakeAll or Clear.
DisconnectedBlockTransactions::~DisconnectedBlockTransactions()
{
    Assert(queuedTx.empty());
    Assert(iters_by_txid.empty());
    Assert(cachedInnerUsage == 0);
}

size_t DisconnectedBlockTransactions::DynamicMemoryUsage() const
{
    return cachedInnerUsage + MAP_ENTRY_USAGE * iters_by_txid.size() +
           memusage::BucketArrayUsage(iters_by_txid) + LIST_NODE_USAGE * queuedTx.size();
}

std::vector<CTransactionRef>
DisconnectedBlockTransactions::AddBlockTransactions(const std::vector<CTransactionRef>& vtx)
{
    iters_by_txid.reserve(iters_by_txid.size() + vtx.size());
    for (auto it{vtx.rbegin()}; it != vtx.rend(); ++it) {
        const auto position{queuedTx.insert(queuedTx.end(), *it)};
        const bool inserted{iters_by_txid.emplace((*it)->GetHash(), position).second};
        // A txid may be queued only once, or the map would lose track of a list node.
        Assert(inserted);
        cachedInnerUsage += TransactionMemoryUsage(**it);
    }
    return TrimToLimit();
}

std::vector<CTransactionRef> DisconnectedBlockTransactions::TrimToLimit()
{
    std::vector<CTransactionRef> evicted;
    while (!queuedTx.empty() && DynamicMemoryUsage() > m_memory_limit) {
        evicted.push_back(queuedTx.front());
        cachedInnerUsage -= TransactionMemoryUsage(*queuedTx.front());
        iters_by_txid.erase(queuedTx.front()->GetHash());
        queuedTx.pop_front();
    }
    return evicted;
}

void DisconnectedBlockTransactions::removeForBlock(const std::vector<CTransactionRef>& vtx)
{
    // The common case: a block added on the tip with nothing disconnected.
    if (queuedTx.empty()) return;
    for (const auto& tx : vtx) {
        const auto it{iters_by_txid.find(tx->GetHash())};
        if (it == iters_by_txid.end()) continue;
        // The size is subtracted before the erase, which invalidates the iterator.
        cachedInnerUsage -= TransactionMemoryUsage(**it->second);
        queuedTx.erase(it->second);
        iters_by_txid.erase(it);
    }
}

std::list<CTransactionRef> DisconnectedBlockTransactions::TakeAll()
{
    std::list<CTransactionRef> taken{std::move(queuedTx)};
    // The map's iterators now refer to nodes owned by the returned list, so they must be dropped.
    Clear();
    return taken;
}

void DisconnectedBlockTransactions::Clear()
{
    cachedInnerUsage = 0;
    iters_by_txid.clear();
    queuedTx.clear();
}
