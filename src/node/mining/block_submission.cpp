/*
 * Carries a block from template to validation. SubmitBlock listens to validation while it hands a
 * block over and turns the outcome into a reason text. ApplyBlockSolution and
 * RebuildWitnessCommitment edit a block in place, and both recompute the merkle root after they
 * replace the coinbase. WaitOutHeaderLead alternates between reading the chain's lead and sleeping
 * on the tip notifications, and it reads the lead with the tip mutex free.
 */
#include <node/mining/block_submission.h>

#include <consensus/chain/chain.h>
#include <consensus/rules/merkle.h>
#include <consensus/rules/validation.h>
#include <consensus/rules/witness_commitment.h>
#include <node/kernel/kernel_notifications.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate.h>
#include <node/validation/coinbase_commitment.h>
#include <util/base/check.h>
#include <util/logging/logging.h>
#include <util/threads/signalinterrupt.h>
#include <util/threads/sync.h>
#include <util/time/time.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace node {

namespace {

/** Catches the check state validation reports for one block. */
class SubmitBlockStateCatcher final : public CValidationInterface
{
public:
    explicit SubmitBlockStateCatcher(const uint256& hash) : m_hash{hash} {}

    void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state) override
    {
        // Reports on other blocks can arrive while this one is processed, so only the submitted
        // hash counts; a later report for it replaces an earlier one.
        if (block->GetHash() != m_hash) return;
        m_found = true;
        m_state = state;
    }

    uint256 m_hash;
    bool m_found{false};
    BlockValidationState m_state;
};

//! The most a round of WaitOutHeaderLead sleeps before it looks at the
//! mockable clock again: mock time moves without any notification.
constexpr std::chrono::seconds HEADER_LEAD_TICK{1};

} // namespace

bool SubmitBlock(ChainstateManager& chainman, const std::shared_ptr<const CBlock>& block, std::string& reason,
                 std::string& debug)
{
    reason.clear();
    debug.clear();
    const auto catcher{std::make_shared<SubmitBlockStateCatcher>(block->GetHash())};
    CHECK_NONFATAL(chainman.m_options.signals)->AddSharedValidationInterface(catcher);
    bool new_block{false};
    const bool accepted{
        chainman.ProcessNewBlock(block, /*force_accept=*/true, /*work_checked=*/true, &new_block)};
    CHECK_NONFATAL(chainman.m_options.signals)->RemoveSharedValidationInterface(catcher);

    // Nothing waits for a report here: only one that came in before the catcher was removed
    // counts.
    const bool rejected_state{catcher->m_found && !catcher->m_state.IsValid()};
    // Tested first, so a block that was already stored is a duplicate even when a report marked it
    // invalid.
    if (accepted && !new_block) {
        reason = "duplicate";
    } else if (rejected_state) {
        reason = catcher->m_state.GetRejectReason();
        debug = catcher->m_state.GetDebugMessage();
    } else if (!accepted || !catcher->m_found) {
        // Either the block was refused without a reported failure, or it was stored as new and no
        // check was reported, which leaves its validity open.
        reason = "inconclusive";
    }
    const bool result{accepted && new_block && reason.empty()};
    // A failure must carry a text: a rejected state with an empty reject reason raises here
    // instead of returning an unexplained false.
    CHECK_NONFATAL(result == reason.empty());
    return result;
}

void ApplyBlockSolution(CBlock& block, const CTransactionRef& coinbase, uint32_t version, uint32_t time,
                        uint32_t nonce)
{
    if (block.vtx.empty()) {
        block.vtx.push_back(coinbase);
    } else {
        block.vtx[0] = coinbase;
    }
    // The bits are kept: 0x20000000 becomes 536870912 and 0xffffffff becomes -1.
    block.nVersion = static_cast<int32_t>(version);
    block.nTime = time;
    block.nNonce = nonce;
    // Must follow the coinbase change, because the coinbase is the first leaf of the tree.
    block.hashMerkleRoot = ComputeBlockTxMerkleRoot(block);
    block.checked = false;
    block.checked_witness_commitment = false;
    block.checked_merkle_root = false;
}

void RebuildWitnessCommitment(CBlock& block, ChainstateManager& chainman)
{
    CMutableTransaction coinbase{*block.vtx.at(0)};
    if (const int index{GetWitnessCommitmentIndex(block)}; index != NO_WITNESS_COMMITMENT) {
        coinbase.vout.erase(coinbase.vout.begin() + index);
    }
    // Put back before the new commitment is made, so that AddWitnessCommitment starts from a
    // coinbase without the old one.
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    const CBlockIndex* prev{nullptr};
    {
        MainLock lock{cs_main};
        prev = chainman.m_blockman.LookupBlockIndex(block.hashPrevBlock);
    }
    AddWitnessCommitment(block, prev, chainman.GetConsensus());
    block.hashMerkleRoot = ComputeBlockTxMerkleRoot(block);
}

bool WaitOutHeaderLead(ChainstateManager& chainman, KernelNotifications& notifications, uint256 last_tip_hash,
                       bool& interrupt_wait)
{
    while (true) {
        // The lead is read under cs_main, before the tip mutex is taken.
        const std::optional<int> lead{chainman.BestHeaderLead()};
        if (!lead) return true;
        // A lead of 1 waits up to 3 seconds, 12 waits 12 and 500 waits 20. This limits one round
        // only: while new tips keep arriving and a lead remains, the whole wait can last longer.
        const int round_seconds{std::clamp(*lead, 3, 20)};
        const auto deadline{MockableSteadyClock::now() + std::chrono::seconds{round_seconds}};
        // Logged once the round's deadline is taken from the clock.
        LogAtDebug(KzLog::VALIDATION, "Best header leads the tip by %d blocks: waiting up to %d seconds\n",
                   *lead, round_seconds);
        bool new_tip{false};
        {
            UniqueLock lock{notifications.m_tip_block_mutex};
            while (true) {
                // Tested before the tip, so an interrupt wins over a tip that arrived with it.
                if (chainman.GetInterrupt().IsSet() || interrupt_wait) {
                    interrupt_wait = false;
                    return false;
                }
                const std::optional<uint256> tip{notifications.ReadNotifiedTip()};
                if (tip && *tip != last_tip_hash) {
                    // Remembered so that the same tip does not end the next round at once.
                    last_tip_hash = *tip;
                    new_tip = true;
                    break;
                }
                const auto now{MockableSteadyClock::now()};
                if (now >= deadline) break;
                const auto left{std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now)};
                // Releases the mutex during the sleep, so that an interrupter can set the flag. A
                // wakeup proves nothing by itself; the loop tests every condition again. With 2.5
                // seconds left, the sleeps last at most 1, 1 and 0.5 seconds.
                notifications.m_tip_block_cv.wait_for(
                    lock, std::min<std::chrono::nanoseconds>(left, HEADER_LEAD_TICK));
            }
        }
        // The clock is read again here: if mock time was set back since the inner loop ended,
        // another round starts.
        if (!new_tip && MockableSteadyClock::now() >= deadline) return true;
    }
}

} // namespace node
