// Full blocks entering the node: the decision whether a block is worth
// storing, its checks, the write to the block files and the bookkeeping that
// makes it a tip candidate; the genesis block on a fresh data directory; and
// the test of a block on the current tip without storing it.
#include <node/validation/chainstate.h>

#include <common/chainparams/chainparams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/kernel/fatal_error.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/block_checks.h>
#include <node/validation/contextual_checks.h>
#include <util/base/check.h>
#include <util/base/version.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/translation.h>

#include <deque>
#include <stdexcept>

namespace {
//! Unrequested blocks further ahead of the tip than this are not stored.
constexpr int MIN_BLOCKS_TO_KEEP_AHEAD{MIN_BLOCKS_TO_KEEP};

// The number of transactions from the genesis block up to and including this entry. With 3
// transactions here and 100 up to the parent it gives 103. A parent whose own count is still 0
// adds nothing, so the result is a true total only once the parent's count is known or there is no
// parent.
uint64_t ExpectedChainTxCount(const CBlockIndex& entry)
{
    return entry.nTx + (entry.pprev ? entry.pprev->m_chain_tx_count : 0);
}

void WarnUnexpectedChainTxCount(const CBlockIndex& entry)
{
    LogAtWarning(
        "Internal bug detected: block %d has unexpected m_chain_tx_count %i that should be %i (%s %s). "
        "Please report this issue here: %s\n",
        entry.nHeight, entry.m_chain_tx_count, ExpectedChainTxCount(entry), PACKAGE_NAME,
        FormatVersionString(), PACKAGE_BUGREPORT);
}
} // namespace

// Records where a block's data lies and then computes the chain totals of this block and of stored
// descendants that were waiting for it. Blocks may arrive in any order, but only those with a
// complete line of counts behind them are offered to the chainstates.
void ChainstateManager::ReceivedBlockTransactions(const CBlock& block, CBlockIndex* pindex_new,
                                                  const FlatFilePos& pos)
{
    // Set first, because ExpectedChainTxCount reads it in the comparison below.
    pindex_new->nTx = static_cast<uint32_t>(block.vtx.size());
    if (pindex_new->m_chain_tx_count != 0 &&
        pindex_new->m_chain_tx_count != ExpectedChainTxCount(*pindex_new)) {
        // A snapshot base may hold a count its ancestors' data does not back yet, so a mismatch
        // there is kept; on other entries the count is reset to 0, meaning not known.
        bool is_snapshot_base{false};
        for (const auto& cs : m_chainstates) {
            if (cs->SnapshotBase() == pindex_new) is_snapshot_base = true;
        }
        if (!is_snapshot_base) {
            WarnUnexpectedChainTxCount(*pindex_new);
            pindex_new->m_chain_tx_count = 0;
        }
    }
    pindex_new->nFile = pos.nFile;
    pindex_new->nDataPos = pos.nPos;
    pindex_new->nUndoPos = 0;
    pindex_new->nStatus |= BLOCK_HAVE_DATA;
    if (pindex_new->nHeight >= GetConsensus().segwit_height) pindex_new->nStatus |= BLOCK_HAVE_WITNESS;
    pindex_new->RaiseValidity(BLOCK_VALID_TRANSACTIONS);
    // Every field changed above lives only in memory until the next index write, which picks up
    // dirty entries.
    m_blockman.m_dirty_entries.insert(pindex_new);

    if (pindex_new->pprev == nullptr || pindex_new->pprev->HaveNumChainTxs()) {
        // Breadth-first walk, parents before children. If 101 and 102 were stored before 100, both
        // wait in m_unlinked_blocks under their parents; the arrival of 100 queues 100, then 101,
        // then 102, and each finds its parent's count already set.
        std::deque<CBlockIndex*> queue{pindex_new};
        while (!queue.empty()) {
            CBlockIndex* pindex{queue.front()};
            queue.pop_front();
            if (pindex->m_chain_tx_count != 0 && pindex->m_chain_tx_count != ExpectedChainTxCount(*pindex)) {
                WarnUnexpectedChainTxCount(*pindex);
            }
            pindex->m_chain_tx_count = ExpectedChainTxCount(*pindex);
            // Count and sequence number are both final before the entry is offered as a candidate.
            // Blocks linked in one walk are numbered in queue order, not in the order their data
            // arrived.
            pindex->nSequenceId = nBlockSequenceId++;
            for (const auto& cs : m_chainstates)
                cs->TryAddCandidate(pindex);
            auto range{m_blockman.m_unlinked_blocks.equal_range(pindex)};
            for (auto it{range.first}; it != range.second; ++it)
                queue.push_back(it->second);
            // The children are in the queue by now; dropping the links keeps them from being
            // walked again.
            m_blockman.m_unlinked_blocks.erase(range.first, range.second);
        }
    } else if (!(pindex_new->pprev->nStatus & BLOCK_FAILED_VALID) &&
               pindex_new->pprev->IsValid(BLOCK_VALID_TREE)) {
        // The block is stored but an ancestor's data is still absent. It is filed under its
        // parent, where the walk above finds it later; descendants of a failed block are not
        // filed.
        m_blockman.AddUnlinkedBlock(pindex_new);
    }
}

