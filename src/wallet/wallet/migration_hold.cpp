// The hold a killed migration keeps on the blocks its wallets need, from the
// node's start (or the load that finds it) until its record goes.
#include <wallet/wallet/migration_hold.h>

#include <compat/files.h>
#include <node/interfaces/chain.h>
#include <util/base/check.h>
#include <util/files/path_text.h>
#include <util/logging/logging.h>
#include <wallet/db/db.h>
#include <wallet/db/migration_names.h>
#include <wallet/migrate/migrate.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/interrupted_migration.h>
#include <wallet/wallet/load.h>
#include <wallet/walletdb/walletdb.h>
#include <wallet/walletutil/walletutil.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace wallet {

namespace {

//! The name the blocks are held under: a running migration's, so that the
//! hold reads the same whether the migration runs or waits.
std::string HolderName(const std::string& name) { return "migration of wallet " + ShownWalletName(name); }

/** The height from which the wallet `name` reads blocks once loaded: the
 *  fork of its last synchronised block with the node's chain; the genesis
 *  block when that cannot be read (no block index yet, no block written,
 *  the file held by another node), which keeps every block. */
int HoldFromOf(interfaces::Chain& chain, const std::string& name)
{
    DatabaseOptions options;
    options.must_exist = true;
    options.required_format = DatabaseFormat::SQLite;
    DatabaseStatus status;
    bilingual_str error;
    const std::unique_ptr<WalletDatabase> database{OpenWalletDatabase(name, options, status, error)};
    if (!database) return 0;
    CBlockLocator locator;
    if (!WalletBatch{*database}.ReadBestBlock(locator)) return 0;
    return chain.findLocatorForkHeight(locator).value_or(0);
}

/** The height from which the extra wallet `extra` of a migration reads
 *  blocks once loaded, read only from the file of the identity its record
 *  names: any other file at its name (a wallet created or restored there,
 *  a copy put back) tells nothing of the blocks the migration's extra
 *  needs, so the genesis block (every block kept) stands for it, as it
 *  does when no file is there. The identity is looked at again once the
 *  file is read, so a file put at the name meanwhile is not taken. */
int HoldFromOfExtra(interfaces::Chain& chain, const MigrationExtra& extra)
{
    if (extra.device == 0 && extra.inode == 0) return 0;
    const compat::FileIdentity recorded{extra.device, extra.inode};
    const util::Result<fs::path> path{ResolveWalletPath(extra.name)};
    if (!path) return 0;
    const std::string file{fs::PathToUtf8(*path / WALLET_FILE_NAME)};
    if (compat::IdentityOfEntry(file) != recorded) return 0;
    const int from{HoldFromOf(chain, extra.name)};
    return compat::IdentityOfEntry(file) == recorded ? from : 0;
}

/** The height from which the legacy wallet of a migration stopped before
 *  its commit reads blocks: that of its file aside (or still at its name,
 *  `legacy`, when the migration had not set it aside yet), read as the
 *  migration reads it; the genesis block when it cannot be read. Its
 *  take-back gives that file back, and the next migration reads from
 *  there. */
int HoldFromOfLegacy(interfaces::Chain& chain, const fs::path& legacy)
{
    std::error_code ec;
    const fs::path aside{AsideFileOf(legacy)};
    const fs::path file{fs::is_regular_file(fs::symlink_status(aside, ec)) ? aside : legacy};
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return 0;
    try {
        BerkeleyRODatabase database{file};
        CBlockLocator locator;
        if (!WalletBatch{database}.ReadBestBlock(locator)) return 0;
        return chain.findLocatorForkHeight(locator).value_or(0);
    } catch (const std::exception&) {
        return 0;
    }
}

/** The lowest height the wallets of the migration of `name` (whose record
 *  lies beside `legacy`) read from once loaded: the migrated wallet's
 *  (the legacy wallet's, for a migration stopped before its commit
 *  (`before_commit`), which its take-back gives back) and each extra's not loaded here (a loaded
 *  one holds its own blocks). An extra whose last block the migration
 *  never wrote reads from its birth, so this is often the genesis block. */
int HoldFromOf(WalletContext& context, const std::string& name, const fs::path& legacy, bool before_commit)
{
    interfaces::Chain& chain{*Assert(context.chain)};
    const std::optional<MigrationRecord> record{ReadMigrationRecord(legacy)};
    int lowest{before_commit ? HoldFromOfLegacy(chain, legacy) : HoldFromOf(chain, name)};
    if (record) {
        for (const MigrationExtra& extra : record->extras) {
            if (lowest == 0) break;
            if (FindWalletLoadedAt(context, extra.name)) continue;
            lowest = std::min(lowest, HoldFromOfExtra(chain, extra));
        }
    }
    return lowest;
}

//! Whether the record of the migration held for as `held` still waits for
//! its completion, or for its take-back: one held as stopped before its
//! commit whose record says "committing" (killed within the committing
//! transaction) waits while its legacy file is aside and no take-back
//! began.
bool StillWaits(const WaitingMigration& held)
{
    const std::optional<MigrationRecord> record{ReadMigrationRecord(held.legacy)};
    if (!record) return false;
    if (RecordWaitsForCompletion(*record) || RecordWaitsForTakeBack(*record, held.legacy)) return true;
    std::error_code ec;
    return held.before_commit && !record->undoing &&
           fs::is_regular_file(fs::symlink_status(AsideFileOf(held.legacy), ec));
}

/** The names of the wallets under `wallet_dir` beside whose legacy file a
 *  migration record lies, found by the records' names alone: no wallet
 *  file is opened here (a start would open every wallet once more). A
 *  wallet folder's record lies in it ("<name>/wallet.dat.migrating.record"),
 *  a single-file wallet's beside it ("<name>.migrating.record"). */
std::vector<std::string> WalletsWithMigrationRecords(const fs::path& wallet_dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    fs::recursive_directory_iterator it{wallet_dir, fs::directory_options::skip_permission_denied, ec};
    for (; !ec && it != fs::recursive_directory_iterator{}; it.increment(ec)) {
        const std::optional<MigrationOwnName> own{
            MigrationOwnNameOf(fs::PathText(it->path().filename()).value_or(""))};
        std::error_code kind_ec;
        if (!own || own->kind != MigrationFileKind::Record || own->save_temporary ||
            !it->is_regular_file(kind_ec))
            continue;
        const fs::path legacy{it->path().parent_path() / fs::path{own->after}};
        const fs::path wallet{legacy.filename() == WALLET_FILE_NAME ? fs::path{legacy.parent_path()}
                                                                    : legacy};
        // The wallet without a name is the wallets folder's own file.
        const fs::path relative{wallet.lexically_relative(wallet_dir)};
        names.push_back(relative == "." ? std::string{} : fs::PathToUtf8(relative));
    }
    return names;
}

} // namespace

