// Loading an existing wallet by name, building a wallet object over an
// existing database, and restoring a wallet from a backup file.
#include <wallet/wallet/backup_destination.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/held_wallets_folder.h>
#include <wallet/wallet/interrupted_migration.h>
#include <wallet/wallet/load.h>
#include <wallet/wallet/loading_claim.h>
#include <wallet/wallet/node_own_folders.h>
#include <wallet/wallet/restore_mark.h>
#include <wallet/wallet/restore_source.h>
#include <wallet/wallet/wallet.h>

#include <compat/filelock.h>
#include <compat/files.h>
#include <util/base/check.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <util/strings/strencodings.h>
#include <util/threads/sync.h>
#include <wallet/db/backup_file.h>
#include <wallet/db/dbfiles.h>
#include <wallet/db/migration_names.h>
#include <wallet/sqlite/creation_mark.h>
#include <wallet/sqlite/held_file.h>
#include <wallet/sqlite/setup_leftover.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/walletdb/walletdb.h>
#include <wallet/walletutil/walletutil.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wallet {

namespace {
int64_t MillisSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

bilingual_str LoadMessage(const char* format, const std::string& file_path)
{
    return tinyformat::FormatBilingual(TranslatableFormat{format}, file_path);
}

/** Whether a call on the wallet `name` may go on: under the claim its
 *  caller holds already (`held`), or under one taken here into `own`. */
bool WorkUnderClaim(const std::string& name, const LoadingNameClaim* held,
                    std::optional<LoadingNameClaim>& own)
{
    if (held) return held->Held();
    own.emplace(name);
    return own->Held();
}

/** Why a wallet database just opened must not be used (the error to give);
 *  none when it may. */
using OpenedDatabaseCheck = std::function<std::optional<bilingual_str>(const WalletDatabase&)>;

/** The loading by name once the caller holds the name's claim. With
 *  `check_opened`, the database is looked at once it is open, before
 *  anything of the wallet is read from it or written into it: a refused one
 *  is closed again untouched, and nothing is loaded. */
std::shared_ptr<CWallet> LoadClaimedName(WalletContext& context, const std::string& name,
                                         std::optional<bool> load_on_start, const DatabaseOptions& options,
                                         DatabaseStatus& status, bilingual_str& error,
                                         std::vector<bilingual_str>& warnings,
                                         const OpenedDatabaseCheck& check_opened = {},
                                         WalletOpening opening = WalletOpening::Load)
{
    std::shared_ptr<CWallet> wallet;
    try {
        std::unique_ptr<WalletDatabase> database = OpenWalletDatabase(name, options, status, error);
        std::optional<bilingual_str> refused;
        if (database && check_opened) refused = check_opened(*database);
        // A name in the wallets folder loads the file in the folder the node
        // holds, not one that the folder's name was made to lead to.
        if (database && !refused) refused = OutsideHeldWalletsFolderError(name, *database, opening);
        // A file that could not be opened (a legacy wallet, say) was judged
        // through the wallets folder's path: where that path leads elsewhere
        // than the held folder now, the moved folder is told, never what
        // another node's file there is.
        if (!database) {
            if (std::optional<bilingual_str> moved{WalletsFolderMovedError(name, opening)}) {
                error = std::move(*moved);
                status = DatabaseStatus::LoadFailed;
                return nullptr;
            }
        }
        // A wallet an interrupted migration was making when it stopped
        // holds nothing to open yet; it is that migration's to take back.
        // While a migration that makes it runs in another process, the
        // wallet is that migration's to load: told so, closed untouched.
        if (database && !refused) refused = ExtraOfMigrationRunningElsewhere(context, name);
        if (!database) {
            if (std::optional<bilingual_str> held{HeldElsewhereDuringOwnMigration(context, name)}) {
                error = std::move(*held);
                status = DatabaseStatus::LoadFailed;
            } else if (std::optional<bilingual_str> unfinished{UnfinishedExtraOfInterruptedMigration(name)}) {
                error = std::move(*unfinished);
                status = DatabaseStatus::LoadFailed;
            }
            error = PrefixedError("Wallet file verification failed.", error);
        } else if (refused) {
            database.reset();
            error = std::move(*refused);
            status = DatabaseStatus::LoadFailed;
        } else {
            context.chain->showInitMessage(TranslatableLiteral{"Loading wallet…"}.translate());
            // From the load's check of a snapshot until the wallet is among
            // the loaded ones, no snapshot is activated: a snapshot loaded
            // beside the load either is seen by it or sees the wallet.
            const std::shared_lock<std::shared_mutex> snapshot_gate{context.chain->holdSnapshotGate()};
            wallet = CWallet::OpenExisting(context, name, std::move(database), error, warnings);
            if (!wallet) {
                error = PrefixedError("Wallet loading failed.", error);
                status = DatabaseStatus::LoadFailed;
            } else {
                AdoptLoadedFile(*wallet);
                AnnounceLoadedWallet(context, wallet);
                RegisterLoadedWallet(context, wallet);
                // A completed migration's record stops naming its extra once it loads.
                SettleLoadedExtra(context, wallet->Database());
                wallet->RunPostLoadTasks();
                ApplyLoadOnStartup(*context.chain, name, load_on_start, warnings);
            }
        }
    } catch (const std::runtime_error& e) {
        error = BilingualFromText(e.what());
        status = DatabaseStatus::LoadFailed;
        wallet.reset();
    }
    return wallet;
}

/** The identity of the file that a move which had to copy (a file system
 *  without hard links nor the exclusive rename) put at `wallet_file`: the
 *  copy held as `copy_fd` then lost its last name. That new file is opened
 *  once, and taken only when it holds the bytes copied (`digest`), so that
 *  another file put there meanwhile is never taken for it. The copy's own
 *  identity when the move kept it; none when the new file is not proved. */
std::optional<compat::FileIdentity> IdentityAfterMove(int copy_fd, const fs::path& wallet_file,
                                                      const std::optional<std::string>& digest)
{
    struct stat copy = {};
    if (::fstat(copy_fd, &copy) != 0) return std::nullopt;
    if (copy.st_nlink > 0) return compat::IdentityOfDescriptor(copy_fd);
    if (!digest) return std::nullopt;
    const int fd{::open(wallet_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (fd < 0) return std::nullopt;
    std::optional<compat::FileIdentity> identity{compat::IdentityOfDescriptor(fd)};
    if (ContentDigestOf(fs::path{"/proc/self/fd/" + std::to_string(fd)}) != *digest) identity.reset();
    ::close(fd);
    return identity;
}

//! The journal the database engine writes beside the database file `file`.
fs::path JournalBeside(const fs::path& file) { return fs::path{file.native() + "-journal"}; }

//! The length of the header the engine writes at a journal's start.
constexpr size_t JOURNAL_HEADER_SIZE{28};

/** Removes the entry at `journal` when it is one the database engine left
 *  beside the restored file: a regular file of one name that holds
 *  nothing, or whose header the engine zeroed once its transaction ended.
 *  Anything else there holds data the engine did not leave (a user's file
 *  put at that name while the restore ran, say) and stays. Whether an
 *  entry is left there. */
bool RemoveEngineJournal(const fs::path& journal)
{
    const int fd{::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (fd < 0) {
        std::error_code ec;
        return fs::symlink_status(journal, ec).type() != fs::file_type::not_found;
    }
    struct stat entry = {};
    bool engine_left{false};
    if (::fstat(fd, &entry) == 0 && S_ISREG(entry.st_mode) && entry.st_nlink == 1) {
        std::array<unsigned char, JOURNAL_HEADER_SIZE> header{};
        const ssize_t got{::pread(fd, header.data(), header.size(), 0)};
        engine_left = entry.st_size == 0 ||
                      (got == static_cast<ssize_t>(header.size()) &&
                       std::all_of(header.begin(), header.end(), [](unsigned char b) { return b == 0; }));
    }
    // Only the very file judged: another put at the name meanwhile stays.
    const bool removed{engine_left && compat::RemoveIfOpenAs(fs::PathToUtf8(journal), fd)};
    ::close(fd);
    return !removed;
}

/** Removes the wallet file `wallet_file` that a failed restore placed
 *  (`placed`, its identity) while its path still names it and nobody else
 *  holds it, and then the journal beside it when the engine left it
 *  (RemoveEngineJournal). Whether an entry stays at the journal's name
 *  once the file went. */
bool RemovePlacedFile(const fs::path& wallet_file, const compat::FileIdentity& placed)
{
    std::optional<HeldDatabaseFile> held{HeldDatabaseFile::TakeIfSame(wallet_file, placed)};
    if (!held || !compat::RemoveIfOpenAs(fs::PathToUtf8(wallet_file), held->Descriptor())) return false;
    return RemoveEngineJournal(JournalBeside(wallet_file));
}

/** Removes what a failed restore made: the wallet file this call put in
 *  place (`placed`, its identity) while its path still names it and nobody
 *  else holds it (a wallet another caller loaded from it meanwhile keeps
 *  its file), with the journal the engine left beside it, then this call's
 *  mark (after the file, so that a kill in between still leaves the file
 *  marked), and the wallet directory when this call created it and nothing
 *  else is in it (a directory is only ever removed when empty). Whether an
 *  entry that is not the engine's stays at the journal's name. */
bool RemoveRestored(const fs::path& wallet_file, const std::optional<compat::FileIdentity>& placed,
                    std::optional<RestoreMark>& mark, const fs::path& wallet_path, bool created_dir,
                    const compat::HeldFolder& folder)
{
    const bool journal_kept{placed && RemovePlacedFile(wallet_file, *placed)};
    mark.reset();
    if (!created_dir) return journal_kept;
    // Only the folder the restore worked in, when its name still leads
    // there: a link re-pointed since leads to a folder that is not its own.
    if (folder.IsOpen()) {
        if (folder.RemoveName(fs::PathToUtf8(wallet_path)) != compat::FolderNameRemoval::NotThisFolder) {
            return journal_kept;
        }
        // Moved away meanwhile (into another node's wallets folder, say):
        // the folder this restore made goes where it is now, while it is
        // that folder and empty.
        const std::optional<std::string> through{folder.PathThroughDescriptor()};
        std::error_code ec;
        const fs::path now{through ? fs::read_symlink(fs::path{*through}, ec) : fs::path{}};
        if (through && !ec && now.is_absolute()) folder.RemoveName(fs::PathToUtf8(now));
        return journal_kept;
    }
    std::error_code ec;
    fs::remove(wallet_path, ec);
    return journal_kept;
}

/** What the answer of a failed restore adds when the restore removed its
 *  file and left the entry at the journal's name beside it, not the
 *  engine's (`wallet_file` as the user named it). */
void AddKeptJournalNote(bilingual_str& error, const fs::path& wallet_file)
{
    if (!error.empty() && !error.untranslated.ends_with('\n')) error += BilingualFromText(" ");
    error += BilingualFromText(tinyformat::FormatToString(
        "The restored file was removed; the file '%s' beside it was left as it is: it is no journal the "
        "wallet's database engine left there, so it is not the restore's to remove.",
        fs::PathToUtf8(JournalBeside(wallet_file))));
}

/** What the answer of a failed restore adds when the file it placed is
 *  still under the wallet file's name: the restore did place it, and
 *  another opener (another node sharing the wallet directory, say) may be
 *  using it, so it was not removed. When the name was made to lead to
 *  another file, that file is not the restore's and was left: it says so.
 *  Empty when the name leads to nothing. */
std::string PlacedFileNote(const fs::path& wallet_file, const std::optional<compat::FileIdentity>& placed)
{
    const std::optional<compat::FileIdentity> now{compat::IdentityOfEntry(fs::PathToUtf8(wallet_file))};
    if (!now || !placed) return {};
    if (now != placed) {
        return tinyformat::FormatToString(
            "The name '%s' leads to another file now, not the restored one (that one is elsewhere): it is "
            "not this restore's, so nothing was loaded from it and it was not removed.",
            fs::PathToUtf8(wallet_file));
    }
    const compat::RecordLockProbe probe{compat::ProbeFileRecords(fs::PathToUtf8(wallet_file))};
    const bool in_use{probe == compat::RecordLockProbe::Held || probe == compat::RecordLockProbe::OpenHere};
    return tinyformat::FormatToString(
        "The restored wallet file '%s' stays in place: %s.", fs::PathToUtf8(wallet_file),
        in_use ? "another program or another call has it in use" : "it could not be removed");
}

//! Adds the note to the error, on a line of its own after an error that
//! ends one.
void AddPlacedFileNote(bilingual_str& error, const fs::path& wallet_file,
                       const std::optional<compat::FileIdentity>& placed)
{
    const std::string note{PlacedFileNote(wallet_file, placed)};
    if (note.empty()) return;
    if (!error.empty() && !error.untranslated.ends_with('\n')) error += BilingualFromText(" ");
    error += BilingualFromText(note);
}

//! A restore's own copy is named ".restore-wallet.dat.<tag>.tmp", the tag
//! sixteen hexadecimal digits.
std::string RestoreCopyPrefix() { return tinyformat::FormatToString(".restore-%s.", WALLET_FILE_NAME); }
constexpr std::string_view RESTORE_COPY_SUFFIX{".tmp"};
constexpr size_t RESTORE_TAG_DIGITS{16};

bool IsRestoreCopyName(const std::string& name)
{
    const std::string prefix{RestoreCopyPrefix()};
    if (name.size() != prefix.size() + RESTORE_TAG_DIGITS + RESTORE_COPY_SUFFIX.size()) return false;
    if (!name.starts_with(prefix) || !name.ends_with(RESTORE_COPY_SUFFIX)) return false;
    return IsHexString(std::string_view{name}.substr(prefix.size(), RESTORE_TAG_DIGITS));
}

/** A name beside the wallet file that no other restore uses, so that
 *  restores running side by side never write into one another's copy. */
fs::path RestoreTempPath(const fs::path& wallet_file)
{
    const uint64_t tag{FastRandomContext().Next64()};
    return wallet_file.parent_path() /
           fs::path{tinyformat::FormatToString("%s%016x%s", RestoreCopyPrefix(),
                                               static_cast<unsigned long long>(tag), std::string{RESTORE_COPY_SUFFIX})};
}

/** Removes the copies that restores into `dir` left behind when they were
 *  killed before cleaning up. A restore holds its copy locked from its
 *  creation until it is gone, in whichever process it runs (another node
 *  sharing the wallet directory, say, which this node's claims cannot
 *  see), so a copy is a leftover only when nobody holds it; it is then
 *  removed while this call holds it and its name still reaches it. Only
 *  regular files with exactly that form of name are looked at; links and
 *  everything else stay. Whether a copy that a running restore holds is
 *  there. */
bool RemoveStaleRestoreCopies(const fs::path& dir)
{
    bool restore_running{false};
    std::error_code ec;
    for (fs::directory_iterator it{dir, ec}, end; !ec && it != end; it.increment(ec)) {
        if (!IsRestoreCopyName(it->path().filename().native())) continue;
        std::error_code entry_ec;
        if (it->symlink_status(entry_ec).type() != fs::file_type::regular) continue;
        const std::string copy{fs::PathToUtf8(it->path())};
        const std::optional<compat::FileIdentity> identity{compat::IdentityOfEntry(copy)};
        if (identity && RemoveDatabaseFileIfSame(it->path(), *identity)) continue;
        const compat::RecordLockProbe probe{compat::ProbeFileRecords(copy)};
        if (probe == compat::RecordLockProbe::Held || probe == compat::RecordLockProbe::OpenHere) {
            restore_running = true;
        }
    }
    return restore_running;
}

//! What a wallet folder holds when no wallet database is in it.
enum class BareFolder {
    No,            //!< something else is in it, or it is no folder
    Empty,         //!< nothing at all
    LeftByRestore, //!< only the copies and mark a restore leaves there
    OthersOnly,    //!< only entries of other names than the wallet file's
};

/** Whether `dir` holds nothing, or nothing but the regular files a restore
 *  makes before its copy is in place: its copies, none of which a running
 *  restore holds, and its mark; or whether nothing in it bears the wallet
 *  file's name (only other wallets' folders, notes). A restore killed right
 *  after it made the folder leaves it empty. */
BareFolder LookAtBareFolder(const fs::path& dir)
{
    bool restore_left{false};
    bool others{false};
    std::error_code ec;
    fs::directory_iterator it{dir, ec};
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name{it->path().filename().native()};
        // Anything named as the wallet file or one beside it (its journal,
        // a migration's) is for the load's own error to tell.
        if (name.starts_with(WALLET_FILE_NAME)) return BareFolder::No;
        std::error_code entry_ec;
        const bool regular{it->symlink_status(entry_ec).type() == fs::file_type::regular};
        if (!regular || (!IsRestoreCopyName(name) && !IsRestoreMarkName(name))) {
            others = true;
            continue;
        }
        // A copy somebody holds is a restore still running.
        if (IsRestoreCopyName(name)) {
            const compat::RecordLockProbe probe{compat::ProbeFileRecords(fs::PathToUtf8(it->path()))};
            if (probe == compat::RecordLockProbe::Held || probe == compat::RecordLockProbe::OpenHere) {
                return BareFolder::No;
            }
        }
        restore_left = true;
    }
    if (ec) return BareFolder::No;
    if (others) return BareFolder::OthersOnly;
    return restore_left ? BareFolder::LeftByRestore : BareFolder::Empty;
}

/** The same for the directory of the wallet called `name`, when it is one,
 *  and then the restore mark there that no longer names its wallet file (a
 *  copy removed here may have been the file it named). A name that does
 *  not resolve is left to the load, which fails with its own error. A copy
 *  that a running restore holds stays: the load then finds no wallet file,
 *  or the one that restore put in place. What the folder held before, when
 *  no restore into it is running. */
BareFolder RemoveStaleRestoreCopiesOf(const std::string& name)
{
    try {
        const util::Result<fs::path> path = ResolveWalletPath(name);
        if (path && fs::IsExistingDirectory(*path)) {
            BareFolder bare{LookAtBareFolder(*path)};
            if (RemoveStaleRestoreCopies(*path)) bare = BareFolder::No;
            DropStaleRestoreMark(*path, *path / WALLET_FILE_NAME);
            return bare;
        }
    } catch (const std::exception&) {
        // Text no path can carry: the load reports it.
    }
    return BareFolder::No;
}

/** Says that the folder `path` of the wallet `name` holds no wallet
 *  database, what left it so and how to get the wallet back: a restore
 *  killed before its copy was in place leaves its own files there, and
 *  restoring again puts the wallet there. An empty folder has many causes
 *  (a node's own file there removed at its stop, a folder made by hand), so
 *  it is not said to be a restore's. */
std::string BareFolderText(const fs::path& path, const std::string& name, BareFolder bare)
{
    // Only a restore's own files tell that a restore was here: an empty
    // folder is said to be empty, with every way to put a wallet in it.
    if (bare == BareFolder::Empty) {
        return tinyformat::FormatToString(
            "The wallet folder '%s' holds no wallet database: it is empty (no file '%s' is in it). Put the "
            "wallet's file there, or make a wallet in it with createwallet \"%s\" or restorewallet \"%s\" "
            "<backup file>.",
            fs::PathToUtf8(path), WALLET_FILE_NAME, name, name);
    }
    if (bare == BareFolder::OthersOnly) {
        return tinyformat::FormatToString(
            "The wallet folder '%s' holds no wallet database: no file '%s' is in it, only entries of other "
            "names, which are left as they are. Put the wallet's file there, or make a wallet in it with "
            "createwallet \"%s\" or restorewallet \"%s\" <backup file>.",
            fs::PathToUtf8(path), WALLET_FILE_NAME, name, name);
    }
    return tinyformat::FormatToString("The wallet folder '%s' holds no wallet database: a restore of it was "
                                      "interrupted before its copy was in "
                                      "place. Restore it again with restorewallet \"%s\" <backup file>.",
                                      fs::PathToUtf8(path), name);
}

/** The error of a load of `name` that found no wallet database, when the
 *  folder was `before` (before the load removed a killed restore's files)
 *  and nothing came into it during the load. */
void ExplainBareFolder(const std::string& name, BareFolder before, DatabaseStatus status,
                       bilingual_str& error)
{
    if (before == BareFolder::No || status != DatabaseStatus::BadFormat) return;
    try {
        const util::Result<fs::path> path = ResolveWalletPath(name);
        if (!path || LookAtBareFolder(*path) == BareFolder::No) return;
        error = PrefixedError("Wallet file verification failed.",
                              BilingualFromText(BareFolderText(*path, name, before)));
    } catch (const std::exception&) {
        // The load's own error stands.
    }
}

//! Copies whose new lock another opener took first, before a fresh name is
//! given up on.
constexpr int RESTORE_COPY_ATTEMPTS{4};

/** A new copy beside the wallet file under a name of its own, created
 *  exclusively and held from its creation on. A load or restore in another
 *  process that found the new file before its lock was taken treats it as
 *  a leftover and removes it: the copy is then made again under another
 *  name. None with `error` set to the error number otherwise. */
std::optional<HeldDatabaseFile> NewRestoreCopy(const fs::path& wallet_file, int& error)
{
    for (int attempt = 1;; ++attempt) {
        std::optional<HeldDatabaseFile> copy{HeldDatabaseFile::Create(RestoreTempPath(wallet_file), error)};
        if (copy || !compat::IsLockConflict(error) || attempt == RESTORE_COPY_ATTEMPTS) return copy;
    }
}

//! How putting a restored wallet file in place ended.
enum class Placing {
    Done,
    NameTaken,  //!< something is under the wallet file's name
    Failed,     //!< the copy or the move failed; the reason is given
    NotABackup, //!< what was opened as the backup is no regular file, or a file in use; the reason is given
};

//! The refusal of a backup file that is `kind` (compat::NotRegularKind).
std::string NotRegularBackupText(const fs::path& backup_file, const std::string& kind)
{
    return tinyformat::FormatToString(
        "Failed to restore wallet. The backup file '%s' is %s, not a regular file; nothing was read from it. "
        "Give the path of a file that backupwallet wrote.",
        fs::PathToUtf8(backup_file), kind);
}

/** Copies the backup to a temporary file of this call's own beside the
 *  wallet file, held by this call for its whole life and synced, then gives
 *  it the wallet file's name only if that name is still free: a copy cut
 *  short never sits under the wallet file's name, a restore never replaces
 *  a wallet file that another restore or a loader put there, and no load or
 *  restore elsewhere takes the copy for a leftover. Where the file system
 *  has no hard links the move falls back to an exclusive rename or an
 *  exclusive copy, with the same guarantees. The temporary file is gone
 *  afterwards in every case, and its hold with it. */
Placing CopyIntoPlace(const fs::path& backup_file, const fs::path& wallet_file, const fs::path& shown_file,
                      bool made_folder, const std::vector<interfaces::NodeFile>& node_files,
                      std::optional<RestoreMark>& mark, std::optional<compat::FileIdentity>& placed,
                      std::string& why)
{
    const auto error_text = [](int err) { return std::error_code{err, std::generic_category()}.message(); };
    const auto copy_failed = [&](int err) {
        why = tinyformat::FormatToString(
            "Failed to restore wallet. Unable to copy the backup file into '%s': %s",
            fs::PathToUtf8(shown_file.parent_path()), error_text(err));
        return Placing::Failed;
    };
    // The copy is created exclusively; a name already taken is never
    // written into nor removed.
    int err{0};
    std::optional<HeldDatabaseFile> copy{NewRestoreCopy(wallet_file, err)};
    if (!copy) return copy_failed(err);
    // Judged again as opened: what is under the backup's name may have
    // changed since it was looked at. The file opened must be one no node
    // has in use: a wallet that a running node holds is no backup.
    const BackupCopy copied_backup{CopyBackupInto(fs::PathToUtf8(backup_file), copy->Descriptor(),
                                                  [&](int fd) { return BackupInUseReason(fd, node_files); })};
    if (!copied_backup.copied) {
        copy->Remove();
        if (!copied_backup.refusal.empty()) {
            why = BackupInUseText(fs::PathToUtf8(backup_file), copied_backup.refusal);
            return Placing::NotABackup;
        }
        if (!copied_backup.kind.empty()) {
            why = NotRegularBackupText(backup_file, copied_backup.kind);
            return Placing::NotABackup;
        }
        if (copied_backup.backup_failed) {
            // The backup's own failure (a name re-pointed to nowhere since
            // it was looked at, say) names the backup, not the destination.
            why = tinyformat::FormatToString(
                "Failed to restore wallet. Unable to read the backup file '%s': %s; nothing was placed.",
                fs::PathToUtf8(backup_file), error_text(copied_backup.error));
            return Placing::NotABackup;
        }
        return copy_failed(copied_backup.error);
    }
    // Marked before it gets the wallet file's name, so that a kill from
    // then until the call's end leaves a file the next restore knows for
    // its own leftover.
    // The mark records the content copied as well: a file written over in
    // place keeps the copy's identity and birth time.
    const std::optional<compat::FileIdentity> copied{compat::IdentityOfDescriptor(copy->Descriptor())};
    const std::optional<std::string> digest{ContentDigestOf(copy->Path())};
    if (copied && digest) {
        if (std::optional<RestoreMark> written{RestoreMark::Write(
                wallet_file.parent_path(),
                PlacedFile{*copied, compat::BirthTimeOfDescriptor(copy->Descriptor()), *digest},
                made_folder)})
            mark.emplace(std::move(*written));
    }
    const bool moved{compat::MoveFileExclusively(fs::PathToUtf8(copy->Path()), fs::PathToUtf8(wallet_file))};
    err = errno;
    if (!moved) {
        mark.reset();
        copy->Remove();
        if (err == EEXIST) return Placing::NameTaken;
        why = tinyformat::FormatToString(
            "Failed to restore wallet. Unable to put the restored wallet file in place at '%s': %s",
            fs::PathToUtf8(shown_file), error_text(err));
        return Placing::Failed;
    }
    // Told by the copy's own descriptor, never by the name: once the copy
    // has the wallet file's name another program can make that name lead
    // to another file at once. A move that had to copy gave the file
    // another identity.
    placed = IdentityAfterMove(copy->Descriptor(), wallet_file, digest);
    CommitDirectory(wallet_file.parent_path());
    if (mark && placed != copied &&
        (!placed || !mark->Rename(PlacedFile{*placed, compat::BirthTimeOfEntry(fs::PathToUtf8(wallet_file)),
                                             *digest}))) {
        mark.reset();
    }
    return Placing::Done;
}

/** The refusal of a restore whose wallet file `held_file` (shown as
 *  `shown_file`) is a link: a restore places its own file, never writes
 *  where a link leads. None when it is no link. */
std::optional<bilingual_str> LinkAtWalletFileError(const fs::path& held_file, const fs::path& shown_file)
{
    std::error_code ec;
    if (fs::symlink_status(held_file, ec).type() != fs::file_type::symlink) return std::nullopt;
    const fs::path target{fs::read_symlink(held_file, ec)};
    const bool leads_nowhere{!fs::exists(held_file, ec) && !ec};
    return BilingualFromText(tinyformat::FormatToString(
        "Failed to restore wallet. The wallet file '%s' is a link to '%s'%s; a restore places its file only "
        "where no file is. Remove the link, and restore again.",
        fs::PathToUtf8(shown_file), fs::PathToUtf8(target), leads_nowhere ? ", where nothing is" : ""));
}

//! The first bytes of a journal the database engine writes.
constexpr std::array<unsigned char, 8> JOURNAL_MAGIC{0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

//! What stands at the journal's name beside a wallet file, as a restore sees it.
enum class JournalEntry {
    None,
    Creation, //!< a journal that gives its file back no page: a creation stopped
    Write,    //!< a journal of another write that was stopped
    Other,    //!< an entry that is no journal of the engine's
};

//! What is at `journal`, read without following a link or waiting on it.
JournalEntry LookAtJournal(const fs::path& journal)
{
    std::error_code ec;
    if (fs::symlink_status(journal, ec).type() == fs::file_type::not_found) return JournalEntry::None;
    const int fd{::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (fd < 0) return JournalEntry::Other;
    struct stat entry = {};
    std::array<unsigned char, JOURNAL_HEADER_SIZE> header{};
    const bool read{::fstat(fd, &entry) == 0 && S_ISREG(entry.st_mode) &&
                    ::pread(fd, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size())};
    ::close(fd);
    if (!read || !std::equal(JOURNAL_MAGIC.begin(), JOURNAL_MAGIC.end(), header.begin())) {
        return JournalEntry::Other;
    }
    // The file's length in pages before the write began.
    const bool no_page{header[16] == 0 && header[17] == 0 && header[18] == 0 && header[19] == 0};
    return no_page ? JournalEntry::Creation : JournalEntry::Write;
}

/** The refusal of a restore into the folder `wallet_path`, which holds no
 *  wallet file, when an entry stands at the name of its file's journal
 *  (`held_file`'s, shown as `wallet_file`'s): the engine would take it for
 *  the journal of the file placed there, play it into the restored copy or
 *  write over it. Refused before anything is placed, so the backup stays
 *  the user's to restore. None when nothing is there. */
std::optional<bilingual_str> JournalInFolderError(const fs::path& wallet_path, const fs::path& held_file,
                                                  const fs::path& wallet_file)
{
    const JournalEntry found{LookAtJournal(JournalBeside(held_file))};
    if (found == JournalEntry::None) return std::nullopt;
    const std::string folder{fs::PathToUtf8(wallet_path)};
    const std::string journal{fs::PathToUtf8(JournalBeside(wallet_file))};
    // A creation's set-up mark beside it names the journal the engine made
    // for that creation (or none yet, while that journal is still empty):
    // what a killed creation left, its file removed since. The mark goes
    // with the journal, or the next set-up here would find it.
    const std::string held{fs::PathToUtf8(held_file)};
    if (const std::optional<CreationMark> mark{ReadCreationMark(held)}) {
        const std::optional<BornFileIdentity> there{BornIdentityOf(held + "-journal")};
        if (there && (mark->journal ? *mark->journal == *there : JournalIsEmptyFile(held))) {
            return BilingualFromText(
                tinyformat::FormatToString("Failed to restore wallet. The folder '%s' holds the journal '%s' "
                                           "and the set-up mark '%s' left "
                                           "by a creation of a wallet there that was stopped; the database "
                                           "engine would play that journal "
                                           "into the restored file. Nothing was placed, and the backup was "
                                           "only read. Remove that journal "
                                           "and that mark (they hold nothing of a wallet), and restore "
                                           "again; or restore the backup under "
                                           "another name.",
                                           folder, journal, CreationMarkPath(fs::PathToUtf8(wallet_file))));
        }
    }
    const char* format{nullptr};
    switch (found) {
    case JournalEntry::Creation:
        format =
            "Failed to restore wallet. The folder '%s' holds the journal '%s' left by a creation of a "
            "wallet there that was stopped; the database engine would play it into the restored file. "
            "Nothing was placed, and the backup was only read. Remove that journal (it holds nothing of a "
            "wallet), and restore again; or restore the backup under another name.";
        break;
    case JournalEntry::Write:
        format = "Failed to restore wallet. The folder '%s' holds the journal '%s' left by a write of a "
                 "database there that was stopped; the database engine would play it into the restored file. "
                 "Nothing was placed, and the backup was only read. Move that journal away, and restore "
                 "again; or restore the backup under another name.";
        break;
    case JournalEntry::Other:
    case JournalEntry::None:
        format =
            "Failed to restore wallet. The folder '%s' holds '%s' at the name of its database's journal, "
            "which the database engine would take for its own and write over. Nothing was placed, and "
            "the backup was only read. Move it away, and restore again; or restore the backup under "
            "another name.";
        break;
    }
    return BilingualFromText(tinyformat::FormatToString(format, folder, journal));
}

/** The refusal of a restore onto the file `held_file` (shown as
 *  `wallet_file`) that a creation of a wallet there left when it was
 *  stopped: the set-up mark beside it names that very file, and it holds
 *  no wallet (`holds_no_wallet`, or it is no database yet). The file is never taken
 *  away here: only the mark tells it from a user's, so the user removes it,
 *  with its journal and mark, and the restore then places its file. None
 *  for any other file. */
std::optional<bilingual_str> StoppedCreationLeftoverError(const fs::path& held_file,
                                                          const fs::path& wallet_file, bool holds_no_wallet)
{
    const std::string held{fs::PathToUtf8(held_file)};
    const std::optional<CreationMark> mark{ReadCreationMark(held)};
    if (!mark || BornIdentityOf(held) != mark->file) return std::nullopt;
    const std::string file{fs::PathToUtf8(wallet_file)};
    // A file written into the leftover in place (a copy of the user's over
    // it) keeps the identity the mark names, never its content: it is the
    // user's, and no way out may tell them to remove it.
    if (!HoldsOnlyASetUpsPages(held)) {
        return BilingualFromText(tinyformat::FormatToString(
            "Failed to restore wallet. The file '%s' was written in after the creation of a wallet that made "
            "it was stopped (its set-up mark '%s' is beside it): it is not what that creation left, and is "
            "kept as it is. Nothing was placed, and the backup was only read. Move that file out of the "
            "folder (or, if it is a wallet of yours to use there, move that mark and the journal '%s' away "
            "and load it), then restore again; or restore the backup under another name.",
            file, CreationMarkPath(file), fs::PathToUtf8(JournalBeside(wallet_file))));
    }
    // Cut short before the engine wrote a whole first page, it is no
    // database at all (empty, say).
    if (!holds_no_wallet && IsSQLiteFile(held_file)) return std::nullopt;
    return BilingualFromText(tinyformat::FormatToString(
        "Failed to restore wallet. The file '%s' is what a creation of a wallet there left when it was "
        "stopped (its set-up mark '%s' is beside it): it holds no wallet. Nothing was placed, and the backup "
        "was only read. Remove that file, its journal '%s' if there is one, and that mark, then restore "
        "again; or restore the backup under another name.",
        file, CreationMarkPath(file), fs::PathToUtf8(JournalBeside(wallet_file))));
}

/** The refusal of a restore whose wallet folder `wallet_path`, absent when
 *  looked at, could not be made (`ec`, clear when something else came under
 *  its name meanwhile): the cause, and what stands there now. */
/** The refusal of a restore at `wallet_path` where a link that leads
 *  nowhere is, before the restore makes anything; none otherwise. */
std::optional<bilingual_str> DanglingLinkAtNameError(const fs::path& wallet_path)
{
    std::error_code ec;
    if (fs::symlink_status(wallet_path, ec).type() != fs::file_type::symlink) return std::nullopt;
    if (fs::exists(wallet_path, ec) || ec) return std::nullopt;
    return BilingualFromText(tinyformat::FormatToString(
        "Failed to restore database path '%s': a link to '%s' (where nothing is) is at its name, and a "
        "restore "
        "never follows one; nothing was written there. Remove the link, or restore under another name.",
        fs::PathToUtf8(wallet_path), fs::PathToUtf8(fs::read_symlink(wallet_path, ec))));
}

bilingual_str FolderNotMadeError(const std::string& name, const fs::path& wallet_path,
                                 const std::error_code& ec, DatabaseStatus& status)
{
    status = DatabaseStatus::AlreadyExists;
    // "File exists": an entry that is no folder (a file, a dangling link)
    // came under the name meanwhile, and is told as such.
    if (ec && ec != std::errc::file_exists) {
        return BilingualFromText(tinyformat::FormatToString("Failed to restore database path '%s': %s",
                                                            fs::PathToUtf8(wallet_path), ec.message()));
    }
    if (std::optional<bilingual_str> other{OtherNodeWalletError(name, wallet_path)}) {
        status = DatabaseStatus::BadPath;
        return std::move(*other);
    }
    std::error_code look_ec;
    std::string what{"a folder"};
    const fs::file_status entry{fs::symlink_status(wallet_path, look_ec)};
    if (entry.type() == fs::file_type::symlink) {
        const bool leads_nowhere{!fs::exists(wallet_path, look_ec) && !look_ec};
        what = tinyformat::FormatToString("a link to '%s'%s",
                                          fs::PathToUtf8(fs::read_symlink(wallet_path, look_ec)),
                                          leads_nowhere ? " (where nothing is)" : "");
    } else if (entry.type() == fs::file_type::regular) {
        what = "a file";
    } else if (entry.type() != fs::file_type::directory) {
        what = "another entry";
    }
    return BilingualFromText(tinyformat::FormatToString(
        "Failed to restore database path '%s': %s was put under its name while the restore made the wallet's "
        "folder; nothing was written there. Look at it, and restore again.",
        fs::PathToUtf8(wallet_path), what));
}

/** The refusal to use the database opened for a restored wallet when the
 *  file its engine opened is not the one the restore placed (`placed`) at
 *  `wallet_file`: the name was made to lead to another file (another node's
 *  wallet file exchanged in, say) between the restore's own look at it and
 *  the engine's opening. None when it is that file. */
std::optional<bilingual_str> OpenedNotPlacedError(const std::string& name, const fs::path& wallet_file,
                                                  const std::optional<compat::FileIdentity>& placed,
                                                  const WalletDatabase& database)
{
    const std::optional<compat::FileIdentity> opened{database.OpenedFile()};
    if (placed && opened == placed) return std::nullopt;
    return BilingualFromText(tinyformat::FormatToString(
        "Failed to restore wallet \"%s\": the file the wallet's database opened is not the one the restore "
        "placed at '%s' (it was exchanged or replaced while the wallet was loaded); nothing was loaded, and "
        "the files were left as they are: look at them, and restore again.",
        name, fs::PathToUtf8(wallet_file)));
}

/** The refusal to load a restored wallet when its name `wallet_file` no
 *  longer leads to the file the restore placed (`placed`, in `folder`):
 *  the file was exchanged or replaced after it was placed, or the folder
 *  was moved or exchanged with another while the backup was copied.
 *  Nothing is loaded or removed, and both files and folders stay as they
 *  are. None when the name still leads there. */
std::optional<bilingual_str> PlacedFileMovedError(const std::string& name, const fs::path& wallet_file,
                                                  const std::optional<compat::FileIdentity>& placed,
                                                  const compat::HeldFolder& folder)
{
    const std::optional<compat::FileIdentity> now{compat::IdentityOf(fs::PathToUtf8(wallet_file))};
    if (placed && now == placed) return std::nullopt;
    const std::optional<std::string> through{folder.PathThroughDescriptor()};
    const std::optional<compat::FileIdentity> held_folder{through ? compat::IdentityOf(*through)
                                                                  : std::nullopt};
    if (held_folder && held_folder == compat::IdentityOf(fs::PathToUtf8(wallet_file.parent_path()))) {
        // The folder is where it was: the file under the name is another.
        return BilingualFromText(tinyformat::FormatToString(
            "Failed to restore wallet \"%s\": the name '%s' leads to another file now, not the one the "
            "restore placed there (that one was exchanged or replaced right after it was placed, and is "
            "elsewhere now). Nothing was loaded or removed, and the files were left as they are: look at "
            "them, and restore again.",
            name, fs::PathToUtf8(wallet_file)));
    }
    std::string where;
    std::error_code ec;
    if (through) {
        const fs::path current{fs::read_symlink(fs::path{*through}, ec)};
        if (!ec)
            where =
                tinyformat::FormatToString(" (the restored file is now in '%s')", fs::PathToUtf8(current));
    }
    return BilingualFromText(tinyformat::FormatToString(
        "Failed to restore wallet \"%s\": its folder '%s' was moved or replaced while the backup was copied "
        "into it, so the name no longer leads to the restored file%s. Nothing was loaded, and the folders "
        "were left as they are: look at them, and restore again.",
        name, fs::PathToUtf8(wallet_file.parent_path()), where));
}

/** What a refusal to restore over an existing wallet file adds when that
 *  file holds no wallet (no record, or a version record alone: what a
 *  creation cut short leaves). The file of a loaded wallet is never opened
 *  here, nor one that another process holds. */
std::string NoWalletHint(WalletContext& context, const fs::path& wallet_path, const fs::path& wallet_file,
                         const std::string& name, const DatabaseOptions& options)
{
    for (const std::shared_ptr<CWallet>& loaded : CopyLoadedWallets(context)) {
        if (SameFileAmong(wallet_file, DatabaseFilesOf(*loaded))) return {};
    }
    if (!IsSQLiteFile(wallet_file)) return {};
    DatabaseOptions probe_options{options};
    probe_options.verify_on_open = false;
    DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> database{OpenSQLiteDatabase(wallet_path, probe_options, status, error)};
    if (!database) return {};
    if (!HoldsNoWallet(*database)) return {};
    return tinyformat::FormatToString(
        " The file holds no wallet: createwallet \"%s\" makes a new wallet in it; to restore the backup "
        "under this name, remove the file first.",
        name);
}

} // namespace

std::optional<std::string> BareWalletFolderText(const std::string& name)
{
    try {
        const util::Result<fs::path> path = ResolveWalletPath(name);
        if (!path || !fs::IsExistingDirectory(*path)) return std::nullopt;
        const BareFolder bare{LookAtBareFolder(*path)};
        if (bare == BareFolder::No) return std::nullopt;
        return BareFolderText(*path, name, bare);
    } catch (const std::exception&) {
        // A name no path can carry: its own error stands.
    }
    return std::nullopt;
}

std::shared_ptr<CWallet> FindWalletLoadedAt(WalletContext& context, const std::string& name,
                                            bool* only_by_identity)
{
    try {
        const util::Result<fs::path> path = ResolveWalletPath(name);
        if (!path) return nullptr;
        const fs::path file{*path / WALLET_FILE_NAME};
        // The file as it is reached now: a loaded wallet's folder moved since
        // its load leaves its own path leading nowhere, or elsewhere.
        const std::optional<compat::FileIdentity> reached{compat::IdentityOf(fs::PathToUtf8(file))};
        for (const std::shared_ptr<CWallet>& loaded : CopyLoadedWallets(context)) {
            if (!loaded->HasDatabase() || loaded->Database().FilePath().empty()) continue;
            if (SameFileAmong(file, {fs::path{loaded->Database().FilePath()}})) return loaded;
            if (reached && reached == loaded->Database().OpenedFile()) {
                if (only_by_identity) *only_by_identity = true;
                return loaded;
            }
        }
    } catch (const std::exception&) {
        // A name no path can carry reaches no loaded wallet.
    }
    return nullptr;
}

std::optional<bilingual_str> AlreadyLoadedError(WalletContext& context, const std::string& name)
{
    bool moved_since{false};
    const std::shared_ptr<CWallet> loaded{FindWalletLoadedAt(context, name, &moved_since)};
    if (!loaded) return std::nullopt;
    // Reached through the place its folder was moved to since its load: the
    // text names the wallet by the name it is loaded as, this node's own.
    if (moved_since) {
        return BilingualFromText(tinyformat::FormatToString(
            "Wallet \"%s\" is already loaded: its file is that of the wallet loaded as \"%s\".", name,
            loaded->GetName()));
    }
    return BilingualFromText(tinyformat::FormatToString("Wallet \"%s\" is already loaded.", name));
}

void AdoptLoadedFile(const CWallet& wallet)
{
    if (!wallet.HasDatabase() || wallet.Database().FilePath().empty()) return;
    AdoptRestoredFile(fs::path{wallet.Database().FilePath()});
}

namespace {

/** Loads the extra wallet `extra` of a migration completed by a load: why
 *  it did not load, none once it is loaded. */
std::optional<bilingual_str> LoadCompletedExtra(WalletContext& context, const std::string& extra,
                                                std::vector<bilingual_str>& warnings)
{
    DatabaseOptions options;
    options.must_exist = true;
    DatabaseStatus status;
    bilingual_str error;
    if (LoadWalletByName(context, extra, /*load_on_start=*/std::nullopt, options, status, error, warnings))
        return std::nullopt;
    return error;
}

} // namespace

namespace {
//! Whether the load's error says another program or node holds the file.
bool HeldElsewhere(const bilingual_str& error)
{
    return error.untranslated.find("is held locked by another program or another node.") != std::string::npos;
}

/** What a load of wallet `name` that completed the committed migration of
 *  `pending` is told when the wallet itself is held by another process (a
 *  node sharing the wallets folder that completed it at the same time):
 *  that process's load of the wallet loads the migration's extras too, so
 *  they are not this load's to load. */
bilingual_str CompletedWhileHeldElsewhere(const std::string& name, const ExtrasToList& pending)
{
    std::string names;
    for (const std::string& extra : pending.names)
        names += (names.empty() ? "" : ", ") + extra;
    return BilingualFromText(tinyformat::FormatToString(
        "The migration of wallet %s had completed; wallet %s is loaded by another program or node (one "
        "sharing this wallets directory, whose load of it loads that migration's wallets %s as well), so "
        "none of them was loaded here.",
        ShownWalletName(name), ShownWalletName(name), names));
}
} // namespace

std::shared_ptr<CWallet> LoadWalletByName(WalletContext& context, const std::string& name,
                                          std::optional<bool> load_on_start, const DatabaseOptions& options,
                                          DatabaseStatus& status, bilingual_str& error,
                                          std::vector<bilingual_str>& warnings,
                                          const LoadingNameClaim* held_claim)
{
    // Before anything is looked at, removed or opened by the name: the
    // wallets folder's path leads to another folder than the held one.
    if (std::optional<bilingual_str> refused{WalletsFolderMovedError(name, WalletOpening::Load)}) {
        error = std::move(*refused);
        status = DatabaseStatus::LoadFailed;
        return nullptr;
    }
    // Outside the claim: a backup copy still being made is told by its lock.
    RemoveBackupTemporaries(name);
    std::optional<LoadingNameClaim> own_claim;
    if (!WorkUnderClaim(name, held_claim, own_claim)) {
        RefuseLoadingName(status, error);
        return nullptr;
    }
    // The file of a loaded wallet is never opened a second time, under
    // whatever spelling of its name.
    if (std::optional<bilingual_str> loaded{AlreadyLoadedError(context, name)}) {
        error = std::move(*loaded);
        status = DatabaseStatus::AlreadyLoaded;
        return nullptr;
    }
    const BareFolder bare{RemoveStaleRestoreCopiesOf(name)};
    // A migration killed part way gives the legacy wallet back first. What
    // it tells goes to the reply and to the log.
    const size_t earlier_warnings{warnings.size()};
    bilingual_str taken_back;
    ExtrasToList to_list;
    const bool waits{UndoInterruptedMigration(name, &context, &warnings, &taken_back, &to_list)};
    const size_t undo_warnings{warnings.size()};
    // Logged once it is known what they say: a completion's extras are
    // listed for start-up only by a load that succeeds.
    const auto log_undo_warnings{[&] {
        for (size_t i = earlier_warnings; i < undo_warnings && i < warnings.size(); ++i)
            LogAtWarning("%s\n", warnings[i].untranslated);
    }};
    // A migration left to be taken back until its extra wallet is unloaded
    // leaves the wallet's file the migration's unfinished one: the load
    // would find no wallet there, so the reply is why, and the way out.
    if (waits && warnings.size() > earlier_warnings) {
        log_undo_warnings();
        error = BilingualFromText("Wallet loading failed. " + warnings.back().untranslated);
        warnings.pop_back();
        status = DatabaseStatus::LoadFailed;
        return nullptr;
    }
    // One whose files were copied since is not the take-back's to move.
    if (const std::optional<std::string> copied{CopiedInterruptedMigration(name)}) {
        log_undo_warnings();
        error = BilingualFromText("Wallet loading failed. " + *copied);
        status = DatabaseStatus::LoadFailed;
        return nullptr;
    }
    std::shared_ptr<CWallet> wallet{
        LoadClaimedName(context, name, load_on_start, options, status, error, warnings)};
    // A completed migration's extras are loaded once the load succeeded, as
    // the migration loads them, and each is listed for start-up only once
    // it loaded: listed otherwise, it would stop every start.
    if (wallet) {
        std::vector<bilingual_str> extra_warnings;
        LoadCompletedExtras(context, to_list, warnings, [&](const std::string& extra) {
            return LoadCompletedExtra(context, extra, extra_warnings);
        });
        warnings.insert(warnings.end(), extra_warnings.begin(), extra_warnings.end());
    } else if (to_list.warning) {
        warnings[*to_list.warning] =
            HeldElsewhere(error) ? CompletedWhileHeldElsewhere(name, to_list) : to_list.unlisted;
    }
    log_undo_warnings();
    // A migration of the name running (in another node sharing the wallets
    // folder, say) has just made the file the load found no wallet in: the
    // reply is that it runs, never that a creation would take the file.
    if (!wallet && status != DatabaseStatus::NotFound) {
        if (const std::optional<bilingual_str> running{MigrationRunningElsewhereError(context, name)}) {
            error = BilingualFromText("Wallet loading failed. " + running->untranslated);
            status = DatabaseStatus::LoadFailed;
            return nullptr;
        }
    }
    // A file that loads as no wallet may be a killed migration's unfinished
    // new database whose set-aside file and record were moved out: the
    // reply is the way back, not that the wallet is corrupted.
    if (!wallet && status != DatabaseStatus::NotFound) {
        if (const std::optional<bilingual_str> away{InterruptedMigrationSetAsideFileAndRecordAway(name)}) {
            error = BilingualFromText("Wallet loading failed. " + away->untranslated);
            status = DatabaseStatus::LoadFailed;
            return nullptr;
        }
    }
    if (!wallet) ExplainBareFolder(name, bare, status, error);
    // What the look before the load did or found (a completed migration and
    // its extra wallets, say) is told with a refusal too: a failed load's
    // reply carries no warnings.
    if (!wallet) {
        for (size_t i = earlier_warnings; i < undo_warnings; ++i) {
            // A load's error may end without a full stop (the height a
            // snapshot's refusal names, say): the next text is a sentence
            // of its own.
            if (!error.empty() && !error.untranslated.ends_with('.')) error += BilingualFromText(".");
            error += BilingualFromText(" ");
            error += warnings[i];
        }
    }
    // The reply says the migration was taken back, whatever the load of
    // the legacy wallet then answers.
    if (!taken_back.empty()) {
        LogAtInfo("%s\n", taken_back.untranslated);
        if (wallet) {
            warnings.push_back(taken_back);
        } else {
            error += BilingualFromText(" ");
            error += taken_back;
        }
    }
    return wallet;
}

std::shared_ptr<CWallet> CWallet::OpenExisting(WalletContext& context, const std::string& name,
                                               std::unique_ptr<WalletDatabase> database, bilingual_str& error,
                                               std::vector<bilingual_str>& warnings, WindowsAhead* windows)
{
    // An extra wallet of a migration that did not complete is that
    // migration's until its wallet is loaded again, which takes it back.
    if (const std::optional<std::string> migrated{
            MigrationBegunBy(*database->NewBatch(), fs::path{database->FilePath()})}) {
        error = BegunByInterruptedMigration(name, *migrated);
        return nullptr;
    }
    const std::string file_path = database->FilePath();
    const auto start = std::chrono::steady_clock::now();
    interfaces::Chain* chain = context.chain;
    std::shared_ptr<CWallet> wallet(new CWallet(chain, name, std::move(database)), ReleaseWalletInstance);
    if (!LoadWalletArgs(wallet, context, error, warnings)) return nullptr;

    const DBErrors result = wallet->PopulateWalletFromDB(error, warnings, windows);
    if (result != DBErrors::Ok && result != DBErrors::RescanRequired && result != DBErrors::PartialData) {
        return nullptr;
    }

    if (wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        for (ScriptPubKeyMan* manager : wallet->ActiveManagers()) {
            if (manager->HasPrivateKeys()) {
                warnings.push_back(LoadMessage("Warning: Private keys detected in wallet {%s} with disabled "
                                               "private keys",
                                               file_path));
                break;
            }
        }
    }
    wallet->WalletLogPrintf("Wallet completed loading in %15dms\n", MillisSince(start));

    wallet->RefillKeyPool();
    if (chain && !ConnectToChain(wallet, *chain, result == DBErrors::RescanRequired, error, warnings)) {
        wallet->StopChainNotifications();
        return nullptr;
    }

    LockGuard lock{wallet->m_wallet_mutex};
    wallet->WalletLogPrintf("setKeyPool.size() = %u\n", wallet->UnusedAddressCount());
    wallet->WalletLogPrintf("mapWallet.size() = %u\n", wallet->mapWallet.size());
    wallet->WalletLogPrintf("m_address_book.size() = %u\n", wallet->m_address_book.size());
    return wallet;
}

std::shared_ptr<CWallet> RestoreWalletFromBackup(WalletContext& context, const fs::path& backup_file,
                                                 const std::string& name, std::optional<bool> load_on_start,
                                                 DatabaseStatus& status, bilingual_str& error,
                                                 std::vector<bilingual_str>& warnings,
                                                 bool load_after_restore, bool allow_unnamed,
                                                 const LoadingNameClaim* held_claim)
{
    if (name.empty() && !allow_unnamed) {
        error = BilingualFromText("Wallet name cannot be empty");
        status = DatabaseStatus::UnnamedNotAllowed;
        return nullptr;
    }
    // Before anything is made for the name: the wallets folder's path leads
    // to another folder than the held one, or to none.
    if (std::optional<bilingual_str> refused{WalletsFolderMovedError(name, WalletOpening::Restore)}) {
        error = std::move(*refused);
        status = DatabaseStatus::BadPath;
        return nullptr;
    }
    DatabaseOptions options;
    ApplyDatabaseArgs(*Assert(context.args), options);
    options.must_exist = true;

    const util::Result<fs::path> name_path = PathFromText(name, "Wallet name");
    if (!name_path) {
        error = util::ResultErrorMessage(name_path);
        status = DatabaseStatus::BadPath;
        return nullptr;
    }
    // A name a migration makes for itself is never a wallet's.
    if (std::optional<std::string> own{MigrationOwnNameRefusal(name, ResolveWalletDir() / *name_path)}) {
        error = BilingualFromText(*own);
        status = DatabaseStatus::BadPath;
        return nullptr;
    }
    // Spelled as on disk: the folder of "w" is the target of "W" where the
    // file system folds case, and the refusals below name it so.
    const util::Result<fs::path> spelled_path = SpelledWalletPath(ResolveWalletDir() / *name_path);
    if (!spelled_path) {
        error = util::ResultErrorMessage(spelled_path);
        status = DatabaseStatus::BadPath;
        return nullptr;
    }
    fs::path wallet_path = *spelled_path;
    if (std::optional<bilingual_str> refused{NodeOwnFolderWalletError(name, wallet_path)}) {
        error = std::move(*refused);
        status = DatabaseStatus::BadPath;
        return nullptr;
    }
    fs::path wallet_file = wallet_path / WALLET_FILE_NAME;
    // As a creation: the name of an extra wallet a killed or running
    // migration began is that migration's until it ends or is taken back.
    if (std::optional<bilingual_str> refused{CreationAtUnfinishedExtraError(name)}) {
        error = std::move(*refused);
        status = DatabaseStatus::AlreadyExists;
        return nullptr;
    }
    // The name of an extra wallet a committed migration's waiting record
    // names stays that extra's until the record goes.
    if (std::optional<bilingual_str> refused{WaitingExtraCreationError(name, "restore")}) {
        error = std::move(*refused);
        status = DatabaseStatus::AlreadyExists;
        return nullptr;
    }
    // As a creation: nothing is made at the name of a migration's legacy
    // file set aside, its folder included.
    if (std::optional<bilingual_str> refused{
            MigrationSetAsideInFolderError(name, wallet_path, wallet_path, "restore")}) {
        error = std::move(*refused);
        status = DatabaseStatus::AlreadyExists;
        return nullptr;
    }
    std::error_code ec;
    // A backup path the system cannot even look up does not exist either.
    if (!fs::exists(backup_file, ec)) {
        error = BilingualFromText("Backup file does not exist");
        status = DatabaseStatus::InvalidBackupFile;
        return nullptr;
    }
    // A named pipe's opening would wait for a writer, and a device or a
    // folder holds no backup: only a regular file is copied.
    if (const std::optional<std::string> kind{compat::NotRegularKindAt(fs::PathToUtf8(backup_file))}) {
        error = BilingualFromText(NotRegularBackupText(backup_file, *kind));
        status = DatabaseStatus::InvalidBackupFile;
        return nullptr;
    }
    bool created_dir = false;
    // The wallet's folder, held from its judgement on; every file of the
    // restore is written, looked for and removed through it (`held_file`),
    // while the texts name the user's path.
    compat::HeldFolder folder;
    fs::path held_path{wallet_path};
    fs::path held_file{wallet_file};
    std::optional<compat::FileIdentity> placed;
    // Held from just before the file is placed until the call returns.
    std::optional<RestoreMark> mark;
    try {
        // Every refusal of the target is an existing database or path.
        const auto refuse = [&](const char* format, const fs::path& path) {
            error = BilingualFromText(tinyformat::FormatToString(format, fs::PathToUtf8(path)));
            status = DatabaseStatus::AlreadyExists;
            return nullptr;
        };
        fs::file_status target = fs::status(wallet_path, ec);
        if (target.type() == fs::file_type::none) {
            // The path cannot be looked up at all (a name too long, say).
            error = BilingualFromText(tinyformat::FormatToString(
                "Failed to access database path '%s': %s", fs::PathToUtf8(wallet_path), ec.message()));
            status = DatabaseStatus::BadPath;
            return nullptr;
        }
        if (!fs::exists(target)) {
            // A link leading nowhere that was at the name before the restore
            // is never followed: told as found, not as come meanwhile.
            if (std::optional<bilingual_str> link{DanglingLinkAtNameError(wallet_path)}) {
                error = std::move(*link);
                status = DatabaseStatus::AlreadyExists;
                return nullptr;
            }
            // Nothing created means that the directory appeared meanwhile or
            // cannot be made; either way it is not this call's to use.
            if (!fs::create_directories(wallet_path, ec)) {
                error = FolderNotMadeError(name, wallet_path, ec, status);
                return nullptr;
            }
            created_dir = true;
        }
        // Now that the entry exists, every spelling of the name reaches it
        // under one path and so one claim, which stays until the restore
        // has loaded the wallet or cleaned up: no load, creation or other
        // restore of it runs in between. A directory made here stays when
        // the claim is refused, for the claim's holder reached it too.
        const util::Result<fs::path> on_disk = SpelledWalletPath(wallet_path);
        if (!on_disk) {
            error = util::ResultErrorMessage(on_disk);
            status = DatabaseStatus::BadPath;
            return nullptr;
        }
        wallet_path = *on_disk;
        wallet_file = wallet_path / WALLET_FILE_NAME;
        std::optional<LoadingNameClaim> own_claim;
        if (!WorkUnderClaim(name, held_claim, own_claim)) {
            RefuseLoadingName(status, error);
            return nullptr;
        }
        folder = compat::HeldFolder::Reach(fs::PathToUtf8(wallet_path));
        if (!folder.IsOpen()) {
            // A file under the name is an existing database, as below.
            if (errno == ENOTDIR)
                return refuse("Failed to restore wallet. Database file exists '%s'.", wallet_path);
            return refuse("Failed to restore database path '%s'.", wallet_path);
        }
        if (const std::optional<std::string> through{folder.PathThroughDescriptor()}) {
            // Judged as held: a link on the path re-pointed since the path
            // was judged may have led the folder into another node's.
            if (std::optional<bilingual_str> refused{
                    OtherNodeWalletError(name, wallet_path, fs::path{*through})}) {
                if (created_dir) folder.RemoveName(fs::PathToUtf8(wallet_path));
                error = std::move(*refused);
                status = DatabaseStatus::BadPath;
                return nullptr;
            }
            held_path = fs::path{*through};
            held_file = held_path / WALLET_FILE_NAME;
        }
        if (!created_dir) {
            target = fs::status(held_path, ec);
            if (!fs::is_directory(target)) {
                return refuse("Failed to restore wallet. Database file exists '%s'.", wallet_path);
            }
            // A restore of another process is writing its copy here: this
            // one is refused before it writes, as a second creation is.
            if (RemoveStaleRestoreCopies(held_path)) {
                return refuse("Failed to restore wallet. Another restore into '%s' is running.", wallet_path);
            }
            // What a restore of this name killed after it placed its file
            // left: proved by its mark, it goes, and this restore takes its
            // place (with the folder, when that restore made it).
            const InterruptedRestores interrupted{ClearInterruptedRestores(held_path, held_file)};
            if (interrupted.removed_wallet_file) {
                LogAtInfo("Removed the wallet file '%s' that an interrupted restore left; restoring again",
                          fs::PathToUtf8(wallet_file));
            }
            created_dir = interrupted.made_folder;
            if (std::optional<bilingual_str> link{LinkAtWalletFileError(held_file, wallet_file)}) {
                error = std::move(*link);
                status = DatabaseStatus::AlreadyExists;
                return nullptr;
            }
            if (fs::exists(held_file, ec)) {
                refuse("Failed to restore wallet. Database file exists in '%s'.", wallet_file);
                const std::string hint{NoWalletHint(context, wallet_path, wallet_file, name, options)};
                if (std::optional<bilingual_str> leftover{
                        StoppedCreationLeftoverError(held_file, wallet_file, !hint.empty())}) {
                    error = std::move(*leftover);
                } else {
                    error += BilingualFromText(hint);
                }
                return nullptr;
            }
            if (std::optional<bilingual_str> journal{
                    JournalInFolderError(wallet_path, held_file, wallet_file)}) {
                error = std::move(*journal);
                status = DatabaseStatus::AlreadyExists;
                return nullptr;
            }
        }

        std::string why;
        const std::vector<interfaces::NodeFile> node_files{
            context.chain ? context.chain->getNodeFiles() : std::vector<interfaces::NodeFile>{}};
        const Placing placing{
            CopyIntoPlace(backup_file, held_file, wallet_file, created_dir, node_files, mark, placed, why)};
        switch (placing) {
        case Placing::NameTaken:
            // Another restore put its file there after the check above.
            RemoveRestored(held_file, std::nullopt, mark, wallet_path, created_dir, folder);
            return refuse("Failed to restore wallet. Database file exists in '%s'.", wallet_file);
        case Placing::Failed:
        case Placing::NotABackup:
            RemoveRestored(held_file, std::nullopt, mark, wallet_path, created_dir, folder);
            error = BilingualFromText(why);
            status = placing == Placing::NotABackup ? DatabaseStatus::InvalidBackupFile
                                                    : DatabaseStatus::LoadFailed;
            return nullptr;
        case Placing::Done:
            break;
        }
        // The file this call put there, told by its identity from now on:
        // the name alone may reach another file already.
        // The load goes by the name, which must still lead to the file
        // placed: the folder may have been moved or exchanged with another
        // meanwhile, and then that name holds another wallet.
        if (load_after_restore) {
            if (std::optional<bilingual_str> moved{PlacedFileMovedError(name, wallet_file, placed, folder)}) {
                error = std::move(*moved);
                status = DatabaseStatus::LoadFailed;
                return nullptr;
            }
        }
        // A wallet of this node from now on, loaded or not.
        RememberWalletFile(context, wallet_file);
        if (!load_after_restore) return nullptr;

        // The load opens the file by its name again: what its engine opened
        // must be the file placed, told before the wallet is read or written.
        bool not_placed{false};
        const OpenedDatabaseCheck opened_placed = [&](const WalletDatabase& database) {
            std::optional<bilingual_str> refused{OpenedNotPlacedError(name, wallet_file, placed, database)};
            not_placed = refused.has_value();
            return refused;
        };
        // The engine takes only the file placed, told at its lock, before
        // it writes anything (the wallet's table, the header's marks) into
        // what it opened: a file exchanged in is left as it is.
        DatabaseOptions load_options{options};
        load_options.judged_file = placed;
        std::shared_ptr<CWallet> wallet =
            LoadClaimedName(context, name, load_on_start, load_options, status, error, warnings,
                            opened_placed, WalletOpening::Restore);
        if (wallet) return wallet;
        // Neither the file now under the name nor the one placed is this
        // call's to remove: either may be another wallet's by now.
        if (not_placed) return nullptr;
        // A load that failed on another file exchanged in under the name
        // tells of that file, not of the restored one: what the restore
        // says instead is where the restored file is, and that both stay.
        const std::optional<compat::FileIdentity> now{compat::IdentityOfEntry(fs::PathToUtf8(held_file))};
        if (now && now != placed) {
            if (std::optional<bilingual_str> moved{PlacedFileMovedError(name, wallet_file, placed, folder)}) {
                error = std::move(*moved);
                status = DatabaseStatus::LoadFailed;
                return nullptr;
            }
        }
        // A legacy wallet is used through its migration, which works on the
        // file where it lies: the file restored stays for it, unless an
        // interrupted migration's legacy file lies aside beside it, which
        // the next load puts back under that name. A legacy file that
        // another program put under the name is not the restored one.
        std::error_code aside_ec;
        if (status == DatabaseStatus::LegacyUnsupported &&
            compat::IdentityOfEntry(fs::PathToUtf8(held_file)) == placed &&
            !fs::exists(fs::symlink_status(AsideFileOf(held_file), aside_ec)) &&
            !ReadMigrationRecord(held_file)) {
            error += BilingualFromText(tinyformat::FormatToString(
                " The restored legacy wallet file stays at '%s': migratewallet \"%s\" migrates it.",
                fs::PathToUtf8(wallet_file), name));
            return nullptr;
        }
        // A folder moved away while its wallet was loaded leaves the name
        // leading nowhere, or to another folder: that, not what the load
        // found there, is the cause.
        const bool folder_moved{compat::IdentityOf(fs::PathToUtf8(wallet_path)) !=
                                compat::IdentityOfDescriptor(folder.Descriptor())};
        if (RemoveRestored(held_file, placed, mark, wallet_path, created_dir, folder))
            AddKeptJournalNote(error, wallet_file);
        if (folder_moved && folder.IsOpen()) {
            const bool placed_left{placed && compat::IdentityOfEntry(fs::PathToUtf8(held_file)) == placed};
            error = BilingualFromText(tinyformat::FormatToString(
                "Wallet file verification failed. Failed to restore database path '%s': the folder was moved "
                "or replaced while the backup was restored in it; nothing was loaded, and %s.",
                fs::PathToUtf8(wallet_path),
                placed_left ? "the restored file was left in that folder, wherever it is now"
                : created_dir && folder.Removed()
                    ? "the restored file was removed, with the folder the restore made"
                    : "the restored file was removed"));
            status = DatabaseStatus::LoadFailed;
            return nullptr;
        }
        AddPlacedFileNote(error, wallet_file, placed);
        return nullptr;
    } catch (const std::exception& e) {
        if (!error.empty()) error += BilingualFromText("\n");
        error += BilingualFromText(tinyformat::FormatToString("Unexpected exception: %s", e.what()));
        status = DatabaseStatus::LoadFailed;
        if (load_after_restore) {
            if (RemoveRestored(held_file, placed, mark, wallet_path, created_dir, folder))
                AddKeptJournalNote(error, wallet_file);
            AddPlacedFileNote(error, wallet_file, placed);
        }
        return nullptr;
    }
}

} // namespace wallet
