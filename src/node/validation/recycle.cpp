/*
 * Moves coins that reach the age limit into a shared pool and checks what each coinbase draws from
 * it. Connecting a block spends the expiring coins from the view and records them, with the
 * earlier pool balance, in the undo data. Disconnecting and replaying work from that record
 * instead of searching for the coins again. Miners get the largest permitted claim from the same
 * candidate search and the same cap, so a template and its later validation agree. The view
 * carries the shared state, both coins and pool balance, and expiry must follow the block's own
 * transactions.
 */
#include <node/validation/recycle.h>

#include <consensus/chain/chain.h>
#include <consensus/chain/coins.h>
#include <consensus/rules/merkle.h>
#include <node/blockstorage/blockmanager.h>
#include <node/coins/coinscache.h>
#include <node/coins/coinsview.h>

#include <algorithm>

namespace node::recycle {

namespace {

// A negative value turns into a huge unsigned one, so this single comparison checks both ends of
// the range.
bool InMoneyRange(CAmount value) { return static_cast<uint64_t>(value) <= static_cast<uint64_t>(MAX_MONEY); }

/** What the coinbase pays beyond the block reward; 0 when it pays less. */
CAmount ClaimOf(const CBlock& block, CAmount block_reward)
{
    // With a reward of 5,000,000,000, a coinbase paying 5,060,000,000 claims 60,000,000. An empty
    // block makes at() throw.
    return std::max<CAmount>(0, block.vtx.at(0)->GetValueOut() - block_reward);
}

} // namespace

bool IsActiveAtHeight(int height, const Consensus::Params& params)
{
    // Strictly above, so the genesis block's outputs never expire: with expiry_blocks at 100,
    // height 100 is inactive and height 101 expires the coins of height 1.
    return params.recycling_enabled && height > params.expiry_blocks;
}

// The result is only a candidate list: the block source also names outputs spent long ago, so
// callers look at each coin in the view. The set's ascending order carries over into the undo
// data, where HasExpectedUndo requires it.
std::set<COutPoint> GetExpiryCandidates(CCoinsViewCache& view, int origin_height, const CBlock* origin_block)
{
    if (origin_block == nullptr) return view.GetCoinsByHeight(static_cast<uint32_t>(origin_height));
    std::set<COutPoint> candidates;
    for (const auto& tx : origin_block->vtx) {
        for (uint32_t i = 0; i < tx->vout.size(); ++i) {
            if (!tx->vout[i].scriptPubKey.IsUnspendable()) candidates.emplace(tx->GetHash(), i);
        }
    }
    return candidates;
}

ExpiryResult ApplyExpiry(CCoinsViewCache& view, const CBlock& block, int height, CAmount block_reward,
                         RecycleUndo& undo, const Consensus::Params& params, const CBlock* origin_block,
                         std::vector<COutPoint>* expired)
{
    undo = RecycleUndo{};
    const int origin{height - params.expiry_blocks};
    if (origin < 1) {
        return ClaimOf(block, block_reward) > 0 ? ExpiryResult::PREMATURE_CLAIM : ExpiryResult::OK;
    }
    undo.active = true;
    // Saved before anything changes, as UndoExpiry restores this figure directly instead of
    // working back from the claim.
    undo.pool_before = view.GetRecyclePool();
    CAmount expired_total{0};
    for (const COutPoint& outpoint : GetExpiryCandidates(view, origin, origin_block)) {
        const Coin& coin{view.GetCoinRef(outpoint)};
        // Skips coins already spent, by this block or earlier, and an outpoint whose present coin
        // dates from another height.
        if (coin.IsSpent() || coin.nHeight != static_cast<uint32_t>(origin)) continue;
        Coin moved;
        if (!view.SpendCoin(outpoint, &moved)) return ExpiryResult::SPEND_FAILED;
        expired_total += moved.out.nValue;
        if (expired) expired->push_back(outpoint);
        undo.expired.push_back(ExpiredCoin{outpoint, std::move(moved)});
    }
    const CAmount available{undo.pool_before + expired_total};
    const CAmount claim{ClaimOf(block, block_reward)};
    // A pool of 30,000,000 plus 50,000,000 expired allows a claim of 80,000,000; from 250,000,000
    // only 100,000,000 may be taken. On failure the expired coins have already left the view,
    // though the pool balance has not changed.
    if (std::min(available, MAX_RECYCLE_REWARD) < claim) return ExpiryResult::EXCESSIVE_CLAIM;
    view.SetRecyclePool(available - claim);
    return ExpiryResult::OK;
}

DisconnectResult UndoExpiry(CCoinsViewCache& view, int height, const RecycleUndo* undo,
                            const Consensus::Params& params)
{
    if (height <= params.expiry_blocks) {
        return undo != nullptr && undo->active ? DisconnectResult::FAILED : DisconnectResult::OK;
    }
    if (undo == nullptr || !undo->active) return DisconnectResult::FAILED;
    if (!InMoneyRange(undo->pool_before)) return DisconnectResult::FAILED;
    view.SetRecyclePool(undo->pool_before);
    DisconnectResult result{DisconnectResult::OK};
    for (const ExpiredCoin& entry : undo->expired) {
        // Checked first because the insert must be told that it may overwrite. An existing coin is
        // replaced and the loop goes on, so the remaining coins are restored too.
        const bool existed{view.HaveCoin(entry.outpoint)};
        view.InsertCoin(entry.outpoint, Coin{entry.coin}, existed);
        if (existed) result = DisconnectResult::UNCLEAN;
    }
    return result;
}

// Checks the whole record and the claim before its first write, so a false result leaves the view
// as it was.
bool ReapplyExpiry(CCoinsViewCache& view, const CBlock& block, int height, CAmount block_reward,
                   const RecycleUndo* undo, const Consensus::Params& params)
{
    if (height <= params.expiry_blocks) return block.vtx.at(0)->GetValueOut() <= block_reward;
    if (undo == nullptr || !undo->active) return false;
    CAmount available{undo->pool_before};
    if (!InMoneyRange(available)) return false;
    for (const ExpiredCoin& entry : undo->expired) {
        const CAmount value{entry.coin.out.nValue};
        // Subtracting on the right avoids an overflowing sum; `available` never exceeds MAX_MONEY,
        // so the difference is never negative.
        if (!InMoneyRange(value) || value > MAX_MONEY - available) return false;
        available += value;
    }
    const CAmount claim{ClaimOf(block, block_reward)};
    if (std::min(available, MAX_RECYCLE_REWARD) < claim) return false;
    // The result is ignored: in a replay the view may already lack some of these coins.
    for (const ExpiredCoin& entry : undo->expired)
        view.SpendCoin(entry.outpoint);
    // Computed from the undo record, not from the view's present balance, so replaying the block
    // twice gives the same pool.
    view.SetRecyclePool(available - claim);
    return true;
}

bool HasExpectedUndo(const CBlockUndo& undo, int height, size_t tx_count, const Consensus::Params& params)
{
    // The coinbase spends no coins and has no undo entry, so three transactions need exactly two.
    if (tx_count == 0 || tx_count != undo.tx_undos.size() + 1) return false;
    const RecycleUndo& recycle{undo.recycle};
    if (!IsActiveAtHeight(height, params)) {
        return !recycle.active && recycle.pool_before == 0 && recycle.expired.empty();
    }
    if (!recycle.active || !InMoneyRange(recycle.pool_before)) return false;
    const uint32_t origin{static_cast<uint32_t>(height - params.expiry_blocks)};
    CAmount running{recycle.pool_before};
    for (size_t i = 0; i < recycle.expired.size(); ++i) {
        const ExpiredCoin& entry{recycle.expired[i]};
        if (entry.coin.IsSpent() || entry.coin.out.scriptPubKey.IsUnspendable()) return false;
        if (entry.coin.nHeight != origin) return false;
        // Strictly ascending outpoints, which also rules out a coin listed twice and thus counted
        // twice.
        if (i > 0 && !(recycle.expired[i - 1].outpoint < entry.outpoint)) return false;
        const CAmount value{entry.coin.out.nValue};
        if (!InMoneyRange(value) || value > MAX_MONEY - running) return false;
        running += value;
    }
    return true;
}

// Here the view does not yet reflect the new block, so its inputs are collected and left out by
// hand. With 20,000,000 in the pool and coins of 50,000,000 and 40,000,000 expiring, a block that
// spends the second may claim 70,000,000.
CAmount ComputeRecycleReward(CCoinsViewCache& view, const CBlock& new_block, int height,
                             const Consensus::Params& params, const CBlock* origin_block)
{
    CAmount reward{view.GetRecyclePool()};
    const int origin{height - params.expiry_blocks};
    if (origin > 0) {
        std::set<COutPoint> spent_by_block;
        for (const auto& tx : new_block.vtx) {
            // A template under construction holds an empty coinbase slot.
            if (!tx || tx->IsCoinBase()) continue;
            for (const CTxIn& in : tx->vin)
                spent_by_block.insert(in.prevout);
        }
        for (const COutPoint& outpoint : GetExpiryCandidates(view, origin, origin_block)) {
            const Coin& coin{view.GetCoinRef(outpoint)};
            if (coin.IsSpent() || coin.nHeight != static_cast<uint32_t>(origin)) continue;
            if (spent_by_block.contains(outpoint)) continue;
            reward += coin.out.nValue;
        }
    }
    return std::min(reward, MAX_RECYCLE_REWARD);
}

CAmount GetPoolBalance(const CCoinsView& view) { return view.GetRecyclePool(); }

bool CanComputeRecycleForBlock(const BlockManager& blockman, const Consensus::Params& params,
                               RecycleMode mode, CBlock& origin_block, const CBlockIndex* parent)
{
    if (!params.recycling_enabled || mode == RecycleMode::INDEX) return true;
    if (parent == nullptr) return true;
    // A parent at height 149 and expiry_blocks of 100 give origin 50, the height that the block at
    // 150 expires.
    const int origin{parent->nHeight + 1 - params.expiry_blocks};
    if (origin <= 0) return true;
    const CBlockIndex* ancestor{parent->GetAncestor(origin)};
    if (ancestor == nullptr || !blockman.ReadBlock(origin_block, *ancestor)) return false;
    bool mutated{false};
    // The transactions are hashed again because outpoints come from them. The mutation flag is
    // needed as well, since a list with duplicated transactions can yield the same root.
    const uint256 root{ComputeBlockTxMerkleRoot(origin_block, &mutated)};
    return root == origin_block.hashMerkleRoot && !mutated;
}

} // namespace node::recycle
