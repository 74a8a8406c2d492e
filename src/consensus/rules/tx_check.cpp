#include <consensus/rules/tx_check.h>

#include <consensus/amount/amount.h>
#include <consensus/rules/consensus.h>
#include <consensus/rules/validation.h>
#include <consensus/primitives/transaction.h>

#include <algorithm>
#include <vector>

namespace {

/** Whether two inputs spend the same outpoint. A few inputs are compared
 *  pairwise, which needs no memory; more are sorted, so a large transaction
 *  costs n log n compares rather than n squared. */
bool HasDuplicateInputs(const std::vector<CTxIn>& vin)
{
    constexpr size_t PAIRWISE_LIMIT{16};
    if (vin.size() <= PAIRWISE_LIMIT) {
        for (size_t i = 1; i < vin.size(); ++i) {
            for (size_t j = 0; j < i; ++j) {
                if (vin[i].prevout == vin[j].prevout) return true;
            }
        }
        return false;
    }
    std::vector<COutPoint> outpoints;
    outpoints.reserve(vin.size());
    for (const CTxIn& in : vin) outpoints.push_back(in.prevout);
    std::sort(outpoints.begin(), outpoints.end());
    return std::adjacent_find(outpoints.begin(), outpoints.end()) != outpoints.end();
}

} // namespace

bool CheckTransactionSanity(const CTransaction& tx, TxValidationState& state)
{
    if (tx.vin.empty()) return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vin-empty");
    if (tx.vout.empty()) return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vout-empty");
    // Counted on a SizeCounter; witness bytes never count here.
    if (GetSerializeSize(TX_FORM_LEGACY(tx)) * WITNESS_SCALE_FACTOR > MAX_BLOCK_WEIGHT) {
        return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-oversize");
    }

    CAmount value_out = 0;
    for (const CTxOut& out : tx.vout) {
        if (out.nValue < 0) return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vout-negative");
        if (out.nValue > MAX_MONEY) return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vout-toolarge");
        // Both terms lie within the money range, so the sum cannot overflow.
        value_out += out.nValue;
        if (!MoneyRange(value_out)) {
            return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-txouttotal-toolarge");
        }
    }

    if (HasDuplicateInputs(tx.vin)) {
        return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-inputs-duplicate");
    }

    if (tx.IsCoinBase()) {
        const size_t len = tx.vin[0].scriptSig.size();
        if (len < 2 || len > 100) return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-cb-length");
    } else {
        for (const CTxIn& in : tx.vin) {
            if (in.prevout.IsNull()) return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-prevout-null");
        }
    }
    return true;
}
