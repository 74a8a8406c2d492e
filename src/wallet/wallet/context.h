// The wallet side's context: the list of loaded wallets and the callbacks
// that want to hear of new ones, the files of every wallet loaded since it
// was made, the functions that register, find, list and drop wallets, the
// "wallet" start-up setting they keep up to date, and the release protocol
// that lets an unloading caller wait until a wallet object is gone.
#ifndef ZARNOCK_WALLET_WALLET_CONTEXT_H
#define ZARNOCK_WALLET_WALLET_CONTEXT_H

#include <compat/files.h>
#include <util/files/fs.h>
#include <util/strings/translation.h>
#include <util/threads/sync.h>
#include <util/threads/threadsafety.h>

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ArgsManager;
class CScheduler;
namespace interfaces {
class Chain;
class Handler;
} // namespace interfaces

namespace wallet {

class CWallet;

//! Called with every newly loaded wallet.
using LoadedWalletCallback = std::function<void(const std::shared_ptr<CWallet>& wallet)>;

/** The database file of a wallet and, when a context created, restored,
 *  migrated or loaded it, the identity of the file's folder at that moment:
 *  that folder holds the wallet's keys even after a link on its path is
 *  turned to another place. */
struct KnownWalletFile
{
    fs::path file;
    //! None for a file known by its name alone.
    std::optional<compat::FileIdentity> seen_folder;
};

/** A migration killed after its commit, as WalletContext holds it: its
 *  record's legacy file and the height from which its wallets read blocks. */
struct WaitingMigration
{
    fs::path legacy;
    int hold_from{0};
    //! Stopped before its commit: its take-back gives the legacy wallet back.
    bool before_commit{false};
};

/**
 * One per wallet loader, created empty and destroyed with it. The pointers
 * are not owned. Destruction clears the callbacks first, then drops the
 * context's wallet references, which may destroy wallets through
 * ReleaseWalletInstance.
 */
struct WalletContext
{
    //! The node; null when no node is attached.
    interfaces::Chain* chain{nullptr};
    //! Set when the loader starts the wallets' periodic tasks.
    CScheduler* scheduler{nullptr};
    //! Where the wallets read their options.
    ArgsManager* args{nullptr};
    //! Guards the lists; taken before any wallet's lock, never while one is held.
    Mutex loaded_wallets_mutex;
    //! The loaded wallets in registration order.
    std::vector<std::shared_ptr<CWallet>> loaded_wallets GUARDED_BY(loaded_wallets_mutex);
    //! Run for every newly loaded wallet, in registration order.
    std::list<LoadedWalletCallback> load_callbacks GUARDED_BY(loaded_wallets_mutex);
    //! Every wallet file seen here, once each, unloaded wallets' too.
    std::vector<KnownWalletFile> wallet_files_seen GUARDED_BY(loaded_wallets_mutex);
    //! The migrations running, by the migrated wallet's name, each with the
    //! height from which its new wallets will read blocks once loaded: a
    //! snapshot is refused under them as under a loaded wallet.
    std::map<std::string, int> running_migrations GUARDED_BY(loaded_wallets_mutex);
    //! The migrations killed after their commit whose record waits for the
    //! completion (or a take-back), by the migrated wallet's name: held as
    //! running ones are, until their record goes.
    std::map<std::string, WaitingMigration> waiting_migrations GUARDED_BY(loaded_wallets_mutex);
    //! Set at start-up when no wallet was listed and the unnamed wallet at
    //! the top of the wallet directory became the list (in memory only).
    bool default_wallet_probed{false};

    WalletContext();
    ~WalletContext();
    WalletContext(const WalletContext&) = delete;
    WalletContext& operator=(const WalletContext&) = delete;
};

/** Appends the wallet (null is a programming error) and keeps its file
 *  among the files seen, then, still under the context lock, connects its
 *  managers' notifiers and emits NotifyCanProvideAddressesChanged once.
 *  False when this object is registered already (nothing changes). */
bool RegisterLoadedWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet);

/** Puts a catch-up of the node's own (CWallet::CatchUpToTip) of `wallet` on
 *  `scheduler`; a wallet released before its turn is not held back by it. */
