// Marking blocks that broke the rules, and everything built on them, as
// failed; the best invalid block and the warning about an invalid chain with
// much more work than ours.
#include <node/validation/chainstate.h>

#include <node/blockstorage/blockmanager.h>
#include <node/kernel/notifications.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/translation.h>
#include <util/time/time.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

/** The first block marked failed on the way down from `entry` (failed
 *  itself): the block whose failure marked the blocks above it. */
const CBlockIndex& FailureRoot(const CBlockIndex& entry)
{
    const CBlockIndex* root{&entry};
    while (root->pprev && (root->pprev->nStatus & BLOCK_FAILED_VALID))
        root = root->pprev;
    return *root;
}

/** Whether the failure of `root` came from invalidateblock: only a block
 *  that was connected, with its scripts verified, can be marked failed
 *  afterwards, and a block that fails a check is never raised to that
 *  level. The failure bit itself is the same for both. */
bool InvalidatedAfterConnecting(const CBlockIndex& root)
{
    return (root.nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_SCRIPTS;
}

/** Whether the failure of `root` came from invalidateblock although the
 *  node never connected it: a block that fails a check is marked either
 *  as it is stored (before its transactions are counted) or as it is
 *  connected onto a parent the node had connected (one that reached the
 *  scripts level, or the tip `chain` was loaded at, as a snapshot's base
 *  is). A block stored on a parent the node never connected, as a chain
 *  set aside by a pruned node has them, was marked by the user. */
bool InvalidatedBeforeConnecting(const CBlockIndex& root, const CChain& chain)
{
    if ((root.nStatus & BLOCK_VALID_MASK) < BLOCK_VALID_TRANSACTIONS || !root.pprev) return false;
    const CBlockIndex& parent{*root.pprev};
    return (parent.nStatus & BLOCK_VALID_MASK) < BLOCK_VALID_SCRIPTS && !chain.Contains(&parent);
}

/** The blocks whose failure marked the failed blocks above them, lowest
 *  first: one for each mark, whatever the blocks built on it. */
std::vector<const CBlockIndex*> FailureRoots(const node::BlockManager& blockman)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    std::vector<const CBlockIndex*> roots;
    for (const auto& [hash, entry] : blockman.m_block_index) {
        if (!(entry.nStatus & BLOCK_FAILED_VALID)) continue;
        if (entry.pprev && (entry.pprev->nStatus & BLOCK_FAILED_VALID)) continue;
        roots.push_back(&entry);
    }
    std::sort(roots.begin(), roots.end(), [](const CBlockIndex* a, const CBlockIndex* b) {
        return a->nHeight != b->nHeight ? a->nHeight < b->nHeight : a->GetBlockHash() < b->GetBlockHash();
    });
    return roots;
}

//! At most this many marks are named in a warning; the rest are counted.
constexpr size_t MAX_MARKS_NAMED{3};

/** The marks `roots` as a warning names them: "block <hash> at height <h>",
 *  the first few, and how many more. */
std::string NamedMarks(const std::vector<const CBlockIndex*>& roots)
{
    std::string text;
    for (size_t i = 0; i < roots.size() && i < MAX_MARKS_NAMED; ++i) {
        if (i > 0) text += ", ";
        text += tinyformat::FormatToString("block %s at height %d", roots[i]->GetBlockHash().HexText(),
                                           roots[i]->nHeight);
    }
    if (roots.size() > MAX_MARKS_NAMED)
        text += tinyformat::FormatToString(" and %d more", roots.size() - MAX_MARKS_NAMED);
    return text;
}

/** The block marked failed with the most work, or none. */
const CBlockIndex* MostWorkFailed(const node::BlockManager& blockman) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    const CBlockIndex* best{nullptr};
    for (const auto& [hash, entry] : blockman.m_block_index) {
        if (!(entry.nStatus & BLOCK_FAILED_VALID)) continue;
        if (!best || entry.nChainWork > best->nChainWork) best = &entry;
    }
    return best;
}

} // namespace

double Log2ChainWork(const CBlockIndex& block)
{
    return std::log(block.nChainWork.ToDouble()) / std::log(2.0);
}

void Chainstate::HandleInvalidBlock(CBlockIndex* pindex, const BlockValidationState& state)
{
    if (state.GetResult() == BlockValidationResult::BLOCK_DATA_MISMATCH) return;
    pindex->nStatus |= BLOCK_FAILED_VALID;
    m_blockman.m_dirty_entries.insert(pindex);
    setBlockIndexCandidates.erase(pindex);
    InvalidChainFound(pindex);
}