// True means the block was not found at fault, not that it was stored: duplicates and skipped
// unrequested blocks return true as well. new_block tells whether the block got as far as being
// stored.
bool ChainstateManager::AcceptBlock(const std::shared_ptr<const CBlock>& pblock, BlockValidationState& state,
                                    CBlockIndex** ppindex, bool requested, const FlatFilePos* dbp,
                                    bool* new_block, bool min_pow_checked)
{
    AssertLockHeld(cs_main);
    const CBlock& block{*pblock};
    if (new_block) *new_block = false;
    CBlockIndex* local_index{nullptr};
    // Bound to the caller's pointer when one is given, so the caller sees the index entry even if
    // a later check of the body fails.
    CBlockIndex*& pindex{ppindex ? *ppindex : local_index};
    const bool accepted_header{AcceptBlockHeader(block, state, &pindex, min_pow_checked)};
    CheckBlockIndex();
    if (!accepted_header) return false;

    Chainstate& current{GetCurrentChainstate()};
    const CBlockIndex* tip{current.m_chain.Tip()};
    const bool have_data{(pindex->nStatus & BLOCK_HAVE_DATA) != 0};
    // Equal work counts as enough, so a competing block at the tip's height can be stored. Without
    // a tip nothing is refused for its work here.
    const bool more_work{!tip || pindex->nChainWork >= tip->nChainWork};
    const bool too_far_ahead{tip && pindex->nHeight > tip->nHeight + MIN_BLOCKS_TO_KEEP_AHEAD};
    if (have_data) return true;
    if (!requested) {
        // Data gone but a transaction count present: the block was stored once and its file
        // pruned, since MarkFilePruned leaves nTx alone. It is not stored again unless requested.
        if (pindex->nTx != 0) return true;
        if (!more_work) return true;
        if (too_far_ahead) return true;
        // Keeps a chain with too little total work from filling the disk with blocks nobody asked
        // for.
        if (pindex->nChainWork < *m_options.minimum_chain_work) return true;
    }

    const Consensus::Params& consensus{GetConsensus()};
    if (!CheckBlock(block, state, consensus) ||
        !ContextualCheckBlock(block, state, consensus, pindex->pprev)) {
        // Only a verdict on the block itself goes to HandleInvalidBlock; an internal error says
        // nothing about the block and must not condemn it.
        if (state.IsInvalid()) current.HandleInvalidBlock(pindex, state);
        LogAtError("%s: %s\n", "AcceptBlock", state.Describe());
        return false;
    }

    // A block that extends the tip is handed out before it is stored and
    // connected, so that peers can have it as early as possible.
    if (!IsInitialBlockDownloadCached() && tip == pindex->pprev && m_options.signals) {
        // Scripts and spent coins have not been checked at this point; that happens when the block
        // is connected.
        m_options.signals->NewPoWValidBlock(pindex, pblock);
    }
    // Set before the write, so a caller can see true here together with a false return when the
    // disk fails.
    if (new_block) *new_block = true;
    try {
        FlatFilePos block_pos;
        if (dbp) {
            // The block already lies in a block file, as during a reindex, so its position is
            // recorded and nothing is written.
            block_pos = *dbp;
            m_blockman.RecordStoredBlock(block, static_cast<unsigned int>(pindex->nHeight), block_pos);
        } else {
            std::string failure;
            block_pos = m_blockman.WriteBlock(block, pindex->nHeight, &failure);
            if (block_pos.IsNull()) {
                // Reported as an error, not as invalid: a full or failing disk is no fault of the
                // block.
                state.Error(failure.empty()
                                ? tinyformat::FormatToString(
                                      "%s: Failed to find position to write new block to disk", "AcceptBlock")
                                : failure);
                return false;
            }
        }
        ReceivedBlockTransactions(block, pindex, block_pos);
    } catch (const std::runtime_error& e) {
        return FatalError(GetNotifications(), state,
                          tinyformat::FormatBilingual(
                              TranslatableFormat{"System error while saving block to disk: %s"}, e.what()));
    }
    // A separate state keeps the outcome of this flush out of the verdict on the block, which is
    // already stored.
    BlockValidationState flush_state;
    (void)current.FlushStateToDisk(flush_state, FlushStateMode::NONE);
    CheckBlockIndex();
    return true;
}

