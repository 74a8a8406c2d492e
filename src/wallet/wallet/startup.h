// The wallet side of the node's start-up and shutdown: checking the wallet
// directory and the wallets named for start-up, loading them, starting their
// periodic work, and unloading them all.
#ifndef ZARNOCK_WALLET_WALLET_STARTUP_H
#define ZARNOCK_WALLET_WALLET_STARTUP_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

class WindowsAhead;
struct WalletContext;

/** The names of the "wallet" setting from all its sources (the -wallet
 *  options, then the settings file's list of wallets to load at start-up),
 *  in order; no value when one of them is not a string. */
std::optional<std::vector<std::string>> StartupWalletNames(interfaces::Chain& chain);

/** Checks -walletdir (and makes it canonical in memory) and every wallet of
 *  the "wallet" setting, loading nothing. Without any "wallet" setting an
 *  unnamed wallet at the top of the directory is added to it in memory.
 *  False means start-up must stop; the error has been reported through the
 *  context's chain. */
bool VerifyWallets(WalletContext& context);

/** The per-wallet part of VerifyWallets: the duplicate check of each named
 *  wallet and the opening of its file with the integrity check. Its
 *  warnings and its error are held until Finish reports them. */
class WalletFileChecks
{
public:
    //! Waits for checks still running.
    virtual ~WalletFileChecks() = default;
    /** Waits until the checks are done, then reports their warnings and
     *  their error through the context's chain in the order the checks met
     *  them, as VerifyWallets does. False means start-up must stop. An
     *  exception thrown by a check is thrown here. */
    virtual bool Finish() = 0;
    /** After Finish: the key windows of the file `file_path` (a database's
     *  FilePath), read ahead on the checking connection once the file's
     *  check passed and being expanded since, for the load of that file;
     *  null when there are none. Each file's windows are given once; those
     *  never taken are stopped and their threads joined when the checks
     *  are destroyed. */
    virtual std::unique_ptr<WindowsAhead> TakeWindows(const std::string& file_path) = 0;
};

/** VerifyWallets up to its per-wallet checks, which run on a worker thread
 *  when `in_background` is set (the integrity check of a large file takes
 *  long enough to be worth doing beside other start-up work) and here
 *  otherwise. Each check opens a file exclusively, so nothing else may open
 *  a named wallet before Finish. On the worker, each file that passes has
 *  its key windows read ahead before it closes (after the whole file was
 *  counted against the load's bound: a file over it gets none), and their
 *  expansion starts once all checks are done (see TakeWindows). Null when
 *  start-up must stop already; the error has been reported. */
std::unique_ptr<WalletFileChecks> StartVerifyWallets(WalletContext& context, bool in_background);

/** Opens and loads every wallet of the "wallet" setting and registers it.
 *  False means start-up must stop; the error has been reported. Wallets
 *  loaded before a failure stay registered. `checks`, when given, are the
 *  finished start-up checks, whose windows read ahead each load takes. */
bool LoadConfiguredWallets(WalletContext& context, WalletFileChecks* checks = nullptr);

/** Runs each loaded wallet's start-up step and schedules the resend check
 *  every minute on the context's scheduler, which must be set. */
void StartWallets(WalletContext& context);

/** Catches each loaded wallet whose position the chain went on past up
 *  to the tip (CWallet::CatchUpToTip), on the context's scheduler when it
 *  is set (a long scan is kept off the thread that calls), here otherwise. */
void CatchUpLoadedWallets(WalletContext& context);

/** The minutely resend check: ResubmitDueWallets over the context's
 *  loaded wallets. */
void ResendWalletTxsIfDue(WalletContext& context);

/** Unloads every wallet, last loaded first, waiting until each is released;
 *  the start-up list is left as it is. */
void UnloadAllWallets(WalletContext& context);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_STARTUP_H
