// Block production beside the assembler: handing a solved block to
// validation with its outcome as a reason text, writing a miner's solution
// into a template, renewing the witness commitment after the transactions
// changed, and holding template creation back while the best header is
// ahead of the tip.
#ifndef ZARNOCK_NODE_MINING_BLOCK_SUBMISSION_H
#define ZARNOCK_NODE_MINING_BLOCK_SUBMISSION_H

#include <consensus/arith/uint256.h>
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>

#include <cstdint>
#include <memory>
#include <string>

class ChainstateManager;

namespace node {

class KernelNotifications;

/** Processes `block` (forced, minimum work taken as checked). True exactly
 *  when it was stored as new and no reason was set; otherwise `reason` is
 *  "duplicate", "inconclusive" or the reject reason of its checks, with
 *  their debug message in `debug`. Both strings are cleared first. The
 *  manager must have validation signals (NonFatalCheckError otherwise).
 *  Caller must not hold cs_main. */
bool SubmitBlock(ChainstateManager& chainman, const std::shared_ptr<const CBlock>& block, std::string& reason,
                 std::string& debug);

/** Puts the coinbase first (appended to an empty block, else replacing
 *  transaction 0), sets version, time and nonce, recomputes the merkle root
 *  and forgets the block's cached check results. */
void ApplyBlockSolution(CBlock& block, const CTransactionRef& coinbase, uint32_t version, uint32_t time,
                        uint32_t nonce);

/** Replaces the coinbase's witness commitment by one over the block's
 *  current transactions and recomputes the merkle root. A block without
 *  transactions throws std::out_of_range. Takes cs_main for the parent
 *  lookup only. */
void RebuildWitnessCommitment(CBlock& block, ChainstateManager& chainman);

/** Waits while the best header leads the tip, in rounds of 3 to 20 seconds
 *  of the mockable steady clock (the lead in seconds, clamped); a new tip
 *  other than `last_tip_hash` starts a new round. True once there is no
 *  lead or a round passed without a new tip; false when the manager's
 *  interrupt or `interrupt_wait` is set, which is then reset to false.
 *  `interrupt_wait` is written under the notifications' tip mutex by
 *  whoever interrupts, who then signals the tip condition. Must not be
 *  called with cs_main or the tip mutex held. */
bool WaitOutHeaderLead(ChainstateManager& chainman, KernelNotifications& notifications, uint256 last_tip_hash,
                       bool& interrupt_wait);

} // namespace node

#endif // ZARNOCK_NODE_MINING_BLOCK_SUBMISSION_H
