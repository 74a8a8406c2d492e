// Migrating a legacy wallet, in place and under its name, to a descriptor
// wallet in SQLite, with a watch-only wallet and a solvables wallet beside
// it for what the migrated wallet must not own. A backup of the legacy file
// is made first; when a late step fails, every file the migration made is
// removed and the backup is put back under the wallet's name.
#ifndef ZARNOCK_WALLET_WALLET_MIGRATION_H
#define ZARNOCK_WALLET_WALLET_MIGRATION_H

#include <crypto/memory/secure.h>
#include <util/base/result.h>
#include <util/files/fs.h>
#include <util/strings/translation.h>
#include <wallet/wallet/wallet.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

class HeldWalletsFolder;

class CWallet;
class LoadingNameClaim;
class MigrationLock;
struct WalletContext;

//! What a successful migration produced.
struct MigrationResult
{
    //! The first wallet the final walk handled: the migrated wallet, or the
    //! watch-only wallet when the migrated one ended empty and was deleted.
    std::string wallet_name;
    std::optional<std::string> watchonly_name;
    std::optional<std::string> solvables_name;
    //! The first wallet loaded for use; empty unless loading was asked for.
    std::shared_ptr<CWallet> wallet;
    std::shared_ptr<CWallet> watchonly_wallet;
    std::shared_ptr<CWallet> solvables_wallet;
    fs::path backup_path;
};

/** Migrates the legacy wallet called `name`: its name claimed as a load
 *  claims it (refused with "Wallet already loading." while a load,
 *  creation, restore or migration of it runs), opened privately (never in
 *  the registry), backed up, unlocked with `passphrase` when encrypted,
 *  moved to SQLite and turned into descriptors. With `load_wallet` the
 *  resulting wallets are loaded into `context` (the extra wallets join the
 *  start-up list); without it none is loaded and the name leaves the
 *  list. */
util::Result<MigrationResult> MigrateLegacyToDescriptorByName(const std::string& name,
                                                              const SecureString& passphrase,
                                                              WalletContext& context, bool load_wallet);

/** The same for a legacy wallet already opened privately under `claim`,
 *  the held claim of its name; `local_wallet` must be its only
 *  reference. `lock`, when given, is the legacy file's lock its caller
 *  took before it opened the file; it is taken here otherwise. */
util::Result<MigrationResult> MigrateLegacyToDescriptor(std::shared_ptr<CWallet> local_wallet,
                                                        const SecureString& passphrase,
                                                        WalletContext& context, bool load_wallet,
                                                        const LoadingNameClaim& claim,
                                                        const MigrationLock* lock = nullptr);

/** The reply of a migration of wallet `name` that committed (its backup
 *  at `backup`) but whose wallets `not_loaded` (each with its load's error)
 *  could not be loaded after it: each error ends with a full stop before
 *  the next part. */
bilingual_str NotLoadedAfterMigration(const std::string& name, const fs::path& backup,
                                      const std::vector<std::pair<std::string, bilingual_str>>& not_loaded);

/** Produces the descriptors of the wallet's legacy data, creates and fills
 *  the watch-only and solvables wallets that need to exist (kept in
 *  `result`), then applies the migration data to the wallet in one
 *  database transaction. False with `error` set on failure. The caller
 *  holds the wallet's lock. The extra wallets begun are listed in the new
 *  database's mark and, with `legacy_file` (the legacy file set aside), in
 *  the migration's record beside it; with `wallets`, the extra wallets'
 *  folders are made in that held wallets folder. The caller applies the extra
 *  wallets' start-up choice once this has committed. A text names the
 *  wallet's file by `shown_file`, the path the user gave, when given. */
bool DoMigration(CWallet& wallet, WalletContext& context, bilingual_str& error, MigrationResult& result,
                 bool load_wallet, const fs::path& legacy_file = {},
                 const HeldWalletsFolder* wallets = nullptr, const fs::path& shown_file = {})
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

//! The steps of a migration at which a test can change what the wallet's
//! path names: before the backup's copy, before the legacy file is set
//! aside, before the new database is made, before an extra wallet's folder
//! is made, once it is made (before it is opened) and before its file is
//! made in it, and before the migration's leftovers are removed (at its end
//! or in a rollback).
enum class MigrationStep {
    Backup,
    //! The wallets folder held was judged; the backup's copy is about to be
    //! made in it.
    BackupFile,
    Aside,
    NewDatabase,
    ExtraFolder,
    ExtraFolderMade,
    //! An extra wallet's database file is about to be made in its folder.
    ExtraFile,
    //! The record says the commit is reached; the committing transaction
    //! is about to be made.
    Commit,
    Cleanup,
    //! The legacy file's lock was found taken while nobody holds it
    //! exclusively (another caller looking at the file): it is tried again.
    LockLookedAt
};

/** Sets the function called as a migration reaches each step (an empty one
 *  for none). */
void SetMigrationStepHook(std::function<void(MigrationStep)> hook);

//! Calls the step hook, when one is set.
void RunMigrationStepHook(MigrationStep step);

/** The refusal of the wallet `name`, whose path `path` is a legacy file a
 *  migration set aside (AsideFileOf): it is another wallet's file, and
 *  migrating it would make a second wallet with that wallet's keys. None
 *  for any other path. */
std::optional<bilingual_str> SetAsideFileError(const std::string& name, const fs::path& path);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_MIGRATION_H
