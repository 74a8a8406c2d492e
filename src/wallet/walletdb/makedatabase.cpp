#include <wallet/walletdb/walletdb.h>

#include <compat/files.h>
#include <util/base/syserror.h>
#include <util/files/fs.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <wallet/db/dbfiles.h>
#include <wallet/migrate/migrate.h>
#include <wallet/sqlite/creation_mark.h>
#include <wallet/sqlite/creation_place.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/walletutil/walletutil.h>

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

/** The text for a creation whose file at the wallet's name was replaced
 *  while it was being judged. */
std::string JudgedFileReplacedError(const std::string& name, const fs::path& path, const fs::path& file)
{
    return tinyformat::FormatToString(
        "Cannot create the wallet \"%s\" at '%s': its file '%s' was removed or replaced while it was being "
        "looked at (by another program, or another node); nothing was written in it. Look at the folder, and "
        "create the wallet again.",
        name, fs::PathToUtf8(path), fs::PathToUtf8(file));
}

/** The name of the wallet at `path`, as a command gives it: its path under
 *  the wallets folder, or the path itself when it lies elsewhere. */
std::string WalletNameOf(const fs::path& path)
{
    fs::path relative;
    try {
        relative = path.lexically_relative(ResolveWalletDir());
    } catch (const std::exception&) {
        // No wallets folder to be relative to: the path names the wallet.
    }
    if (relative.empty() || *relative.begin() == "..") return fs::PathToUtf8(path);
    return relative == "." ? std::string{} : fs::PathToUtf8(relative);
}

/** What a load adds when the file at `file` is a link that leads nowhere:
 *  it is no wallet file of an unknown format, but a name to be removed. */
std::optional<std::string> DanglingLinkText(const fs::path& file)
{
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() != fs::file_type::symlink) return std::nullopt;
    if (fs::exists(file, ec) || ec) return std::nullopt;
    const fs::path target{fs::read_symlink(file, ec)};
    if (ec) return std::nullopt;
    return tinyformat::FormatToString(
        " The file '%s' is a link to '%s', where nothing is: remove the link, or "
        "put the wallet file where it leads.",
        fs::PathToUtf8(file), fs::PathToUtf8(target));
}

/** What a load adds when the file at `file` was written in after the
 *  creation that made it was killed (a copy made over it in place): that
 *  creation's journal beside it would empty it, so it is not the leftover
 *  a creation takes, and it is opened only once that journal is gone. */
std::optional<std::string> WrittenInAfterKilledSetUpText(const fs::path& file)
{
    const std::string named{fs::PathToUtf8(file)};
    if (!FileChangedSinceKilledSetUp(named)) return std::nullopt;
    return tinyformat::FormatToString(
        " The file '%s' was written in after the creation of a wallet that made it was stopped, and the "
        "journal "
        "'%s' that creation left beside it would be played back into it and take away what the file holds "
        "now. If the file is yours, move that journal and the mark '%s' away; if not, move the file away, "
        "and "
        "create the wallet again.",
        named, named + "-journal", CreationMarkPath(named));
}

/** What a load adds when the file at `file` is what a creation killed
 *  before its first commit leaves (empty, or emptied by its journal): no
 *  wallet is in it, and a creation of the name takes it. */
