#include <wallet/wallet/named_wallets.h>

#include <util/files/link_target.h>
#include <wallet/db/dbfiles.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/load.h>
#include <wallet/wallet/startup.h>

#include <string>
#include <utility>

namespace wallet {

namespace {

//! The path a wallet name stands for: the wallet directory itself for the
//! empty name, an absolute name as it is, any other under the directory.
fs::path PathOfName(const fs::path& wallet_dir, const fs::path& name)
{
    if (name.empty()) return wallet_dir;
    return wallet_dir / name;
}

/** The wallet file by the path that names it and, when links lead
 *  elsewhere, by the file they reach: the database lives there, and SQLite
 *  keeps its side files beside it. */
void AddWithTarget(const fs::path& file, std::vector<KnownWalletFile>& files)
{
    files.push_back({file, std::nullopt});
    fs::path target{LinkTarget(file)};
    if (target != file) files.push_back({std::move(target), std::nullopt});
}

} // namespace

std::optional<std::vector<KnownWalletFile>> NamedWalletFiles(WalletContext& context,
                                                             const fs::path& wallet_dir)
{
    std::vector<KnownWalletFile> files{WalletFilesSeen(context)};
    for (const auto& [relative, format] : ListDatabases(wallet_dir, FolderLinks::Followed)) {
        const fs::path wallet_path{PathOfName(wallet_dir, relative)};
        AddWithTarget(format == "bdb" ? BDBFilePath(wallet_path) : SQLiteFilePath(wallet_path), files);
    }
    if (!context.chain) return files;
    const std::optional<std::vector<std::string>> names{StartupWalletNames(*context.chain)};
    if (!names) return std::nullopt;
    for (const std::string& name : *names) {
        // A name no path can carry names no file.
        const util::Result<fs::path> name_path{PathFromText(name, "Wallet name")};
        if (!name_path) continue;
        const fs::path path{PathOfName(wallet_dir, *name_path)};
        // Spelled as listed, so that where a file system folds case the
        // folder is the one a correctly spelled path reaches.
        const util::Result<fs::path> spelled{SpelledWalletPath(path)};
        AddWithTarget(BDBFilePath(spelled ? *spelled : path), files);
    }
    return files;
}

} // namespace wallet
