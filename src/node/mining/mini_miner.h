// Bump fees for spending unconfirmed outputs. A child that spends an output
// of a mempool transaction must also pay for the part of that transaction's
// ancestry that would not be mined at the target rate on its own. The mini
// miner copies the clusters of the transactions that created the outpoints
// and simulates block building on the copy: packages that reach the target
// are mined and need no bump; what remains is bumped to the target.
//
// One MiniMiner answers one calculation; it holds the mempool lock only
// while copying.
#ifndef ZARNOCK_NODE_MINING_MINI_MINER_H
#define ZARNOCK_NODE_MINING_MINI_MINER_H

#include <common/policy/feerate.h>
#include <consensus/amount/amount.h>
#include <consensus/primitives/transaction.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

class CTxMemPool;

namespace node {

/** One copied mempool transaction. The package values cover the entry and
 *  its not-yet-mined ancestors. */
struct MiniMinerEntry
{
    CTransactionRef tx;
    int64_t own_size;
    int64_t package_size;
    CAmount own_fee;
    CAmount package_fee;
};

class MiniMiner
{
public:
    /** Copies, under the mempool lock, the clusters of the in-mempool
     *  transactions that created `outpoints`, leaving out the transactions
     *  that spend one of the outpoints and their descendants (a new spender
     *  would replace them). */
    MiniMiner(const CTxMemPool& mempool, const std::vector<COutPoint>& outpoints);

    /** One entry per distinct requested outpoint: the fee a spender must add
     *  so that the outpoint's unmined ancestry reaches `target`. Empty when
     *  the miner is not ready (used before, or nothing could be copied). */
    std::map<COutPoint, CAmount> ComputeBumpFees(const CFeeRate& target);

    /** The bump for spending all requested outpoints together; shared
     *  ancestors count once. Empty when the miner is not ready. */
    std::optional<CAmount> ComputeCombinedBumpFee(const CFeeRate& target);

private:
    using EntryIter = std::map<Txid, MiniMinerEntry>::iterator;

    /** Mines the best remaining package while it reaches `target`. */
    void SimulateBlock(const std::optional<CFeeRate>& target);
    /** The entries of `start` and of their not-yet-mined ancestors. */
    std::map<Txid, EntryIter> CollectPackage(const std::vector<EntryIter>& start);
    void RemovePackage(const std::map<Txid, EntryIter>& package);

    bool m_ready{true};
    std::set<Txid> m_to_be_replaced;
    std::map<Txid, std::vector<COutPoint>> m_requested_outpoints;
    std::map<COutPoint, CAmount> m_bump_fees;
    std::set<Txid> m_mined;
    std::map<Txid, MiniMinerEntry> m_entries_by_txid;
    std::vector<EntryIter> m_entries;
    std::map<Txid, std::vector<EntryIter>> m_descendants;
};

/** The mining order of two entries: higher effective fee rate first (the
 *  lower of the own and package rates, the larger pair on a tie), then the
 *  smaller effective size, then the lower txid. */
bool MinesBefore(const Txid& a_txid, const MiniMinerEntry& a, const Txid& b_txid, const MiniMinerEntry& b);

} // namespace node

#endif // ZARNOCK_NODE_MINING_MINI_MINER_H
