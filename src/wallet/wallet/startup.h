// The wallet side of the node's start-up and shutdown: checking the wallet
// directory and the wallets named for start-up, loading them, starting their
// periodic work, and unloading them all.
#ifndef ZARNOCK_WALLET_WALLET_STARTUP_H
#define ZARNOCK_WALLET_WALLET_STARTUP_H

namespace wallet {

struct WalletContext;

/** Checks -walletdir (and makes it canonical in memory) and every wallet of
 *  the "wallet" setting, loading nothing. Without any "wallet" setting an
 *  unnamed wallet at the top of the directory is added to it in memory.
 *  False means start-up must stop; the error has been reported through the
 *  context's chain. */
bool VerifyWallets(WalletContext& context);

/** Opens and loads every wallet of the "wallet" setting and registers it.
 *  False means start-up must stop; the error has been reported. Wallets
 *  loaded before a failure stay registered. */
bool LoadConfiguredWallets(WalletContext& context);

/** Runs each loaded wallet's start-up step and schedules the resend check
 *  every minute on the context's scheduler, which must be set. */
void StartWallets(WalletContext& context);

/** The minutely resend check: ResubmitDueWallets over the context's
 *  loaded wallets. */
void ResendWalletTxsIfDue(WalletContext& context);

/** Unloads every wallet, last loaded first, waiting until each is released;
 *  the start-up list is left as it is. */
void UnloadAllWallets(WalletContext& context);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_STARTUP_H
