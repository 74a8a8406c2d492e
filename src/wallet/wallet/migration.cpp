// The whole road of a legacy wallet's migration: the request by name, the
// private load, the backup, unlocking, the storage move to SQLite, the
// descriptors and the extra wallets, the reload of what came out, and the
// rollback that gives the user the legacy wallet back when a late step
// fails.
#include <wallet/db/migration_names.h>
#include <wallet/wallet/migration.h>

#include <common/script/descriptor.h>
#include <compat/filelock.h>
#include <compat/files.h>
#include <compat/held_folder.h>
#include <util/base/check.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <util/time/time.h>
#include <wallet/db/dbfiles.h>
#include <wallet/migrate/migrate.h>
#include <wallet/scriptpubkeyman/legacy_spkm.h>
#include <wallet/sqlite/held_file.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/created_files.h>
#include <wallet/wallet/interrupted_migration.h>
#include <wallet/wallet/load.h>
#include <wallet/wallet/loading_claim.h>
#include <wallet/wallet/migration_extra_note.h>
#include <wallet/wallet/migration_wallets_folder.h>
#include <wallet/wallet/rescan.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletutil/walletutil.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

namespace wallet {

namespace {

bilingual_str Translatable(const char* text) { return BilingualFromLiteral(TranslatableLiteral{text}); }

std::function<void(MigrationStep)>& StepHook()
{
    static std::function<void(MigrationStep)> hook;
    return hook;
}

/** The path by which a migration works on the legacy file of `wallet`: in
 *  the folder its database read the file in and holds, whatever the
 *  wallet's own path (a link on it re-pointed meanwhile) names now. */
fs::path WorkingFileOf(const CWallet& wallet)
{
    const auto* read = dynamic_cast<const BerkeleyRODatabase*>(&wallet.Database());
    return read ? read->OpenPath() : fs::path{wallet.Database().FilePath()};
}

/** The folder the legacy database of `wallet` holds, the one its file was
 *  read in; none for another kind of database. */
const compat::HeldFolder* FolderOfRead(const CWallet& wallet)
{
    const auto* read = dynamic_cast<const BerkeleyRODatabase*>(&wallet.Database());
    return read ? &read->Folder() : nullptr;
}

/** The path the user knows for `path`, a file the migration reached through
 *  the held folder of the legacy file `legacy_file` (shown as
 *  `shown_file`); any other path as it is. */
fs::path ShownPath(const fs::path& path, const fs::path& legacy_file, const fs::path& shown_file)
{
    const fs::path relative{path.lexically_relative(legacy_file.parent_path())};
    if (relative.empty() || *relative.begin() == "..") return path;
    return shown_file.parent_path() / relative;
}

/** The identity of the held folder; none when none is held. */
std::optional<compat::FileIdentity> IdentityOfFolder(const compat::HeldFolder& folder)
{
    return folder.IsOpen() ? compat::IdentityOfDescriptor(folder.Descriptor()) : std::nullopt;
}

/** The refusal of a migration of wallet `name` whose folder `folder` was
 *  turned elsewhere (a link on its path re-pointed) while it was read. */
bilingual_str FolderChangedError(const std::string& name, const fs::path& folder)
{
    return BilingualFromText(tinyformat::FormatToString(
        "Error: The folder %s of wallet %s changed (a link on its path was re-pointed, say) while the wallet "
        "was read for migration; nothing was changed. Make the path lead to the wallet's folder again, then "
        "migrate again.",
        fs::PathToUtf8(folder), name));
}

bilingual_str AlreadyDescriptor() { return Translatable("Error: This wallet is already a descriptor wallet"); }

/** The database options of an extra wallet and of reloads. */
DatabaseOptions CreateOptions()
{
    DatabaseOptions options;
    options.must_create = true;
    options.required_format = DatabaseFormat::SQLite;
    return options;
}

DatabaseOptions ExistingOptions()
{
    DatabaseOptions options;
    options.must_exist = true;
    return options;
}

/** The files and folders a rollback removes, each known by what the
 *  migration made, never by what its path names by the time of the
 *  removal: a folder exchanged in at an extra wallet's name (another node's
 *  wallet folder, say) is someone else's. */
struct CleanupSet
{
    //! An extra wallet's file and the folder it was made in, both by their
    //! identity while its wallet held them; the folder held from then on.
    struct Extra
    {
        std::string name;
        fs::path file;
        compat::FileIdentity identity;
        compat::HeldFolder folder;
        std::optional<compat::FileIdentity> folder_identity;
    };
    //! The extra wallets' files apart from the migrated wallet's, which go
    //! last: while it is there its mark lists the extra wallets begun.
    std::vector<Extra> extras;
    std::map<fs::path, compat::FileIdentity> migrated_files;

