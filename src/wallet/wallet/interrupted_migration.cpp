// Taking back a migration that was killed before its conversion committed.
#include <wallet/wallet/interrupted_migration.h>

#include <compat/filelock.h>
#include <compat/files.h>
#include <consensus/serialize/streams.h>
#include <util/files/fs_helpers.h>
#include <util/logging/logging.h>
#include <wallet/db/dbfiles.h>
#include <wallet/sqlite/held_file.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/load.h>
#include <wallet/wallet/loading_claim.h>
#include <wallet/walletdb/walletdb.h>
#include <wallet/walletutil/walletutil.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

namespace wallet {

namespace {

//! An extra wallet as the mark stores it: its name, then its file's device
//! and inode.
using StoredExtra = std::pair<std::string, std::pair<uint64_t, uint64_t>>;

/** What the new database at `file` is to a killed migration. */
enum class MadeFile { Absent, Incomplete, Complete, Unknown };

/** The file at `file`: absent; incomplete (no record yet, or the mark, whose
 *  extras go to `extras`); complete (records without the mark); or unknown
 *  (not a database this node can open as SQLite). */
MadeFile Inspect(const std::string& name, const fs::path& file, std::vector<MigrationExtra>& extras)
{
    std::error_code ec;
    if (!fs::exists(file, ec)) return ec ? MadeFile::Unknown : MadeFile::Absent;
    // A file no page reached yet: its creation was cut short.
    if (fs::file_size(file, ec) == 0 && !ec) return MadeFile::Incomplete;
    if (!IsSQLiteFile(file)) return MadeFile::Unknown;
    DatabaseOptions options;
    options.must_exist = true;
    options.required_format = DatabaseFormat::SQLite;
    DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> database = OpenWalletDatabase(name, options, status, error);
    if (!database) return MadeFile::Unknown;
    auto batch = database->NewBatch();
    std::vector<StoredExtra> stored;
    if (batch->Read(DBKeys::MIGRATION_MARK, stored)) {
        for (const auto& [extra, identity] : stored)
            extras.push_back({extra, identity.first, identity.second});
        return MadeFile::Incomplete;
    }
    auto cursor = batch->GetNewCursor();
    if (!cursor) return MadeFile::Unknown;
    DataStream key, value;
    const DatabaseCursor::Status first = cursor->Next(key, value);
    if (first == DatabaseCursor::Status::End) return MadeFile::Incomplete;
    return first == DatabaseCursor::Status::Record ? MadeFile::Complete : MadeFile::Unknown;
}

/** Removes the database file `file` (and its journal) when it is the file
 *  of `identity`, or, with no identity known, when it is still empty; then
 *  `folder` when that is left empty. Whether no file is left at `file`. */
bool RemoveMade(const fs::path& file, std::optional<compat::FileIdentity> identity, const fs::path& folder)
{
    std::error_code ec;
    if (fs::exists(file, ec)) {
        if (!identity && fs::file_size(file, ec) == 0 && !ec)
            identity = compat::IdentityOfEntry(fs::PathToUtf8(file));
        if (!identity || !RemoveDatabaseFileIfSame(file, *identity)) {
            LogAtWarning(
                "Not removing %s left by an interrupted migration: not known to be its own, or in use\n",
                fs::PathToUtf8(file));
            return false;
        }
    }
    CommitDirectory(file.parent_path());
    if (!folder.empty() && fs::is_directory(folder, ec) && fs::is_empty(folder, ec) && !ec) {
        fs::remove(folder, ec);
        CommitDirectory(folder.parent_path());
    }
    return true;
}

std::optional<compat::FileIdentity> IdentityOfExtra(const MigrationExtra& extra)
{
    if (extra.device == 0 && extra.inode == 0) return std::nullopt;
    return compat::FileIdentity{extra.device, extra.inode};
}

/** Unloads the wallet `context` has loaded from the extra wallet's file
 *  `file` while it is the file the migration made, and takes the extra's
 *  name off the start-up list. */
void PutExtraOutOfUse(const MigrationExtra& extra, const fs::path& file, WalletContext& context)
{
    const std::optional<compat::FileIdentity> identity{IdentityOfExtra(extra)};
    if (!identity || compat::IdentityOfEntry(fs::PathToUtf8(file)) != identity) return;
    if (std::shared_ptr<CWallet> loaded = FindWalletLoadedAt(context, extra.name)) {
        LogAtInfo("Unloading wallet %s, begun by an interrupted migration\n", extra.name);
        if (DropLoadedWallet(context, loaded, /*load_on_start=*/false))
            WaitUntilWalletReleased(std::move(loaded));
    }
    std::vector<bilingual_str> warnings;
    if (context.chain) ApplyLoadOnStartup(*context.chain, extra.name, /*load_on_start=*/false, warnings);
}

//! The record's file beside the legacy file.
fs::path RecordFileOf(const fs::path& legacy_file)
{
    fs::path record = AsideFileOf(legacy_file);
    record += ".record";
    return record;
}

//! The format of the record's file.
constexpr uint8_t RECORD_VERSION{1};
//! A record is small: a flag and two names.
constexpr size_t RECORD_MAX_BYTES{1 << 16};

} // namespace

bool WriteMigrationRecord(const fs::path& legacy_file, const MigrationRecord& record)
{
    std::vector<StoredExtra> stored;
    for (const MigrationExtra& extra : record.extras)
        stored.emplace_back(extra.name, std::pair{extra.device, extra.inode});
    DataStream stream;
    stream << RECORD_VERSION << uint8_t{record.undoing ? uint8_t{1} : uint8_t{0}} << stored;
    const std::string bytes{reinterpret_cast<const char*>(stream.data()), stream.size()};
    if (WriteWholeFile(RecordFileOf(legacy_file), bytes)) return true;
    LogAtWarning("Failed to write the migration record %s\n", fs::PathToUtf8(RecordFileOf(legacy_file)));
    return false;
}

std::optional<MigrationRecord> ReadMigrationRecord(const fs::path& legacy_file)
{
    const auto [read, bytes] = ReadWholeFile(RecordFileOf(legacy_file), RECORD_MAX_BYTES);
    if (!read || bytes.empty()) return std::nullopt;
    try {
        DataStream stream{std::span{reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}};
        uint8_t version;
        uint8_t undoing;
        MigrationRecord record;
        std::vector<StoredExtra> stored;
        stream >> version;
        if (version != RECORD_VERSION) return std::nullopt;
        stream >> undoing >> stored;
        record.undoing = undoing != 0;
        for (const auto& [name, identity] : stored)
            record.extras.push_back({name, identity.first, identity.second});
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool MarkMigrationUndoing(const fs::path& legacy_file)
{
    MigrationRecord record{ReadMigrationRecord(legacy_file).value_or(MigrationRecord{})};
    record.undoing = true;
    return WriteMigrationRecord(legacy_file, record);
}

void RemoveMigrationRecord(const fs::path& legacy_file)
{
    const fs::path record{RecordFileOf(legacy_file)};
    std::error_code ec;
    if (!fs::remove(record, ec) && ec) {
        LogAtWarning("Failed to remove %s: %s\n", fs::PathToUtf8(record), ec.message());
        return;
    }
    CommitDirectory(record.parent_path());
}

bool RemoveBegunExtras(const std::vector<MigrationExtra>& extras, WalletContext* context)
{
    bool all_gone{true};
    std::set<std::string> seen;
    for (const MigrationExtra& extra : extras) {
        if (!seen.insert(extra.name).second) continue;
        const util::Result<fs::path> path = ResolveWalletPath(extra.name);
        if (!path) continue;
        const fs::path file{*path / WALLET_FILE_NAME};
        // No load, creation or restore of the name runs meanwhile in this
        // node.
        const LoadingNameClaim claim{extra.name};
        if (!claim.Held()) {
            LogAtWarning("Not removing wallet %s, begun by an interrupted migration: it is in use\n",
                         extra.name);
            all_gone = false;
            continue;
        }
        if (context) PutExtraOutOfUse(extra, file, *context);
        if (!RemoveMade(file, IdentityOfExtra(extra), *path)) all_gone = false;
    }
    return all_gone;
}

bool PutLegacyFileBack(const fs::path& aside, const fs::path& legacy, const fs::path& folder)
{
    std::error_code ec;
    if (!folder.empty() && fs::is_directory(folder, ec) && fs::is_empty(folder, ec) && !ec) {
        fs::remove(folder, ec);
        CommitDirectory(folder.parent_path());
    }
    if (!folder.empty() && fs::exists(folder, ec)) {
        LogAtWarning("Not moving %s back: %s is taken\n", fs::PathToUtf8(aside), fs::PathToUtf8(legacy));
        return false;
    }
    if (!compat::MoveFileExclusively(fs::PathToUtf8(aside), fs::PathToUtf8(legacy))) {
        LogAtWarning("Not moving %s back to %s: the name is taken\n", fs::PathToUtf8(aside),
                     fs::PathToUtf8(legacy));
        return false;
    }
    CommitDirectory(legacy.parent_path());
    return true;
}

MigrationLock::MigrationLock(const fs::path& file) : m_fd{compat::OpenFileForLock(fs::PathToUtf8(file))}
{
    if (m_fd >= 0 && !compat::TryLockFile(m_fd)) {
        m_busy = compat::IsLockConflict(errno);
        compat::CloseLockFile(m_fd);
        m_fd = -1;
    }
}

MigrationLock::~MigrationLock()
{
    if (m_fd >= 0) compat::CloseLockFile(m_fd);
}

std::optional<compat::FileIdentity> MigrationLock::Identity() const
{
    if (m_fd < 0) return std::nullopt;
    return compat::IdentityOfDescriptor(m_fd);
}

bool MigrationLock::Names(const fs::path& path) const
{
    const std::optional<compat::FileIdentity> held{Identity()};
    return held && compat::IdentityOfEntry(fs::PathToUtf8(path)) == held;
}

bool MigrationLock::RemoveIfLocked(const fs::path& path) const
{
    return m_fd >= 0 && compat::RemoveIfOpenAs(fs::PathToUtf8(path), m_fd);
}

fs::path AsideFileOf(const fs::path& legacy_file)
{
    fs::path aside = legacy_file;
    aside += ".migrating";
    return aside;
}

bool WriteMigrationMark(DatabaseBatch& batch, const std::vector<MigrationExtra>& extras)
{
    std::vector<StoredExtra> stored;
    for (const MigrationExtra& extra : extras)
        stored.emplace_back(extra.name, std::pair{extra.device, extra.inode});
    return batch.Write(DBKeys::MIGRATION_MARK, stored);
}

bool EraseMigrationMark(DatabaseBatch& batch) { return batch.Delete(DBKeys::MIGRATION_MARK); }

void UndoInterruptedMigration(const std::string& name, WalletContext* context)
{
    const util::Result<fs::path> path = ResolveWalletPath(name);
    if (!path) return;
    // A wallet folder's legacy file lies aside within it; a single-file
    // wallet's beside the folder the migration made in its place.
    const fs::path made = *path / WALLET_FILE_NAME;
    fs::path legacy = made;
    fs::path folder;
    std::error_code ec;
    if (!fs::exists(AsideFileOf(legacy), ec) && !fs::exists(RecordFileOf(legacy), ec)) {
        legacy = *path;
        folder = *path;
    }
    const fs::path aside = AsideFileOf(legacy);
    const std::optional<MigrationRecord> record{ReadMigrationRecord(legacy)};
    if (!fs::exists(aside, ec)) {
        // A taking back cut short after the legacy file was back: what is
        // left of it is the record, and the extra wallets it lists when it
        // was cut short before they went.
        if (!record || !(record->undoing || record->extras.empty())) return;
        // A migration that has not set the file aside yet holds it too.
        if (fs::exists(legacy, ec) && MigrationLock{legacy}.Busy()) return;
        if (RemoveBegunExtras(record->extras, context)) RemoveMigrationRecord(legacy);
        return;
    }
    // Only a legacy wallet file is given back; anything else under the
    // aside name is not the migration's.
    if (!IsBDBFile(aside)) return;
    // A migration still running holds the file.
    const MigrationLock lock{aside};
    if (!lock.Held()) return;
    std::vector<MigrationExtra> extras;
    const MadeFile state = Inspect(name, made, extras);
    // A migration being taken back never committed: a complete wallet
    // found at its name was put there by another caller.
    if (state == MadeFile::Complete && !(record && record->undoing)) {
        LogAtWarning("Migration of wallet %s had completed; the legacy file %s stays aside\n", name,
                     fs::PathToUtf8(aside));
        return;
    }
    if (state == MadeFile::Complete || state == MadeFile::Unknown) {
        LogAtWarning("Not undoing the interrupted migration of wallet %s: %s is not its own\n", name,
                     fs::PathToUtf8(made));
        return;
    }
    LogAtInfo("Undoing the interrupted migration of wallet %s\n", name);
    // Every extra wallet begun, as the record (which outlives the new
    // database) and the new database's mark list them; the record says
    // from now on that this migration is being taken back.
    MigrationRecord undo{record.value_or(MigrationRecord{})};
    for (const MigrationExtra& extra : extras)
        undo.extras.push_back(extra);
    undo.undoing = true;
    if (!WriteMigrationRecord(legacy, undo)) return;
    // The extra wallets go first, while both records of them stay; one
    // that another program holds stays in the record, which the next look
    // at the name takes up again.
    const bool extras_gone{RemoveBegunExtras(undo.extras, context)};
    RemoveMade(made, compat::IdentityOfEntry(fs::PathToUtf8(made)), folder);
    if (fs::exists(made, ec)) return;
    if (!PutLegacyFileBack(aside, legacy, folder)) return;
    if (extras_gone) RemoveMigrationRecord(legacy);
}

} // namespace wallet