// Can be called repeatedly: once the genesis block is in the index it returns true without
// writing. Reindex calls it last, for the case that no block file held the genesis block.
bool ChainstateManager::LoadGenesisBlock()
{
    MainLock lock{cs_main};
    const CBlock& genesis{GetParams().GenesisBlock()};
    if (m_blockman.LookupBlockIndex(genesis.GetHash())) return true;
    try {
        // Written before the index entry is made, so a failed write leaves no entry and a later
        // call tries again.
        const FlatFilePos pos{m_blockman.WriteBlock(genesis, 0)};
        if (pos.IsNull()) {
            LogAtError("Writing genesis block to disk failed");
            return false;
        }
        CBlockIndex* pindex{m_blockman.InsertBlockHeader(genesis, m_best_header)};
        ReceivedBlockTransactions(genesis, pindex, pos);
    } catch (const std::runtime_error& e) {
        LogAtError("Failed to write genesis block: %s", e.what());
        return false;
    }
    return true;
}

// Runs the full set of checks, script execution included, as if the block were connected to the
// tip. The answer is in the returned state; a chain without a tip is an assertion failure.
BlockValidationState TestBlockValidity(Chainstate& chainstate, const CBlock& block, bool check_pow,
                                       bool check_merkle_root)
{
    BlockValidationState state;
    CBlockIndex* tip{Assert(chainstate.m_chain.Tip())};
    Assert(tip->phashBlock);
    if (block.hashPrevBlock != tip->GetBlockHash()) {
        // The block was not judged, only found not to build on the current tip, hence no specific
        // result.
        state.Invalid(BlockValidationResult::BLOCK_RESULT_NONE, "inconclusive-not-best-prevblk");
        return state;
    }
    const Consensus::Params& consensus{chainstate.m_chainman.GetConsensus()};
    // The header's contextual rules are called by name here because AcceptBlockHeader, which
    // AcceptBlock relies on, is not part of this path.
    if (!CheckBlock(block, state, consensus, check_pow, check_merkle_root) ||
        !ContextualCheckBlockHeader(block, state, consensus, tip) ||
        !ContextualCheckBlock(block, state, consensus, tip)) {
        if (state.IsValid()) UNREACHABLE_NONFATAL();
        return state;
    }
    const uint256 hash{block.GetHash()};
    // A temporary entry that never enters the block index. It points at the local hash, which
    // therefore has to be declared first and outlive it.
    CBlockIndex index{block};
    index.pprev = tip;
    index.nHeight = tip->nHeight + 1;
    index.phashBlock = &hash;
    index.nSequenceId = 1;
    // Spent and created coins land in this cache layer, which is dropped on return without being
    // flushed to the chainstate's coins.
    CCoinsViewCache view{&chainstate.CoinsTip()};
    const bool connected{chainstate.ConnectBlock(block, state, &index, view, /*just_check=*/true)};
    if (connected != state.IsValid()) UNREACHABLE_NONFATAL();
    return state;
}
