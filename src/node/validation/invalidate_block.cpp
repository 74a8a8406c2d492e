// Invalidating a block on request (it and everything above it leave the
// chain and are marked failed) and preferring a block among equal-work
// candidates.
#include <node/validation/chainstate.h>

#include <consensus/chain/chain.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/validation/disconnected_transactions.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/threads/signalinterrupt.h>
#include <util/threads/sync.h>

#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>

namespace {

constexpr size_t DISCONNECT_POOL_BYTES{20'000'000};
//! Transactions of disconnected blocks go back to the mempool only for the
//! first this many disconnections.
constexpr int DEEP_INVALIDATION_LIMIT{10};

bool IsUsableCandidate(const CBlockIndex& entry)
{
    return !(entry.nStatus & BLOCK_FAILED_VALID) && entry.IsValid(BLOCK_VALID_TRANSACTIONS) &&
           entry.m_chain_tx_count != 0;
}

std::string BlockName(const CBlockIndex& block)
{
    return tinyformat::FormatToString("%s at height %d", block.GetBlockHash().HexText(), block.nHeight);
}

/** Why the chain cannot be disconnected down to `pindex` (and off it), or
 *  nothing when it can: every block from the tip down to `pindex` needs its
 *  block and undo data. A chain loaded from a UTXO snapshot has neither
 *  below its base until the background validation has connected those
 *  blocks, so there the reason is the validation still running. Checked
 *  before anything is disconnected or marked, so that a refusal leaves the
 *  block index as it was. */
std::optional<std::string> DisconnectRefusal(const Chainstate& chainstate, const CBlockIndex& pindex)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    if (!chainstate.m_chain.Contains(&pindex)) return std::nullopt;
    if (chainstate.m_assumeutxo != Assumeutxo::VALIDATED) {
        const CBlockIndex* base{chainstate.SnapshotBase()};
        if (base && base->GetAncestor(pindex.nHeight) == &pindex) {
            return tinyformat::FormatToString(
                "Cannot invalidate block %s: it is at or below the base of the loaded UTXO snapshot (block "
                "%s), and the chain cannot be disconnected below that base before the node has validated "
                "the blocks up to it in the background. Wait until getchainstates shows the last chainstate "
                "as \"validated\": true (the log then says \"snapshot beginning at %s has been fully "
                "validated\"), then invalidate the block again.",
                BlockName(pindex), BlockName(*base), base->GetBlockHash().HexText());
        }
    }
    if (const CBlockIndex * walk{chainstate.FirstBlockMissingForDisconnect(pindex.pprev)}) {
        return tinyformat::FormatToString(
            "Cannot invalidate block %s: the chain would have to be disconnected down to it, but the node "
            "has no block data or undo data of block %s%s. Only blocks above height %d can be invalidated "
            "with the blocks this node keeps.",
            BlockName(pindex), BlockName(*walk), chainstate.m_blockman.m_have_pruned ? " (pruned)" : "",
            walk->nHeight);
    }
    return std::nullopt;
}

/** The error of a disconnection that failed on `failed` while invalidating
 *  `pindex`, after `done` blocks above it had been disconnected (and marked). */
std::string DisconnectFailure(const CBlockIndex& failed, const CBlockIndex& pindex, int done)
{
    std::string text{tinyformat::FormatToString(
        "Failed to disconnect block %s while invalidating block %s: its block data or undo data could not "
        "be read or did not fit the chainstate (the log names the cause).",
        BlockName(failed), BlockName(pindex))};
    if (done > 0) {
        text += tinyformat::FormatToString(
            " %s disconnected and marked invalid; reconsiderblock %s connects %s again.",
            done == 1 ? std::string{"The block above it was"}
                      : tinyformat::FormatToString("The %d blocks above it were", done),
            pindex.GetBlockHash().HexText(), done == 1 ? "it" : "them");
    }
    return text;
}

} // namespace

