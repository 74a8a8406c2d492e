// The wallet's fee-rate policy: the rate it never pays below, the rate for a
// new transaction with the reason it was chosen, the rate below which change
// goes to fees, and the fees these rates ask for a size. Every operation reads
// the wallet's fee settings and asks the node through the chain interface;
// none keeps state or takes a lock, and every outcome is a fee rate.
#ifndef ZARNOCK_WALLET_FEES_FEES_H
#define ZARNOCK_WALLET_FEES_FEES_H

#include <common/policy/feerate.h>
#include <common/texts/types.h>
#include <consensus/amount/amount.h>

#include <cstdint>
#include <optional>

namespace wallet {

class CCoinControl;
class CWallet;

//! Why a resolved fee rate was chosen; its text is FeeSourceDescription's.
using FeeReason = FeeRateOrigin;

/** A fee rate for a new transaction and where it came from. */
struct ResolvedFeeRate
{
    CFeeRate feerate;
    FeeReason reason{FeeReason::Fallback};
    //! The confirmation target the estimator answered for; present exactly
    //! when the estimate was taken (reason Estimator).
    std::optional<int> returned_target;

    //! The fee for `vsize` virtual bytes at `feerate`, rounded up.
    CAmount GetFee(int32_t vsize) const { return feerate.FeeForSize(vsize); }
};

//! The higher of the wallet's minimum fee rate and the node's minimum relay
//! rate (the wallet's setting when they are equal).
CFeeRate RequiredWalletFeeRate(const CWallet& wallet);

//! The fee for `vsize` virtual bytes at the required fee rate.
CAmount RequiredWalletFee(const CWallet& wallet, int32_t vsize);

//! The fee rate for a new transaction under `coin_control`'s fee settings.
ResolvedFeeRate ResolveWalletFeeRate(const CWallet& wallet, const CCoinControl& coin_control);

//! The rate at which a change amount is worth less than spending it later:
//! the node's longest-target estimate capped by the wallet's discard rate,
//! never below the dust relay rate.
CFeeRate ResolveDiscardFeeRate(const CWallet& wallet);

} // namespace wallet

#endif // ZARNOCK_WALLET_FEES_FEES_H
