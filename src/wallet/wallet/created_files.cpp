#include <wallet/wallet/created_files.h>

#include <compat/filelock.h>
#include <compat/files.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <wallet/db/dbfiles.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/load.h>
#include <wallet/walletdb/walletdb.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

namespace wallet {

namespace {
bool Exists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

/** Gives the identity of the reused database file `file` to `on_created`;
 *  false with the status and the error when it cannot be told or is
 *  refused. */
bool GiveIdentity(const fs::path& file, const CreatedFileHook& on_created, DatabaseStatus& status,
                  bilingual_str& error)
{
    const std::optional<compat::FileIdentity> identity{compat::IdentityOfEntry(fs::PathToUtf8(file))};
    if (identity && on_created(*identity)) return true;
    error = BilingualFromText(
        tinyformat::FormatToString("Failed to create database path '%s': its file could not be recorded",
                                   fs::PathToUtf8(file.parent_path())));
    status = DatabaseStatus::LoadFailed;
    return false;
}

bilingual_str AlreadyExists(const fs::path& path)
{
    return BilingualFromText(tinyformat::FormatToString(
        "Failed to create database path '%s'. Database already exists.", fs::PathToUtf8(path)));
}
} // namespace

util::Result<fs::path> CreatedWalletFiles::MakeFolder(const fs::path& path)
{
    // Nothing is made in a data folder that is no longer the one this node
    // locked: the folder at its name may be another node's now.
    if (const std::optional<std::string> refusal{util::LockedFolderRefusal(path / "")}) {
        return util::Error{BilingualFromText(tinyformat::FormatToString(
            "Failed to create database path '%s': %s.", fs::PathToUtf8(path), *refusal))};
    }
    std::vector<fs::path> missing;
    for (fs::path step{path}; !step.empty(); step = step.parent_path()) {
        std::error_code ec;
        const fs::file_type type{fs::symlink_status(step, ec).type()};
        if (type != fs::file_type::not_found) {
            // A path that cannot even be looked up (a name too long, say)
            // is left to the database's opening, which reports it.
            if (type == fs::file_type::none) return SpelledWalletPath(path);
            break;
        }
        if (step.has_filename()) missing.push_back(step);
        if (step == step.parent_path()) break;
    }
    std::reverse(missing.begin(), missing.end());
    try {
        for (const fs::path& folder : missing) {
            // Made meanwhile by someone else (under this or another
            // spelling), a folder is not this creation's to remove.
            if (fs::create_directory(folder)) {
                if (const std::optional<compat::FileIdentity> identity{
                        compat::IdentityOfEntry(fs::PathToUtf8(folder))}) {
                    m_folders.emplace_back(folder, *identity);
                }
            }
        }
    } catch (const fs::filesystem_error& e) {
        Discard();
        return util::Error{BilingualFromText(e.what())};
    }
    util::Result<fs::path> spelled{SpelledWalletPath(path)};
    if (!spelled) Discard();
    return spelled;
}

std::unique_ptr<WalletDatabase> CreatedWalletFiles::CreateDatabase(const fs::path& path,
                                                                   const DatabaseOptions& options,
                                                                   DatabaseStatus& status,
                                                                   bilingual_str& error,
                                                                   const CreatedFileHook& on_created)
{
    if (const std::optional<std::string> refusal{util::LockedFolderRefusal(path / "")}) {
        error = BilingualFromText(tinyformat::FormatToString("Failed to create database path '%s': %s.",
                                                             fs::PathToUtf8(path), *refusal));
        status = DatabaseStatus::BadPath;
        Discard();
        return nullptr;
    }
    std::error_code ec;
    const fs::path file{SQLiteFilePath(path)};
    if (!fs::is_directory(path, ec) || Exists(file)) {
        // What is there already decides: MakeDatabase reuses a file that
        // holds no wallet (opening it takes its lock, which meets every
        // other holder of that path) and refuses the rest.
        std::unique_ptr<WalletDatabase> database{MakeDatabase(path, options, status, error)};
        if (database && on_created && !GiveIdentity(file, on_created, status, error)) return nullptr;
        return database;
    }
    if (!DirectoryIsWritable(path)) {
        error = BilingualFromText(tinyformat::FormatToString(
            "SQLiteDatabase: Failed to open database in directory '%s': directory is not writable",
            fs::PathToUtf8(path)));
        status = DatabaseStatus::LoadFailed;
        Discard();
        return nullptr;
    }
    // The file is made in the folder reached now and the database opened in
    // that same folder, whatever a link on the path names later; a file
    // given up is removed from there.
    m_folder = compat::HeldFolder::Reach(fs::PathToUtf8(path));
    return CreateInHeldFolder(path, options, status, error, on_created);
}

std::unique_ptr<WalletDatabase>
CreatedWalletFiles::CreateDatabaseIn(compat::HeldFolder folder, const fs::path& path,
                                     const DatabaseOptions& options, DatabaseStatus& status,
                                     bilingual_str& error, const CreatedFileHook& on_created)
{
    // The caller made the folder: a creation given up takes it away with
    // the file, as it does the folders MakeFolder made, while its path
    // still names it (one not told by its identity stays).
    m_folder = std::move(folder);
    if (const std::optional<compat::FileIdentity> identity{
            m_folder.IsOpen() ? compat::IdentityOfDescriptor(m_folder.Descriptor()) : std::nullopt}) {
        m_folders.emplace_back(path, *identity);
    }
    const std::optional<std::string> through{m_folder.IsOpen() ? m_folder.PathThroughDescriptor()
                                                               : std::nullopt};
    // Without a path to the held folder the file could only be made by its
    // name, which may lead elsewhere by now.
    if (!through) {
        error = BilingualFromText(tinyformat::FormatToString(
            "Failed to create database path '%s': its folder could not be held", fs::PathToUtf8(path)));
        status = DatabaseStatus::LoadFailed;
        Discard();
        return nullptr;
    }
    if (!DirectoryIsWritable(fs::path{*through})) {
        error = BilingualFromText(tinyformat::FormatToString(
            "SQLiteDatabase: Failed to open database in directory '%s': directory is not writable",
            fs::PathToUtf8(path)));
        status = DatabaseStatus::LoadFailed;
        Discard();
        return nullptr;
    }
    return CreateInHeldFolder(path, options, status, error, on_created);
}

std::unique_ptr<WalletDatabase> CreatedWalletFiles::CreateInHeldFolder(const fs::path& path,
                                                                       const DatabaseOptions& options,
                                                                       DatabaseStatus& status,
                                                                       bilingual_str& error,
                                                                       const CreatedFileHook& on_created)
{
    const fs::path file{SQLiteFilePath(path)};
    const std::optional<std::string> through{m_folder.IsOpen() ? m_folder.PathThroughDescriptor()
                                                               : std::nullopt};
    int create_error{0};
    std::optional<HeldDatabaseFile> held{
        HeldDatabaseFile::Create(through ? fs::path{*through} / WALLET_FILE_NAME : file, create_error)};
    if (!held) {
        if (create_error == EEXIST) {
            error = AlreadyExists(path);
            status = DatabaseStatus::AlreadyExists;
        } else if (compat::IsLockConflict(create_error)) {
            error = BilingualFromText(LockConflictError(file));
            status = DatabaseStatus::LoadFailed;
        } else {
            error = BilingualFromText(tinyformat::FormatToString(
                "SQLiteDatabase: Failed to open database: %s\n", SystemErrorText(create_error)));
            status = DatabaseStatus::LoadFailed;
        }
        Discard();
        return nullptr;
    }
    m_file.emplace(std::move(*held));
    if (on_created) {
        const std::optional<compat::FileIdentity> identity{
            compat::IdentityOfDescriptor(m_file->Descriptor())};
        if (!identity || !on_created(*identity)) {
            error = BilingualFromText(tinyformat::FormatToString(
                "Failed to create database path '%s': its file could not be recorded", fs::PathToUtf8(path)));
            status = DatabaseStatus::LoadFailed;
            Discard();
            return nullptr;
        }
    }
    // The folder the file was made in must still be the one at the wallet's
    // path before the first write: one moved away meanwhile (exchanged with
    // another node's wallet folder, say) would take the new wallet to
    // wherever it went. The path is followed as reaching the folder
    // followed it.
    if (through &&
        compat::IdentityOf(fs::PathToUtf8(path)) != compat::IdentityOfDescriptor(m_folder.Descriptor())) {
        error =
            BilingualFromText(tinyformat::FormatToString("Failed to create database path '%s': the folder "
                                                         "was moved or replaced while the database was made "
                                                         "in it; nothing was written in it.",
                                                         fs::PathToUtf8(path)));
        status = DatabaseStatus::LoadFailed;
        Discard();
        return nullptr;
    }
    std::unique_ptr<WalletDatabase> database{OpenSQLiteDatabase(
        path, options, status, error, m_file->Descriptor(), through ? &m_folder : nullptr)};
    if (!database) Discard();
    return database;
}

std::optional<bilingual_str> WalletFileLinkError(const std::string& name, const fs::path& path,
                                                 const fs::path& file)
{
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(file, ec))) return std::nullopt;
    const fs::path target{fs::read_symlink(file, ec)};
    return BilingualFromText(
        tinyformat::FormatToString("Cannot create the wallet \"%s\" at '%s': its file '%s' is a link (to "
                                   "'%s'); a new wallet is made only "
                                   "where no file is. Remove the link, or choose another path.",
                                   name, fs::PathToUtf8(path), fs::PathToUtf8(file), fs::PathToUtf8(target)));
}

void CreatedWalletFiles::Discard()
{
    if (m_file) {
        m_file->Remove();
        m_file.reset();
    }
    // Removing a folder fails unless it is empty: one that someone put
    // anything into meanwhile stays.
    for (auto it{m_folders.rbegin()}; it != m_folders.rend(); ++it) {
        const auto& [folder, identity] = *it;
        if (compat::IdentityOfEntry(fs::PathToUtf8(folder)) != identity) continue;
        std::error_code ec;
        fs::remove(folder, ec);
    }
    m_folders.clear();
}

} // namespace wallet
