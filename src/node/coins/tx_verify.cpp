/*
 * Judges a transaction by its surroundings: a height and time, the block index, or the coins it
 * spends. For relative locks, CalculateSequenceLocks reduces all inputs to the last height and
 * time still locked, and CheckLockPoints compares that pair with a block. ComputeSigOpCost adds
 * witness operations to the weighted legacy and P2SH counts. Coins are fetched through
 * SpentCoinOf, which asserts that they are unspent, so the counting functions rely on the caller
 * for this while CheckTxInputs first tests it itself.
 */
#include <node/coins/tx_verify.h>

#include <consensus/amount/moneystr.h>
#include <consensus/chain/chain.h>
#include <consensus/chain/coins.h>
#include <consensus/primitives/transaction.h>
#include <consensus/rules/consensus.h>
#include <consensus/rules/validation.h>
#include <consensus/script/script_sigops.h>
#include <node/coins/coinscache.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>

#include <algorithm>

namespace {

/** The money-range test as one unsigned comparison, so negative values fail
 *  with too-large ones. */
bool InMoneyRange(CAmount value) { return static_cast<uint64_t>(value) <= static_cast<uint64_t>(MAX_MONEY); }

// The coin that the input is about to spend; it must still be unspent in the view, or the
// assertion fails.
const Coin& SpentCoinOf(const CCoinsViewCache& inputs, const CTxIn& in)
{
    const Coin& coin{inputs.GetCoinRef(in.prevout)};
    Assert(!coin.IsSpent());
    return coin;
}

} // namespace

bool IsLockTimeSatisfied(const CTransaction& tx, int height, int64_t time)
{
    if (tx.nLockTime == 0) return true;
    const int64_t cutoff{tx.nLockTime < LOCKTIME_THRESHOLD ? int64_t{height} : time};
    // Strictly below: a lock time of 100 still locks at height 100 and is met at 101.
    if (int64_t{tx.nLockTime} < cutoff) return true;
    // An unmet lock time is ignored only if all inputs are final; a single other sequence keeps it
    // in force.
    return std::all_of(tx.vin.begin(), tx.vin.end(),
                       [](const CTxIn& in) { return in.nSequence == CTxIn::SEQUENCE_FINAL; });
}

SequenceLockPoints CalculateSequenceLocks(const CTransaction& tx, int flags, std::vector<int>& prev_heights,
                                          const CBlockIndex& block)
{
    Assert(prev_heights.size() == tx.vin.size());
    int min_height{-1};
    int64_t min_time{-1};
    // The cast makes a negative version large, so version -1 counts as at least 2 and its locks
    // are enforced.
    const bool enforce{static_cast<uint32_t>(tx.version) >= 2 && (flags & LOCKTIME_VERIFY_SEQUENCE)};
    if (!enforce) return {min_height, min_time};

    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const uint32_t sequence{tx.vin[i].nSequence};
        if (sequence & CTxIn::SEQUENCE_LOCKTIME_DISABLE_FLAG) {
            prev_heights[i] = 0;
            continue;
        }
        const int coin_height{prev_heights[i]};
        const int64_t value{static_cast<int64_t>(sequence & CTxIn::SEQUENCE_LOCKTIME_MASK)};
        if (sequence & CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG) {
            // Time locks run from the median time of the block before the coin's: height 50 uses
            // block 49. The max keeps a coin of height 0 at block 0.
            const CBlockIndex* ancestor{Assert(block.GetAncestor(std::max(coin_height - 1, 0)))};
            // Units are 512 seconds, and the -1 gives the last locked second. With a median of
            // 1000000 and value 3 this is 1001535, so a parent median of 1001536 passes. The
            // maximum lets the strictest input decide.
            min_time = std::max(min_time, ancestor->MedianTimeOfLast11() + value * 512 - 1);
        } else {
            // A coin of height 100 with value 10 gives 109, so block 110 is the first to pass.
            // Value 0 gives 99, which allows spending in the coin's own block.
            min_height = std::max(min_height, coin_height + static_cast<int>(value) - 1);
        }
    }
    return {min_height, min_time};
}

