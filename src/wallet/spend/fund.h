// Completing a transaction that already names some of its inputs: the wallet
// adds coins, change and the recipients' outputs, keeping the given inputs
// first with their sequences and scripts, its version and its lock time.
#ifndef ZARNOCK_WALLET_SPEND_FUND_H
#define ZARNOCK_WALLET_SPEND_FUND_H

#include <consensus/primitives/transaction.h>
#include <util/base/result.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/spend/create.h>

#include <optional>
#include <vector>

namespace wallet {

class CWallet;

/** The unsigned transaction paying `recipients` from `tx`'s inputs and
 *  wallet coins; `tx` must have no outputs. With `lock_coins` every input of
 *  the result is locked in memory. With `hold_coins` the result carries a
 *  hold of its inputs, made under the lock of the choice. Takes the wallet
 *  lock. */
util::Result<CreatedTransactionResult> FundPresetTransaction(CWallet& wallet, const CMutableTransaction& tx,
                                                             const std::vector<CRecipient>& recipients,
                                                             std::optional<unsigned int> change_pos,
                                                             bool lock_coins, CCoinControl coin_control,
                                                             bool hold_coins = false);

} // namespace wallet

#endif // ZARNOCK_WALLET_SPEND_FUND_H
