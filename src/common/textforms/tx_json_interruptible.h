// The JSON form of a transaction for callers that show transactions of any
// size and must give up when asked: a check runs between its entries.
#ifndef ZARNOCK_COMMON_TEXTFORMS_TX_JSON_INTERRUPTIBLE_H
#define ZARNOCK_COMMON_TEXTFORMS_TX_JSON_INTERRUPTIBLE_H

#include <common/textforms/core_io.h>

#include <functional>

/** TxToUniv, with `interruption_point` run before each input and each
 *  output (a transaction may have a million); what it throws ends the call
 *  with `entry` partly filled. */
void TxToUnivInterruptible(const CTransaction& tx, const uint256& block_hash, UniValue& entry, bool include_hex,
                           const CTxUndo* txundo, TxVerbosity verbosity,
                           const std::function<bool(const CTxOut&)>& is_change,
                           const std::function<void()>& interruption_point);

#endif // ZARNOCK_COMMON_TEXTFORMS_TX_JSON_INTERRUPTIBLE_H