bool Chainstate::InvalidateBlock(BlockValidationState& state, CBlockIndex* pindex)
{
    Assert(pindex);
    if (pindex->nHeight == 0) return false;
    LockGuard activation_lock{m_activation_mutex};

    // Entries off the chain that could still compete; kept by chain work so
    // that each disconnection looks only at those at least as heavy as the
    // new tip.
    std::multimap<arith_uint256, CBlockIndex*> candidates;
    {
        MainLock lock{cs_main};
        if (const auto refusal{DisconnectRefusal(*this, *pindex)}) return state.Error(*refusal);
        for (auto& [hash, entry] : m_blockman.m_block_index) {
            if (m_chain.Contains(&entry) || (entry.nStatus & BLOCK_FAILED_VALID)) continue;
            if (pindex->pprev && CompareBlockIndexByWork(&entry, pindex->pprev)) continue;
            candidates.emplace(entry.nChainWork, &entry);
        }
    }

    ValidationSignals* signals{m_chainman.m_options.signals};
    CBlockIndex* to_mark_failed{pindex};
    int disconnected{0};
    while (!m_chainman.GetInterrupt().IsSet()) {
        if (signals && signals->PendingValidationInterfaceCallbacks() > 10) {
            signals->SyncWithValidationInterfaceQueue();
        }
        MainLock lock{cs_main};
        std::optional<UniqueLock<RecursiveMutex>> mempool_lock;
        if (m_mempool) mempool_lock.emplace(m_mempool->m_mutex, std::source_location::current());
        if (!m_chain.Contains(pindex)) break;

        CBlockIndex* walk_tip{m_chain.Tip()};
        DisconnectedBlockTransactions disconnectpool{DISCONNECT_POOL_BYTES};
        const bool ok{DisconnectTip(state, &disconnectpool)};
        ++disconnected;
        SettleDisconnectedTransactions(disconnectpool, ok && disconnected <= DEEP_INVALIDATION_LIMIT);
        if (!ok) {
            // A failed flush has put its error in the state already; a block
            // or its undo data that could not be read or applied has only
            // been logged.
            if (state.IsValid()) state.Error(DisconnectFailure(*walk_tip, *pindex, disconnected - 1));
            return false;
        }
        CBlockIndex* new_tip{m_chain.Tip()};
        Assert(walk_tip->pprev == new_tip);

        walk_tip->nStatus |= BLOCK_FAILED_VALID;
        m_blockman.m_dirty_entries.insert(walk_tip);
        setBlockIndexCandidates.erase(walk_tip);
        setBlockIndexCandidates.insert(new_tip);

        bool recompute_best_header{false};
        if (m_chainman.m_best_header && m_chainman.m_best_header->GetAncestor(walk_tip->nHeight) == walk_tip) {
            m_chainman.m_best_header = new_tip;
            recompute_best_header = true;
        }
        for (auto it{candidates.lower_bound(new_tip->nChainWork)}; it != candidates.end();) {
            CBlockIndex* entry{it->second};
            if (entry->GetAncestor(walk_tip->nHeight) == walk_tip) {
                entry->nStatus |= BLOCK_FAILED_VALID;
                m_blockman.m_dirty_entries.insert(entry);
                it = candidates.erase(it);
                continue;
            }
            if (!CompareBlockIndexByWork(entry, new_tip) && IsUsableCandidate(*entry)) {
                setBlockIndexCandidates.insert(entry);
            }
            if (recompute_best_header && m_chainman.m_best_header->nChainWork < entry->nChainWork) {
                m_chainman.m_best_header = entry;
            }
            ++it;
        }
        to_mark_failed = walk_tip;
    }

    m_chainman.CheckBlockIndex();

    {
        MainLock lock{cs_main};
        if (m_chain.Contains(to_mark_failed)) return false;
        if (disconnected == 0 && !(pindex->nStatus & BLOCK_FAILED_VALID)) {
            pindex->nStatus |= BLOCK_FAILED_VALID;
            m_blockman.m_dirty_entries.insert(pindex);
            setBlockIndexCandidates.erase(pindex);
        }
        // Entries that arrived while the locks were released.
        for (auto& [hash, entry] : m_blockman.m_block_index) {
            if (IsUsableCandidate(entry) && !CompareBlockIndexByWork(&entry, m_chain.Tip())) {
                setBlockIndexCandidates.insert(&entry);
            }
        }
        InvalidChainFound(to_mark_failed);
    }

    if (disconnected > 0) {
        MainLock lock{cs_main};
        const CBlockIndex* reported{to_mark_failed->pprev};
        (void)m_chainman.GetNotifications().blockTip(SyncState(), *reported,
                                                     m_chainman.GuessVerificationProgress(reported));
        if (signals) {
            Assert(m_chain.Tip());
            signals->ActiveTipChange(*m_chain.Tip(), m_chainman.IsInitialBlockDownloadCached());
        }
    }
    return true;
}

bool Chainstate::PreferBlock(BlockValidationState& state, CBlockIndex* pindex)
{
    {
        MainLock lock{cs_main};
        // Refused before anything changes: the node could not reach the
        // branch, and a preference for it would only raise a warning.
        if (const auto refusal{BranchSwitchRefusal(*pindex)}) return state.Error(*refusal);
        const CBlockIndex* tip{m_chain.Tip()};
        if (pindex->nChainWork < tip->nChainWork) return true;
        if (tip->nChainWork > m_chainman.m_precious_chainwork) m_chainman.m_precious_sequence_id = -1;
        m_chainman.m_precious_chainwork = tip->nChainWork;
        setBlockIndexCandidates.erase(pindex);
        pindex->nSequenceId = m_chainman.m_precious_sequence_id;
        if (m_chainman.m_precious_sequence_id > std::numeric_limits<int32_t>::min()) {
            --m_chainman.m_precious_sequence_id;
        }
        if (IsUsableCandidate(*pindex)) {
            setBlockIndexCandidates.insert(pindex);
            PruneWorseCandidates();
        }
    }
    return ActivateBestChain(state);
}
