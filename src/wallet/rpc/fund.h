// Funding a transaction the caller sketched: the funding engine that the
// funding commands share, the help of their shared option keys and of their
// outputs argument, and the move of per-input weights into the options.
//
// Nothing here keeps state between calls. Failures are thrown: JSON-RPC error
// objects, the value errors of UniValue and internal check failures.
#ifndef ZARNOCK_WALLET_RPC_FUND_H
#define ZARNOCK_WALLET_RPC_FUND_H

#include <consensus/primitives/transaction.h>
#include <node/rpc/util.h>
#include <util/json/univalue.h>
#include <wallet/spend/create.h>

#include <memory>
#include <string>
#include <vector>

namespace wallet {

class CCoinControl;
class CWallet;

//! The lowest weight an input may be given: 41 bytes (outpoint, sequence,
//! empty script) at witness scale 4, plus 1 for an empty witness.
inline constexpr int64_t MIN_INPUT_WEIGHT{165};
//! The highest weight an input may be given: the largest standard transaction.
inline constexpr int64_t MAX_INPUT_WEIGHT{400000};
//! The weight cap of a version-3 transaction.
inline constexpr int32_t TRUC_MAX_TX_WEIGHT{40000};

//! Whether the options object holds the key, whatever its value (null
//! included); false for a value that is no object.
bool HasOptionKey(const UniValue& options, const std::string& key);

/** The help of the four option keys every funding command shares, in this
 *  order: conf_target, estimate_mode, replaceable, solving_data. A fresh list
 *  on every call; callers append it after their own keys. */
std::vector<RPCArg> FundingOptionsDoc();

/** The two element descriptions of an outputs argument: an object of
 *  address/amount pairs, then the object holding the one data output. A
 *  fresh list on every call. */
std::vector<RPCArg> OutputsArgDoc();

// Option and result help that several funding commands share, each built
// anew on every call.
RPCArg IncludeUnsafeDoc();
//! "minconf" and "maxconf" as the funding commands describe them.
RPCArg MinConfDoc();
RPCArg MaxConfDoc();
//! "add_inputs" of the commands that add inputs only when given none.
RPCArg AutomaticInputsDoc();
//! "change_type", valid only without the option `change_key`.
RPCArg ChangeTypeDoc(const std::string& change_key);
//! A boolean option that is accepted and ignored.
RPCArg NoLongerUsedDoc(const std::string& name);
RPCArg LockUnspentsDoc(const std::string& name);
//! "fee_rate" in pel/vB.
RPCArg FeeRateDoc(RPCArgOptions opts = {});
//! "feeRate" in KZQ/kvB.
RPCArg FeeRatePerKvbDoc();
//! The subtract-fee positions under `name`, its description opened by `lead`.
RPCArg SubtractFeeOutputsDoc(const std::string& name, const std::string& lead);
RPCArg MaxTxWeightDoc();
//! The "weight" member of an input element.
RPCArg InputWeightDoc();
//! The result of send and sendall.
RPCResult SendResultDoc();

/**
 * The unsigned transaction that pays `recipients` from `tx`'s inputs and, as
 * the options allow, further wallet coins and one change output. `tx` must
 * have no outputs (internal check). Waits for the wallet's chain sync first.
 * The options (an object or null) are checked against the funding keys and
 * written into `coin_control`; the caller sets the coin control's
 * allow-other-inputs default before the call. `override_min_fee` lets an
 * explicit fee_rate stand below the wallet's minimum. Funding failures are
 * error -4 with the wallet's text; with lock_unspents the chosen inputs are
 * locked in memory. With `hold_coins` the result holds its inputs from
 * every other choice of the wallet's coins for as long as it lives.
 */
CreatedTransactionResult FundTransaction(CWallet& wallet, const CMutableTransaction& tx,
                                         const std::vector<CRecipient>& recipients, const UniValue& options,
                                         CCoinControl& coin_control, bool override_min_fee,
                                         bool hold_coins = false);

/**
 * Copies the input elements that carry a "weight" (whole, in order) into a
 * new "input_weights" array of `options`; nothing when `inputs` has no
 * element. -8 when the options already hold "input_weights".
 */
void MoveInputWeightsToOptions(const UniValue& inputs, UniValue& options);

/** -8 naming the snake-case key to use when `options` holds one of the
 *  older camel-case keys (null counts), checked in a fixed order. */
void RejectOutdatedOptions(const UniValue& options);

/**
 * The last step of send and sendall over a funded, unsigned `tx` (at least
 * one input): the anti-fee-sniping lock time when the options hold no
 * "locktime" and every input signals replaceability, a version-2 PSBT filled
 * by the wallet and signed, and, when complete and neither "psbt" nor
 * "add_to_wallet" false asks otherwise, the commit to the wallet. The
 * result object holds "psbt", "txid", "hex" as those cases say, and
 * "complete".
 */
UniValue FinishFundedTransaction(std::shared_ptr<CWallet> wallet, const UniValue& options, CMutableTransaction& tx);

} // namespace wallet

#endif // ZARNOCK_WALLET_RPC_FUND_H
