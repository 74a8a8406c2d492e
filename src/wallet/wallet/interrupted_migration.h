// A migration killed part way (a crash, a SIGKILL) leaves the legacy file
// set aside and perhaps a half-made SQLite database in its place. The
// migration marks what it makes until its conversion commits, so that the
// next look at the wallet's name can take its own incomplete products away
// and give the legacy file back, as if no migration had started.
#ifndef ZARNOCK_WALLET_WALLET_INTERRUPTED_MIGRATION_H
#define ZARNOCK_WALLET_WALLET_INTERRUPTED_MIGRATION_H

#include <compat/files.h>
#include <util/base/result.h>
#include <util/files/fs.h>
#include <util/strings/translation.h>
#include <wallet/db/db.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

struct WalletContext;

/** An extra wallet (watch-only or solvables) a migration began to make: its
 *  name, recorded before its file exists, and that file's identity once it
 *  does (zero until then). */
struct MigrationExtra
{
    std::string name;
    uint64_t device{0};
    uint64_t inode{0};
    //! The identity of the folder the migration made for it, recorded
    //! before the first file is made in it (zero until then): an empty file
    //! whose identity was not recorded yet is the migration's only in that
    //! folder.
    uint64_t folder_device{0};
    uint64_t folder_inode{0};
};

/** An exclusive lock on a legacy wallet file, taken before a migration
 *  sets it aside and held until the migration ends, a rollback included.
 *  It follows the file through its moves and ends with the process, so
 *  that a migration still running, in this node or in another sharing the
 *  directory, is told from one that was killed. */
class MigrationLock
{
public:
    explicit MigrationLock(const fs::path& file);
    ~MigrationLock();
    MigrationLock(const MigrationLock&) = delete;
    MigrationLock& operator=(const MigrationLock&) = delete;
    bool Held() const { return m_fd >= 0; }
    //! Whether another holder has the lock (as opposed to a file this
    //! process cannot open for it).
    bool Busy() const { return m_busy; }
    //! The identity of the locked file, wherever it lies now.
    std::optional<compat::FileIdentity> Identity() const;
    //! Whether the entry at `path` is the locked file.
    bool Names(const fs::path& path) const;
    //! Removes the entry at `path` only when it is the locked file.
    bool RemoveIfLocked(const fs::path& path) const;

private:
    int m_fd{-1};
    bool m_busy{false};
};

/** Where a migration sets the legacy file `legacy_file` aside. */
fs::path AsideFileOf(const fs::path& legacy_file);

/** What a migration of the legacy file has begun, kept in a file of its own
 *  beside that file from before the file is set aside until the whole
 *  migration has committed or been taken back: the extra wallets begun,
 *  and whether the migration is being taken back (it then never commits).
 *  Unlike the mark in the new database it outlives that database's
 *  removal, so that a taking back cut short still knows the extra wallets
 *  to remove. */
struct MigrationRecord
{
    std::vector<MigrationExtra> extras;
    bool undoing{false};
    //! The extra wallets' start-up choice once the migration commits (the
    //! migration's load_wallet).
    bool load_extras{true};
    //! The legacy file's identity, recorded before it is set aside: only
    //! the file of that identity is ever moved back.
    compat::FileIdentity legacy{};
    //! The backup's copy under its temporary name, by path and identity,
    //! recorded before its first byte: only that file is ever removed as a
    //! leftover of the copy.
    std::string backup_temporary;
    compat::FileIdentity backup{};
    //! Whether the migration reached its commit: written just before the
    //! new database's committing transaction, so that a complete wallet at
    //! the wallet's name is the migration's result only then (before it,
    //! one there was put by someone else). None for a record of an earlier
    //! build, which did not write it.
    std::optional<bool> committing{false};
    //! Whether a completion has run since the commit: the extras the record
    //! still names are whole wallets of the user's that wait for their
    //! load, never an interrupted migration's unfinished ones. False for a
    //! record of an earlier build, which did not write it.
    bool completed{false};
};

//! The name of a wallet's backup and extra wallets when it has none.
inline constexpr const char* MIGRATION_DEFAULT_PREFIX{"default_wallet"};

/** The prefix of the backup of the wallet `name` in `wallet_dir`: the
 *  wallets directory's last component joined with the name, resolved
 *  weakly canonically, so "w/", "x/../w" and "w" give the same prefix and
 *  an absolute name gives its last component. */
std::string MigrationBackupPrefix(const std::string& name, const fs::path& wallet_dir);