    /** The wallet's database file (and so its journal); its folder too
     *  unless it is the migrated wallet's own. */
    void Track(const CWallet& wallet, const std::string& migrated_name)
    {
        WalletDatabase& database = wallet.Database();
        const fs::path file{database.FilePath()};
        // The file the database has open is the one the migration made;
        // the entry at its path only where the database cannot tell.
        std::optional<compat::FileIdentity> identity{database.OpenedFile()};
        if (!identity) identity = compat::IdentityOfEntry(fs::PathToUtf8(file));
        if (!identity) return;
        if (wallet.GetName() == migrated_name) {
            migrated_files.emplace(file, *identity);
            return;
        }
        Extra extra{wallet.GetName(), file, *identity, {}, std::nullopt};
        const auto* sqlite = dynamic_cast<const SQLiteDatabase*>(&database);
        if (const std::optional<std::string> through{sqlite ? sqlite->HeldFolderPath() : std::nullopt}) {
            extra.folder = compat::HeldFolder::Reach(*through);
            if (extra.folder.IsOpen())
                extra.folder_identity = compat::IdentityOfDescriptor(extra.folder.Descriptor());
        }
        extras.push_back(std::move(extra));
    }
};

//! Whether every file the migration made is gone.
bool RemoveTrackedFiles(const std::map<fs::path, compat::FileIdentity>& files)
{
    bool all_gone{true};
    for (const auto& [file, identity] : files) {
        if (!RemoveDatabaseFileIfSame(file, identity)) {
            LogAtWarning(
                "Not removing %s after migration: no longer the file the migration made, or in use\n",
                fs::PathToUtf8(file));
            // One still the migration's own (held by another process, say)
            // is left for a later look to remove.
            if (compat::IdentityOfEntry(fs::PathToUtf8(file)) == identity) all_gone = false;
        }
    }
    return all_gone;
}

/** Whether the extra wallet's name still leads to the folder and the file
 *  the migration made (a file gone from it counts as its own). */
bool StillAtItsName(const CleanupSet::Extra& extra)
{
    const fs::path folder{extra.file.parent_path()};
    if (extra.folder_identity && compat::IdentityOfEntry(fs::PathToUtf8(folder)) != extra.folder_identity)
        return false;
    const std::optional<compat::FileIdentity> there{compat::IdentityOfEntry(fs::PathToUtf8(extra.file))};
    return !there || *there == extra.identity;
}

/** Removes an extra wallet's file, through the folder held since it was
 *  made, then that folder once it is empty and still at its name; whether
 *  the file is gone or not the migration's to remove. */
bool RemoveExtra(const CleanupSet::Extra& extra)
{
    const fs::path folder{extra.file.parent_path()};
    const std::optional<std::string> through{extra.folder.IsOpen() ? extra.folder.PathThroughDescriptor()
                                                                   : std::nullopt};
    const fs::path file{through ? fs::path{*through} / WALLET_FILE_NAME : extra.file};
    bool gone{true};
    if (!RemoveDatabaseFileIfSame(file, extra.identity)) {
        LogAtWarning("Not removing %s after migration: no longer the file the migration made, or in use\n",
                     fs::PathToUtf8(extra.file));
        // One still the migration's own (held by another process, say) is
        // left for a later look to remove.
        gone = compat::IdentityOfEntry(fs::PathToUtf8(file)) != extra.identity;
    }
    std::error_code ec;
    if (!fs::exists(folder, ec)) return gone;
    if (extra.folder_identity && compat::IdentityOfEntry(fs::PathToUtf8(folder)) != extra.folder_identity) {
        return gone;
    }
    if (!fs::is_empty(folder, ec) || ec) {
        LogAtWarning("Not removing directory %s after migration: %s\n", fs::PathToUtf8(folder),
                     ec ? ec.message() : std::string{"not empty"});
        return gone;
    }
    fs::remove(folder, ec);
    if (ec) LogAtWarning("Failed to remove %s after migration: %s\n", fs::PathToUtf8(folder), ec.message());
    return gone;
}

/** Removes the tracked files that are still the ones tracked and that
 *  nobody holds (the extra wallets' first, each with its folder once it is
 *  empty, then the migrated wallet's). An extra wallet whose name no longer
 *  leads to what the migration made is left as it is, what is at its name
 *  too, and goes to `moved` (its name, its folder's path). A folder that
 *  cannot be removed is only logged: the rollback must still put the
 *  legacy wallet back. Whether every extra wallet's file the migration
 *  made and that is still at its name is gone. */
bool RemoveTracked(const CleanupSet& cleanup, std::vector<std::pair<std::string, fs::path>>& moved)
{
    bool extras_gone{true};
    for (const CleanupSet::Extra& extra : cleanup.extras) {
        if (!StillAtItsName(extra)) {
            LogAtWarning("Not removing wallet %s after migration: its folder %s was moved or replaced since "
                         "the migration made it\n",
                         extra.name, fs::PathToUtf8(extra.file.parent_path()));
            moved.emplace_back(extra.name, extra.file.parent_path());
            continue;
        }
        if (!RemoveExtra(extra)) extras_gone = false;
    }
    RemoveTrackedFiles(cleanup.migrated_files);
    return extras_gone;
}

/** Whether the file `lock` holds is the legacy file the wallet's records
 *  were read from, still at `legacy_file` and still a legacy file. */
bool IsLockedFileTheOneRead(const CWallet& wallet, const fs::path& legacy_file, const MigrationLock& lock)
{
    // A file this process cannot open for its lock (one without write
    // permission, say) is told by the entry at its path.
    const std::optional<compat::FileIdentity> locked{
        lock.Held() ? lock.Identity() : compat::IdentityOfEntry(fs::PathToUtf8(legacy_file))};
    if (!locked || compat::IdentityOfEntry(fs::PathToUtf8(legacy_file)) != locked || !IsBDBFile(legacy_file))
        return false;
    const auto* read = dynamic_cast<const BerkeleyRODatabase*>(&wallet.Database());
    return read && read->ReadIdentity() == *locked;
}

/** A copy of the legacy file `source` (of identity `legacy`) in the
 *  wallets folder `wallets` holds (refused, nothing made, unless it is
 *  still the folder at its path), made through the held folder and
 *  returned by the path the user knows, under a backup name no other file
 *  holds:
 *  "<prefix>_<seconds>.legacy.bak", or, where that is taken (another wallet
 *  of the same last name component migrated within the same second, say),
 *  the same with ".2", ".3" and so on before ".legacy.bak". The copy is
 *  made under a temporary name of its own (BackupTemporaryName), locked
 *  from its creation until it has its name so that the leftover of a
 *  killed copy is told from one being made, and named with its identity in
 *  the migration's record, which is begun here, before its first byte: a
 *  later look removes only that file. It is synced before it gets its
 *  name, which is given exclusively: no backup ever replaces another file,
 *  and none is ever seen half written. An error when no copy could be made
 *  (and then no record is left). */
util::Result<fs::path> MakeBackup(const fs::path& source, const fs::path& shown,
                                  const compat::FileIdentity& legacy, const HeldWalletsFolder& wallets,
                                  const std::string& prefix, int64_t seconds)
{
    RunMigrationStepHook(MigrationStep::Backup);
    // Nothing is made before the wallets folder held is judged to be the
    // one at its path; from then on every file is made through the held
    // folder, whatever its path leads to meanwhile.
    if (const std::optional<bilingual_str> refusal{wallets.Refusal()}) return util::Error{*refusal};
    const fs::path& wallet_dir{wallets.Shown()};
    //! Backups of one prefix within one second before it is given up on.
    constexpr int MAX_BACKUP_NAMES{1000};
    const bilingual_str unable{Translatable("Error: Unable to make a backup of your wallet")};
    const std::string stem{tinyformat::FormatToString("%s_%d", prefix, seconds)};
    const uint64_t random{FastRandomContext().Next64()};
    // The record names the temporary by the path the next look knows.
    const fs::path shown_temporary{BackupTemporaryName(wallet_dir, stem, random)};
    const fs::path temporary{BackupTemporaryName(wallets.Working(), stem, random)};
    RunMigrationStepHook(MigrationStep::BackupFile);
    std::error_code ec;
    const fs::perms mode{fs::status(source, ec).permissions() & fs::perms::all};
    if (ec) return util::Error{unable};
    const int fd{compat::CreateFileForLock(fs::PathToUtf8(temporary), static_cast<unsigned>(mode))};
    if (fd < 0) return util::Error{unable};
    util::Result<fs::path> made{util::Error{unable}};
    const std::optional<compat::FileIdentity> copy{compat::IdentityOfDescriptor(fd)};
    util::Result<void> begun{util::Error{unable}};
    if (copy && compat::TryLockFile(fd))
        begun = BeginMigrationRecord(source, legacy, fs::PathToUtf8(shown_temporary), *copy, shown);
    if (!begun) {
        made = util::Error{util::ResultErrorMessage(begun)};
    } else if (compat::CopyFileInto(fs::PathToUtf8(source), fd)) {
        for (int n = 1; n <= MAX_BACKUP_NAMES; ++n) {
            const std::string name{
                n == 1 ? stem + std::string{MIGRATION_BACKUP_SUFFIX}
                       : tinyformat::FormatToString("%s.%d%s", stem, n, MIGRATION_BACKUP_SUFFIX)};
            const fs::path backup{fs::JoinOntoAbsolute(wallets.Working(), fs::path{name})};
            if (compat::MoveFileExclusively(fs::PathToUtf8(temporary), fs::PathToUtf8(backup))) {
                CommitDirectory(backup.parent_path());
                const fs::path shown_backup{fs::JoinOntoAbsolute(wallet_dir, fs::path{name})};
                LogAtInfo("copied %s to %s\n", fs::PathToUtf8(shown), fs::PathToUtf8(shown_backup));
                made = shown_backup;
                break;
            }
            if (errno != EEXIST) break;
        }
    }
    // Still the file made here while it is locked.
    if (!made) compat::RemoveIfOpenAs(fs::PathToUtf8(temporary), fd);
    compat::CloseLockFile(fd);
    if (!made && begun) RemoveMigrationRecord(source);
    return made;
}

/** `path` as the user knows it: one reached through a held folder's
 *  descriptor ("/proc/self/fd/<n>/...") names where that folder is now. */
std::string ShownPath(const std::string& path)
{
    constexpr std::string_view through{"/proc/self/fd/"};
    if (!path.starts_with(through)) return path;
    const size_t slash{path.find('/', through.size())};
    std::error_code ec;
    const fs::path folder{fs::read_symlink(fs::path{path.substr(0, slash)}, ec)};
    if (ec || !folder.is_absolute()) return path;
    return fs::PathToUtf8(folder) + (slash == std::string::npos ? std::string{} : path.substr(slash));
}

/** The error of a migration whose extra wallet `name` could not be begun
 *  because `what` (the file `file`, or one beside it) could not be written:
 *  the wallet meant, the file and the cause. The cause is the system's
 *  error left by the failed write when it is one of storage (a full disk,
 *  an I/O error); the database engine's own retries may leave another. */
bilingual_str ExtraNotBegunError(const std::string& name, const std::string& what, const std::string& file,
                                 int err)
{
    const bool storage{err == ENOSPC || err == EIO || err == EDQUOT || err == EROFS};
    return BilingualFromText(tinyformat::FormatToString(
        "Error: Failed to create new wallet %s: %s '%s' could not be written%s.", name, what, ShownPath(file),
        storage ? " (" + SystemErrorText(err) + ")" : std::string{}));
}

/** Records the extra wallets begun so far in the migration's mark and in
 *  the record beside the legacy file `legacy_file` (when given), so that
 *  the next look at a wallet whose migration was killed removes them. */
bool RecordExtras(const CWallet& wallet, const fs::path& legacy_file,
                  const std::vector<MigrationExtra>& extras, bool load_wallet, bilingual_str& error)
{
    const std::string begun{extras.empty() ? std::string{} : extras.back().name};
    errno = 0;
    if (!WriteMigrationMark(*wallet.Database().NewBatch(), extras)) {
        error = ExtraNotBegunError(begun, "the migration's mark naming it in the new database",
                                   wallet.Database().FilePath(), errno);
        return false;
    }
    if (legacy_file.empty()) return true;
    // The record begun before the legacy file was set aside keeps what it
    // says of that file and of the backup.
    MigrationRecord record{ReadMigrationRecord(legacy_file).value_or(MigrationRecord{})};
    record.extras = extras;
    record.undoing = false;
    record.load_extras = load_wallet;
    errno = 0;
    if (WriteMigrationRecord(legacy_file, record)) return true;
    error = ExtraNotBegunError(begun, "the migration's record of it in the folder",
                               fs::PathToUtf8(legacy_file.parent_path()), errno);
    return false;
}

/** The folder that a refusal asks to move the entry at `path` out of: the
 *  wallets directory, or the user's own folder holding it when the
 *  migration works outside that directory (a wallet migrated by its
 *  absolute path). */
std::string HoldingFolderPhrase(const fs::path& path)
{
    const fs::path parent{path.parent_path()};
    const fs::path wallet_dir{ResolveWalletDir()};
    std::error_code ec;
    if (parent.lexically_normal() == wallet_dir.lexically_normal() ||
        fs::equivalent(parent, wallet_dir, ec)) {
        return "the wallets directory";
    }
    return tinyformat::FormatToString("the folder '%s' it is in", fs::PathToUtf8(parent));
}

/** The refusal of the extra wallet `name` whose name in the wallets folder
 *  (`path`) is a link to `target`, dangling or not. */
bilingual_str ExtraNameIsLinkError(const std::string& name, const fs::path& path, const std::string& target)
{
    return BilingualFromText(tinyformat::FormatToString(
        "The name %s of the migration's new wallet %s is a link (to %s); the migration makes its wallets "
        "only "
        "in folders of its own and follows no link there, so nothing was written where the link leads, and "
        "the migration was undone. Remove the link (or move it out of %s), then migrate "
        "again.",
        fs::PathToUtf8(path), name, target, HoldingFolderPhrase(path)));
}

/** The refusal of the extra wallet `name` whose folder `path`, made by the
 *  migration, was no longer at its name when the wallet's file was made in
 *  it (exchanged with another node's folder, say). */
bilingual_str ExtraFolderMovedError(const std::string& name, const fs::path& path)
{
    return BilingualFromText(tinyformat::FormatToString(
        "Error: The folder '%s' made for wallet %s was moved or replaced while the migration wrote it; "
        "nothing was written where it now leads, and the migration was undone. Move what is at that name "
        "now out of %s (or rename it), then migrate again.",
        fs::PathToUtf8(path), name, HoldingFolderPhrase(path)));
}

/** The refusal to load the extra wallet `name` after the migration's
 *  commit when the file at its name is not the one the migration made (as
 *  `made` records it): its folder was moved or replaced after it was made,
 *  and the file now there may be another node's wallet. None when it is
 *  the file made, or when the record holds no identity for it. */
std::optional<bilingual_str> ExtraReplacedAfterMaking(const std::string& name,
                                                      const std::vector<MigrationExtra>& made)
{
    const auto it{std::find_if(made.begin(), made.end(),
                               [&](const MigrationExtra& extra) { return extra.name == name; })};
    if (it == made.end() || (it->device == 0 && it->inode == 0)) return std::nullopt;
    const util::Result<fs::path> path{ResolveWalletPath(name)};
    if (path && compat::IdentityOfEntry(fs::PathToUtf8(SQLiteFilePath(*path))) ==
                    compat::FileIdentity{it->device, it->inode}) {
        return std::nullopt;
    }
    return BilingualFromText(tinyformat::FormatToString(
        "The folder '%s' made for wallet %s was moved or replaced after the migration wrote it; what is "
        "at that name now is not the wallet the migration made, so it was not loaded",
        path ? fs::PathToUtf8(*path) : name, name));
}

/** The new folder of the extra wallet `name` at the wallet path `path`,
 *  made by this migration: made exclusively (mkdirat) in the folder that
 *  holds the path's last name, held there, and opened without following a
 *  link (O_NOFOLLOW), so that its database is made in that folder and no
 *  other. Anything already under the name is refused: a link (its
 *  database would lie wherever the link leads, another node's folder or a
 *  user's among them) and a folder this migration did not make alike. The
 *  refusal names the entry and, for a link, where it leads. `status` says
 *  AlreadyExists for a wallet found there. */
util::Result<compat::HeldFolder> MakeExtraFolder(const std::string& name, const fs::path& path,
                                                 const HeldWalletsFolder* wallets, DatabaseStatus& status)
{
    if (const std::optional<std::string> refusal{util::LockedFolderRefusal(path / "")}) {
        return util::Error{BilingualFromText(tinyformat::FormatToString(
            "Failed to create database path '%s': %s.", fs::PathToUtf8(path), *refusal))};
    }
    const std::string leaf{fs::PathToUtf8(path.filename())};
    // In the wallets folder the migration holds when the name lies there,
    // never by a path that may lead elsewhere by now.
    const compat::HeldFolder parent{wallets && path.parent_path() == wallets->Shown()
                                        ? wallets->Folder().ReachBelow(".")
                                        : compat::HeldFolder::Reach(fs::PathToUtf8(path.parent_path()))};
    const auto cannot = [&](const char* what) {
        return util::Error{BilingualFromText(
            tinyformat::FormatToString("Failed to create database path '%s': its folder could not be %s: %s",
                                       fs::PathToUtf8(path), what, SystemErrorText(errno)))};
    };
    if (!parent.IsOpen()) return cannot("reached");
    RunMigrationStepHook(MigrationStep::ExtraFolder);
    const bool made_here{parent.MakeFolder(leaf)};
    if (made_here) RunMigrationStepHook(MigrationStep::ExtraFolderMade);
    if (!made_here) {
        if (errno != EEXIST) return cannot("made");
        if (const std::optional<std::string> target{parent.LinkTarget(leaf)}) {
            return util::Error{ExtraNameIsLinkError(name, path, *target)};
        }
        const compat::HeldFolder there{parent.OpenEntry(leaf)};
        if (there.IsOpen() && there.KindOf(WALLET_FILE_NAME) != compat::EntryKind::Absent) {
            status = DatabaseStatus::AlreadyExists;
            return util::Error{BilingualFromText(tinyformat::FormatToString(
                "Failed to create database path '%s'. Database already exists.", fs::PathToUtf8(path)))};
        }
        return util::Error{BilingualFromText(tinyformat::FormatToString(
            "%s is there already and was not made by this migration; it is left as it is. The migration "
            "makes its new wallet %s only in a folder of its own: move that entry out of %s (or rename it), "
            "then migrate again.",
            fs::PathToUtf8(path), name, HoldingFolderPhrase(path)))};
    }
    // Opened without following a link: one put at the name since the
    // folder was made is refused, never written through.
    compat::HeldFolder made{parent.OpenEntry(leaf)};
    if (made.IsOpen()) return made;
    if (const std::optional<std::string> target{parent.LinkTarget(leaf)}) {
        return util::Error{BilingualFromText(tinyformat::FormatToString(
            "The folder %s that the migration made for its new wallet %s was replaced by a link (to %s); "
            "the migration follows no link there, so nothing was written where the link leads, and the "
            "migration was undone. Remove the link, then migrate again.",
            fs::PathToUtf8(path), name, *target))};
    }
    return cannot("opened");
}

/** Creates one extra wallet (watch-only or solvables), still without its
 *  descriptors. Its name is in `extras`, the mark and the record before
 *  its folder exists, and the file's identity before the file's first
 *  write. */
std::shared_ptr<CWallet> CreateExtraWallet(const CWallet& wallet, const fs::path& legacy_file,
                                           const HeldWalletsFolder* wallets, WalletContext& empty_context,
                                           const std::string& suffix, uint64_t flags, bool load_wallet,
                                           std::vector<MigrationExtra>& extras, bilingual_str& error)
{
    const std::string name =
        (wallet.GetName().empty() ? MIGRATION_DEFAULT_PREFIX : wallet.GetName()) + suffix;
    extras.push_back({name});
    if (!RecordExtras(wallet, legacy_file, extras, load_wallet, error)) return nullptr;
    // A creation that fails half way leaves nothing of its own behind, so
    // that the rollback leaves nothing and a later migration can make it;
    // what another caller made in the same place stays.
    CreatedWalletFiles made;
    DatabaseStatus status;
    bilingual_str db_error;
    std::unique_ptr<WalletDatabase> database;
    // A link at the name, dangling or not, is told before the path is
    // resolved: a dangling one would be taken for a mistyped path.
    const fs::path wallet_dir{wallets ? wallets->Shown() : ResolveWalletDir()};
    const fs::path at_name{wallet_dir.empty() ? fs::path{}
                                              : fs::JoinOntoAbsolute(wallet_dir, fs::path{name})};
    // The name as it is in the held wallets folder.
    const fs::path working_at_name{wallets ? wallets->WorkingPathOf(at_name) : at_name};
    std::error_code ec;
    bool moved{false};
    if (!at_name.empty() && fs::is_symlink(fs::symlink_status(working_at_name, ec))) {
        db_error = ExtraNameIsLinkError(name, at_name, fs::PathToUtf8(fs::read_symlink(working_at_name, ec)));
    } else if (const util::Result<fs::path> path = ResolveWalletPath(name); !path) {
        db_error = util::ResultErrorMessage(path);
    } else if (errno = 0;
               !legacy_file.empty() &&
               !WriteExtraNote(wallets ? wallets->WorkingPathOf(*path) : *path, wallet.GetName(),
                               ReadMigrationRecord(legacy_file).value_or(MigrationRecord{}).legacy)) {
        // The note names the migration beside the folder before that folder
        // is made: should the legacy file's folder be moved away, the extra
        // is still known for the migration's, whatever step it was killed
        // at. It goes with the record.
        error = ExtraNotBegunError(name, "the migration's note naming it", fs::PathToUtf8(ExtraNoteOf(*path)),
                                   errno);
        return nullptr;
    } else if (util::Result<compat::HeldFolder> folder = MakeExtraFolder(name, *path, wallets, status);
               !folder) {
        db_error = util::ResultErrorMessage(folder);
    } else {
        const std::optional<compat::FileIdentity> folder_identity{IdentityOfFolder(*folder)};
        // The folder's identity is recorded before its first file is made:
        // a take-back then tells an empty file left in it by a kill from one
        // in a folder put at the name since.
        if (folder_identity) {
            extras.back().folder_device = folder_identity->device;
            extras.back().folder_inode = folder_identity->inode;
            if (!RecordExtras(wallet, legacy_file, extras, load_wallet, error)) {
                // The record may not name the folder now, and the rollback
                // takes away only what it names or holds: the folder just
                // made goes here, while it is still that folder and empty.
                folder->RemoveName(fs::PathToUtf8(wallets ? wallets->WorkingPathOf(*path) : *path));
                return nullptr;
            }
        }
        // Another handle on the folder made here, to take it away again
        // when nothing is made in it: the rollback finds the extra wallets
        // by their paths, which lead elsewhere once the wallets folder
        // moved.
        const compat::HeldFolder own_folder{folder->ReachBelow(".")};
        RunMigrationStepHook(MigrationStep::ExtraFile);
        // The file's identity is in the record and the mark before its
        // first byte is written: a kill at any later moment leaves a file
        // the undo knows as this migration's own (an empty file before
        // then, which it removes as well). The file is made through the
        // held folder, which may have been moved meanwhile (exchanged with
        // another node's wallet folder, say): unless the folder is still
        // at the wallet's path, nothing is written in it.
        database = made.CreateDatabaseIn(
            std::move(*folder), *path, CreateOptions(), status, db_error,
            [&](const compat::FileIdentity& identity) {
                const fs::path working{wallets ? wallets->WorkingPathOf(*path) : *path};
                if (!folder_identity || compat::IdentityOfEntry(fs::PathToUtf8(working)) != folder_identity) {
                    moved = true;
                    return false;
                }
                extras.back().device = identity.device;
                extras.back().inode = identity.inode;
                return RecordExtras(wallet, legacy_file, extras, load_wallet, error);
            });
        if (moved) {
            error = ExtraFolderMovedError(name, *path);
            return nullptr;
        }
        // Removed only while it is still the folder made here, and empty.
        if (!database && own_folder.IsOpen())
            own_folder.RemoveName(fs::PathToUtf8(wallets ? wallets->WorkingPathOf(*path) : *path));
    }
    // A wallets folder moved or replaced meanwhile is the cause to tell,
    // not the folder's refusal that follows from it.
    if (!database && status != DatabaseStatus::AlreadyExists) {
        if (std::optional<bilingual_str> refused{WalletsFolderMovedForMigration(wallet.GetName())}) {
            error = std::move(*refused);
            return nullptr;
        }
    }
    if (!database) {
        error = tinyformat::FormatBilingual(TranslatableFormat{"Wallet file creation failed: %s"}, db_error);
        if (status == DatabaseStatus::AlreadyExists) {
            // Another wallet holds the name: never this migration's (its
            // own leftovers are taken away before it starts), so it stays.
            // One an earlier migration of this wallet began and never
            // completed (refused part way) is told as that.
            const std::optional<std::string> begun_by{
                working_at_name.empty() ? std::nullopt : MigrationMarkedIn(working_at_name)};
            const std::string stem{wallet.GetName().empty() ? MIGRATION_DEFAULT_PREFIX : wallet.GetName()};
            const std::string shown{wallet.GetName().empty() ? std::string{"\"\""} : wallet.GetName()};
            if (begun_by && *begun_by == wallet.GetName()) {
                error += BilingualFromText(tinyformat::FormatToString(
                    " The wallet %s there was begun by an earlier migration of wallet %s that did not "
                    "complete (it holds only what that migration copied from the legacy wallet, which is "
                    "still there) and is left as it is; the migration needs its name for a wallet of its "
                    "own. Move that wallet's folder, and any other folder that migration left (%s_watchonly, "
                    "%s_solvables), out of the wallets directory, then migrate again.",
                    name, shown, stem, stem));
            } else {
                const util::Result<fs::path> extra_path{ResolveWalletPath(name)};
                error += BilingualFromText(tinyformat::FormatToString(
                    " The wallet %s there was not made by this migration and is left as it is; the "
                    "migration needs its name for a wallet of its own. Move that wallet out of %s (or "
                    "rename its folder), then migrate again.",
                    name,
                    extra_path ? HoldingFolderPhrase(*extra_path) : std::string{"the wallets directory"}));
            }
        }
        return nullptr;
    }
    // The extra wallet carries the migration's mark until the conversion
    // commits, from before its first record: the undo of a killed migration
    // tells its own file from a wallet another caller made in the same file.
    errno = 0;
    if (!WriteExtraMigrationMark(*database->NewBatch(), wallet.GetName(),
                                 compat::IdentityOfEntry(database->FilePath()))) {
        const int err{errno};
        const std::string file{database->FilePath()};
        made.Discard();
        error = ExtraNotBegunError(name, "the migration's mark in its file", file, err);
        return nullptr;
    }
    std::vector<bilingual_str> warnings;
    bilingual_str create_error;
    std::shared_ptr<CWallet> extra;
    try {
        extra = CWallet::CreateFresh(empty_context, name, std::move(database), flags,
                                     /*passphrase=*/nullptr, create_error, warnings);
    } catch (const std::exception&) {
        // A transaction of the creation that failed: nothing of it stays.
        made.Discard();
        throw;
    }
    if (!extra) {
        made.Discard();
        error =
            BilingualFromText(tinyformat::FormatToString("Error: Failed to create new wallet %s: ", name));
        error += create_error;
        return nullptr;
    }
    return extra;
}

/** Adds the migration's descriptors to an extra wallet, each unranged with
 *  the range [0, 1); a refused one throws. Its start-up choice waits for
 *  the conversion's commit: a migration killed before it lists no extra
 *  wallet for start-up. */
void AddExtraDescriptors(CWallet& extra, const std::vector<WalletDescInfo>& descriptors)
{
    {
        LockGuard lock{extra.m_wallet_mutex};
        for (const WalletDescInfo& info : descriptors) {
            FlatSigningProvider keys;
            std::string parse_error;
            auto descs = ParseDescriptorString(info.descriptor, keys, parse_error, /*require_checksum=*/true);
            Assert(descs.size() == 1);
            Assert(!descs.front()->IsRange());
            WalletDescriptor w_desc{std::shared_ptr<Descriptor>{std::move(descs.front())},
                                    static_cast<int64_t>(info.creation_time), /*range_start=*/0,
                                    /*range_end=*/1, /*next_index=*/0};
            auto added = extra.AddWalletDescriptor(w_desc, keys, /*label=*/"", /*internal=*/false);
            if (!added) throw std::runtime_error(util::ResultErrorMessage(added).untranslated);
        }
    }
}

/** The blocks the migrated wallets of a legacy wallet will read once
 *  loaded: the height their attach reads from (the legacy wallet's last
 *  synchronised block, or its birth when that comes later), the first block
 *  they lack, the height pruning is held at meanwhile (the last
 *  synchronised block alone: an extra may be born before the wallet's own
 *  keys), and the tip they were judged at. */
struct BlocksNeeded
{
    int rescan_height;
    int first_lacking;
    int hold_from;
    int tip_height;
};

//! Those of `wallet`, judged as its attach judges them; none while the node
//! has no block.
std::optional<BlocksNeeded> BlocksNeededAfterMigration(CWallet& wallet, interfaces::Chain& chain)
{
    const std::optional<int> tip_height{chain.getTipHeight()};
    if (!tip_height) return std::nullopt;
    BlocksNeeded needed{0, 1, 0, *tip_height};
    CBlockLocator locator;
    if (WalletBatch{wallet.Database()}.ReadBestBlock(locator)) {
        if (const std::optional<int> fork_height{chain.findLocatorForkHeight(locator)}) {
            needed.rescan_height = *fork_height;
            needed.first_lacking = *fork_height + 1;
        }
    }
    needed.hold_from = needed.rescan_height;
    if (needed.rescan_height == *tip_height) return needed;
    int birth_height{0};
    if (chain.findFirstBlockAtOrAfter(wallet.GetBirthTime() - BLOCK_TIME_WINDOW, needed.rescan_height,
                                      interfaces::FoundBlock().height(birth_height))) {
        needed.rescan_height = birth_height;
    } else {
        needed.rescan_height = *tip_height;
    }
    return needed;
}

/** While it lives, the migration of the wallet `name` is running: the
 *  blocks its new wallets will read once loaded are kept from pruning, as a
 *  loaded wallet's are (the legacy wallet is loaded by no one meanwhile),
 *  and a snapshot's check counts it as a loaded wallet. It lives from
 *  before the backup until the new wallets are loaded or the migration is
 *  taken back; a kill drops both with the process. */
class RunningMigration
{
public:
    RunningMigration(WalletContext& context, const std::string& name, int hold_from)
        : m_context{context}, m_name{name}
    {
        Assert(m_context.chain)->holdBlocksFrom(HolderName(), hold_from);
        LockGuard lock{m_context.loaded_wallets_mutex};
        m_context.running_migrations[m_name] = hold_from;
    }
    ~RunningMigration()
    {
        {
            LockGuard lock{m_context.loaded_wallets_mutex};
            m_context.running_migrations.erase(m_name);
            // A record of the same name waiting for its completion holds
            // the blocks under that name on.
            if (m_context.waiting_migrations.contains(m_name)) return;
        }
        m_context.chain->releaseBlocks(HolderName());
    }
    RunningMigration(const RunningMigration&) = delete;
    RunningMigration& operator=(const RunningMigration&) = delete;

private:
    //! Apart from the hold of the migrated wallet, which its load sets and
    //! its unload drops while the migration still runs.
    std::string HolderName() const { return "migration of wallet " + ShownWalletName(m_name); }

