// The consensus rules that need nothing but the transaction itself.
#ifndef ZARNOCK_CONSENSUS_RULES_TX_CHECK_H
#define ZARNOCK_CONSENSUS_RULES_TX_CHECK_H

class CTransaction;
class TxValidationState;

/**
 * Applies the context-free rules in order and stops at the first that fails:
 * inputs and outputs present, size without witness at most a block's weight,
 * output values and their running sum within the money range, no input spent
 * twice, a coinbase scriptSig of 2 to 100 bytes, and no null prevout outside
 * a coinbase. On failure marks `state` invalid with TX_CONSENSUS and the
 * rule's reject reason and returns false; on success leaves `state` alone.
 * Holds no lock and keeps nothing between calls.
 */
bool CheckTransactionSanity(const CTransaction& tx, TxValidationState& state);

/** The name block validation and mempool acceptance use for the same check. */
inline bool CheckTransaction(const CTransaction& tx, TxValidationState& state)
{
    return CheckTransactionSanity(tx, state);
}

#endif // ZARNOCK_CONSENSUS_RULES_TX_CHECK_H
