// The mempool after a reorganisation: the transactions of the disconnected
// blocks are offered again, oldest first, and whatever the new tip can no
// longer take in its next block leaves with its descendants.
#include <node/validation/chainstate.h>

#include <consensus/chain/coins.h>
#include <consensus/rules/consensus.h>
#include <node/mempool/coins_view_mempool.h>
#include <node/mempool/txmempool.h>
#include <node/validation/disconnected_transactions.h>
#include <node/validation/mempool_accept.h>
#include <util/base/check.h>
#include <util/time/time.h>

#include <list>
#include <optional>
#include <vector>

namespace {

/** Whether the entry cannot be in the block after the tip: not final, its
 *  relative lock times unmet, or a confirmed coinbase it spends immature.
 *  Lock points that the new chain invalidated are computed again and kept
 *  when they hold. */
bool MustLeaveAfterReorg(Chainstate& chainstate, CTxMemPool& pool, CTxMemPool::txiter it)
    EXCLUSIVE_LOCKS_REQUIRED(pool.m_mutex)
{
    AssertLockHeld(cs_main);
    CBlockIndex* tip{Assert(chainstate.m_chain.Tip())};
    const CTransaction& tx{it->GetTx()};
    if (!IsFinalForNextBlock(*tip, tx)) return true;

    if (TestLockPointValidity(chainstate.m_chain, it->GetLockPoints())) {
        if (!SequenceLocksPassAtTip(tip, it->GetLockPoints())) return true;
    } else {
        const CCoinsViewMemPool view_mempool{&chainstate.CoinsTip(), pool};
        const std::optional<LockPoints> lock_points{CalculateLockPointsAtTip(tip, view_mempool, tx)};
        if (!lock_points || !SequenceLocksPassAtTip(tip, *lock_points)) return true;
        pool.UpdateLockPoints(it, *lock_points);
    }

    if (it->GetSpendsCoinbase()) {
        const int next_height{tip->nHeight + 1};
        for (const CTxIn& in : tx.vin) {
            if (pool.exists(in.prevout.hash)) continue;
            const Coin& coin{chainstate.CoinsTip().GetCoinRef(in.prevout)};
            Assert(!coin.IsSpent());
            if (coin.IsCoinBase() && next_height - static_cast<int>(coin.nHeight) < COINBASE_MATURITY) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

void Chainstate::MaybeUpdateMempoolForReorg(DisconnectedBlockTransactions& disconnectpool,
                                            bool add_to_mempool)
{
    if (!m_mempool) return;
    CTxMemPool& pool{*m_mempool};
    // Called from block connection and disconnection, which hold the
    // mempool lock after cs_main.
    AssertLockHeld(pool.m_mutex);
    const std::list<CTransactionRef> queued{disconnectpool.TakeAll()};
    std::vector<Txid> readded;
    // From the back: the earliest-confirmed first, so parents come before
    // their children.
    for (auto it{queued.rbegin()}; it != queued.rend(); ++it) {
        const CTransactionRef& tx{*it};
        const bool kept{add_to_mempool && !tx->IsCoinBase() &&
                        AcceptToMemoryPool(*this, tx, GetTimeSeconds(), /*bypass_limits=*/true,
                                           /*test_accept=*/false)
                                .m_result_type == MempoolAcceptResult::ResultType::VALID};
        if (!kept) {
            pool.RemoveWithDescendants(*tx, MemPoolRemovalReason::REORG);
        } else if (pool.exists(tx->GetHash())) {
            readded.push_back(tx->GetHash());
        }
    }
    pool.RelinkAfterDisconnect(readded);
    pool.removeForReorg(m_chain,
                        [&](CTxMemPool::txiter entry) EXCLUSIVE_LOCKS_REQUIRED(pool.m_mutex) {
                            return MustLeaveAfterReorg(*this, pool, entry);
                        });
    LimitMempoolSize(pool, CoinsTip());
}
