#include <wallet/walletdb/walletdb.h>

#include <compat/files.h>
#include <util/base/syserror.h>
#include <util/files/fs.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <wallet/db/dbfiles.h>
#include <wallet/migrate/migrate.h>
#include <wallet/sqlite/sqlite.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include <sys/stat.h>

namespace wallet {

bool HoldsNoWallet(WalletDatabase& database)
{
    std::unique_ptr<DatabaseBatch> batch = database.NewBatch();
    std::unique_ptr<DatabaseCursor> cursor = batch->GetNewCursor();
    if (!cursor) return false;
    for (;;) {
        DataStream key, value;
        const DatabaseCursor::Status status = cursor->Next(key, value);
        if (status == DatabaseCursor::Status::End) return true;
        if (status != DatabaseCursor::Status::Record) return false;
        std::string type;
        try {
            key >> type;
        } catch (const std::exception&) {
            return false;
        }
        if (type != DBKeys::VERSION || !key.empty()) return false;
    }
}

namespace {

/** The existing SQLite database at `path` for a new wallet to be made in,
 *  when it holds no wallet; null when it does or cannot be opened. */
std::unique_ptr<WalletDatabase> ReuseEmptySQLiteDatabase(const fs::path& path, const DatabaseOptions& options)
{
    DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> database = OpenSQLiteDatabase(path, options, status, error);
    if (!database || !HoldsNoWallet(*database)) return nullptr;
    LogAtInfo("Creating the wallet in %s, which holds no wallet records\n", database->FilePath());
    return database;
}

/** Why the wallet file a load looked at in `path` cannot be read, when it
 *  is there (or cannot even be looked for) and refuses to be opened: a
 *  file the node may not read is not one of an unknown format. Nothing
 *  when it opens or is simply absent. */
std::optional<std::string> UnreadableWalletFile(const fs::path& path)
{
    const fs::path file{BDBFilePath(path)};
    // What is no regular file is named, never opened: a named pipe's
    // opening would wait for a writer.
    for (const fs::path& at : {path, file}) {
        const std::optional<std::string> kind{compat::NotRegularKindAt(fs::PathToUtf8(at))};
        if (kind && *kind != compat::NotRegularKind(S_IFDIR)) {
            return tinyformat::FormatToString(" The file '%s' is %s, not a regular file.", fs::PathToUtf8(at),
                                              *kind);
        }
    }
    std::FILE* opened{fs::OpenFile(file, "rb")};
    if (opened) {
        std::fclose(opened);
        return std::nullopt;
    }
    const int error{errno};
    if (error == ENOENT) return std::nullopt;
    return tinyformat::FormatToString(" The file '%s' cannot be read: %s.", fs::PathToUtf8(file),
                                      SystemErrorText(error));
}
} // namespace

std::unique_ptr<WalletDatabase> MakeDatabase(const fs::path& path, const DatabaseOptions& options,
                                             DatabaseStatus& status, bilingual_str& error)
{
    // A wallet in the node's data folder is made or opened there only while
    // the folder at that name is still the one this node locked: one moved
    // away and replaced may be another node's now, with its own wallets.
    if (const std::optional<std::string> refusal{util::LockedFolderRefusal(path / "")}) {
        error = BilingualFromText(tinyformat::FormatToString("Failed to open database path '%s': %s.",
                                                             fs::PathToUtf8(path), *refusal));
        status = DatabaseStatus::BadPath;
        return nullptr;
    }
    bool exists;
    try {
        exists = fs::symlink_status(path).type() != fs::file_type::not_found;
    } catch (const fs::filesystem_error& e) {
        error = BilingualFromText(tinyformat::FormatToString("Failed to access database path '%s': %s",
                                                             fs::PathToUtf8(path), e.code().message()));
        status = DatabaseStatus::BadPath;
        return nullptr;
    }

    std::optional<DatabaseFormat> format;
    if (exists) {
        const bool legacy = IsBDBFile(BDBFilePath(path));
        const bool sqlite = IsSQLiteFile(SQLiteFilePath(path));
        if (legacy && sqlite) {
            error = BilingualFromText(tinyformat::FormatToString(
                "Failed to load database path '%s'. Data is in ambiguous format.", fs::PathToUtf8(path)));
            status = DatabaseStatus::BadFormat;
            return nullptr;
        }
        if (legacy) format = DatabaseFormat::LegacyReadOnly;
        if (sqlite) format = DatabaseFormat::SQLite;
        if (!format && options.must_exist) {
            error = BilingualFromText(tinyformat::FormatToString(
                "Failed to load database path '%s'. Data is not in recognized format.%s",
                fs::PathToUtf8(path), UnreadableWalletFile(path).value_or("")));
            status = DatabaseStatus::BadFormat;
            return nullptr;
        }
    } else if (options.must_exist) {
        error = BilingualFromText(tinyformat::FormatToString(
            "Failed to load database path '%s'. Path does not exist.", fs::PathToUtf8(path)));
        status = DatabaseStatus::NotFound;
        return nullptr;
    }

    if (format && options.must_create) {
        if (format == DatabaseFormat::SQLite && options.required_format != DatabaseFormat::LegacyReadOnly) {
            if (std::unique_ptr<WalletDatabase> empty = ReuseEmptySQLiteDatabase(path, options)) {
                status = DatabaseStatus::Success;
                return empty;
            }
        }
        error = BilingualFromText(tinyformat::FormatToString(
            "Failed to create database path '%s'. Database already exists.", fs::PathToUtf8(path)));
        status = DatabaseStatus::AlreadyExists;
        return nullptr;
    }

    if (format == DatabaseFormat::LegacyReadOnly) {
        if (options.required_format != DatabaseFormat::LegacyReadOnly) {
            error = BilingualFromText(
                tinyformat::FormatToString("Failed to open database path '%s'. The wallet appears to be a "
                                           "Legacy wallet, please use the wallet "
                                           "migration tool (migratewallet RPC or the GUI option).",
                                           fs::PathToUtf8(path)));
            status = DatabaseStatus::LegacyUnsupported;
            return nullptr;
        }
    } else if (format == DatabaseFormat::SQLite) {
        if (options.required_format && options.required_format != DatabaseFormat::SQLite) {
            error = BilingualFromText(tinyformat::FormatToString(
                "Failed to load database path '%s'. Data is not in required format.", fs::PathToUtf8(path)));
            status = DatabaseStatus::BadFormat;
            return nullptr;
        }
    } else {
        // Nothing recognisable there: a new database in the required format,
        // SQLite unless told otherwise.
        format = options.required_format.value_or(DatabaseFormat::SQLite);
    }

    if (format == DatabaseFormat::SQLite) return OpenSQLiteDatabase(path, options, status, error);

    return OpenBerkeleyRODatabase(path, options, status, error);
}

} // namespace wallet
