// The copy of a backup is renamed over its destination, so a destination
// that is a database file in use (or a file SQLite keeps beside one) would
// be replaced under its wallet: the wallet would go on writing into the
// unlinked old file, and its keys would be on disk nowhere. Every loaded
// wallet's files are checked, not only those of the wallet being backed up.
#include <wallet/wallet/backup_destination.h>

#include <util/format/tinyformat.h>
#include <wallet/db/dbfiles.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/load.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletutil/walletutil.h>

#include <array>
#include <exception>
#include <memory>
#include <string_view>
#include <system_error>

namespace wallet {

namespace {

//! What SQLite may keep beside a database file, appended to its name.
constexpr std::array<std::string_view, 3> SIDE_FILE_SUFFIXES{"-journal", "-wal", "-shm"};

//! The data file and its side files.
void AddWithSideFiles(const fs::path& data_file, std::vector<fs::path>& files)
{
    files.push_back(data_file);
    for (const std::string_view suffix : SIDE_FILE_SUFFIXES) {
        fs::path side{data_file};
        side += std::string{suffix};
        files.push_back(std::move(side));
    }
}

//! The path made absolute from the working directory, with the links of its
//! existing part followed and "." and ".." steps resolved; the lexical form
//! when the system cannot resolve it.
fs::path Canonical(const fs::path& path)
{
    std::error_code ec;
    const fs::path absolute{fs::absolute(path, ec)};
    if (ec) return path.lexically_normal();
    fs::path canonical{fs::weakly_canonical(absolute, ec)};
    if (ec) return absolute.lexically_normal();
    return canonical;
}

//! Whether `path` lies inside `dir` (both absolute and normalised).
bool IsInside(const fs::path& path, const fs::path& dir)
{
    const fs::path relative{path.lexically_relative(dir)};
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

//! Whether the file name is that of a wallet's database file or of one of
//! its side files.
bool IsWalletFileName(const fs::path& name)
{
    const std::string text{name.native()};
    if (text == WALLET_FILE_NAME) return true;
    for (const std::string_view suffix : SIDE_FILE_SUFFIXES) {
        if (text == std::string{WALLET_FILE_NAME} + std::string{suffix}) return true;
    }
    return false;
}

/** The wallet database file in `wallet_dir` that the existing file at
 *  `destination` is another hard link of: a "wallet.dat" at any depth, or
 *  a legacy wallet file at the top. Links to directories are not followed,
 *  as the wallet directory's own listing does not follow them either. */
std::optional<fs::path> LinkedWalletFile(const fs::path& destination, const fs::path& wallet_dir)
{
    std::error_code ec;
    fs::recursive_directory_iterator it{wallet_dir, fs::directory_options::skip_permission_denied, ec};
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const bool named_as_wallet{it->path().filename() == WALLET_FILE_NAME};
        if (!named_as_wallet && it.depth() != 0) continue;
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || !fs::equivalent(it->path(), destination, entry_ec)) continue;
        if (named_as_wallet || IsBDBFile(it->path())) return it->path();
    }
    return std::nullopt;
}

std::optional<std::string> Refusal(WalletContext& context, const CWallet& wallet, const fs::path& destination)
{
    std::vector<std::shared_ptr<CWallet>> loaded{CopyLoadedWallets(context)};
    bool addressed_listed{false};
    for (const std::shared_ptr<CWallet>& other : loaded) addressed_listed |= other.get() == &wallet;
    const auto check_wallet = [&](const CWallet& checked) -> std::optional<std::string> {
        if (const auto file{SameFileAmong(destination, DatabaseFilesOf(checked))}) {
            return tinyformat::FormatToString("it is the file '%s' of the loaded wallet \"%s\"",
                                              fs::PathToUtf8(*file), checked.GetName());
        }
        return std::nullopt;
    };
    if (!addressed_listed) {
        if (auto why{check_wallet(wallet)}) return why;
    }
    for (const std::shared_ptr<CWallet>& other : loaded) {
        if (auto why{check_wallet(*other)}) return why;
    }
    for (const fs::path& wallet_path : WalletPathsBeingLoaded()) {
        std::vector<fs::path> files;
        std::error_code ec;
        AddWithSideFiles(fs::is_regular_file(wallet_path, ec) ? wallet_path : wallet_path / WALLET_FILE_NAME,
                         files);
        if (const auto file{SameFileAmong(destination, files)}) {
            return tinyformat::FormatToString("it is the file '%s' of the wallet being loaded from '%s'",
                                              fs::PathToUtf8(*file), fs::PathToUtf8(wallet_path));
        }
    }

    const fs::path wallet_dir{context.args ? ResolveWalletDir(*context.args) : ResolveWalletDir()};
    if (wallet_dir.empty()) return std::nullopt;
    std::error_code ec;
    fs::path dir_lexical{fs::absolute(wallet_dir, ec).lexically_normal()};
    while (!dir_lexical.has_filename() && dir_lexical.has_relative_path()) {
        dir_lexical = dir_lexical.parent_path();
    }
    const fs::path dir_canonical{Canonical(wallet_dir)};
    const fs::path dest_lexical{fs::absolute(destination, ec).lexically_normal()};
    const fs::path dest_canonical{Canonical(destination)};
    const auto refuse_in_dir = [&] {
        return tinyformat::FormatToString("it names a wallet database file in the wallet directory '%s'",
                                          fs::PathToUtf8(wallet_dir));
    };
    for (const fs::path& dest : {dest_lexical, dest_canonical}) {
        for (const fs::path& dir : {dir_lexical, dir_canonical}) {
            if (!IsInside(dest, dir)) continue;
            if (IsWalletFileName(dest.filename())) return refuse_in_dir();
            // A legacy wallet may be a single file of any name at the top.
            if (dest.parent_path() == dir && fs::is_regular_file(dest, ec) && IsBDBFile(dest)) {
                return refuse_in_dir();
            }
        }
    }
    // Another hard link of a wallet's file, whose own name says nothing.
    if (fs::is_regular_file(destination, ec) && fs::hard_link_count(destination, ec) > 1 && !ec) {
        if (const auto file{LinkedWalletFile(destination, wallet_dir)}) {
            return tinyformat::FormatToString("it is another name of the wallet database file '%s'",
                                              fs::PathToUtf8(*file));
        }
    }
    return std::nullopt;
}

} // namespace

