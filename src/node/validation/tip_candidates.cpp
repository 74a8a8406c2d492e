// The per-chainstate set of tip candidates, the start-up scan of the block
// index for the best header and the best invalid block, and the small
// block-index queries over locators and header lists.
#include <node/validation/chainstate.h>

#include <common/chainparams/chainparams.h>
#include <common/pow/pow.h>
#include <node/blockstorage/blockmanager.h>
#include <node/kernel/validation_lock.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/threads/signalinterrupt.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {
// The main-network blocks of another chain whose coinbases were later
// overwritten by duplicate coinbase transactions; they never occur here.
const uint256 OVERWRITTEN_COINBASE_91722{
    HashFromHex("3f5a9c1e7b2d4068ac1e3b5d7f9021436587a9cbedf0123456789abcdef01234").value()};
const uint256 OVERWRITTEN_COINBASE_91812{
    HashFromHex("8d2c4e6a0b1f3d5e7092a4b6c8d0e2f4a6b8cadcef10325476980badcfe21436").value()};

/** Whether the entry's transaction count rests on its parent's. A snapshot
 *  base holds the count of the snapshot's entry from the start on, also while
 *  the blocks below it lack theirs: for any chainstate but the one built on
 *  it, it stands for no chain until its parent is linked, and it waits among
 *  the unlinked blocks until then. */
bool ChainTxsLinked(const CBlockIndex& entry)
{
    return entry.HaveNumChainTxs() && (entry.pprev == nullptr || entry.pprev->HaveNumChainTxs());
}

} // namespace

void Chainstate::TryAddCandidate(CBlockIndex* pindex)
{
    AssertLockHeld(cs_main);
    if (m_assumeutxo == Assumeutxo::INVALID) return;
    const CBlockIndex* tip{m_chain.Tip()};
    if (tip && CompareBlockIndexByWork(pindex, tip)) return;
    if (const CBlockIndex * target{TargetBlock()}) {
        if (target->GetAncestor(pindex->nHeight) == pindex) setBlockIndexCandidates.insert(pindex);
        return;
    }
    setBlockIndexCandidates.insert(pindex);
}

void Chainstate::RebuildBlockIndexCandidates()
{
    const CBlockIndex* base{SnapshotBase()};
    for (auto& [hash, entry] : m_blockman.m_block_index) {
        if (&entry == base) {
            TryAddCandidate(&entry);
            continue;
        }
        if (entry.nStatus & BLOCK_FAILED_VALID) continue;
        if (!entry.IsValid(BLOCK_VALID_TRANSACTIONS)) continue;
        if (entry.pprev == nullptr || ChainTxsLinked(entry)) TryAddCandidate(&entry);
    }
}

void Chainstate::PruneWorseCandidates()
{
    AssertLockHeld(cs_main);
    const CBlockIndex* tip{m_chain.Tip()};
    while (!setBlockIndexCandidates.empty() &&
           CompareBlockIndexByWork(*setBlockIndexCandidates.begin(), tip)) {
        setBlockIndexCandidates.erase(setBlockIndexCandidates.begin());
    }
    Assert(!setBlockIndexCandidates.empty());
}

CBlockIndex* Chainstate::FindBestCandidate()
{
    AssertLockHeld(cs_main);
    while (true) {
        if (setBlockIndexCandidates.empty()) return nullptr;
        CBlockIndex* pindex_new{*setBlockIndexCandidates.rbegin()};
        CBlockIndex* pindex_test{pindex_new};
        bool usable{true};
        while (pindex_test && !m_chain.Contains(pindex_test)) {
            Assert(pindex_test->HaveNumChainTxs() || pindex_test->nHeight == 0);
            const bool failed{(pindex_test->nStatus & BLOCK_FAILED_VALID) != 0};
            const bool missing_data{!(pindex_test->nStatus & BLOCK_HAVE_DATA)};
            if (failed || missing_data) {
                usable = false;
                break;
            }
            pindex_test = pindex_test->pprev;
        }
        if (usable) {
            // A branch off the chain is reached by disconnecting down to its
            // fork point first; without the data to do so it is set aside
            // before anything is disconnected.
            if (pindex_test == m_chain.Tip() || !SetAsideIfUnreachable(pindex_new, pindex_test))
                return pindex_new;
            continue;
        }

        const bool failed{(pindex_test->nStatus & BLOCK_FAILED_VALID) != 0};
        if (failed) {
            CBlockIndex*& best_invalid{m_chainman.m_best_invalid};
            if (!best_invalid || pindex_new->nChainWork > best_invalid->nChainWork) best_invalid = pindex_new;
        }
        for (CBlockIndex* failed_walk{pindex_new}; failed_walk != pindex_test;
             failed_walk = failed_walk->pprev) {
            if (!failed) m_blockman.AddUnlinkedBlock(failed_walk);
            setBlockIndexCandidates.erase(failed_walk);
        }
        setBlockIndexCandidates.erase(pindex_test);
    }
}

