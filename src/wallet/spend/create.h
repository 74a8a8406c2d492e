// Building one wallet transaction from recipients and a coin control: the
// selection parameters, the preset and available coins, the selection, the
// outputs with change, the inputs with their sequences, the lock time with
// anti-fee-sniping, the fee settled against change or the recipients, and
// the final limits.
#ifndef ZARNOCK_WALLET_SPEND_CREATE_H
#define ZARNOCK_WALLET_SPEND_CREATE_H

#include <common/keys/addresstype.h>
#include <common/policy/feerate.h>
#include <consensus/amount/amount.h>
#include <consensus/arith/uint256.h>
#include <consensus/primitives/transaction.h>
#include <util/base/result.h>
#include <util/random/random.h>
#include <wallet/coinselection/coinselection.h>
#include <wallet/fees/fees.h>
#include <wallet/wallet/wallet.h>

#include <memory>
#include <optional>
#include <vector>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

class CCoinControl;
class CWallet;
class PaymentHold;

/** One payment. */
struct CRecipient
{
    CTxDestination dest;
    CAmount amount;
    //! The transaction fee is taken from this output.
    bool subtract_fee;
};

/** A built transaction. */
struct CreatedTransactionResult
{
    CTransactionRef tx;
    //! Inputs minus outputs.
    CAmount fee;
    FeeReason fee_reason;
    //! Empty when there is no change output.
    std::optional<unsigned int> change_index;
    //! When the funding was asked to hold the chosen coins: the hold, which
    //! keeps them from other choices for as long as a copy of it lives.
    std::shared_ptr<PaymentHold> held_coins;
};

//! The smallest maximum weight a caller may ask for.
static constexpr int MIN_REQUESTED_MAX_WEIGHT{260};
//! Size of an input spending change when the wallet cannot estimate it.
static constexpr int DEFAULT_CHANGE_SPEND_SIZE{91};
//! Age of the last block beyond which the lock time stays 0.
static constexpr int64_t MAX_ANTI_FEE_SNIPING_TIP_AGE{8 * 60 * 60};

/** A transaction paying `recipients` under `coin_control`, change at
 *  `change_pos` (random when empty); signed when `sign`. When partial spends
 *  may be avoided for at most -maxapsfee more, a second build that avoids
 *  them is tried. Takes the wallet lock. */
util::Result<CreatedTransactionResult> CreateWalletTransaction(CWallet& wallet,
                                                               const std::vector<CRecipient>& recipients,
                                                               std::optional<unsigned int> change_pos,
                                                               const CCoinControl& coin_control, bool sign);

//! One build; the caller holds the wallet lock.
util::Result<CreatedTransactionResult> CreateTransactionInternal(CWallet& wallet,
                                                                 const std::vector<CRecipient>& recipients,
                                                                 std::optional<unsigned int> change_pos,
                                                                 const CCoinControl& coin_control, bool sign) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

/** Sets the lock time of `tx` (holding all its inputs) to the last block's
 *  height, now and then a little lower, when the chain is current; else 0. */
void SetAntiFeeSnipingLockTime(CMutableTransaction& tx, FastRandomContext& rng, interfaces::Chain& chain,
                               const uint256& block_hash, int block_height);

//! Out of initial download, and the block at most 8 hours old.
bool IsCurrentForAntiFeeSniping(interfaces::Chain& chain, const uint256& block_hash);

//! Serialized size of the output paying the recipient.
size_t RecipientOutputSize(const CRecipient& recipient);
bool IsDustRecipient(const CRecipient& recipient, const CFeeRate& dust_relay_fee);

//! Preset inputs with an order index first, in that order.
bool PresetOrderLess(const CCoinControl& coin_control, const std::shared_ptr<COutput>& a,
                     const std::shared_ptr<COutput>& b);

} // namespace wallet

#endif // ZARNOCK_WALLET_SPEND_CREATE_H