/** The temporary name a backup of stem "<prefix>_<seconds>" is copied to
 *  in `wallet_dir` before it gets its name, `random` telling apart copies
 *  made at once: ".<stem>.legacy.bak.<16 hex digits>.tmp". Only a
 *  migration makes such names, and it holds the file's lock while the
 *  file is under that name. */
fs::path BackupTemporaryName(const fs::path& wallet_dir, const std::string& stem, uint64_t random);

/** Removes the backup copy a killed migration of the wallet `name` left
 *  under its temporary name (BackupTemporaryName): only the file its
 *  record names, while it is still that file (by identity) and no running
 *  copy holds it; nothing else. It is looked for wherever this node
 *  reaches it (`name` a path into another node's wallets folder, say).
 *  The copy's own lock tells a running one, so no claim of the name is
 *  needed. */
void RemoveBackupTemporaries(const std::string& name);

/** Removes the temporaries of the migration's record that killed
 *  migrations of the wallet `name` left beside its legacy file, while no
 *  migration of it runs; nothing else. */
void RemoveMigrationTemporaries(const std::string& name);

/** The extra wallets of the wallet `name` that a migration taken back
 *  could not remove yet (another process held them, say): those its
 *  record lists whose files are still there; empty when there is none. */
std::vector<std::string> ExtrasLeftByTakenBackMigration(const std::string& name);

/** Writes the record of the migration of `legacy_file` (whole, synced). It
 *  replaces only a record, and is made exclusively when there is none: a
 *  file of another kind under its name is never touched (false). */
bool WriteMigrationRecord(const fs::path& legacy_file, const MigrationRecord& record);

/** Begins the record of the migration of `legacy_file` (whose identity is
 *  `legacy`) before the file is set aside, naming the backup's temporary
 *  copy made for it. A file under the record's name that is no record is
 *  left as it is: the error names it (beside `shown_file`, the legacy
 *  file's path as the user knows it, when given) and says to move it away. */
util::Result<void> BeginMigrationRecord(const fs::path& legacy_file, const compat::FileIdentity& legacy,
                                        const std::string& backup_temporary,
                                        const compat::FileIdentity& backup, const fs::path& shown_file = {});

/** The record of the migration of `legacy_file`, none when there is none
 *  (or it cannot be read). */
std::optional<MigrationRecord> ReadMigrationRecord(const fs::path& legacy_file);

/** Whether the record `record` is that of a migration that committed and
 *  waits for its completion: not being taken back, and past its commit (a
 *  record of an earlier build says nothing of it, and is taken so). */
bool RecordWaitsForCompletion(const MigrationRecord& record);

/** The legacy file beside which the record of a migration of the wallet
 *  `name` killed after its commit lies, while that record waits for the
 *  completion (RecordWaitsForCompletion) and the wallet at the name is
 *  the migration's complete one; none otherwise. It opens that wallet's
 *  file, so it is asked only of a wallet not loaded. */
std::optional<fs::path> CommittedMigrationAwaitingCompletion(const std::string& name);

/** Whether the record `record` of the migration of `legacy_file` is that
 *  of a migration stopped before its commit that waits for its take-back:
 *  not past its commit, and, when its take-back began, with its legacy
 *  file still aside. Its wallets' blocks are held until then, as a
 *  committed one's are until its completion. */
bool RecordWaitsForTakeBack(const MigrationRecord& record, const fs::path& legacy_file);

/** The legacy file beside which the record of a migration of the wallet
 *  `name` stopped before its commit lies, while that record waits for its
 *  take-back (RecordWaitsForTakeBack), or while the record says the commit
 *  was reached but the commit was never made (the legacy file still aside,
 *  the file at the name not the migration's complete wallet); none
 *  otherwise. Only in that last case is the wallet's file opened. */
std::optional<fs::path> InterruptedMigrationAwaitingTakeBack(const std::string& name);

/** Marks the record of the migration of `legacy_file` as reaching its
 *  commit, before the new database's committing transaction. */
bool MarkMigrationCommitting(const fs::path& legacy_file);

/** Marks the record of the migration of `legacy_file` (made when there is
 *  none yet) as being taken back, before anything the migration made is
 *  removed. No record means a migration not being taken back that has
 *  begun no extra wallet. */
bool MarkMigrationUndoing(const fs::path& legacy_file);

/** Ends the record `record` of the migration of `legacy_file` once its
 *  legacy file is back: it keeps only the extra wallets `left` (those
 *  still the migration's that could not go), and goes when there is none. */
void KeepInRecord(const fs::path& legacy_file, const MigrationRecord& record,
                  const std::vector<MigrationExtra>& left, const fs::path& wallet_path = {});

