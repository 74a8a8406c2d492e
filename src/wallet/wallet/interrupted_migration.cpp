// Taking back a migration that was killed before its conversion committed.
#include <wallet/wallet/interrupted_migration.h>

#include <compat/filelock.h>
#include <compat/files.h>
#include <util/files/fs_helpers.h>
#include <util/logging/logging.h>
#include <wallet/db/dbfiles.h>
#include <wallet/sqlite/held_file.h>
#include <wallet/wallet/load.h>
#include <wallet/walletdb/walletdb.h>
#include <wallet/walletutil/walletutil.h>

#include <cerrno>
#include <optional>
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
 *  `folder` when that is left empty. */
void RemoveMade(const fs::path& file, std::optional<compat::FileIdentity> identity, const fs::path& folder)
{
    std::error_code ec;
    if (fs::exists(file, ec)) {
        if (!identity && fs::file_size(file, ec) == 0 && !ec)
            identity = compat::IdentityOfEntry(fs::PathToUtf8(file));
        if (!identity || !RemoveDatabaseFileIfSame(file, *identity)) {
            LogAtWarning(
                "Not removing %s left by an interrupted migration: not known to be its own, or in use\n",
                fs::PathToUtf8(file));
            return;
        }
    }
    CommitDirectory(file.parent_path());
    if (!folder.empty() && fs::is_directory(folder, ec) && fs::is_empty(folder, ec) && !ec) {
        fs::remove(folder, ec);
        CommitDirectory(folder.parent_path());
    }
}

void UndoExtras(const std::vector<MigrationExtra>& extras)
{
    for (const MigrationExtra& extra : extras) {
        const util::Result<fs::path> path = ResolveWalletPath(extra.name);
        if (!path) continue;
        std::optional<compat::FileIdentity> identity;
        if (extra.device != 0 || extra.inode != 0) identity = compat::FileIdentity{extra.device, extra.inode};
        RemoveMade(*path / WALLET_FILE_NAME, identity, *path);
    }
}

} // namespace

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

void RemoveAsideFile(const fs::path& aside)
{
    std::error_code ec;
    fs::remove(aside, ec);
    if (ec) LogAtWarning("Failed to remove %s after migration: %s\n", fs::PathToUtf8(aside), ec.message());
    CommitDirectory(aside.parent_path());
}

void UndoInterruptedMigration(const std::string& name)
{
    const util::Result<fs::path> path = ResolveWalletPath(name);
    if (!path) return;
    // A wallet folder's legacy file lies aside within it; a single-file
    // wallet's beside the folder the migration made in its place.
    const fs::path made = *path / WALLET_FILE_NAME;
    fs::path legacy = made;
    fs::path folder;
    std::error_code ec;
    if (!fs::exists(AsideFileOf(legacy), ec)) {
        legacy = *path;
        folder = *path;
        if (!fs::exists(AsideFileOf(legacy), ec)) return;
    }
    const fs::path aside = AsideFileOf(legacy);
    // Only a legacy wallet file is given back; anything else under the
    // aside name is not the migration's.
    if (!IsBDBFile(aside)) return;
    // A migration still running holds the file.
    const MigrationLock lock{aside};
    if (!lock.Held()) return;
    std::vector<MigrationExtra> extras;
    const MadeFile state = Inspect(name, made, extras);
    if (state == MadeFile::Complete) {
        LogAtWarning("Migration of wallet %s had completed; the legacy file %s stays aside\n", name,
                     fs::PathToUtf8(aside));
        return;
    }
    if (state == MadeFile::Unknown) {
        LogAtWarning("Not undoing the interrupted migration of wallet %s: %s is not its own\n", name,
                     fs::PathToUtf8(made));
        return;
    }
    LogAtInfo("Undoing the interrupted migration of wallet %s\n", name);
    RemoveMade(made, compat::IdentityOfEntry(fs::PathToUtf8(made)), folder);
    if (fs::exists(made, ec)) return;
    if (!folder.empty() && fs::exists(folder, ec)) {
        LogAtWarning("Not moving %s back: %s is taken\n", fs::PathToUtf8(aside), fs::PathToUtf8(legacy));
        return;
    }
    if (!compat::MoveFileExclusively(fs::PathToUtf8(aside), fs::PathToUtf8(legacy))) {
        LogAtWarning("Not moving %s back to %s: the name is taken\n", fs::PathToUtf8(aside),
                     fs::PathToUtf8(legacy));
        return;
    }
    CommitDirectory(legacy.parent_path());
    UndoExtras(extras);
}

} // namespace wallet
