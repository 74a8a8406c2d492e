#include <node/init/node_files.h>

#include <common/options/args.h>
#include <common/options/config.h>
#include <common/rpc/authcookie.h>
#include <common/startup/logging_init.h>
#include <compat/files.h>
#include <compat/held_folder.h>
#include <node/blockstorage/blockmanager_opts.h>
#include <node/fees/estimator_files.h>
#include <node/index/base.h>
#include <node/init/asmap_file.h>
#include <node/init/chainstate_startup.h>
#include <node/init/import_thread.h>
#include <node/init/pidfile.h>
#include <node/init/reindex_marker.h>
#include <node/init/startup_checks.h>
#include <node/mempool/mempool_persist.h>
#include <node/net/addrdb.h>
#include <node/net/banman.h>
#include <node/net/i2p.h>
#include <node/net/message_capture.h>
#include <node/net/torcontroller.h>
#include <node/validation/coins_views.h>
#include <node/validation/recycle_check.h>
#include <node/validation/snapshot.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/files/link_target.h>
#include <util/files/wallet_file_heads.h>
#include <util/format/tinyformat.h>

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace node {

namespace {

fs::path WithSuffix(fs::path path, const char* suffix)
{
    path += suffix;
    return path;
}

//! The settings file with its backup and their temporary names; none with
//! -nosettings.
std::vector<fs::path> SettingsFiles(const ArgsManager& args)
{
    std::vector<fs::path> files;
    for (const bool backup : {false, true}) {
        for (const bool temp : {false, true}) {
            fs::path path;
            if (args.ResolveSettingsPath(&path, temp, backup)) files.push_back(std::move(path));
        }
    }
    return files;
}

//! The name a wallet's database file bears, and those of the files SQLite
//! keeps beside it.
constexpr std::array<const char*, 4> WALLET_DATABASE_NAMES{"wallet.dat", "wallet.dat-journal",
                                                           "wallet.dat-wal", "wallet.dat-shm"};

//! The wallet directory as the wallets take it: -walletdir, else the
//! "wallets" folder of the network data directory where there is one, else
//! that directory itself.
fs::path WalletDirectory(const ArgsManager& args)
{
    const fs::path datadir{args.GetNetworkDataDir()};
    if (args.IsOptionSet("-walletdir") && !args.IsOptionNegated("-walletdir")) {
        std::error_code ec;
        fs::path dir{fs::absolute(args.GetPathOption("-walletdir"), ec)};
        return ec ? fs::path{} : dir;
    }
    std::error_code ec;
    if (fs::is_directory(datadir / "wallets", ec)) return datadir / "wallets";
    // The data directory moved away while the node ran: its wallets folder
    // is where the locked folder is now, still named as at the start.
    if (const std::shared_ptr<const compat::HeldFolder> held{util::HeldLockedFolder(datadir)};
        held && held->KindOf("wallets") == compat::EntryKind::Directory) {
        return datadir / "wallets";
    }
    return datadir;
}

} // namespace

std::vector<interfaces::NodeFile> NodeFiles(const ArgsManager& args)
{
    std::vector<interfaces::NodeFile> listed;
    // An empty path is a file whose option is negated.
    const auto file = [&](fs::path path) {
        if (path.is_absolute()) listed.push_back({std::move(path), /*whole_folder=*/false});
    };
    const auto folder = [&](fs::path path) {
        if (path.is_absolute()) listed.push_back({std::move(path), /*whole_folder=*/true});
    };
    const fs::path datadir{args.GetNetworkDataDir()};
    // The lock files of the node's data folders.
    for (const fs::path& path : {datadir, args.GetBlocksDir()}) {
        if (path.is_absolute()) {
            listed.push_back({path / DATA_DIR_LOCK_FILE, /*whole_folder=*/false, /*lock_file=*/true});
        }
    }

    // Stores the node fills with files of its own naming.
    folder(args.GetBlocksDir());
    folder(BlockTreeDirectory(datadir));
    const fs::path coins{CoinsDatabasePath(datadir, /*from_snapshot=*/false)};
    const fs::path snapshot_coins{CoinsDatabasePath(datadir, /*from_snapshot=*/true)};
    folder(coins);
    folder(WithSuffix(coins, SNAPSHOT_TODELETE_SUFFIX));
    folder(snapshot_coins);
    folder(WithSuffix(snapshot_coins, SNAPSHOT_INVALID_SUFFIX));
    folder(IndexesDirectory(args));
    folder(FeesDirectory(args));
    folder(MessageCaptureDirectory(args));

    // Files of the network data directory.
    file(PeersPath(args));
    file(PeersBackupPath(args));
    file(AnchorsPath(args));
    for (fs::path& path : CBanDB{BanListBasePath(args)}.Files())
        file(std::move(path));
    file(MempoolFilePath(args));
    file(LegacyFeeEstimatesPath(args));
    file(TorController::PrivateKeyPath());
    file(i2p::PrivateKeyPath(args));
    file(datadir / DATA_DIR_LOCK_FILE);
    file(datadir / RECYCLE_UNCLEAN_MARKER);
    file(datadir / RECYCLE_CORRUPT_MARKER_FILE);
    file(datadir / REINDEX_PENDING_MARKER);
    file(datadir / PID_FILE_RECORD_FILENAME);
    // The record of the debug log files the node made, read back at every
    // start to tell its own logs from others'.
    file(datadir / init::DEBUG_LOG_RECORD_FILE);

    // Files an option may put anywhere.
    for (fs::path& path : SettingsFiles(args))
        file(std::move(path));
    if (std::optional<fs::path> lock{SettingsLockPath(args)}) file(std::move(*lock));
    // Every configuration file read at the start is read at the next one.
    if (const std::optional<fs::path> conf{args.ConfigFilePathIfStored()}) file(*conf);
    for (fs::path& path : args.IncludedConfigFilePaths())
        file(std::move(path));
    // The data directory's own one, there or not: a file under its name is
    // read at the next start, or refuses it when another one is in use.
    file(args.GetBaseDataDir() / ZARNOCK_CONF_FILENAME);
    file(GetPidFile(args));
    file(AuthCookiePath(/*temp=*/false));
    file(AuthCookiePath(/*temp=*/true));
    file(init::DebugLogFilePath(args));
    // Files read at every start: a replaced map ends the next start, a
    // replaced block file loses what the user kept in it.
    if (const std::optional<fs::path> asmap{AsmapFilePath(args)}) file(*asmap);
    for (const fs::path& path : ImportPaths(args)) {
        std::error_code ec;
        fs::path absolute{fs::absolute(path, ec)};
        if (!ec) file(std::move(absolute));
    }
    return listed;
}

std::vector<interfaces::NodeFile> FilesNoExportMayReplace(const ArgsManager& args)
{
    std::vector<interfaces::NodeFile> kept{NodeFiles(args)};
    const fs::path wallet_dir{WalletDirectory(args)};
    if (!wallet_dir.is_absolute()) return kept;
    // The network data directory under its own name is the same folder
    // even where nothing stands at that name (its folder moved away while
    // the node ran): it is never listed as a folder kept whole, which would
    // refuse every new name in it.
    const fs::path datadir{args.GetNetworkDataDir()};
    std::error_code ec;
    if (wallet_dir.lexically_normal() != datadir.lexically_normal() &&
        !fs::equivalent(wallet_dir, datadir, ec)) {
        kept.push_back({wallet_dir, /*whole_folder=*/true});
        return kept;
    }
    // Wallets kept in the network data directory itself: the database files
    // at its top and in each of its folders, and the records the wallets
    // keep beside them (a migration's are named after the wallet's file, so
    // those there now are listed).
    const auto add_wallet_files = [&](const fs::path& folder) {
        for (const char* name : WALLET_DATABASE_NAMES)
            kept.push_back({folder / name, /*whole_folder=*/false});
        for (const char* name : {"wallet.dat-creation", ".restore-mark"})
            kept.push_back({folder / name, /*whole_folder=*/false});
        std::error_code list_ec;
        for (fs::directory_iterator it{folder, list_ec}, end; !list_ec && it != end; it.increment(list_ec)) {
            std::error_code type_ec;
            if (util::IsWalletRecordFileName(fs::PathToUtf8(it->path().filename())) &&
                !it->is_directory(type_ec)) {
                kept.push_back({it->path(), /*whole_folder=*/false});
            }
        }
    };
    add_wallet_files(wallet_dir);
    for (fs::directory_iterator it{wallet_dir, ec}, end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec)) add_wallet_files(it->path());
    }
    return kept;
}

} // namespace node