/** Removes the record once its migration has committed or been taken back.
 *  First the backup's temporary copy it names (a killed copy's leftover,
 *  judged by its name, identity and lock, wherever the caller reaches it:
 *  beside the wallet's folder, in the folder the record names or in this
 *  node's wallets folder); the record stays while that copy is left. Then
 *  the notes beside its extra wallets' folders: with `wallet_path` (the
 *  wallet's path as the caller reaches it), those beside that wallet's
 *  folder, where the migration made its extras whatever node's wallets
 *  folder the caller has; else those at the extras' names. Whether no
 *  record is left. */
bool RemoveMigrationRecord(const fs::path& legacy_file, const fs::path& wallet_path = {});

/** Takes away the extra wallets a migration began (each only while it is
 *  the file the migration made and no other caller holds it), first
 *  unloading one that `context` (when given) has loaded and taking its
 *  name off the start-up list. The ones still the migration's that could
 *  not go (in use); a file found not to be its own is kept and settled,
 *  so it is not among them. */
std::vector<MigrationExtra> RemoveBegunExtras(const std::vector<MigrationExtra>& extras, WalletContext* context);

/** Moves the legacy file set aside at `aside` back to `legacy`, never over
 *  another file; for a wallet that was a single file (`folder`, the folder
 *  made in its place, not empty) that folder goes first when it is empty.
 *  Whether the file is back. */
bool PutLegacyFileBack(const fs::path& aside, const fs::path& legacy, const fs::path& folder);

/** The refusal of a migration of `legacy_file` (shown as `shown_file`)
 *  when a file is at the name it sets the legacy file aside under: that
 *  file (another migration's set-aside legacy file, say) is never moved,
 *  replaced or removed, nor is a record beside it. None when the name is
 *  free. */
std::optional<bilingual_str> AsideNameTakenError(const std::string& name, const fs::path& legacy_file,
                                                 const fs::path& shown_file);

/** Writes the mark of an unfinished migration, listing the extra wallets it
 *  has begun; the first one goes in the new database's first transaction. */
bool WriteMigrationMark(DatabaseBatch& batch, const std::vector<MigrationExtra>& extras);

/** Writes the mark of an extra wallet the migration of wallet `migrated`
 *  has begun, with that wallet's name, in one transaction: until the
 *  conversion commits, no load takes the extra wallet as a wallet of its
 *  own. With `made_as` (the identity of the extra's file), that identity
 *  too, which stays once the mark is erased: a copy of the file is then
 *  still told as the migration's extra. */
bool WriteExtraMigrationMark(DatabaseBatch& batch, const std::string& migrated,
                             const std::optional<compat::FileIdentity>& made_as = std::nullopt);

/** The identity the file of the extra wallet `database` had when a
 *  migration made it (kept in the file, so a copy carries it too); none
 *  for any other wallet. */
std::optional<compat::FileIdentity> MigrationMadeAs(WalletDatabase& database);

/** Erases the mark (and an extra wallet's name of its migration), in the
 *  transaction that completes the conversion. */
bool EraseMigrationMark(DatabaseBatch& batch);

/** The name of the wallet whose migration began the extra wallet of
 *  `batch`, while that migration is unfinished and no process runs it (its
 *  legacy file is aside and nobody holds it), or while that wallet's name
 *  no longer leads to the migration's files (its folder moved, say) and
 *  shows no committed migration; none otherwise, and for any other
 *  wallet. With `extra_file` (the extra's file), that wallet is looked for
 *  beside the extra's folder, where its migration made the extra, and
 *  named as this node reaches it (by its path when this node's wallets
 *  folder is another). */
std::optional<std::string> MigrationBegunBy(DatabaseBatch& batch, const fs::path& extra_file = {});

/** The wallet whose migration began the extra wallet at the wallet path
 *  `path` and never completed it (the mark its file still carries), the
 *  file looked at as it is; none for any other file, and for one that
 *  cannot be opened (in use, say). */
std::optional<std::string> MigrationMarkedIn(const fs::path& path);

/** The refusal of a load of the extra wallet `name`, begun by the
 *  unfinished migration of wallet `migrated`; it says so when that
 *  wallet's name no longer leads to the migration's files, and how to
 *  take the migration back then. */
bilingual_str BegunByInterruptedMigration(const std::string& name, const std::string& migrated);

