#include <node/init/node_files.h>

#include <common/options/args.h>
#include <common/options/config.h>
#include <common/rpc/authcookie.h>
#include <common/startup/logging_init.h>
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

    // Files an option may put anywhere.
    for (fs::path& path : SettingsFiles(args))
        file(std::move(path));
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

} // namespace node
