// Moving a coins view back over a block from its undo data, forward again
// without checks, and the replay that repairs an interrupted flush.
#include <node/validation/chainstate.h>

#include <common/chainparams/chainparams.h>
#include <consensus/chain/chain.h>
#include <consensus/chain/undo.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/undo_data.h>
#include <node/coins/coinscache.h>
#include <node/kernel/notifications.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/contextual_checks.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/strings/translation.h>

#include <stdexcept>

namespace {

// Two historical blocks whose coinbase outputs are excused from the exact
// match on disconnect; they never occur here, but the rule names them.
const uint256 DISCONNECT_EXCEPTION_91722{
    HashFromHex("3d9a27c5b1e04f68a2c4e6f80b1d3f5a7c9e0b2d4f6a8c1e3f5a7b9d0c2e4f61").value()};
const uint256 DISCONNECT_EXCEPTION_91812{
    HashFromHex("0f2e4d6c8b1a3f5e7d9c0b2a4f6e8d1c3b5a7f9e0d2c4b6a8f1e3d5c7b9a0e23").value()};

// Height and hash must both match, so another block at one of these heights gets no exemption.
bool IsDisconnectExceptionBlock(const CBlockIndex& block)
{
    return (block.nHeight == 91722 && block.GetBlockHash() == DISCONNECT_EXCEPTION_91722) ||
           (block.nHeight == 91812 && block.GetBlockHash() == DISCONNECT_EXCEPTION_91812);
}

constexpr int REPLAY_LOG_INTERVAL{10000};

} // namespace

// Puts one spent output back into the view. UNCLEAN means that a coin was still present at the
// outpoint and has been replaced; FAILED means that nothing was inserted.
DisconnectResult RestoreSpentCoin(Coin&& undo, CCoinsViewCache& view, const COutPoint& outpoint)
{
    // Must be read before the insertion, which would make the answer true in every case. It also
    // tells InsertCoin whether an overwrite is expected.
    const bool clean{!view.HaveCoin(outpoint)};
    // A height of 0 marks an undo record without height and coinbase flag. Outputs of one
    // transaction share both, so they are borrowed from an unspent sibling; with no sibling left
    // they cannot be recovered.
    if (undo.nHeight == 0) {
        const Coin& alternate{FindCoinByTxid(view, outpoint.hash)};
        if (alternate.IsSpent()) return DisconnectResult::FAILED;
        undo.nHeight = alternate.nHeight;
        undo.fCoinBase = alternate.fCoinBase;
    }
    view.InsertCoin(outpoint, std::move(undo), !clean);
    return clean ? DisconnectResult::OK : DisconnectResult::UNCLEAN;
}

// Undoes the block directly in the given view, so FAILED can leave the view half changed and the
// caller must then drop it. UNCLEAN means that the work was completed but the view did not hold
// exactly what the block should have left. The best block moves to the parent only at the end.
DisconnectResult Chainstate::DisconnectBlock(const CBlock& block, const CBlockIndex* pindex,
                                             CCoinsViewCache& view)
{
    const Consensus::Params& params{m_chainman.GetConsensus()};
    CBlockUndo blockundo;
    if (!m_blockman.ReadBlockUndo(blockundo, *pindex)) {
        LogAtError("DisconnectBlock(): failure reading undo data\n");
        return DisconnectResult::FAILED;
    }
    // The lookup of tx_undos by i - 1 below relies on this check of the undo data against the
    // transaction count.
    if (!node::recycle::HasExpectedUndo(blockundo, pindex->nHeight, block.vtx.size(), params)) {
        LogAtError("DisconnectBlock(): block and undo data inconsistent\n");
        return DisconnectResult::FAILED;
    }
    bool clean{true};
    const bool exception{IsDisconnectExceptionBlock(*pindex)};
    // Goes backwards because a transaction may spend an output of an earlier one in the same
    // block. If transaction 2 spends from transaction 1, undoing 2 restores that output and
    // undoing 1 then removes it; the other order would leave it behind. The decrement inside the
    // condition lets the unsigned index reach 0 without wrapping.
    for (size_t i = block.vtx.size(); i-- > 0;) {
        const CTransaction& tx{*block.vtx[i]};
        const bool is_coinbase{i == 0};
        for (uint32_t o = 0; o < tx.vout.size(); ++o) {
            // Such outputs are not kept in the coins view, so looking for one would wrongly mark
            // the block unclean.
            if (tx.vout[o].scriptPubKey.IsUnspendable()) continue;
            Coin coin;
            const bool spent{view.SpendCoin(COutPoint{tx.GetHash(), o}, &coin)};
            const bool matches{spent && tx.vout[o] == coin.out &&
                               coin.nHeight == static_cast<uint32_t>(pindex->nHeight) &&
                               coin.IsCoinBase() == is_coinbase};
            // A mismatch does not stop the work, since the output is gone from the view either
            // way; it only lowers the final result.
            if (!matches && !(is_coinbase && exception)) clean = false;
        }
        // The coinbase spends no coins and has no undo entry, so transaction 1 uses tx_undos[0].
        if (is_coinbase) continue;
        CTxUndo& txundo{blockundo.tx_undos[i - 1]};
        if (txundo.spent_coins.size() != tx.vin.size()) {
            LogAtError("DisconnectBlock(): transaction and undo data inconsistent\n");
            return DisconnectResult::FAILED;
        }
        // Backwards again, so that a record without height can find its sibling. If inputs 0 and 1
        // spend outputs of one transaction and only record 1 has the height, coin 1 is back in the
        // view when record 0 needs it. Each record is moved from, so blockundo cannot be reused
        // afterwards.
        for (size_t j = tx.vin.size(); j-- > 0;) {
            const DisconnectResult res{
                RestoreSpentCoin(std::move(txundo.spent_coins[j]), view, tx.vin[j].prevout)};
            if (res == DisconnectResult::FAILED) return DisconnectResult::FAILED;
            if (res == DisconnectResult::UNCLEAN) clean = false;
        }
    }
    if (params.recycling_enabled) {
        const DisconnectResult res{
            node::recycle::UndoExpiry(view, pindex->nHeight, &blockundo.recycle, params)};
        if (res == DisconnectResult::FAILED) {
            LogAtError("DisconnectBlock(): invalid recycle undo data\n");
            return DisconnectResult::FAILED;
        }
        if (res == DisconnectResult::UNCLEAN) clean = false;
    }
    view.SetBestBlockHash(pindex->pprev == nullptr ? uint256{} : pindex->pprev->GetBlockHash());
    return clean ? DisconnectResult::OK : DisconnectResult::UNCLEAN;
}