std::vector<fs::path> DatabaseFilesOf(const CWallet& wallet)
{
    std::vector<fs::path> files;
    if (!wallet.HasDatabase()) return files;
    const WalletDatabase& database{wallet.Database()};
    for (const fs::path& file : database.DataFiles()) files.push_back(file);
    const std::string data_file{database.FilePath()};
    if (!data_file.empty()) AddWithSideFiles(fs::path{data_file}, files);
    return files;
}

std::optional<fs::path> SameFileAmong(const fs::path& path, const std::vector<fs::path>& files)
{
    std::error_code ec;
    const bool exists{fs::exists(path, ec)};
    const fs::path canonical{Canonical(path)};
    for (const fs::path& file : files) {
        std::error_code file_ec;
        if (exists && fs::exists(file, file_ec) && fs::equivalent(path, file, file_ec)) return file;
        if (Canonical(file) == canonical) return file;
    }
    return std::nullopt;
}

std::optional<std::string> BackupDestinationRefusal(WalletContext& context, const CWallet& wallet,
                                                    const fs::path& destination)
{
    try {
        return Refusal(context, wallet, destination);
    } catch (const std::exception& e) {
        return tinyformat::FormatToString("it cannot be checked: %s", e.what());
    }
}

bool CheckBackupDestination(WalletContext& context, const CWallet& wallet, const fs::path& destination)
{
    const std::optional<std::string> why{BackupDestinationRefusal(context, wallet, destination)};
    if (!why) return true;
    std::string shown;
    try {
        shown = fs::PathToUtf8(destination);
    } catch (const std::exception&) {
        shown = "(a path that is not UTF-8)";
    }
    wallet.WalletLogPrintf("Refusing to write a backup to '%s': %s\n", shown, *why);
    return false;
}

} // namespace wallet