std::optional<std::string> LeftoverOfCreationText(const fs::path& path, const fs::path& file)
{
    std::string why;
    std::FILE* opened{compat::OpenRegularFileForReading(fs::PathToUtf8(file), why)};
    if (!opened) return std::nullopt;
    struct stat st
    {
    };
    const int status{::fstat(::fileno(opened), &st)};
    std::fclose(opened);
    if (IsSQLiteFile(file) || ForeignCreationFile(file)) return std::nullopt;
    // A creation refuses a file with another name too (another node may use
    // it under that name), so it is no way out then.
    if (status == 0 && st.st_nlink > 1) {
        return tinyformat::FormatToString(
            " The file '%s' holds no wallet, and it has %u names (hard links), so another node may use it "
            "under another name: no wallet is made in it. Remove its other names, or choose another path.",
            fs::PathToUtf8(file), static_cast<unsigned long>(st.st_nlink));
    }
    return tinyformat::FormatToString(
        " The file holds no wallet: createwallet \"%s\" makes a new wallet in it.", WalletNameOf(path));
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

/** What a load's "not in recognized format" adds for the wallet at `path`. */
std::string WhyNoWalletIsRead(const fs::path& path)
{
    if (std::optional<std::string> text{UnreadableWalletFile(path)}) return *text;
    if (std::optional<std::string> text{DanglingLinkText(SQLiteFilePath(path))}) return *text;
    if (std::optional<std::string> text{WrittenInAfterKilledSetUpText(SQLiteFilePath(path))}) return *text;
    return LeftoverOfCreationText(path, SQLiteFilePath(path)).value_or("");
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

    // The file a creation finds at the name is judged by what it holds, and
    // only that file may take the wallet: its identity is taken before
    // anything reads it, and the engine's opening is checked against it.
    DatabaseOptions opening{options};
    const fs::path found_file{SQLiteFilePath(path)};
    if (exists && options.must_create) opening.judged_file = compat::IdentityOf(fs::PathToUtf8(found_file));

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
                fs::PathToUtf8(path), WhyNoWalletIsRead(path)));
            status = DatabaseStatus::BadFormat;
            return nullptr;
        }
    } else if (options.must_exist) {
        error = BilingualFromText(tinyformat::FormatToString(
            "Failed to load database path '%s'. Path does not exist.", fs::PathToUtf8(path)));
        status = DatabaseStatus::NotFound;
        return nullptr;
    }

    // A creation makes its wallet in a file already there only when that is
    // what a killed creation leaves; it is looked at before anything opens
    // the file, for the opening may play a journal back into it.
    if (exists && options.must_create && format != DatabaseFormat::LegacyReadOnly) {
        std::error_code ec;
        // A file under the wallet's name takes the place of its folder.
        const bool file_at_name{fs::is_regular_file(path, ec)};
        const fs::path file{file_at_name ? path : SQLiteFilePath(path)};
        std::optional<std::string> foreign{ForeignCreationFile(file)};
        if (file_at_name && !foreign) foreign = "a file, not a wallet folder";
        if (foreign) {
            error = BilingualFromText(ForeignCreationFileError(WalletNameOf(path), path, file, *foreign));
            status = DatabaseStatus::AlreadyExists;
            return nullptr;
        }
        // What was read may have been another file at the name by then.
        if (compat::IdentityOf(fs::PathToUtf8(found_file)) != opening.judged_file) {
            error = BilingualFromText(JudgedFileReplacedError(WalletNameOf(path), path, found_file));
            status = DatabaseStatus::AlreadyExists;
            return nullptr;
        }
    }

    if (format && options.must_create) {
        if (format == DatabaseFormat::SQLite && options.required_format != DatabaseFormat::LegacyReadOnly) {
            if (std::unique_ptr<WalletDatabase> empty = ReuseEmptySQLiteDatabase(path, opening)) {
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

    if (format == DatabaseFormat::SQLite) {
        std::unique_ptr<WalletDatabase> database{OpenSQLiteDatabase(path, opening, status, error)};
        // A creation judged the place free (or a killed creation's leftover)
        // before the opening: a file that holds a wallet now was put there in
        // between (another node's, exchanged in), and no key goes into it.
        if (database && options.must_create && !HoldsNoWallet(*database)) {
            const std::string file{fs::PathToUtf8(database->FilePath())};
            database.reset();
            error = BilingualFromText(
                tinyformat::FormatToString("Cannot create the wallet \"%s\" at '%s': its file '%s' was "
                                           "replaced by a wallet's while it was "
                                           "opened (another node's, perhaps); nothing was written in it. "
                                           "Look at the folder, and create the "
                                           "wallet again.",
                                           WalletNameOf(path), fs::PathToUtf8(path), file));
            status = DatabaseStatus::AlreadyExists;
            return nullptr;
        }
        return database;
    }

    return OpenBerkeleyRODatabase(path, options, status, error);
}

} // namespace wallet
