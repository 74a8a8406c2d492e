// The fee and recipient arguments that every transaction-building wallet
// command shares: the fee settings checked against each other and written
// into a coin control, the top-level fee arguments merged into an options
// object, the subtract-fee instructions turned into output positions, and
// the outputs paired with those positions into recipients.
//
// None of them keeps state. Each failure is a thrown JSON-RPC error object.
#ifndef ZARNOCK_WALLET_RPC_SPEND_ARGS_H
#define ZARNOCK_WALLET_RPC_SPEND_ARGS_H

#include <common/keys/addresstype.h>
#include <consensus/amount/amount.h>
#include <util/json/univalue.h>
#include <wallet/spend/create.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

class CCoinControl;
class CWallet;

/** Checks the confirmation target, the estimate mode and the explicit fee
 *  rate (each null when absent) against each other and writes them into
 *  `coin_control`. A fee rate (pel/vB, 3 decimals) excludes a target and
 *  every mode but "unset"; it sets the rate, the forced flag when
 *  `override_min_fee`, and replaceability when that is still unset. Without
 *  one, the mode (any letter case) is read before the target, which lies in
 *  1 to the estimator's maximum. Codes -8 and -3. */
void SetFeeEstimateOptions(const CWallet& wallet, CCoinControl& coin_control, const UniValue& conf_target,
                           const UniValue& estimate_mode, const UniValue& fee_rate, bool override_min_fee);

/** Moves the top-level fee arguments into `options`: a key present in the
 *  options (null counts) excludes its top-level argument, an absent key is
 *  added with the argument's value. Then a target needs a mode other than
 *  "unset". Code -8. */
void ReadFeeEstimateInstructions(const UniValue& conf_target, const UniValue& estimate_mode,
                                 const UniValue& fee_rate, UniValue& options);

/** The output positions named by `instructions` (null, or an array whose
 *  elements are destination texts matched against `destinations` or
 *  positions). Each position is listed once and lies in [0, size). Code
 *  -8. */
std::set<int> ParseSubtractFeeOutputs(const UniValue& instructions,
                                      const std::vector<std::string>& destinations);

//! One recipient per output, in order, marked when its index is in `positions`.
std::vector<CRecipient> MakeRecipients(const std::vector<std::pair<CTxDestination, CAmount>>& outputs,
                                       const std::set<int>& positions);

} // namespace wallet

#endif // ZARNOCK_WALLET_RPC_SPEND_ARGS_H
