// What the node holds that a payment the mempool refused can never get past:
// a mempool or block transaction spending one of its coins, or a parent that
// such a spend has put out of reach for good.
#include <wallet/wallet/wallet.h>

#include <consensus/chain/coins.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wallet {

namespace {

//! A chain of unconfirmed parents longer than this is not followed further.
constexpr int MAX_PARENT_DEPTH{100};

} // namespace

bool CWallet::ParentInNodeChain(const CWalletTx& parent) const
{
    // The wallet's own record of the block, when the node's chain has it.
    if (const auto* confirmed{parent.state<TxStateConfirmed>()}) {
        bool active{false};
        if (chain().findBlock(confirmed->confirmed_block_hash,
                              interfaces::FoundBlock().inActiveChain(active)) &&
            active) {
            return true;
        }
    }
    // A block the wallet has not processed yet: an output of it unspent in
    // the node's chain.
    std::vector<COutPoint> outputs;
    for (uint32_t n = 0; n < parent.GetTx()->vout.size(); ++n)
        outputs.emplace_back(parent.GetHash(), n);
    return !chain().findCoinConfirmationBlocks(outputs).empty();
}

std::optional<std::string> CWallet::NodeHeldConflictOf(const CTransaction& tx,
                                                       const std::optional<Txid>& replaces_txid) const
{
    AssertLockHeld(m_wallet_mutex);
    std::set<Txid> visited;
    return NodeHeldConflictOfInputs(tx, replaces_txid, visited, 0);
}

std::optional<std::string> CWallet::NodeHeldConflictOfInputs(const CTransaction& tx,
                                                             const std::optional<Txid>& replaces_txid,
                                                             std::set<Txid>& visited, int depth) const
{
    AssertLockHeld(m_wallet_mutex);
    if (depth > MAX_PARENT_DEPTH || !visited.insert(tx.GetHash()).second) return std::nullopt;
    for (const CTxIn& txin : tx.vin) {
        // The mempool's own spender is asked for: the wallet may not have
        // heard of it yet.
        if (const std::optional<Txid> spender{chain().findMempoolSpender(txin.prevout)}) {
            if (*spender == tx.GetHash() || *spender == replaces_txid) continue;
            return std::string{"a coin that transaction "} + spender->HexText() +
                   (GetWalletTx(*spender) ? " of this wallet" : "") + " spends";
        }
        std::map<COutPoint, Coin> coins{{txin.prevout, Coin{}}};
        chain().lookupCoins(coins);
        if (!coins.at(txin.prevout).IsSpent()) continue;
        // Neither the chain nor the mempool has the coin. Its parent, when
        // in a block of the node's chain, had it spent by another block.
        const CWalletTx* parent{GetWalletTx(txin.prevout.hash)};
        if (parent == nullptr || chain().hasMempoolTransaction(parent->GetHash())) continue;
        if (ParentInNodeChain(*parent)) return std::string{"a coin that a block spends"};
        if (parent->isConfirmed()) continue;
        // A parent outside both may simply not have been offered yet, or may
        // be out of reach for good because a coin of its own is spent.
        if (const std::optional<std::string> inner{
                NodeHeldConflictOfInputs(*parent->GetTx(), std::nullopt, visited, depth + 1)}) {
            return "a coin of transaction " + parent->GetHash().HexText() + ", which spends " + *inner;
        }
    }
    return std::nullopt;
}

} // namespace wallet