/** The refusal of a load of `name` that found no wallet to open, when the
 *  record of an interrupted migration (its legacy file still aside) lists
 *  `name` as an extra wallet it began and the file at the name, if any, is
 *  the one it recorded: the migration stopped while that wallet was made.
 *  A wallet created there would be taken for the migration's own, so the
 *  way out is the migrated wallet's load, which takes the migration back.
 *  None for any other name. */
std::optional<bilingual_str> UnfinishedExtraOfInterruptedMigration(const std::string& name);

/** The refusal of a load of `name` (a file that opens) by a node that does
 *  not run the migration that makes it, while that migration runs in
 *  another process sharing the wallets folder and may still load it: the
 *  load is told that the migration runs. None otherwise (the migrating
 *  node's own load of its extra included, and a migration being taken
 *  back, which never loads it). */
std::optional<bilingual_str> ExtraOfMigrationRunningElsewhere(WalletContext& context,
                                                              const std::string& name);

/** The refusal of a migration of wallet `name` while a migration of it
 *  runs (in this node or in another process sharing the wallets folder):
 *  that migration holds the legacy file's lock, at its name or set aside,
 *  from before its first read of the file. None otherwise. */
std::optional<bilingual_str> MigrationRunningError(const std::string& name);

/** MigrationRunningError, for a migration that another process runs (one
 *  this node runs itself reloads its wallets, whose own errors are told). */
std::optional<bilingual_str> MigrationRunningElsewhereError(WalletContext& context, const std::string& name);

/** Why the migration this node runs could not load its extra `name`, when
 *  another process holds that wallet's file: that cause and the way
 *  (unload it there, then load it here). None otherwise. */
std::optional<bilingual_str> HeldElsewhereDuringOwnMigration(WalletContext& context, const std::string& name);

/** The wallet whose interrupted migration began the extra wallet `name`,
 *  as its record lists it (as UnfinishedExtraOfInterruptedMigration finds
 *  it, the migration's files not copied since); none for any other name.
 *  Only the record and the file's identity are looked at: no wallet file
 *  is opened. */
std::optional<std::string> InterruptedMigrationOfExtra(const std::string& name);

/** The refusal of a creation of the wallet `name` where an interrupted
 *  migration's record lists an extra wallet it began under that name (as
 *  UnfinishedExtraOfInterruptedMigration finds it): a wallet made there
 *  would be taken for the migration's, and its take-back would fail. None
 *  for any other name. */
std::optional<bilingual_str> CreationAtUnfinishedExtraError(const std::string& name);

/** The refusal of a creation or restore (`what`: "create", "restore") of
 *  the wallet `name` while the record of a committed migration that waits
 *  for its completion names an extra wallet of that name (whose file may
 *  be away): the text names the record and the ways out. None otherwise. */
std::optional<bilingual_str> WaitingExtraCreationError(const std::string& name, const char* what);

/** The refusal of a creation or restore (`what`: "create", "restore") of
 *  wallet `name` whose folder (`folder`, held; named `shown_folder`) holds a legacy wallet file a
 *  migration set aside: a migration that runs, or one interrupted whose
 *  take-back (in this node or another sharing the wallets folder) would
 *  find a new wallet at the legacy file's name. None when there is none. */
std::optional<bilingual_str> MigrationSetAsideInFolderError(const std::string& name, const fs::path& folder,
                                                            const fs::path& shown_folder, const char* what);

/** What to do about the interrupted migration of wallet `name` whose files
 *  were copied since (the wallets folder copied to another disk, say): its
 *  legacy file is aside with its record, but is no longer the file of the
 *  identity the record holds, so no take-back moves it. The steps that take
 *  the migration back by hand, as a sentence; none when there is no such
 *  migration. */
std::optional<std::string> CopiedInterruptedMigration(const std::string& name);

/** When the wallet path of `name` shows a migration interrupted before its
 *  commit whose legacy file set aside is not at its aside name (moved away)
 *  or was replaced there by a file that is no legacy wallet: what a load,
 *  a migration or a start of it is told (nothing is taken back or removed
 *  until the legacy file is back). None otherwise. */
std::optional<bilingual_str> InterruptedMigrationSetAsideFileAway(const std::string& name);

/** When the file at the wallet path of `name` is the unfinished new
 *  database of a migration of it killed before its commit (it still
 *  carries the migration's mark) while neither the legacy file that
 *  migration set aside nor its record is in the wallet's folder (both
 *  moved out, say), or a link is at the set-aside file's name (which a
 *  take-back never follows): what a load, a migration or a start of it is told,
 *  naming the migration's backups and the way back (nothing is taken back
 *  or removed). None otherwise. It opens that file, so it is asked only
 *  once the file is found to be no wallet to load or migrate. */
