// The transaction rules that need context: absolute lock times (finality),
// relative lock times of inputs (sequence locks), the signature-operation
// cost of a transaction, and the check of its inputs against a coins view.
// Free functions without state; callers hold whatever lock guards the view.
#ifndef ZARNOCK_NODE_COINS_TX_VERIFY_H
#define ZARNOCK_NODE_COINS_TX_VERIFY_H

#include <consensus/amount/amount.h>
#include <consensus/script/interpreter.h>

#include <cstdint>
#include <utility>
#include <vector>

class CBlockIndex;
class CCoinsViewCache;
class CTransaction;
class TxValidationState;

/** Bit 0 of the lock-time flags: enforce sequence locks. */
inline constexpr int LOCKTIME_VERIFY_SEQUENCE{1 << 0};

/** (minimum height, minimum time): the last height and the last median time
 *  past at which a transaction is still locked; -1 means no constraint. */
using SequenceLockPoints = std::pair<int, int64_t>;

/** Whether the transaction is final in a block at `height` with the lock-time
 *  cutoff `time`: lock time 0, a lock time below the height (under
 *  500000000) or the time (otherwise), or every input's sequence final. */
bool IsLockTimeSatisfied(const CTransaction& tx, int height, int64_t time);
inline bool IsFinalTx(const CTransaction& tx, int height, int64_t time)
{
    return IsLockTimeSatisfied(tx, height, time);
}

/** The relative lock of every input for inclusion in `block`. `prev_heights`
 *  holds one coin height per input (assertion); entries of inputs whose lock
 *  is disabled are set to 0. Locks apply only with LOCKTIME_VERIFY_SEQUENCE
 *  and a version (unsigned) of at least 2. */
SequenceLockPoints CalculateSequenceLocks(const CTransaction& tx, int flags, std::vector<int>& prev_heights,
                                          const CBlockIndex& block);

/** Whether `block` (which must have a parent) is past both lock points. */
bool CheckLockPoints(const CBlockIndex& block, const SequenceLockPoints& lock_points);

/** CalculateSequenceLocks, then CheckLockPoints on the same block. */
bool SatisfiesSequenceLocks(const CTransaction& tx, int flags, std::vector<int>& prev_heights,
                            const CBlockIndex& block);

/** Signature operations of every input and output script, a multisig
 *  counting 20, without looking at spent outputs. */
unsigned int CountLegacySigOps(const CTransaction& tx);
inline unsigned int GetLegacySigOpCount(const CTransaction& tx) { return CountLegacySigOps(tx); }

/** Signature operations of the redeem scripts of inputs that spend
 *  pay-to-script-hash outputs; every input's coin must be in the view. */
unsigned int CountP2SHSigOps(const CTransaction& tx, const CCoinsViewCache& inputs);

/** Legacy and P2SH operations weigh 4, witness operations 1. A coinbase
 *  counts its legacy operations only. Inputs must be in the view. */
int64_t ComputeSigOpCost(const CTransaction& tx, const CCoinsViewCache& inputs, script_verify_flags flags);

namespace Consensus {

/** Every input present and unspent in the view, coinbase outputs at least
 *  100 blocks deep at `spend_height`, input values and their sum within the
 *  money range, inputs covering the outputs and the fee within range. On
 *  success writes the fee to `txfee`; on failure sets `state` and leaves the
 *  fee alone. Never called with a coinbase. */
bool CheckTxInputs(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs,
                   int spend_height, CAmount& txfee);

} // namespace Consensus

#endif // ZARNOCK_NODE_COINS_TX_VERIFY_H