const CBlockIndex* Chainstate::FirstBlockMissingForDisconnect(const CBlockIndex* fork) const
{
    AssertLockHeld(cs_main);
    for (const CBlockIndex* walk{m_chain.Tip()}; walk && walk != fork; walk = walk->pprev) {
        if (!(walk->nStatus & BLOCK_HAVE_DATA) || !(walk->nStatus & BLOCK_HAVE_UNDO)) return walk;
    }
    return nullptr;
}

bool Chainstate::IsSetAside(const CBlockIndex* pindex) const
{
    AssertLockHeld(cs_main);
    return std::any_of(
        m_unreachable_branches.begin(), m_unreachable_branches.end(),
        [&](const CBlockIndex* start) { return pindex->GetAncestor(start->nHeight) == start; });
}

std::optional<std::string> Chainstate::BranchSwitchRefusal(const CBlockIndex& block) const
{
    AssertLockHeld(cs_main);
    if (m_chain.Contains(&block)) return std::nullopt;
    const CBlockIndex* fork{m_chain.FindIntersection(&block)};
    const CBlockIndex* missing{FirstBlockMissingForDisconnect(fork)};
    if (!missing) return std::nullopt;
    const bool pruned{m_blockman.m_have_pruned};
    return tinyformat::FormatToString(
        "Cannot switch to the chain of block %s (height %d): it forks from this node's chain at height %d, "
        "below its %s height %d, and the node cannot go back to it without its %s blocks. Nothing was "
        "changed; the node stays on its chain at height %d.",
        block.GetBlockHash().HexText(), block.nHeight, fork ? fork->nHeight : -1,
        pruned ? "pruned" : "lowest stored", missing->nHeight + 1, pruned ? "pruned" : "missing",
        m_chain.Height());
}