void Chainstate::InvalidChainFound(CBlockIndex* pindex)
{
    AssertLockHeld(cs_main);
    CBlockIndex*& best_invalid{m_chainman.m_best_invalid};
    if (!best_invalid || pindex->nChainWork > best_invalid->nChainWork) best_invalid = pindex;
    MarkDescendantsFailed(pindex);
    const CBlockIndex* best_header{m_chainman.m_best_header};
    if (best_header && best_header->GetAncestor(pindex->nHeight) == pindex) m_chainman.RecomputeBestHeader();

    LogAtInfo("%s: invalid block=%s height=%d log2_work=%f date=%s", "InvalidChainFound",
              pindex->GetBlockHash().HexText(), pindex->nHeight, Log2ChainWork(*pindex),
              FormatUtcTimestamp(pindex->nTime));
    const CBlockIndex* tip{Assert(m_chain.Tip())};
    LogAtInfo("%s: current best=%s height=%d log2_work=%f date=%s", "InvalidChainFound",
              tip->GetBlockHash().HexText(), m_chain.Height(), Log2ChainWork(*tip),
              FormatUtcTimestamp(tip->nTime));
    CheckForkWarningConditions();
}

void Chainstate::MarkDescendantsFailed(CBlockIndex* pindex)
{
    for (auto& [hash, entry] : m_blockman.m_block_index) {
        if (&entry == pindex || entry.GetAncestor(pindex->nHeight) != pindex) continue;
        entry.nStatus |= BLOCK_FAILED_VALID;
        m_blockman.m_dirty_entries.insert(&entry);
    }
}

void ChainstateManager::RecomputeBestHeader()
{
    AssertLockHeld(cs_main);
    CBlockIndex* best{Assert(GetCurrentChainstate().m_chain.Tip())};
    for (auto& [hash, entry] : m_blockman.m_block_index) {
        if (!(entry.nStatus & BLOCK_FAILED_VALID) && entry.nChainWork > best->nChainWork) best = &entry;
    }
    m_best_header = best;
}

void Chainstate::CheckForkWarningConditions()
{
    AssertLockHeld(cs_main);
    if (m_target_blockhash) return;
    CheckUnreachableChainWarning();
    kernel::Notifications& notifications{m_chainman.GetNotifications()};
    const CBlockIndex* best_invalid{m_chainman.m_best_invalid};
    if (best_invalid) {
        const CBlockIndex* tip{Assert(m_chain.Tip())};
        if (best_invalid->nChainWork > tip->nChainWork + GetBlockWorkFromBits(tip->nBits) * 6) {
            // A chain the user invalidated is no sign of damage or of peers
            // with other rules: named as such, with the way back to it.
            const CBlockIndex& root{FailureRoot(*best_invalid)};
            if (InvalidatedAfterConnecting(root)) {
                const std::string text{tinyformat::FormatToString(
                    "Found a chain more than 6 blocks longer than our best chain that was marked invalid "
                    "with "
                    "invalidateblock: its block %s at height %d was connected before it was marked. "
                    "reconsiderblock %s makes it valid again.",
                    root.GetBlockHash().HexText(), root.nHeight, root.GetBlockHash().HexText())};
                LogAtWarning("%s", text);
                notifications.warningRaised(kernel::Warning::LARGE_WORK_INVALID_CHAIN,
                                            BilingualFromText("Warning: " + text));
                return;
            }
            if (InvalidatedBeforeConnecting(root, m_chain)) {
                std::string text{tinyformat::FormatToString(
                    "Found a chain more than 6 blocks longer than our best chain that was marked invalid "
                    "with invalidateblock: its block %s at height %d was marked before the node connected "
                    "it, on a parent the node never connected (a block that fails a check is marked as it "
                    "is stored, or as it is connected onto a connected parent). ",
                    root.GetBlockHash().HexText(), root.nHeight)};
                // On a pruned node that chain may fork below the kept
                // blocks: reconsiderblock is then refused, and no way back.
                text +=
                    ReconsiderRefusal(root)
                        ? tinyformat::FormatToString(
                              "reconsiderblock %s cannot undo it on this node: that chain forks from this "
                              "node's chain below the blocks it keeps.",
                              root.GetBlockHash().HexText())
                        : tinyformat::FormatToString("reconsiderblock %s makes it valid again.",
                                                     root.GetBlockHash().HexText());
                LogAtWarning("%s", text);
                notifications.warningRaised(kernel::Warning::LARGE_WORK_INVALID_CHAIN,
                                            BilingualFromText("Warning: " + text));
                return;
            }
            LogAtWarning(
                "Found invalid chain more than 6 blocks longer than our best chain. This could be due to "
                "database corruption or consensus incompatibility with peers.");
            notifications.warningRaised(
                kernel::Warning::LARGE_WORK_INVALID_CHAIN,
                BilingualFromLiteral(
                    TranslatableLiteral{"Warning: Found invalid chain more than 6 blocks longer than our "
                                        "best chain. This could be due "
                                        "to database corruption or consensus incompatibility with peers."}));
            return;
        }
    }
    notifications.warningCleared(kernel::Warning::LARGE_WORK_INVALID_CHAIN);
}

