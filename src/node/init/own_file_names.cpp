#include <node/init/own_file_names.h>

#include <common/options/args.h>
#include <common/options/config.h>
#include <common/rpc/authcookie.h>
#include <common/startup/logging_init.h>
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
#include <node/validation/recycle_check.h>
#include <util/format/tinyformat.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

namespace node {

namespace {

//! One of the node's own names.
struct OwnName
{
    fs::path path;
    std::string what; //!< "peers file"
    //! The option whose own file this is ("" for none): judging that
    //! option's path, it is the path itself, no other file.
    std::string option{};
    //! A folder the node fills with names of its own: every path below
    //! is the node's too.
    bool whole_folder{false};
    //! Read, not written, by the node (its configuration, the files each
    //! start loads).
    bool read{false};
};

//! The spellings of `path` a name is compared by: as written (made
//! normal), and with the links of its existing part followed.
std::array<fs::path, 2> Spellings(const fs::path& path)
{
    std::error_code error;
    fs::path resolved{fs::weakly_canonical(path, error)};
    if (error || resolved.empty()) resolved = path;
    return {path.lexically_normal(), resolved.lexically_normal()};
}

bool AtOrBelow(const fs::path& path, const fs::path& folder, bool below)
{
    for (const fs::path& p : Spellings(path)) {
        for (const fs::path& f : Spellings(folder)) {
            if (p == f) return !below;
            const auto [end, unused]{std::mismatch(f.begin(), f.end(), p.begin(), p.end())};
            if (below && end == f.end() && !f.empty()) return true;
        }
    }
    return false;
}

//! Whether `name` is that of a wallet's database file or a side file its
//! database engine keeps beside one (any wallet's, whatever its name).
bool IsWalletDatabaseName(const std::string& name)
{
    return name == "wallet.dat" || name.ends_with("-journal") || name.ends_with("-wal") ||
           name.ends_with("-shm");
}

//! The cookie file as it is written: a relative path in the network data
//! folder. Empty when the option is negated.
fs::path CookieFile(const ArgsManager& args)
{
    if (args.IsOptionNegated("-rpccookiefile")) return {};
    fs::path cookie{args.GetPathOption("-rpccookiefile", COOKIEAUTH_FILE)};
    if (cookie.empty() || cookie.is_absolute()) return cookie;
    return args.GetNetworkDataDir() / cookie;
}

//! The node's own names under `args`, whether anything is there now or not.
std::vector<OwnName> OwnNames(const ArgsManager& args)
{
    std::vector<OwnName> names;
    const auto file = [&](fs::path path, std::string what, std::string option = {}) {
        if (path.is_absolute()) names.push_back({std::move(path), std::move(what), std::move(option)});
    };
    const auto read = [&](fs::path path, std::string what) {
        if (path.is_absolute()) names.push_back({std::move(path), std::move(what), {}, false, /*read=*/true});
    };
    const auto folder = [&](fs::path path, std::string what) {
        if (path.is_absolute())
            names.push_back({std::move(path), std::move(what), {}, /*whole_folder=*/true});
    };
    const fs::path datadir{args.GetNetworkDataDir()};
    // The blocks folder as it will be: it is made only once the start-up
    // checks passed. The data folder's own "blocks" holds the block index
    // wherever the block files are.
    folder(args.BlocksDirPath(), "blocks directory");
    folder(datadir / "blocks", "blocks directory");
    folder(IndexesDirectory(args), "indexes directory");
    folder(FeesDirectory(args), "fee estimates directory");
    folder(MessageCaptureDirectory(args), "message capture directory");

    file(PeersPath(args), "peers file");
    file(PeersBackupPath(args), "backup of the peers file");
    file(AnchorsPath(args), "anchors file");
    for (fs::path& path : CBanDB{BanListBasePath(args)}.Files())
        file(std::move(path), "ban list file");
    file(MempoolFilePath(args), "mempool file");
    file(LegacyFeeEstimatesPath(args), "fee estimates file");
    file(datadir / "onion_v3_private_key", "onion service key file");
    file(i2p::PrivateKeyPath(args), "I2P key file");
    file(datadir / DATA_DIR_LOCK_FILE, "lock file");
    file(args.BlocksDirPath() / DATA_DIR_LOCK_FILE, "lock file");
    file(datadir / RECYCLE_UNCLEAN_MARKER, "marker file");
    file(datadir / RECYCLE_CORRUPT_MARKER_FILE, "marker file");
    file(datadir / REINDEX_PENDING_MARKER, "marker file");
    file(datadir / PID_FILE_RECORD_FILENAME, "record of its PID file");

    for (const bool backup : {false, true}) {
        for (const bool temp : {false, true}) {
            if (fs::path path; args.ResolveSettingsPath(&path, temp, backup)) file(path, "settings file");
        }
    }
    if (const std::optional<fs::path> lock{SettingsLockPath(args)}) file(*lock, "lock file");
    file(datadir / DEFAULT_SETTINGS_FILENAME, "settings file");

    if (const std::optional<fs::path> conf{args.ConfigFilePathIfStored()}) read(*conf, "configuration file");
    for (const fs::path& path : args.IncludedConfigFilePaths())
        read(path, "configuration file");
    // The data directory's own one, there or not: it is read at every
    // start without -conf.
    read(args.GetBaseDataDir() / ZARNOCK_CONF_FILENAME, "configuration file");
    if (const std::optional<fs::path> asmap{AsmapFilePath(args)}) read(*asmap, "-asmap file");
    for (const fs::path& path : ImportPaths(args)) {
        std::error_code error;
        read(fs::absolute(path, error), "-loadblock file");
    }

    // The files of the three options, and their default names.
    if (!args.IsOptionNegated("-pid")) file(GetPidFile(args), "PID file", "-pid");
    file(CookieFile(args), "cookie file", "-rpccookiefile");
    file(datadir / COOKIEAUTH_FILE, "cookie file", "-rpccookiefile");
    if (!args.IsOptionNegated("-debuglogfile"))
        file(init::DebugLogFilePath(args), "debug log file", "-debuglogfile");
    file(datadir / init::DEFAULT_DEBUGLOGFILE, "debug log file", "-debuglogfile");
    return names;
}

//! The folders the wallets are kept in, as names: the data folder's
//! "wallets", -walletdir, and the data folder itself where it keeps them
//! (no "wallets" folder there).
std::vector<fs::path> WalletDirectories(const ArgsManager& args)
{
    const fs::path datadir{args.GetNetworkDataDir()};
    std::vector<fs::path> dirs{datadir / "wallets"};
    if (args.IsOptionSet("-walletdir") && !args.IsOptionNegated("-walletdir")) {
        std::error_code error;
        fs::path dir{fs::absolute(args.GetPathOption("-walletdir"), error)};
        if (!error && !dir.empty()) dirs.push_back(std::move(dir));
        return dirs;
    }
    std::error_code error;
    if (!fs::is_directory(datadir / "wallets", error)) dirs.push_back(datadir);
    return dirs;
}

//! Whether `path` is the name of a folder of the chain state
//! ("chainstate", and the names it takes for a snapshot and its removal)
//! at the top of the network data folder, or lies below one.
std::optional<fs::path> ChainstateFolderOf(const fs::path& path, const fs::path& datadir)
{
    for (const fs::path& p : Spellings(path)) {
        for (const fs::path& d : Spellings(datadir)) {
            const auto [end, unused]{std::mismatch(d.begin(), d.end(), p.begin(), p.end())};
            if (end != d.end() || p == d) continue;
            const fs::path top{*std::next(p.begin(), std::distance(d.begin(), d.end()))};
            if (fs::PathToUtf8(top).starts_with("chainstate")) return d / top;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> OwnFileNameRefusal(const ArgsManager& args, const std::string& option,
                                              const fs::path& path)
{
    for (const OwnName& name : OwnNames(args)) {
        if (name.option == option) continue;
        if (AtOrBelow(path, name.path, /*below=*/false)) {
            return tinyformat::FormatToString("it is the name of the node's own %s ('%s'), which the node %s",
                                              name.what, fs::PathToUtf8(name.path),
                                              name.whole_folder ? "keeps its files in"
                                              : name.read       ? "reads at its start"
                                                                : "writes there");
        }
        if (name.whole_folder && AtOrBelow(path, name.path, /*below=*/true)) {
            return tinyformat::FormatToString(
                "it lies in the node's own %s ('%s'), whose every file the node names and writes", name.what,
                fs::PathToUtf8(name.path));
        }
    }
    const fs::path datadir{args.GetNetworkDataDir()};
    if (const std::optional<fs::path> chainstate{ChainstateFolderOf(path, datadir)}) {
        return tinyformat::FormatToString(
            "it is the name of the node's own chain state directory ('%s') or lies in it, whose every file "
            "the node names and writes",
            fs::PathToUtf8(*chainstate));
    }
    for (const fs::path& dir : WalletDirectories(args)) {
        // The data folder itself, where it keeps the wallets, is judged
        // by the names below it alone.
        if (dir != datadir && AtOrBelow(path, dir, /*below=*/false)) {
            return tinyformat::FormatToString("it is the name of the node's own wallet directory ('%s'), "
                                              "which the node keeps its wallets in",
                                              fs::PathToUtf8(dir));
        }
        if (AtOrBelow(path, dir, /*below=*/true) && IsWalletDatabaseName(fs::PathToUtf8(path.filename()))) {
            return tinyformat::FormatToString(
                "it lies in the node's wallet directory ('%s') and has the name of a wallet database file or "
                "of a file its database engine keeps beside one ('wallet.dat', '*-journal', '*-wal', "
                "'*-shm'), which the wallets write there",
                fs::PathToUtf8(dir));
        }
    }
    // A wallet may lie anywhere (given by its path), and a node's wallet
    // outside its wallets folder writes its journal beside its file as well:
    // no such name is free for a log, a PID or a cookie.
    if (IsWalletDatabaseName(fs::PathToUtf8(path.filename()))) {
        return "it has the name of a wallet database file or of a file its database engine keeps beside one "
               "('wallet.dat', '*-journal', '*-wal', '*-shm'), which a wallet there (of this node or "
               "another) writes";
    }
    return std::nullopt;
}

} // namespace node