// Applies a block's spends and new coins without validating it. The view may already contain part
// of the block's effects, so each step has to tolerate being repeated. The best block is left to
// the caller.
bool Chainstate::RollforwardBlock(const CBlockIndex* pindex, CCoinsViewCache& view)
{
    const Consensus::Params& params{m_chainman.GetConsensus()};
    CBlock block;
    if (!m_blockman.ReadBlock(block, *pindex)) {
        LogAtError("ReplayBlock(): ReadBlock failed at %d, hash=%s\n", pindex->nHeight,
                   pindex->GetBlockHash().HexText());
        return false;
    }
    const bool recycling{params.recycling_enabled};
    CBlockUndo blockundo;
    // Undo data is needed only for the fees that go into the recycling step. Spent amounts come
    // from it because the coins themselves may already be missing from the view.
    if (recycling) {
        if (!m_blockman.ReadBlockUndo(blockundo, *pindex)) {
            LogAtError("ReplayBlock(): ReadBlockUndo failed at %d, hash=%s\n", pindex->nHeight,
                       pindex->GetBlockHash().HexText());
            return false;
        }
        if (!node::recycle::HasExpectedUndo(blockundo, pindex->nHeight, block.vtx.size(), params)) {
            LogAtError("ReplayBlock(): block and undo data inconsistent\n");
            return false;
        }
    }
    CAmount fees{0};
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        const CTransaction& tx{*block.vtx[i]};
        if (!tx.IsCoinBase()) {
            if (recycling) {
                // For a first transaction that is not a coinbase, i - 1 wraps to the largest
                // size_t, and this test rejects that too.
                if (i - 1 >= blockundo.tx_undos.size()) return false;
                const CTxUndo& txundo{blockundo.tx_undos[i - 1]};
                if (txundo.spent_coins.size() != tx.vin.size()) return false;
                // Adds what the transaction spent and then takes off what it pays out: coins of 30
                // and 20 with outputs of 49 raise the fees by 1.
                for (const Coin& coin : txundo.spent_coins)
                    fees += coin.out.nValue;
                fees -= tx.GetValueOut();
            }
            // The result is ignored, since the interrupted flush may have removed the coin
            // already.
            for (const CTxIn& in : tx.vin)
                view.SpendCoin(in.prevout);
        }
        // Overwriting is checked for because some of these outputs may have been written before
        // the interruption.
        AddTransactionCoins(view, tx, pindex->nHeight, /*check_for_overwrite=*/true);
    }
    if (!recycling) return true;
    const CAmount block_reward{fees + ComputeBlockSubsidy(pindex->nHeight, params)};
    return node::recycle::ReapplyExpiry(view, block, pindex->nHeight, block_reward, &blockundo.recycle,
                                        params);
}