void HoldForWaitingMigration(WalletContext& context, const std::string& name, const fs::path& legacy,
                             bool before_commit)
{
    if (!context.chain) return;
    const int hold_from{HoldFromOf(context, name, legacy, before_commit)};
    context.chain->holdBlocksFrom(HolderName(name), hold_from);
    LockGuard lock{context.loaded_wallets_mutex};
    context.waiting_migrations[name] = WaitingMigration{legacy, hold_from, before_commit};
}

void ReleaseWaitingMigration(WalletContext& context, const std::string& name)
{
    {
        LockGuard lock{context.loaded_wallets_mutex};
        if (context.waiting_migrations.erase(name) == 0) return;
        // A migration of the same name running now holds the blocks under
        // that name itself.
        if (context.running_migrations.contains(name)) return;
    }
    if (context.chain) context.chain->releaseBlocks(HolderName(name));
}

void RecheckWaitingMigrations(WalletContext& context)
{
    std::map<std::string, WaitingMigration> waiting;
    {
        LockGuard lock{context.loaded_wallets_mutex};
        waiting = context.waiting_migrations;
    }
    // The records are read outside the lock: only the record tells, never
    // the wallets' files, which may be loaded meanwhile.
    for (const auto& [name, held] : waiting) {
        if (StillWaits(held)) continue;
        LogAtInfo("The record of the migration of wallet %s is gone: its blocks are no longer held\n",
                  ShownWalletName(name));
        ReleaseWaitingMigration(context, name);
    }
}

void HoldWaitingMigrationsInWalletsFolder(WalletContext& context)
{
    const fs::path wallet_dir{ResolveWalletDir()};
    for (const std::string& name : WalletsWithMigrationRecords(wallet_dir)) {
        if (const std::optional<fs::path> legacy{CommittedMigrationAwaitingCompletion(name)}) {
            HoldForWaitingMigration(context, name, *legacy, /*before_commit=*/false);
        } else if (const std::optional<fs::path> stopped{InterruptedMigrationAwaitingTakeBack(name)}) {
            HoldForWaitingMigration(context, name, *stopped, /*before_commit=*/true);
        }
    }
}

} // namespace wallet
