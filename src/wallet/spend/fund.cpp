/*
 * Makes each input of the given transaction a preset of the coin control, runs the ordinary wallet
 * spend unsigned over them, then locks or holds the resulting inputs if asked. A single wallet
 * lock spans all of these steps. A failure along the way returns before any coin is locked or
 * held.
 */
#include <wallet/spend/fund.h>

#include <wallet/spend/payment_hold.h>

#include <consensus/chain/coins.h>
#include <node/interfaces/chain.h>
#include <util/base/check.h>
#include <util/strings/translation.h>
#include <wallet/wallet/wallet.h>

#include <map>
#include <memory>
#include <mutex>

namespace wallet {

util::Result<CreatedTransactionResult> FundPresetTransaction(CWallet& wallet, const CMutableTransaction& tx,
                                                             const std::vector<CRecipient>& recipients,
                                                             std::optional<unsigned int> change_pos,
                                                             bool lock_coins, CCoinControl coin_control,
                                                             bool hold_coins)
{
    // Only the version, lock time and inputs are carried over, so outputs given here would be
    // lost.
    Assert(tx.vout.empty());
    coin_control.m_lock_time = tx.nLockTime;
    coin_control.m_tx_version = tx.version;

    // Held until the coins are locked, so that no other spend of this wallet
    // takes them in between.
    LockGuard lock{wallet.m_wallet_mutex};
    // The keys are the request: an outpoint named twice gives one entry, and an output still null
    // after the lookup counts as not found.
    std::map<COutPoint, Coin> coins;
    for (const CTxIn& in : tx.vin)
        coins[in.prevout];
    wallet.chain().lookupCoins(coins);

    for (const CTxIn& in : tx.vin) {
        PresetInput& preset{coin_control.AddPresetInput(in.prevout)};
        if (!wallet.IsMineOutpoint(in.prevout)) {
            const Coin& coin{coins.at(in.prevout)};
            if (coin.out.IsNull()) {
                return util::Error{
                    BilingualFromLiteral(TranslatableLiteral{"Unable to find UTXO for external input"})};
            }
            preset.SetPrevOutput(coin.out);
        }
        preset.SetSequenceNumber(in.nSequence);
        preset.SetSigScript(in.scriptSig);
        preset.SetWitnessStack(in.scriptWitness.stack);
    }

    auto result = CreateWalletTransaction(wallet, recipients, change_pos, coin_control, /*sign=*/false);
    if (!result) return result;
    if (lock_coins) {
        for (const CTxIn& in : result->tx->vin)
            wallet.AddLockedCoin(in.prevout, /*persist=*/false);
    }
    // Built from the finished transaction, so it covers the coins the wallet added as well as the
    // presets.
    if (hold_coins) result->held_coins = std::make_shared<PaymentHold>(wallet, *result->tx);
    return result;
}

} // namespace wallet