std::optional<std::string> Chainstate::ReconsiderRefusal(const CBlockIndex& block) const
{
    AssertLockHeld(cs_main);
    const CBlockIndex* tip{m_chain.Tip()};
    if (!tip) return std::nullopt;
    const bool block_off_chain{!m_chain.Contains(&block)};
    const CBlockIndex* best{nullptr};
    for (const auto& [hash, entry] : m_blockman.m_block_index) {
        if (m_chain.Contains(&entry)) continue;
        const bool related{entry.GetAncestor(block.nHeight) == &block ||
                           block.GetAncestor(entry.nHeight) == &entry};
        if (!related) continue;
        // Only what the reconsideration would offer as a new tip counts: a
        // failed entry that it clears, or the branch of the block itself.
        if (!block_off_chain && !(entry.nStatus & BLOCK_FAILED_VALID)) continue;
        // Judged as after the failure is cleared.
        const bool valid{(entry.nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TRANSACTIONS};
        if (!valid || !entry.HaveNumChainTxs()) continue;
        if (!CompareBlockIndexByWork(tip, &entry)) continue;
        if (!BranchSwitchRefusal(entry)) continue;
        if (!best || CompareBlockIndexByWork(best, &entry)) best = &entry;
    }
    if (!best) return std::nullopt;
    return BranchSwitchRefusal(*best);
}

bool Chainstate::SetAsideIfUnreachable(CBlockIndex* candidate, const CBlockIndex* fork)
{
    AssertLockHeld(cs_main);
    const CBlockIndex* missing{FirstBlockMissingForDisconnect(fork)};
    if (!missing) return false;
    // The branch waits among the unlinked blocks, as one whose own data is
    // missing does: it is neither tried at each new block nor marked failed.
    CBlockIndex* branch_start{candidate};
    for (CBlockIndex* walk{candidate}; walk && walk != fork; walk = walk->pprev) {
        setBlockIndexCandidates.erase(walk);
        m_blockman.AddUnlinkedBlock(walk);
        branch_start = walk;
    }
    const int fork_height{fork ? fork->nHeight : -1};
    const int kept_from{missing->nHeight + 1};
    const bool first_time{m_unreachable_branches.insert(branch_start).second};
    const bool more_work{candidate->nChainWork > m_chain.Tip()->nChainWork};
    if (first_time && !more_work) {
        LogAtWarning("Block %s at height %d has as much work as this node's chain, but its chain forks from "
                     "it at height %d, below the blocks this node keeps (from height %d on). The node stays "
                     "on its chain at height %d.",
                     candidate->GetBlockHash().HexText(), candidate->nHeight, fork_height, kept_from,
                     m_chain.Height());
    } else if (first_time) {
        LogAtWarning(
            "Block %s at height %d has more work than this node's chain, but its chain forks from it at "
            "height %d, below the blocks this node keeps (from height %d on; block %s at height %d has "
            "no block data or undo data%s). The node stays on its chain at height %d.",
            candidate->GetBlockHash().HexText(), candidate->nHeight, fork_height, kept_from,
            missing->GetBlockHash().HexText(), missing->nHeight, m_blockman.m_have_pruned ? ", pruned" : "",
            m_chain.Height());
    }
    if (m_target_blockhash) return true;
    // A branch with only as much work (preferred by a tie) is no chain with
    // more work: it gets no warning, whose way out is a full download.
    if (!more_work) return true;
    if (m_best_unreachable && !CompareBlockIndexByWork(m_best_unreachable, candidate)) return true;
    // A raised warning keeps its first text: the new height replaces it.
    if (m_best_unreachable)
        m_chainman.GetNotifications().warningCleared(kernel::Warning::UNREACHABLE_MORE_WORK_CHAIN);
    m_best_unreachable = candidate;
    m_unreachable_fork_height = fork_height;
    m_unreachable_kept_from = kept_from;
    m_unreachable_text = UnreachableChainText();
    m_chainman.GetNotifications().warningRaised(kernel::Warning::UNREACHABLE_MORE_WORK_CHAIN,
                                                BilingualFromText(m_unreachable_text));
    return true;
}

void Chainstate::ClearBlockFailure(CBlockIndex* pindex)
{
    AssertLockHeld(cs_main);
    const int height{pindex->nHeight};
    for (auto& [hash, entry] : m_blockman.m_block_index) {
        if (!(entry.nStatus & BLOCK_FAILED_VALID)) continue;
        const bool related{entry.GetAncestor(height) == pindex ||
                           pindex->GetAncestor(entry.nHeight) == &entry};
        if (!related) continue;
        entry.nStatus &= ~static_cast<uint32_t>(BLOCK_FAILED_VALID);
        m_blockman.m_dirty_entries.insert(&entry);
        if (entry.IsValid(BLOCK_VALID_TRANSACTIONS) && entry.HaveNumChainTxs() &&
            (m_chain.Tip() == nullptr || CompareBlockIndexByWork(m_chain.Tip(), &entry))) {
            setBlockIndexCandidates.insert(&entry);
        }
        if (&entry == m_chainman.m_best_invalid) m_chainman.m_best_invalid = nullptr;
    }
}

const CBlockIndex* Chainstate::FindLocatorForkPoint(const CBlockLocator& locator) const
{
    AssertLockHeld(cs_main);
    for (const uint256& hash : locator.vHave) {
        const CBlockIndex* pindex{m_blockman.LookupBlockIndex(hash)};
        if (!pindex) continue;
        if (m_chain.Contains(pindex)) return pindex;
        if (m_chain.Tip() && pindex->GetAncestor(m_chain.Height()) == m_chain.Tip()) return m_chain.Tip();
    }
    return m_chain.Genesis();
}

bool ChainstateManager::LoadBlockIndexState()
{
    if (!m_blockman.m_files_indexed) return true;
    const std::optional<uint256> base{GetCurrentChainstate().m_from_snapshot_blockhash};
    if (!m_blockman.LoadBlockIndexDB(base)) return false;
    m_blockman.SetAsideLeftoverPrunedFiles();

    std::vector<CBlockIndex*> entries{m_blockman.ListAllBlockIndices()};
    std::sort(entries.begin(), entries.end(), CompareBlockIndexByHeight{});
    for (CBlockIndex* pindex : entries) {
        if (GetInterrupt().IsSet()) return false;
        if (pindex->nStatus & BLOCK_FAILED_VALID) {
            if (!m_best_invalid || pindex->nChainWork > m_best_invalid->nChainWork) m_best_invalid = pindex;
        } else if (pindex->IsValid(BLOCK_VALID_TREE)) {
            if (!m_best_header || CompareBlockIndexByWork(m_best_header, pindex)) m_best_header = pindex;
        }
    }
    return true;
}

bool HeadersHaveValidWork(std::span<const CBlockHeader> headers, const Consensus::Params& consensus)
{
    return std::all_of(headers.begin(), headers.end(), [&](const CBlockHeader& header) {
        return CheckProofOfWorkOrGenesis(header.GetHash(), header.nBits, consensus);
    });
}

arith_uint256 SumHeadersWork(std::span<const CBlockHeader> headers)
{
    arith_uint256 total;
    for (const CBlockHeader& header : headers)
        total += GetBlockWorkFromBits(header.nBits);
    return total;
}

bool IsOverwrittenCoinbaseBlock(const uint256& hash, int height)
{
    return (height == 91722 && hash == OVERWRITTEN_COINBASE_91722) ||
           (height == 91812 && hash == OVERWRITTEN_COINBASE_91812);
}
