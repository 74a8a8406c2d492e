// Marking blocks that broke the rules, and everything built on them, as
// failed; the best invalid block and the warning about an invalid chain with
// much more work than ours.
#include <node/validation/chainstate.h>

#include <node/blockstorage/blockmanager.h>
#include <node/kernel/notifications.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/strings/translation.h>
#include <util/time/time.h>

#include <cmath>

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
    if (!failed && tip->nChainWork < m_best_unreachable->nChainWork) return;
    // The chain the node follows has caught up with the one it could not.
    m_best_unreachable = nullptr;
    m_chainman.GetNotifications().warningCleared(kernel::Warning::UNREACHABLE_MORE_WORK_CHAIN);
}