bool Chainstate::ReplayBlocks()
{
    MainLock lock{cs_main};
    return ReplayBlocks(CoinsDB());
}

// Finishes an interrupted flush by rolling back from the old tip to the fork and forward to the
// new tip. All changes gather in the cache and reach the database only through the final Flush, so
// an early return leaves the recorded heads in place for another attempt.
bool Chainstate::ReplayBlocks(CCoinsView& db)
{
    MainLock lock{cs_main};
    CCoinsViewCache cache{&db};
    kernel::Notifications& notifications{m_chainman.GetNotifications()};

    const std::vector<uint256> heads{db.GetFlushHeads()};
    // No heads means that no flush was interrupted. Otherwise there must be two: the tip being
    // moved to, then the tip being left.
    if (heads.empty()) return true;
    if (heads.size() != 2) {
        LogAtError("ReplayBlocks(): unknown inconsistent state\n");
        return false;
    }
    const TranslatableLiteral title{"Replaying blocks…"};
    notifications.progressUpdate(BilingualFromLiteral(title), 0, false);
    LogAtInfo("Replaying blocks");

    const CBlockIndex* new_tip{m_blockman.LookupBlockIndex(heads[0])};
    if (new_tip == nullptr) {
        LogAtError("ReplayBlocks(): reorganization to unknown block requested\n");
        return false;
    }
    const CBlockIndex* old_tip{nullptr};
    const CBlockIndex* fork{nullptr};
    // A null second hash means that the flush started from an empty database, so there is nothing
    // to roll back and fork stays null.
    if (!heads[1].IsNull()) {
        old_tip = m_blockman.LookupBlockIndex(heads[1]);
        if (old_tip == nullptr) {
            LogAtError("ReplayBlocks(): reorganization from unknown block requested\n");
            return false;
        }
        fork = Assert(FindLastCommonAncestor(old_tip, new_tip));
    }
    // Without a fork the forward pass starts at height 1, so the genesis block is not applied.
    const int fork_height{fork ? fork->nHeight : 0};

    if (old_tip != fork) {
        LogAtInfo("Rolling back from %s (%i to %i)", old_tip->GetBlockHash().HexText(), old_tip->nHeight,
                  fork_height);
        for (const CBlockIndex* index{old_tip}; index != fork; index = index->pprev) {
            if (index->nHeight == 0) continue;
            CBlock block;
            if (!m_blockman.ReadBlock(block, *index)) {
                LogAtError("RollbackBlock(): ReadBlock() failed at %d, hash=%s\n", index->nHeight,
                           index->GetBlockHash().HexText());
                return false;
            }
            if (index->nHeight % REPLAY_LOG_INTERVAL == 0) {
                LogAtInfo("Rolling back %s (%i)", index->GetBlockHash().HexText(), index->nHeight);
            }
            // UNCLEAN is accepted here: the block may have been only partly written, and removing
            // a missing coin or rewriting a present one still ends in the state before the block.
            if (DisconnectBlock(block, index, cache) == DisconnectResult::FAILED) {
                LogAtError("RollbackBlock(): DisconnectBlock failed at %d, hash=%s\n", index->nHeight,
                           index->GetBlockHash().HexText());
                return false;
            }
        }
        LogAtInfo("Rolled back to %s", fork ? fork->GetBlockHash().HexText() : uint256{}.HexText());
    }
    // Skipped when the new tip is the fork itself, which also keeps the percentage below from
    // dividing by zero.
    if (fork_height < new_tip->nHeight) {
        LogAtInfo("Rolling forward to %s (%i to %i)", new_tip->GetBlockHash().HexText(), fork_height,
                  new_tip->nHeight);
        for (int height = fork_height + 1; height <= new_tip->nHeight; ++height) {
            // Entries link only to their parents, so the block at each height is looked up from
            // the new tip to stay on its branch.
            const CBlockIndex* index{Assert(new_tip->GetAncestor(height))};
            if (height % REPLAY_LOG_INTERVAL == 0) {
                LogAtInfo("Rolling forward %s (%i)", index->GetBlockHash().HexText(), height);
            }
            // With the fork at 100 and the new tip at 300, height 150 reports 25 percent.
            notifications.progressUpdate(
                BilingualFromLiteral(title),
                static_cast<int>((height - fork_height) * 100LL / (new_tip->nHeight - fork_height)), false);
            if (!RollforwardBlock(index, cache)) return false;
        }
        LogAtInfo("Rolled forward to %s", new_tip->GetBlockHash().HexText());
    }
    // RollforwardBlock does not move the best block, so it has to be set before the flush writes
    // it out.
    cache.SetBestBlockHash(new_tip->GetBlockHash());
    cache.Flush();
    notifications.progressUpdate(bilingual_str{}, 100, false);
    return true;
}
