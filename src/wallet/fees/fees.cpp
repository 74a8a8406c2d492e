#include <wallet/fees/fees.h>

#include <node/interfaces/chain.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/wallet/wallet.h>

namespace wallet {
namespace {

//! An answer's rate is usable only when it pays something over a real size.
bool IsUsableRate(const CFeeRate& rate) { return rate.GetSize() > 0 && rate.GetFee() != 0; }

//! Conservative estimates are asked for unless the caller chose economical,
//! or, with no choice, unless the transaction signals replaceability (it can
//! then be bumped if the estimate proves low).
bool WantsConservativeEstimate(const CWallet& wallet, const CCoinControl& coin_control)
{
    switch (coin_control.m_estimate_mode) {
    case FeeEstimateMode::Conservative:
        return true;
    case FeeEstimateMode::Economical:
        return false;
    case FeeEstimateMode::Unset:
        break;
    }
    return !coin_control.m_replaceable.value_or(wallet.m_wallet_rbf);
}

//! Raises `candidate` to the required rate when it is below it.
ResolvedFeeRate AtLeastRequired(const CWallet& wallet, ResolvedFeeRate candidate)
{
    const CFeeRate required{RequiredWalletFeeRate(wallet)};
    if (candidate.feerate >= required) return candidate;
    return {required, FeeReason::RequiredMinimum, std::nullopt};
}

} // namespace

CFeeRate RequiredWalletFeeRate(const CWallet& wallet)
{
    const CFeeRate relay{wallet.chain().getMinRelayFeeRate()};
    return relay > wallet.m_min_tx_fee ? relay : wallet.m_min_tx_fee;
}

CAmount RequiredWalletFee(const CWallet& wallet, int32_t vsize)
{
    return RequiredWalletFeeRate(wallet).FeeForSize(vsize);
}

ResolvedFeeRate ResolveWalletFeeRate(const CWallet& wallet, const CCoinControl& coin_control)
{
    if (coin_control.m_fee_rate) {
        const ResolvedFeeRate explicit_rate{*coin_control.m_fee_rate, FeeReason::UserSpecified, std::nullopt};
        if (coin_control.m_fee_rate_forced) return explicit_rate;
        return AtLeastRequired(wallet, explicit_rate);
    }

    const unsigned int target{coin_control.m_conf_target.value_or(wallet.m_tx_confirm_target)};
    const interfaces::FeeRateEstimateResult answer{
        wallet.chain().estimateFeeRate(target, WantsConservativeEstimate(wallet, coin_control))};
    // Both sides carry a rate and a target; an error's rate is the empty one.
    const CFeeRate estimate{answer.has_value() ? answer->feerate : answer.error().feerate};
    const int answered_target{answer.has_value() ? answer->target : answer.error().target};

    ResolvedFeeRate candidate;
    if (IsUsableRate(estimate)) {
        candidate = {estimate, FeeReason::Estimator, answered_target};
    } else {
        candidate = {wallet.m_fallback_fee, FeeReason::Fallback, std::nullopt};
        // A disabled fallback is reported as it stands, so that transaction
        // creation can refuse it rather than pay a floor it never chose.
        if (wallet.m_fallback_fee.GetFee() == 0) return candidate;
    }

    const CFeeRate mempool_min{wallet.chain().getMempoolMinFeeRate()};
    if (candidate.feerate < mempool_min) candidate = {mempool_min, FeeReason::MempoolMinimum, std::nullopt};
    return AtLeastRequired(wallet, candidate);
}

CFeeRate ResolveDiscardFeeRate(const CWallet& wallet)
{
    interfaces::Chain& chain{wallet.chain()};
    const interfaces::FeeRateEstimateResult answer{
        chain.estimateFeeRate(chain.getFeeEstimateMaxTarget(), false)};
    CFeeRate rate{wallet.m_discard_fee};
    if (answer.has_value() && IsUsableRate(answer->feerate) && answer->feerate <= wallet.m_discard_fee) {
        rate = answer->feerate;
    }
    const CFeeRate dust{chain.getDustRelayFeeRate()};
    return dust > rate ? dust : rate;
}

} // namespace wallet