bool CheckLockPoints(const CBlockIndex& block, const SequenceLockPoints& lock_points)
{
    const CBlockIndex* parent{Assert(block.pprev)};
    // Both comparisons are strict because the points are the last locked values. The time is
    // measured at the parent, not at the block itself.
    return lock_points.first < block.nHeight && lock_points.second < parent->MedianTimeOfLast11();
}

bool SatisfiesSequenceLocks(const CTransaction& tx, int flags, std::vector<int>& prev_heights,
                            const CBlockIndex& block)
{
    return CheckLockPoints(block, CalculateSequenceLocks(tx, flags, prev_heights, block));
}

unsigned int CountLegacySigOps(const CTransaction& tx)
{
    unsigned int count{0};
    for (const CTxIn& in : tx.vin)
        count += in.scriptSig.CountSigOps(false);
    for (const CTxOut& out : tx.vout)
        count += out.scriptPubKey.CountSigOps(false);
    return count;
}

unsigned int CountP2SHSigOps(const CTransaction& tx, const CCoinsViewCache& inputs)
{
    // A coinbase spends no coin, so looking up its input would fail the assertion.
    if (tx.IsCoinBase()) return 0;
    unsigned int count{0};
    for (const CTxIn& in : tx.vin) {
        const Coin& coin{SpentCoinOf(inputs, in)};
        if (coin.out.scriptPubKey.IsScriptHashOutput())
            count += coin.out.scriptPubKey.CountSigOps(in.scriptSig);
    }
    return count;
}

int64_t ComputeSigOpCost(const CTransaction& tx, const CCoinsViewCache& inputs, script_verify_flags flags)
{
    // Widened before multiplying, so the product is computed in 64 bits. With 3 legacy, 2 P2SH and
    // 1 witness operation the cost is 12 + 8 + 1 = 21.
    int64_t cost{int64_t{CountLegacySigOps(tx)} * WITNESS_SCALE_FACTOR};
    if (tx.IsCoinBase()) return cost;
    if (flags & SCRIPT_VERIFY_P2SH) cost += int64_t{CountP2SHSigOps(tx, inputs)} * WITNESS_SCALE_FACTOR;
    for (const CTxIn& in : tx.vin) {
        const Coin& coin{SpentCoinOf(inputs, in)};
        cost += CountInputWitnessSigOps(in.scriptSig, coin.out.scriptPubKey, in.scriptWitness, flags);
    }
    return cost;
}

bool Consensus::CheckTxInputs(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs,
                              int spend_height, CAmount& txfee)
{
    // Must come first: for a spent input SpentCoinOf would fail its assertion, where this gives an
    // ordinary rejection.
    if (!inputs.HaveAllInputs(tx)) {
        return state.Invalid(TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent",
                             tinyformat::FormatToString("%s: inputs missing/spent", "CheckTxInputs"));
    }
    CAmount value_in{0};
    for (const CTxIn& in : tx.vin) {
        const Coin& coin{SpentCoinOf(inputs, in)};
        if (coin.IsCoinBase()) {
            // With a maturity of 100, a coinbase output of height 1000 is refused at 1099 (depth
            // 99) and accepted at 1100. A coin above spend_height has a negative depth and is
            // refused too.
            const int depth{spend_height - static_cast<int>(coin.nHeight)};
            if (depth < COINBASE_MATURITY) {
                return state.Invalid(
                    TxValidationResult::TX_NOT_FINAL, "bad-txns-premature-spend-of-coinbase",
                    tinyformat::FormatToString("tried to spend coinbase at depth %d", depth));
            }
        }
        // Both are within range, so the sum cannot overflow before the test.
        if (!InMoneyRange(coin.out.nValue) || !InMoneyRange(value_in + coin.out.nValue)) {
            return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-inputvalues-outofrange");
        }
        // The sum was tested above, so value_in stays within the money range on every round.
        value_in += coin.out.nValue;
    }
    const CAmount value_out{tx.GetValueOut()};
    // Equal values pass and give a fee of 0. Past this test the difference below cannot be
    // negative.
    if (value_in < value_out) {
        return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-in-belowout",
                             tinyformat::FormatToString("value in (%s) < value out (%s)",
                                                        FormatAmount(value_in), FormatAmount(value_out)));
    }
    const CAmount fee{value_in - value_out};
    if (!InMoneyRange(fee)) return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-fee-outofrange");
    txfee = fee;
    return true;
}