std::optional<bilingual_str> InterruptedMigrationSetAsideFileAndRecordAway(const std::string& name);

//! The name `name` of a wallet as texts show it: a wallet without a name is
//! named by an empty pair of quotes.
std::string ShownWalletName(const std::string& name);

/** When the wallet path of `name` shows a migration that was killed before
 *  it finished (the legacy file still aside, the new database absent,
 *  empty or marked), removes what that migration made (the extra wallets
 *  its record and its mark list, unloading those `context` has loaded,
 *  then the new database) and moves the legacy file back. A complete
 *  wallet, or a file another caller made, is never removed. A migration
 *  killed after its commit but before it was done with its record (its
 *  extra wallets' start-up choice perhaps not written) is completed with
 *  `context`: its extra wallets get the start-up choice the migration
 *  gave once they load: none is listed here, but with `to_list` the
 *  caller lists them once the migrated wallet's load succeeded (a start
 *  stops at a start-up wallet that fails to load, so one whose history is
 *  pruned or below a snapshot must never be listed by a failed load);
 *  a warning (to `warnings` when given, which the caller
 *  reports, else to the log) names those not loaded before the stop and
 *  says how to load them. The record's temporaries go first
 *  (RemoveMigrationTemporaries). The caller holds the name's claim, or is
 *  the start-up before any call. True when the migration is left to be
 *  taken back because an extra wallet it began is loaded (the take-back
 *  never unloads one), or because the file at the wallet's name is not
 *  known to be the migration's own, nor any wallet, while the legacy file
 *  its record names is aside (another legacy wallet copied there since,
 *  say: both are kept, and the load or migration of the name is refused
 *  with the way out; a complete wallet there is told the same way, but
 *  not refused), or because no readable record is beside a legacy file
 *  aside, or because another process (a node sharing the wallets
 *  directory) is taking it back right now: told in `warnings`, or the log
 *  (the last only with `context`). A take-back done
 *  is told in `taken_back` (when given): the legacy file back, what was
 *  removed and what was kept. */
/** The extra wallets of a migration completed before its wallet's load,
 *  which the migration would have put on the start-up list: the caller
 *  loads and lists them once that load succeeded (LoadCompletedExtras), and tells the
 *  warning at `warning` as `unlisted` when it failed. */
struct ExtrasToList
{
    std::vector<std::string> names;
    std::optional<size_t> warning;
    bilingual_str unlisted;
    //! The migrated wallet as the texts name it, and what the warning says
    //! after the extras (of one held elsewhere, of a file kept aside): the
    //! warning is told again once it is known which extras loaded.
    std::string migrated;
    std::string after;
    //! The legacy file beside which the migration's record lies, and the
    //! wallet's path, when that record goes once every extra loaded
    //! (empty otherwise).
    fs::path record_legacy;
    fs::path record_wallet_path;
};

/** Why the extra wallet of the given name did not load; none once it is
 *  loaded. */
using LoadExtra = std::function<std::optional<bilingual_str>(const std::string&)>;

/** Loads the extras of `pending` with `load`, after the load of the
 *  migrated wallet succeeded, as the migration loads its extras: each one
 *  that loads is listed for start-up then (its lock now keeps another node
 *  from loading it, and pruning and a snapshot count it); one that does
 *  not load (another node has it loaded, it needs pruned blocks or blocks
 *  below a snapshot) is not listed, and the warning at `pending.warning`
 *  names it with the cause and says to load it later with loadwallet. */
void LoadCompletedExtras(WalletContext& context, const ExtrasToList& pending,
                         std::vector<bilingual_str>& warnings, const LoadExtra& load);

/** Takes the extra wallet just loaded from `database` out of the
 *  record of the committed migration that began it (found by the note
 *  beside its folder, or by its name, beside the migrated wallet), erasing
 *  the migration's mark it may still carry: the record names the extras
 *  still to load, keeping their blocks from pruning, and goes with the
 *  last one's load. Nothing for any other wallet, nor while the migration
 *  still runs, nor on a node whose wallets folder does not hold the extra
 *  (the record keeps the blocks of the node that owns it). */
void SettleLoadedExtra(WalletContext& context, WalletDatabase& database);

bool UndoInterruptedMigration(const std::string& name, WalletContext* context = nullptr,
                              std::vector<bilingual_str>* warnings = nullptr,
                              bilingual_str* taken_back = nullptr, ExtrasToList* to_list = nullptr);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_INTERRUPTED_MIGRATION_H
