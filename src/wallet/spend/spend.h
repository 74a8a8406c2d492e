// Sizes of inputs and transactions once signed, worked out before any
// signature exists: each input is sized from the largest satisfaction of the
// descriptor that spends it, with the largest signatures where the wallet
// cannot make small ones, or from a weight the caller gave.
#ifndef ZARNOCK_WALLET_SPEND_SPEND_H
#define ZARNOCK_WALLET_SPEND_SPEND_H

#include <common/script/descriptor.h>
#include <common/script/signingprovider.h>
#include <consensus/primitives/transaction.h>
#include <consensus/script/script.h>
#include <wallet/wallet/wallet.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace wallet {

class CCoinControl;
class CWallet;

/** The size of a signed transaction; both -1 when it cannot be estimated. */
struct TxSizeEstimate
{
    int64_t vsize{-1};
    int64_t weight{-1};
};

//! Whether the descriptor's outputs are spent with a witness.
bool IsWitnessDescriptor(const Descriptor& desc);

/** The weight of `txin` once signed: outpoint, sequence, signature script and
 *  witness. Largest signatures are assumed when `can_grind_r` is false or the
 *  input is an external preset of `coin_control`. Empty when the descriptor
 *  has no satisfaction sizes. */
std::optional<int64_t> EstimateInputWeight(const Descriptor& desc, const std::optional<CTxIn>& txin,
                                           const CCoinControl* coin_control, bool tx_is_segwit,
                                           bool can_grind_r);

/** The virtual size of spending `txout` at `outpoint` with what `provider`
 *  knows, assuming a transaction with witness data; -1 when unknown. */
int EstimateSignedInputSize(const CTxOut& txout, const COutPoint& outpoint, const SigningProvider* provider,
                            bool can_grind_r, const CCoinControl* coin_control);

//! The same with the wallet's solving data for the output's script.
int EstimateSignedInputSize(const CTxOut& txout, const CWallet* wallet, const CCoinControl* coin_control);

//! The descriptor spending `script` from the public data of the wallet's
//! managers and the coin control's solving data; null when none.
std::unique_ptr<Descriptor> InferSpendingDescriptor(const CWallet& wallet, const CCoinControl* coin_control,
                                                    const CScript& script);

//! The size of `tx` once signed, `prev_outputs` holding the output each input
//! spends, in input order.
TxSizeEstimate EstimateSignedTxSize(const CTransaction& tx, const CWallet& wallet,
                                    const std::vector<CTxOut>& prev_outputs,
                                    const CCoinControl* coin_control);

//! The same, taking the spent outputs from the wallet's transactions and the
//! coin control's external inputs. The caller holds the wallet lock.
TxSizeEstimate EstimateSignedTxSize(const CTransaction& tx, const CWallet& wallet,
                                    const CCoinControl* coin_control) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

} // namespace wallet

#endif // ZARNOCK_WALLET_SPEND_SPEND_H