void ScheduleCatchUp(CScheduler& scheduler, const std::shared_ptr<CWallet>& wallet);

/** Has a catch-up of the node's own that the wallet left due (another scan
 *  held its rescan) run on the context's scheduler when the scan ends, off
 *  the thread that ends it; nothing when the context has no scheduler. */
void RunCatchUpsOnScheduler(WalletContext& context, const std::shared_ptr<CWallet>& wallet);

/** Keeps the database file `file` among the files seen by the context, with
 *  the identity its folder has now, unless it is there with that identity
 *  already; when links lead from `file` to another path (LinkTarget), that
 *  target too, with the identity of its own folder. For a wallet file
 *  placed or made without being loaded (a restore or a migration that does
 *  not load). An empty path is none. */
void RememberWalletFile(WalletContext& context, const fs::path& file);
//! The database file of the wallet, when it has one, the same way.
void RememberWalletFile(WalletContext& context, const CWallet& wallet);
//! A copy of the files seen, in the order they were first seen.
std::vector<KnownWalletFile> WalletFilesSeen(WalletContext& context);

/** Writes the wallet's best block, stops its chain notifications (waiting
 *  for the queued ones) and the node's catch-ups, removes it from the list, emits NotifyUnload and
 *  applies `load_on_start`. False when it was not registered (the first two
 *  steps have happened all the same). The wallet must have a chain. The
 *  caller must hold neither the context lock nor the wallet lock. */
bool DropLoadedWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet,
                      std::optional<bool> load_on_start, std::vector<bilingual_str>& warnings);
//! The same, discarding the warnings.
bool DropLoadedWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet,
                      std::optional<bool> load_on_start);

//! A copy of the list, in registration order.
std::vector<std::shared_ptr<CWallet>> CopyLoadedWallets(WalletContext& context);

/** For each loaded wallet, in registration order, whose periodic
 *  resubmission is due: offers its unconfirmed transactions to the mempool
 *  and peers, then draws its next resubmission time. Takes no lock itself. */
void ResubmitDueWallets(WalletContext& context);
//! The only wallet when exactly one is loaded, else null; `count` gets the number.
std::shared_ptr<CWallet> SoleLoadedWallet(WalletContext& context, size_t& count);
//! The first registered wallet with exactly this name, else null.
std::shared_ptr<CWallet> FindLoadedWallet(WalletContext& context, const std::string& name);

/** Registers a callback for every wallet loaded from now on; destroying
 *  the handler unregisters it. Callbacks run under the context lock and
 *  must not call back into these functions. The callbacks that want a
 *  wallet interface register through HandleLoadWallet. */
std::unique_ptr<interfaces::Handler> HandleLoadedWallet(WalletContext& context, LoadedWalletCallback callback);
//! Runs every registered callback with the wallet.
void AnnounceLoadedWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet);

/** Adds (true) or removes (false) the name in the "wallet" start-up
 *  setting; nothing when empty. A failed update adds a warning. */
void ApplyLoadOnStartup(interfaces::Chain& chain, const std::string& wallet_name,
                        std::optional<bool> load_on_start, std::vector<bilingual_str>& warnings);
//! Whether the name is in the "wallet" setting afterwards, written or kept.
//! When the settings file cannot be written, its texts (the file, the cause)
//! go to `errors` when given, else to the log.
bool AddWalletSetting(interfaces::Chain& chain, const std::string& wallet_name,
                      std::vector<std::string>* errors = nullptr);
//! Whether the name's removal from the "wallet" setting succeeded.
bool RemoveWalletSetting(interfaces::Chain& chain, const std::string& wallet_name,
                         std::vector<std::string>* errors = nullptr);

/** The deleter of every wallet shared pointer: destroys the wallet, then
 *  wakes a caller of WaitUntilWalletReleased waiting for its name. */
void ReleaseWalletInstance(CWallet* wallet);

/** Drops the caller's reference and returns once the wallet object has been
 *  destroyed (on this thread or any other). Takes no lock while waiting
 *  but the process-wide unload lock, so the caller must hold neither the
 *  context lock nor any wallet lock. */
void WaitUntilWalletReleased(std::shared_ptr<CWallet>&& wallet);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_CONTEXT_H