void Chainstate::CheckUnreachableChainWarning()
{
    AssertLockHeld(cs_main);
    if (!m_best_unreachable) return;
    const CBlockIndex* tip{Assert(m_chain.Tip())};
    // It stands while that chain is still one to follow: it has more work
    // than the tip and was not marked invalid since.
    const bool failed{(m_best_unreachable->nStatus & BLOCK_FAILED_VALID) != 0};
    if (!failed && tip->nChainWork < m_best_unreachable->nChainWork) {
        // Blocks marked invalid (or cleared) since it was raised change the
        // way out it names.
        std::string text{UnreachableChainText()};
        if (text == m_unreachable_text) return;
        m_unreachable_text = std::move(text);
        kernel::Notifications& notifications{m_chainman.GetNotifications()};
        notifications.warningCleared(kernel::Warning::UNREACHABLE_MORE_WORK_CHAIN);
        notifications.warningRaised(kernel::Warning::UNREACHABLE_MORE_WORK_CHAIN,
                                    BilingualFromText(m_unreachable_text));
        return;
    }
    // The chain the node follows has caught up with the one it could not.
    m_best_unreachable = nullptr;
    m_chainman.GetNotifications().warningCleared(kernel::Warning::UNREACHABLE_MORE_WORK_CHAIN);
}

std::string Chainstate::UnreachableChainText() const
{
    AssertLockHeld(cs_main);
    const CBlockIndex& candidate{*Assert(m_best_unreachable)};
    const bool pruned{m_blockman.m_have_pruned};
    std::string text{tinyformat::FormatToString(
        "Warning: A chain with more work (height %d) forks from this node's chain at height %d, below its %s "
        "height %d. The node cannot follow it without its %s blocks and stays on its chain. ",
        candidate.nHeight, m_unreachable_fork_height, pruned ? "pruned" : "lowest stored",
        m_unreachable_kept_from, pruned ? "pruned" : "missing")};
    // -reindex rebuilds the block index from the blocks downloaded anew:
    // every block marked invalid (by invalidateblock, say) is forgotten,
    // and the node follows the chain with the most work among them all.
    const CBlockIndex* failed{MostWorkFailed(m_blockman)};
    if (!failed) return text + "Restart with -reindex to download the chain anew and follow it.";
    const CBlockIndex& root{FailureRoot(*failed)};
    const std::vector<const CBlockIndex*> roots{FailureRoots(m_blockman)};
    if (failed->nChainWork > candidate.nChainWork) {
        // That chain has more work than the node's only because blocks of
        // still more work are marked invalid: a -reindex would follow those,
        // and a mark of them made again after it leaves the chain named.
        return text +
               tinyformat::FormatToString(
                   "Blocks with more work than that chain are marked invalid (from block %s at height %d "
                   "on), and -reindex would not lead to it by itself: a -reindex forgets blocks marked "
                   "invalid with invalidateblock, and the node would follow them. Restart with -reindex and, "
                   "once the node follows block %s again, run invalidateblock %s: the node then follows the "
                   "chain of height %d. Marked invalid now: %s.",
                   root.GetBlockHash().HexText(), root.nHeight, root.GetBlockHash().HexText(),
                   root.GetBlockHash().HexText(), candidate.nHeight, NamedMarks(roots));
    }
    // After a -reindex the node knows only what its peers send: a marked
    // block no peer sends is unknown (invalidateblock answers "Block not
    // found"), and, unknown, it cannot be followed either.
    const std::string marks{roots.size() == 1
                                ? NamedMarks(roots) + " is"
                                : tinyformat::FormatToString("%d are: %s", roots.size(), NamedMarks(roots))};
    return text + tinyformat::FormatToString(
                      "Restart with -reindex to download the chain anew and follow it. A -reindex forgets "
                      "blocks marked invalid with invalidateblock (%s). After it the node knows only the "
                      "blocks its peers send: mark again with invalidateblock those of them it knows then "
                      "(getblockheader finds them); a block no peer sends cannot be marked again, and need "
                      "not be, as the node cannot follow a block it does not know.",
                      marks);
}