    WalletContext& m_context;
    const std::string m_name;
};

/** Puts every wallet still held out of use (taking the extra wallets'
 *  names off the start-up list), removes the files the migration made and
 *  puts back the wallet's own legacy file: the one it set aside and holds
 *  (`lock`), under the name whose claim it still holds, never a file found
 *  by name. The backup stays as it is. When the file cannot be put back it
 *  stays aside, for the next look at the name to move back. */
bilingual_str RollBack(WalletContext& context, const std::string& name, std::shared_ptr<CWallet> local_wallet,
                       MigrationResult& res, bilingual_str error, const fs::path& legacy_file,
                       const fs::path& shown_file, const MigrationLock& lock)
{
    RunMigrationStepHook(MigrationStep::Cleanup);
    // From here on the migration is known never to commit.
    MarkMigrationUndoing(legacy_file);
    CleanupSet cleanup;
    std::vector<std::shared_ptr<CWallet>> held;
    for (std::shared_ptr<CWallet>* slot : {&res.wallet, &local_wallet, &res.watchonly_wallet, &res.solvables_wallet}) {
        if (*slot) held.push_back(std::move(*slot));
    }
    for (const auto& wallet : held)
        cleanup.Track(*wallet, name);
    for (auto& wallet : held) {
        const std::string wallet_name{wallet->GetName()};
        if (wallet->HaveChain()) {
            // Loaded into the registry by the reload walk.
            if (!DropLoadedWallet(context, wallet, /*load_on_start=*/false)) {
                return BilingualConcat(error, TranslatableLiteral{"\nUnable to cleanup failed migration"});
            }
            WaitUntilWalletReleased(std::move(wallet));
        } else {
            Assert(wallet.use_count() == 1);
            wallet.reset();
            std::vector<bilingual_str> warnings;
            if (wallet_name != name && context.chain) {
                ApplyLoadOnStartup(*context.chain, wallet_name, /*load_on_start=*/false, warnings);
            }
        }
    }
    std::vector<std::pair<std::string, fs::path>> moved;
    const bool extras_gone{RemoveTracked(cleanup, moved)};
    for (const auto& [extra_name, folder] : moved) {
        error += BilingualFromText(tinyformat::FormatToString(
            " The folder '%s' of the migration's new wallet %s was moved or replaced since the migration "
            "made it; it is left as it is, what is at that name now too.",
            fs::PathToUtf8(folder), extra_name));
    }

    const fs::path aside{AsideFileOf(legacy_file)};
    // A wallet that was a single file got a folder in its place (in the
    // held folder, as every other step).
    const util::Result<fs::path> wallet_path{ResolveWalletPath(name)};
    const fs::path folder{wallet_path && *wallet_path == shown_file ? legacy_file : fs::path{}};
    // The file set aside is the one held (a file that could not be opened
    // for its lock is known by its name alone).
    if ((lock.Held() && !lock.Names(aside)) || !PutLegacyFileBack(aside, legacy_file, folder)) {
        error += BilingualFromText(tinyformat::FormatToString(" The legacy wallet file stays at %s.",
                                                              fs::PathToUtf8(AsideFileOf(shown_file))));
        return BilingualConcat(error, TranslatableLiteral{"\nUnable to restore backup of wallet."});
    }
    // An extra wallet still its own that could not go stays in the record
    // (marked as taken back), which the next look at the name takes up.
    if (extras_gone) RemoveMigrationRecord(legacy_file);
    return error;
}

} // namespace

std::optional<bilingual_str> SetAsideFileError(const std::string& name, const fs::path& path)
{
    std::error_code ec;
    if (path.extension() != ".migrating" || !fs::is_regular_file(fs::symlink_status(path, ec))) {
        return std::nullopt;
    }
    const fs::path legacy{fs::path{path.parent_path()} / fs::path{path.stem()}};
    // The wallet whose file it is: the folder's wallet for a "wallet.dat"
    // (the default wallet's at the top of the wallets folder), else the
    // single file's own name.
    const fs::path wallet_dir{ResolveWalletDir()};
    const fs::path folder_or_file{legacy.filename() == WALLET_FILE_NAME ? fs::path{legacy.parent_path()}
                                                                        : legacy};
    fs::path owner{folder_or_file.lexically_relative(wallet_dir)};
    if (owner == ".") owner.clear();
    const std::string owner_name{fs::PathToUtf8(owner)};
    const std::string shown{owner_name.empty() ? std::string{"the default wallet \"\""}
                                               : "wallet " + owner_name};
    // Nothing at the legacy file's name and no record beside it: no
    // migration is known to have set it aside, the load of that wallet
    // finds no wallet, so the way out for a file of the user's is its
    // renaming.
    const auto absent{[&](const fs::path& entry) {
        return fs::symlink_status(entry, ec).type() == fs::file_type::not_found;
    }};
    const bool nothing_at_legacy{absent(legacy) && absent(folder_or_file) && absent(RecordNameOf(legacy))};
    return BilingualFromText(tinyformat::FormatToString(
        "Error: \"%s\" is not a wallet of its own: '%s' is the legacy file '%s' of %s, set aside by a "
        "migration of it (one that did not finish, or its leftover). Migrating it would make a second wallet "
        "with the same keys, so nothing was changed. Load or migrate %s instead.%s",
        name, fs::PathToUtf8(path), fs::PathToUtf8(legacy), shown, shown,
        nothing_at_legacy
            ? " If it is a wallet file of yours, not a migration's, rename it (with no node using "
              "it) to a name that does not end so, then load or migrate it by that name."
            : ""));
}

bilingual_str NotLoadedAfterMigration(const std::string& name, const fs::path& backup,
                                      const std::vector<std::pair<std::string, bilingual_str>>& not_loaded)
{
    std::string text{tinyformat::FormatToString(
        "Wallet %s was migrated (its backup is %s), but loading the migrated wallets failed; "
        "nothing was rolled back.",
        name, fs::PathToUtf8(backup))};
    for (const auto& [wallet_name, load_error] : not_loaded) {
        // Each load's error ends with a full stop here, so that the next part
        // does not run on from it.
        std::string part{load_error.untranslated};
        if (!part.empty() && part.back() != '.') part += '.';
        text += tinyformat::FormatToString(" Wallet %s: %s", wallet_name, part);
    }
    text += " Load them with loadwallet once the cause is removed.";
    return BilingualFromText(text);
}

bool DoMigration(CWallet& wallet, WalletContext& context, bilingual_str& error, MigrationResult& res,
                 bool load_wallet, const fs::path& legacy_file, const HeldWalletsFolder* wallets,
                 const fs::path& shown_file)
{
    // The database is reached through the held folder; a text names it by
    // the user's path.
    const fs::path database_file{wallet.Database().FilePath()};
    std::optional<MigrationData> data = wallet.GetDescriptorsForLegacy(
        error, shown_file.empty() ? std::string{}
                                  : fs::PathToUtf8(ShownPath(database_file, legacy_file, shown_file)));
    if (!data) return false;

    if (!data->watched_descriptors.empty() || !data->solvable_descriptors.empty()) {
        uint64_t flags = WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK | WALLET_FLAG_DESCRIPTORS;
        for (const uint64_t inherited : {uint64_t{WALLET_FLAG_AVOID_REUSE}, uint64_t{WALLET_FLAG_KEY_ORIGIN_METADATA}}) {
            if (wallet.IsWalletFlagSet(inherited)) flags |= inherited;
        }
        // The extra wallets are made where nothing else in the node sees them.
        WalletContext empty_context;
        empty_context.args = context.args;
        // Each new wallet is in the result before anything can throw, so
        // that a rollback removes its files.
        std::vector<MigrationExtra> extras;
        if (!data->watched_descriptors.empty()) {
            wallet.WalletLogPrintf("Making a new watchonly wallet containing the watched scripts\n");
            res.watchonly_wallet = CreateExtraWallet(wallet, legacy_file, wallets, empty_context,
                                                     "_watchonly", flags, load_wallet, extras, error);
            if (!res.watchonly_wallet) return false;
            data->watchonly_target = res.watchonly_wallet;
            AddExtraDescriptors(*res.watchonly_wallet, data->watched_descriptors);
        }
        if (!data->solvable_descriptors.empty()) {
            wallet.WalletLogPrintf("Making a new watchonly wallet containing the unwatched solvable scripts\n");
            res.solvables_wallet = CreateExtraWallet(wallet, legacy_file, wallets, empty_context,
                                                     "_solvables", flags, load_wallet, extras, error);
            if (!res.solvables_wallet) return false;
            data->solvables_target = res.solvables_wallet;
            AddExtraDescriptors(*res.solvables_wallet, data->solvable_descriptors);
        }
    }

    // The record says the commit is reached before it is made: a complete
    // wallet at the name is the migration's result only then.
    if (!legacy_file.empty() && !MarkMigrationCommitting(legacy_file)) {
        error = BilingualFromText(tinyformat::FormatToString(
            "Error: Unable to write the migration record beside %s", fs::PathToUtf8(shown_file)));
        return false;
    }
    RunMigrationStepHook(MigrationStep::Commit);
    const bool applied_all = RunWithinTxn(wallet.Database(), "apply migration process", [&](WalletBatch& batch) {
        util::Result<void> applied = wallet.ApplyMigrationData(batch, *data);
        if (!applied) {
            error = util::ResultErrorMessage(applied);
            return false;
        }
        // The conversion's commit is the one that completes the wallet.
        if (!EraseMigrationMark(batch.GetDatabaseBatch())) return false;
        wallet.WalletLogPrintf("Wallet migration complete.\n");
        return true;
    });
    // A transaction that could not begin or commit says nothing of its own;
    // the caller still gets a reason.
    if (!applied_all && error.empty()) {
        error = tinyformat::FormatBilingual(
            TranslatableFormat{"Error: database transaction cannot be executed for wallet %s"}, wallet.GetName());
    }
    return applied_all;
}

util::Result<MigrationResult> MigrateLegacyToDescriptorByName(const std::string& name,
                                                              const SecureString& passphrase,
                                                              WalletContext& context, bool load_wallet)
{
    // The name is claimed as a load, a creation or a restore claims it, for
    // the whole migration: none of them runs on this wallet in the node
    // while its file is set aside, replaced, or given back by a rollback.
    // Before anything is looked at, removed or written by the name: the
    // wallets folder's path must still lead to the folder the node holds,
    // as for a load or a creation.
    if (std::optional<bilingual_str> refused{WalletsFolderMovedForMigration(name)})
        return util::Error{std::move(*refused)};
    // A killed migration's backup copy goes first (one being made is told
    // by its lock).
    RemoveBackupTemporaries(name);
    // A migration of the wallet running (here or in another node sharing
    // the wallets folder) holds the legacy file: this one is told to wait
    // for it, as a load of its extras is, whatever else its files show
    // meanwhile.
    const LoadingNameClaim claim{name};
    if (!claim.Held()) {
        if (std::optional<bilingual_str> running{MigrationRunningError(name)})
            return util::Error{std::move(*running)};
        DatabaseStatus status;
        bilingual_str refusal;
        RefuseLoadingName(status, refusal);
        return util::Error{refusal};
    }
    // From its claim on, before any look at the legacy file, this node
    // keeps every block from pruning and refuses a snapshot, until the
    // blocks its wallets need are known.
    std::optional<RunningMigration> early_hold;
    if (context.chain) {
        const std::shared_lock<std::shared_mutex> snapshot_gate{context.chain->holdSnapshotGate()};
        early_hold.emplace(context, name, /*hold_from=*/0);
    }
    if (std::optional<bilingual_str> running{MigrationRunningError(name)})
        return util::Error{std::move(*running)};
    // Loaded under this name or, through another spelling, at its path.
    std::shared_ptr<CWallet> loaded = FindLoadedWallet(context, name);
    if (!loaded) loaded = FindWalletLoadedAt(context, name);
    if (loaded) {
        // Only descriptor wallets are ever loaded.
        Assert(loaded->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
        return util::Error{AlreadyDescriptor()};
    }
    // A migration of this wallet killed part way is undone first, so that
    // this one starts from the legacy wallet.
    // What the take-back tells goes to the log, but a take-back that waits
    // for an extra wallet to be unloaded is this call's answer, and so is
    // what a completion of a migration killed after its commit tells (the
    // wallet is a descriptor wallet then, its other wallets to be loaded).
    std::vector<bilingual_str> told;
    if (UndoInterruptedMigration(name, &context, &told) && !told.empty())
        return util::Error{BilingualFromText("Error: " + told.back().untranslated)};
    for (const bilingual_str& warning : told)
        LogAtWarning("%s\n", warning.untranslated);
    // One whose files were copied since is not the take-back's to move.
    if (const std::optional<std::string> copied{CopiedInterruptedMigration(name)})
        return util::Error{BilingualFromText("Error: " + *copied)};
    // Wallets of such a migration taken back that could not go yet would
    // be in this one's way under their names.
    if (const std::vector<std::string> left{ExtrasLeftByTakenBackMigration(name)}; !left.empty()) {
        std::string names;
        for (const std::string& extra : left)
            names += (names.empty() ? "" : ", ") + extra;
        return util::Error{BilingualFromText(tinyformat::FormatToString(
            "Error: An earlier migration of wallet %s was taken back, but its wallets %s are still in "
            "use (loaded by another process sharing the wallets directory, say) and were not removed; "
            "nothing was changed. Unload them there, then migrate again.",
            name, names))};
    }
    const util::Result<fs::path> path = ResolveWalletPath(name);
    if (!path) return util::Error{util::ResultErrorMessage(path)};
    // A path the system cannot look up (a name too long, say) holds no
    // wallet either.
    std::error_code ec;
    if (!fs::exists(*path, ec)) return util::Error{Translatable("Error: Wallet does not exist")};
    if (std::optional<bilingual_str> aside{SetAsideFileError(name, *path)}) return util::Error{*aside};
    // The wallet's folder is reached once: the file judged a legacy file
    // here must be in the folder whose file the database reads, whatever a
    // link on the path names in between.
    const fs::path judged_file{BDBFilePath(*path)};
    const fs::path judged_dir{judged_file.has_parent_path() ? judged_file.parent_path() : fs::path{"."}};
    const compat::HeldFolder judged_folder{compat::HeldFolder::Reach(fs::PathToUtf8(judged_dir))};
    const std::optional<std::string> judged_through{judged_folder.PathThroughDescriptor()};
    const fs::path judged_at{judged_through ? fs::path{*judged_through} / judged_file.filename()
                                            : judged_file};
    // The legacy file is locked before its first read: the lock tells
    // every other node sharing the folder (its loads, creations at the
    // extras' names, migrations) that the migration runs. Otherwise another
    // node could migrate or replace the file while it is read here.
    const MigrationLock early_lock{judged_at};
    if (early_lock.Busy()) {
        if (!IsBDBFile(judged_at)) return util::Error{AlreadyDescriptor()};
        if (std::optional<bilingual_str> running{MigrationRunningError(name)})
            return util::Error{std::move(*running)};
        DatabaseStatus busy_status;
        bilingual_str refusal;
        RefuseLoadingName(busy_status, refusal);
        return util::Error{refusal};
    }
    if (!IsBDBFile(judged_at)) {
        // A killed migration's unfinished new database, its set-aside file
        // and record moved out, is no descriptor wallet: the way back is told.
        if (const std::optional<bilingual_str> away{InterruptedMigrationSetAsideFileAndRecordAway(name)})
            return util::Error{BilingualFromText("Error: " + away->untranslated)};
        if (told.empty()) return util::Error{AlreadyDescriptor()};
        std::string completed;
        for (const bilingual_str& warning : told)
            completed += " " + warning.untranslated;
        return util::Error{BilingualFromText(AlreadyDescriptor().untranslated + ":" + completed)};
    }

    // A context of its own: no chain, no registry, so nothing else in the
    // node sees the legacy wallet and no notification reaches it.
    WalletContext empty_context;
    empty_context.args = context.args;
    DatabaseOptions options;
    options.must_exist = true;
    options.required_format = DatabaseFormat::LegacyReadOnly;
    DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> database = OpenWalletDatabase(name, options, status, error);
    if (!database) return util::Error{PrefixedError("Wallet file verification failed.", error)};
    std::vector<bilingual_str> warnings;
    const auto* read = dynamic_cast<const BerkeleyRODatabase*>(database.get());
    if (!read || !IdentityOfFolder(judged_folder) ||
        IdentityOfFolder(read->Folder()) != IdentityOfFolder(judged_folder))
        return util::Error{FolderChangedError(name, judged_dir)};
    std::shared_ptr<CWallet> local_wallet =
        CWallet::OpenExisting(empty_context, name, std::move(database), error, warnings);
    if (!local_wallet) return util::Error{PrefixedError("Wallet loading failed.", error)};
    return MigrateLegacyToDescriptor(std::move(local_wallet), passphrase, context, load_wallet, claim,
                                     early_lock.Held() ? &early_lock : nullptr);
}

util::Result<MigrationResult> MigrateLegacyToDescriptor(std::shared_ptr<CWallet> local_wallet,
                                                        const SecureString& passphrase,
                                                        WalletContext& context, bool load_wallet,
                                                        const LoadingNameClaim& claim,
                                                        const MigrationLock* lock)
{
    MigrationResult res;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    const std::string name = local_wallet->GetName();
    if (local_wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return util::Error{AlreadyDescriptor()};

    // Every step works in the folder the legacy file was read in, which
    // its database holds (`legacy_file` reaches the file there); the path
    // the user gave (`shown_file`) is only for texts.
    const fs::path shown_file{local_wallet->Database().FilePath()};
    // Held for the whole migration, past the legacy database's life: the
    // new database, the aside file and the record are reached through it
    // up to the last removal.
    const fs::path read_file{WorkingFileOf(*local_wallet)};
    const compat::HeldFolder held_folder{compat::HeldFolder::Reach(
        fs::PathToUtf8(read_file.has_parent_path() ? read_file.parent_path() : fs::path{"."}))};
    const std::optional<std::string> held_through{held_folder.PathThroughDescriptor()};
    const compat::HeldFolder* read_folder{FolderOfRead(*local_wallet)};
    if (!held_folder.IsOpen() ||
        (read_folder && IdentityOfFolder(held_folder) != IdentityOfFolder(*read_folder)))
        return util::Error{FolderChangedError(name, shown_file.parent_path())};
    const fs::path legacy_file{held_through ? fs::path{*held_through} / read_file.filename() : read_file};
    // The wallets folder is reached once, here, before anything is made:
    // the backup and the extra wallets are made in it and in no other,
    // even if its path is turned elsewhere meanwhile.
    const HeldWalletsFolder wallets{ResolveWalletDir(), shown_file.parent_path(), held_folder};
    // The wallet file is replaced where it lies: a link in its place would
    // be replaced and the file it reaches left legacy.
    if (fs::is_symlink(legacy_file)) {
        std::error_code ec;
        return util::Error{BilingualFromText(tinyformat::FormatToString(
            "Error: The wallet file %s is a symbolic link (to %s); a migration replaces the wallet "
            "file where it lies and follows no link, so nothing was changed. Move the file the link "
            "reaches to the link's place (instead of the link), then migrate again.",
            fs::PathToUtf8(shown_file), fs::PathToUtf8(fs::read_symlink(legacy_file, ec))))};
    }
    bool success = false;
    bool empty = false;
    // The legacy file set aside, kept until the whole migration commits,
    // and held from before its backup is made (another process sharing the
    // directory migrating it too gets the refusal of a busy name).
    const fs::path aside = AsideFileOf(legacy_file);
    std::optional<MigrationLock> own_lock;
    const MigrationLock& migration_lock{lock ? *lock : own_lock.emplace(legacy_file)};
    if (migration_lock.Busy()) {
        DatabaseStatus status;
        RefuseLoadingName(status, error);
        return util::Error{error};
    }
    // The file locked must be the legacy file read: another process sharing
    // the directory may have migrated the wallet meanwhile, and its wallet
    // is then at the path. Nothing is touched then, and no backup is made
    // of a file that is not the legacy wallet read.
    if (!IsLockedFileTheOneRead(*local_wallet, legacy_file, migration_lock)) {
        if (!IsBDBFile(legacy_file)) return util::Error{AlreadyDescriptor()};
        return util::Error{BilingualFromText(tinyformat::FormatToString(
            "Error: The wallet file %s changed while it was read for migration; nothing was changed",
            fs::PathToUtf8(shown_file)))};
    }
    const std::optional<compat::FileIdentity> legacy_identity{
        migration_lock.Held() ? migration_lock.Identity() : compat::IdentityOfEntry(fs::PathToUtf8(legacy_file))};
    if (!legacy_identity) return util::Error{Translatable("Error: Unable to make a backup of your wallet")};
    // Before anything is touched: the new wallets' blocks are held from
    // pruning, and a migration whose wallets could not load after it (their
    // blocks pruned, or below a snapshot's base not validated yet) is
    // refused with the refusal their load would give. Within the snapshot
    // gate, a snapshot loaded beside it either is seen here or sees it.
    std::optional<RunningMigration> running;
    if (context.chain) {
        const std::shared_lock<std::shared_mutex> snapshot_gate{context.chain->holdSnapshotGate()};
        if (const std::optional<BlocksNeeded> needed{
                BlocksNeededAfterMigration(*local_wallet, *context.chain)}) {
            running.emplace(context, name, needed->hold_from);
            if (std::optional<bilingual_str> unreadable{
                    UnreadableBlocksError(*context.chain, name, needed->rescan_height, needed->first_lacking,
                                          needed->tip_height)}) {
                return util::Error{BilingualFromText(tinyformat::FormatToString(
                    "Error: Wallet %s was not migrated, and nothing was changed: its migrated wallets could "
                    "not be loaded. %s",
                    ShownWalletName(name), unreadable->untranslated))};
            }
        }
    }
    // Nothing is begun while a file is at the aside name: it may be the
    // legacy wallet of another migration, whose record beside it the
    // backup's record would replace.
    if (std::optional<bilingual_str> taken{AsideNameTakenError(name, legacy_file, shown_file)})
        return util::Error{std::move(*taken)};
    const util::Result<fs::path> backup_path =
        MakeBackup(legacy_file, shown_file, *legacy_identity, wallets,
                   MigrationBackupPrefix(name, wallets.Shown()), GetTimeSeconds());
    if (!backup_path) return util::Error{util::ResultErrorMessage(backup_path)};
    res.backup_path = *backup_path;

    if (local_wallet->HasMasterKeys() && local_wallet->IsWalletLocked() &&
        !local_wallet->UnlockWithPassphrase(passphrase)) {
        // Nothing was set aside: the record begun with the backup goes.
        RemoveMigrationRecord(legacy_file);
        if (passphrase.find('\0') != SecureString::npos) {
            return util::Error{BilingualFromText(
                "Error: Wallet decryption failed, the wallet passphrase entered was incorrect. The passphrase "
                "contains a null character (ie - a zero byte). If this passphrase was set with a version of this "
                "software prior to 25.0, please try again with only the characters up to — but not including — "
                "the first null character.")};
        }
        return util::Error{BilingualFromText(
            "Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect.")};
    }

    {
        LockGuard lock{local_wallet->m_wallet_mutex};
        if (!local_wallet->MigrateStorageToSQLite(error, legacy_file)) {
            // The legacy file is back in place, or stays aside with its
            // record for the next look at the name.
            if (fs::exists(legacy_file) && (!migration_lock.Held() || migration_lock.Names(legacy_file)))
                RemoveMigrationRecord(legacy_file);
            return util::Error{error};
        }
        // From here on a failure, an exception included, takes the rollback:
        // the wallet's storage has changed.
        try {
            if (HasLegacyRecords(*local_wallet->Database().NewBatch())) {
                success = DoMigration(*local_wallet, context, error, res, load_wallet, legacy_file, &wallets,
                                      shown_file);
                empty = local_wallet->AllManagers().empty();
            } else {
                success = MarkMigrationCommitting(legacy_file);
                if (success) {
                    local_wallet->SetWalletFlag(WALLET_FLAG_DESCRIPTORS);
                    success = EraseMigrationMark(*local_wallet->Database().NewBatch());
                }
                if (!success) error = Translatable("Error: Unable to write a record to the SQLite database");
            }
        } catch (const std::exception& e) {
            error = BilingualFromText(e.what());
            success = false;
        }
    }

    // An extra wallet keeps the migration's mark until it is erased here,
    // while the legacy file is still aside: one whose erasure failed (a
    // disk fault) would stay a wallet begun by an unfinished migration,
    // which no load opens, so the whole migration is taken back instead.
    if (success) {
        for (const std::shared_ptr<CWallet>* extra : {&res.watchonly_wallet, &res.solvables_wallet}) {
            if (*extra && !EraseMigrationMark(*(*extra)->Database().NewBatch())) {
                error = BilingualFromText(tinyformat::FormatToString(
                    "Error: Unable to erase the migration's mark from wallet %s", (*extra)->GetName()));
                success = false;
                break;
            }
        }
    }
    if (success) {
        // The conversion has committed. The extra wallets leave the
        // start-up list now when none is loaded; with loading, each joins it
        // only once its load succeeded below: what is at the name of one not
        // loaded may be another node's wallet.
        for (const std::shared_ptr<CWallet>* extra : {&res.watchonly_wallet, &res.solvables_wallet}) {
            if (*extra && context.chain && !load_wallet)
                ApplyLoadOnStartup(*context.chain, (*extra)->GetName(), /*load_on_start=*/false, warnings);
        }
        if (empty) {
            const fs::path file{local_wallet->Database().FilePath()};
            const std::optional<compat::FileIdentity> identity{compat::IdentityOfEntry(fs::PathToUtf8(file))};
            Assert(local_wallet.use_count() == 1);
            local_wallet.reset();
            if (identity) RemoveDatabaseFileIfSame(file, *identity);
        }
        if (load_wallet) {
            LogAtInfo("Loading new wallets after migration...\n");
        } else if (context.chain) {
            ApplyLoadOnStartup(*context.chain, name, /*load_on_start=*/false, warnings);
        }

        RunMigrationStepHook(MigrationStep::Cleanup);
        // Nothing is rolled back from here on: the conversion has
        // committed, and a wallet that fails to load (another process
        // sharing the directory holds it, say) is still the migration's
        // result; the reply names it and why.
        std::vector<std::pair<std::string, bilingual_str>> not_loaded;
        // The extra wallets' files as made, by identity: a load by name
        // takes whatever is at the name now.
        const std::vector<MigrationExtra> made_extras{
            ReadMigrationRecord(legacy_file).value_or(MigrationRecord{}).extras};
        enum class Slot { Migrated, WatchOnly, Solvables };
        bool first = true;
        for (const auto& [slot, kind] : {std::pair{&local_wallet, Slot::Migrated},
                                         std::pair{&res.watchonly_wallet, Slot::WatchOnly},
                                         std::pair{&res.solvables_wallet, Slot::Solvables}}) {
            if (!*slot) continue;
            // A wallet of this node from now on, loaded or not; the
            // migrated one known by the path the user gave, as its loads
            // know it.
            if (kind == Slot::Migrated) {
                RememberWalletFile(
                    context, ShownPath(fs::path{(*slot)->Database().FilePath()}, legacy_file, shown_file));
            } else {
                RememberWalletFile(context, **slot);
            }
            Assert(slot->use_count() == 1);
            const std::string wallet_name = (*slot)->GetName();
            slot->reset();
            // An extra wallet whose folder was moved or replaced after it
            // was made is not loaded: what is at its name may be another
            // node's wallet.
            std::optional<bilingual_str> replaced;
            if (load_wallet && kind != Slot::Migrated)
                replaced = ExtraReplacedAfterMaking(wallet_name, made_extras);
            if (replaced) {
                LogAtError("Wallet '%s' is not loaded after migration: %s\n", wallet_name,
                           replaced->untranslated);
                not_loaded.emplace_back(wallet_name, std::move(*replaced));
            } else if (load_wallet) {
                DatabaseStatus status;
                bilingual_str load_error;
                // The migrated wallet's name is still claimed here; the
                // extra wallets' names are claimed by the load.
                *slot =
                    LoadWalletByName(context, wallet_name, /*load_on_start=*/std::nullopt, ExistingOptions(),
                                     status, load_error, warnings, kind == Slot::Migrated ? &claim : nullptr);
                if (!*slot) {
                    LogAtError("Failed to load wallet '%s' after migration; the migration has completed and "
                               "is kept. Error cause: %s\n",
                               wallet_name, load_error.untranslated);
                    not_loaded.emplace_back(wallet_name, load_error);
                } else if (kind != Slot::Migrated && context.chain) {
                    ApplyLoadOnStartup(*context.chain, wallet_name, /*load_on_start=*/true, warnings);
                }
            }
            if (first) {
                res.wallet_name = wallet_name;
                if (load_wallet) res.wallet = std::move(*slot);
                first = false;
            }
            if (kind == Slot::WatchOnly) res.watchonly_name = wallet_name;
            if (kind == Slot::Solvables) res.solvables_name = wallet_name;
        }
        // The record first: a legacy file left aside without it, beside the
        // complete wallet, is a migration that committed.
        RemoveMigrationRecord(legacy_file);
        std::error_code ec;
        if (migration_lock.Held() ? !migration_lock.RemoveIfLocked(aside) : !fs::remove(aside, ec)) {
            LogAtWarning("Failed to remove %s after migration: not the legacy file set aside\n",
                         fs::PathToUtf8(AsideFileOf(shown_file)));
        }
        CommitDirectory(aside.parent_path());
        if (!not_loaded.empty())
            return util::Error{NotLoadedAfterMigration(name, res.backup_path, not_loaded)};
        return res;
    }
    return util::Error{RollBack(context, name, std::move(local_wallet), res, std::move(error), legacy_file,
                                shown_file, migration_lock)};
}

void SetMigrationStepHook(std::function<void(MigrationStep)> hook) { StepHook() = std::move(hook); }

void RunMigrationStepHook(MigrationStep step)
{
    if (StepHook()) StepHook()(step);
}

} // namespace wallet
