#include <common/startup/init.h>

#include <common/chainparams/chainparamsbase.h>
#include <common/chainparams/selection.h>
#include <common/options/args.h>
#include <common/options/config.h>
#include <common/options/path_values.h>
#include <common/options/setting_kinds.h>
#include <compat/files.h>
#include <compat/held_folder.h>
#include <util/files/fs.h>
#include <util/files/fs_helpers.h>
#include <util/files/held_marks.h>
#include <util/files/link_target.h>
#include <util/files/own_file.h>
#include <util/files/wallet_file_heads.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

namespace common {
namespace {

//! The text between double quotes, with '&' before every '"' and '&' in it.
std::string Quoted(const std::string& text)
{
    std::ostringstream out;
    out << std::quoted(text, '"', '&');
    return out.str();
}

std::string QuotedPath(const fs::path& path) { return Quoted(fs::PathToUtf8(path)); }

//! Creates `dir` and its "wallets" subdirectory when nothing exists at
//! `dir`; an existing directory is left as it is. The error names the
//! folder, the system's reason and the way out.
std::optional<ConfigError> CreateDataDir(const fs::path& dir)
{
    if (fs::exists(dir)) return std::nullopt;
    std::error_code error;
    fs::create_directories(dir / "wallets", error);
    if (!error) return std::nullopt;
    return ConfigError{ConfigErrorKind::FAILED,
                       BilingualFromText(FolderCreationErrorText("data directory", dir, error, "-datadir"))};
}

/**
 * The error when the data directory holds a configuration file that another
 * one displaces; empty when there is none or -allowignoredconf makes it a
 * warning.
 */
std::optional<ConfigError> CheckIgnoredConfig(const ArgsManager& args, const fs::path& orig_datadir,
                                              const fs::path& orig_config, const fs::path& base_datadir)
{
    const fs::path datadir_config{base_datadir / ZARNOCK_CONF_FILENAME};
    if (!fs::exists(datadir_config)) return std::nullopt;
    if (orig_config.empty()) {
        LogAtInfo("Data directory %s contains a %s file which is explicitly ignored using -noconf.",
                  QuotedPath(base_datadir), Quoted(ZARNOCK_CONF_FILENAME));
        return std::nullopt;
    }
    if (fs::equivalent(orig_config, datadir_config)) return std::nullopt;

    const std::string conf_arg{args.GetStringOption("-conf", "")};
    const std::string source{
        conf_arg.empty()
            ? tinyformat::FormatToString("data directory %s", QuotedPath(orig_datadir))
            : tinyformat::FormatToString("command line argument %s", Quoted("-conf=" + conf_arg))};
    std::string error{tinyformat::FormatToString("Data directory %1$s contains a %2$s file which is ignored, "
                                                 "because a different configuration file %3$s from "
                                                 "%4$s is being used instead. Possible ways to address this "
                                                 "would be to:\n- Delete or rename the %2$s file in "
                                                 "data directory %1$s.\n- Change datadir= or conf= options "
                                                 "to specify one configuration file, not two, and "
                                                 "use includeconf= to include any other configuration files.",
                                                 QuotedPath(base_datadir), Quoted(ZARNOCK_CONF_FILENAME),
                                                 QuotedPath(orig_config), source)};
    if (args.GetBoolOption("-allowignoredconf", false)) {
        LogAtWarning("%s", error);
        return std::nullopt;
    }
    error += "\n- Set allowignoredconf=1 option to treat this condition as a warning, not an error.";
    return ConfigError{ConfigErrorKind::FAILED, BilingualFromText(error)};
}

/**
 * The error for the first settings-file member whose option cannot take its
 * value, so that start-up stops here, naming the file and the member, before
 * any lookup meets the value.
 */
std::optional<ConfigError> CheckSettingsValues(ArgsManager& args, const fs::path& path)
{
    const std::map<std::string, UniValue> values{
        args.LockSettings([](const SettingsStore& store) { return store.rw_settings; })};
    const auto error{CheckSettingsFileValues(path, values, [&](const std::string& name) {
        return args.LookupOptionFlags("-" + name).has_value();
    })};
    if (!error) return std::nullopt;
    return ConfigError{ConfigErrorKind::FAILED, BilingualFromText(*error)};
}

//! The lock file a node keeps in each of its data folders.
constexpr const char* NODE_LOCK_FILE{".lock"};

//! Files of the node's own in its network data folder, never its settings:
//! the lists it keeps, its onion and I2P private keys, the damaged lists it
//! keeps aside, its markers and its PID file's record.
constexpr std::array<std::string_view, 18> NODE_FILE_NAMES{
    "banlist.json",      "banlist.dat",          "peers.dat",       "anchors.dat",   "mempool.dat",
    "fee_estimates.dat", "pidfile.json",         "zarnockd.pid",    ".cookie",       "debug.log",
    "zarnock.conf",      "onion_v3_private_key", "i2p_private_key", "peers.dat.bak", "banlist.json.bak",
    "recycle-unclean",   "recycle-corrupt",      "reindex-pending"};

bool IsNodeFileName(const std::string& name)
{
    return std::find(NODE_FILE_NAMES.begin(), NODE_FILE_NAMES.end(), name) != NODE_FILE_NAMES.end();
}

/** The wallets folder -walletdir names, as the wallets find it; none
 *  without one, and none when it holds the network data folder (the
 *  wallets kept at the top of the data folder): the node's own names there
 *  are judged as such, and its settings file lies there too. */
std::optional<fs::path> WalletDirOption(const ArgsManager& args)
{
    if (!args.IsOptionSet("-walletdir") || args.IsOptionNegated("-walletdir")) return std::nullopt;
    std::error_code error;
    const fs::path given{fs::absolute(args.GetPathOption("-walletdir"), error)};
    if (error || given.empty()) return std::nullopt;
    const fs::path dir{fs::weakly_canonical(given, error)};
    if (error || dir.empty()) return std::nullopt;
    const fs::path netdir{fs::weakly_canonical(args.GetNetworkDataDir(), error)};
    if (error) return std::nullopt;
    const fs::path relative{netdir.lexically_relative(dir)};
    if (!relative.empty() && *relative.begin() != "..") return std::nullopt;
    return dir;
}

//! Folders of the node's own in its network data folder, made or not: a
//! snapshot's chain state (which becomes "chainstate", and the old one is
//! removed under its own name) and the message capture folder too, though a
//! user may make them first.
constexpr std::array<std::string_view, 8> NODE_FOLDER_NAMES{
    "blocks", "chainstate", "chainstate_snapshot", "chainstate_todelete", "wallets",
    "fees",   "indexes",    "message_capture"};

/**
 * Why the settings file `path` is a file this node names by another option
 * (its log, PID or cookie file, a configuration file): the settings save
 * would replace it, and the other file's writes would land in the settings.
 */
std::optional<std::string> OptionFileRefusal(const ArgsManager& args, const fs::path& path)
{
    // Each as its option's users find it: a relative path lies in the
    // network data folder.
    const auto option_file{[&](const std::string& option, const char* def) -> std::optional<fs::path> {
        if (args.IsOptionNegated(option)) return std::nullopt;
        const fs::path file{args.GetPathOption(option, def)};
        if (file.empty()) return std::nullopt;
        return ResolveConfigPath(args, file, /*net_specific=*/true);
    }};
    const std::array<std::tuple<const char*, const char*, const char*>, 3> files{{
        {"-debuglogfile", "debug.log", "log file"},
        {"-pid", "zarnockd.pid", "PID file"},
        {"-rpccookiefile", ".cookie", "cookie file"},
    }};
    for (const auto& [option, def, what] : files) {
        const std::optional<fs::path> file{option_file(option, def)};
        if (file && util::SameFile(path, *file)) {
            return tinyformat::FormatToString("it is this node's %s (%s)", what, option);
        }
    }
    const fs::path config{args.GetConfigFilePath()};
    if (!config.empty() && util::SameFile(path, config))
        return "it is this node's configuration file (-conf)";
    for (const fs::path& included : args.IncludedConfigFilePaths()) {
        if (util::SameFile(path, included)) return "it is a configuration file this node reads (includeconf)";
    }
    return std::nullopt;
}

/** The blocks folder as GetBlocksDir finds it, without making it yet. */
fs::path BlocksFolderToBe(const ArgsManager& args)
{
    const fs::path base{args.IsOptionSet("-blocksdir") ? fs::absolute(args.GetPathOption("-blocksdir")) /
                                                             fs::path{GetBaseChainParams().data_dir}
                                                       : args.GetNetworkDataDir()};
    return base / "blocks";
}

/** The one of the node's own folders (made or still to be made) whose path
 *  the file `file` (links in its existing part resolved) lies below. */
std::optional<std::string_view> OwnFolderByName(const ArgsManager& args, const fs::path& file)
{
    const auto below{[&](const fs::path& folder) {
        std::error_code error;
        const fs::path resolved{fs::weakly_canonical(folder, error)};
        if (error || resolved.empty()) return false;
        const fs::path relative{file.lexically_relative(resolved)};
        return !relative.empty() && *relative.begin() != ".." && relative != ".";
    }};
    if (below(BlocksFolderToBe(args))) return "blocks";
    for (const std::string_view own_folder : NODE_FOLDER_NAMES) {
        if (below(args.GetNetworkDataDir() / fs::path{own_folder})) return own_folder;
    }
    // The wallets folder given by -walletdir holds the wallets' databases
    // and each wallet's folder, made or still to be made.
    if (const std::optional<fs::path> walletdir{WalletDirOption(args)}; walletdir && below(*walletdir)) {
        return "wallets";
    }
    return std::nullopt;
}

/**
 * Why the settings file `path` names a file that is no settings file of
 * this node: a lock file, a database (a wallet's, perhaps), one of this
 * node's own files, or a file in another node's data folder. The settings
 * file is replaced whole at each save, so any of them would be lost.
 */
std::optional<std::string> NodeFileRefusal(const ArgsManager& args, const fs::path& path)
{
    std::error_code error;
    fs::path file{fs::weakly_canonical(path, error)};
    if (error || file.empty()) file = path;
    const std::string name{fs::PathToUtf8(file.filename())};
    if (name.ends_with(".lock")) return "it is a lock file";
    if (util::IsWalletDatabaseFileName(name)) return "it is a wallet's database file";
    // Judged by its name too: at the first start the node's folders are not
    // made yet, and nothing may be made for a file that is refused.
    if (const std::optional<std::string_view> own_folder{OwnFolderByName(args, file)}) {
        return tinyformat::FormatToString("it lies in this node's %s folder", std::string{*own_folder});
    }
    // By name too: the node writes its own files (its keys among them)
    // there whether the network data folder is made yet or not.
    if (const fs::path netdir{fs::weakly_canonical(args.GetNetworkDataDir(), error)};
        !error && file.parent_path() == netdir && IsNodeFileName(name)) {
        return "it is this node's " + name;
    }
    const compat::HeldFolder folder{compat::HeldFolder::Reach(fs::PathToUtf8(file.parent_path()))};
    if (!folder.IsOpen()) return std::nullopt; // the read names what is wrong
    if (const auto head{folder.ReadHead(name, util::LEGACY_WALLET_HEAD_SIZE)}) {
        if (head->second.starts_with(util::SQLITE_FILE_HEADER) ||
            util::IsLegacyWalletHead(head->second, head->first)) {
            return "it is a database (a wallet's, perhaps)";
        }
    }
    // A file another running program keeps under a lock (its log, its
    // cookie) is no damaged settings file to be removed; another node's
    // settings file, which is one, is refused by its own lock later.
    if (util::HeldByOthersLock(folder.Descriptor(), name)) {
        std::map<std::string, UniValue> values;
        std::vector<std::string> errors;
        if (!ReadSettingsJson(file, values, errors)) return util::HeldByOthersLockText();
    }
    const fs::path netdir{fs::weakly_canonical(args.GetNetworkDataDir(), error)};
    if (!error) {
        const auto chain{compat::HeldFolderChain(folder)};
        const auto own{compat::IdentityOf(fs::PathToUtf8(netdir))};
        if (own && !chain.empty() && chain.front() == *own && IsNodeFileName(name)) {
            return "it is this node's " + name;
        }
        for (const std::string_view own_folder : NODE_FOLDER_NAMES) {
            const auto id{compat::IdentityOf(fs::PathToUtf8(netdir / fs::path{own_folder}))};
            if (id && std::find(chain.begin(), chain.end(), *id) != chain.end()) {
                return tinyformat::FormatToString("it lies in this node's %s folder",
                                                  std::string{own_folder});
            }
        }
        if (const std::optional<fs::path> walletdir{WalletDirOption(args)}) {
            const auto id{compat::IdentityOf(fs::PathToUtf8(*walletdir))};
            if (id && std::find(chain.begin(), chain.end(), *id) != chain.end()) {
                return "it lies in this node's wallets folder";
            }
        }
    }
    const std::vector<std::string> own_folders{fs::PathToUtf8(args.GetNetworkDataDir()),
                                               fs::PathToUtf8(BlocksFolderToBe(args))};
    if (const auto other{
            compat::OtherProgramsDataFolder(folder, NODE_LOCK_FILE, NetworkDataSubdirectories(), own_folders)}) {
        return tinyformat::FormatToString("it lies in the data folder '%s' of another node", other->path);
    }
    return std::nullopt;
}

/**
 * Why the settings file `path` may not be used, the place of the file a
 * link there leads to judged first: each save writes that file (made there
 * at the first save when it is not there yet), so the refusal names it.
 */
std::optional<std::string> SettingsFileRefusal(const ArgsManager& args, const fs::path& path)
{
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(path, error)) && !error) {
        const fs::path target{LinkTarget(path)};
        std::optional<std::string> refusal{OptionFileRefusal(args, target)};
        if (!refusal) refusal = NodeFileRefusal(args, target);
        if (refusal) {
            const bool there{fs::exists(fs::symlink_status(target, error)) && !error};
            return tinyformat::FormatToString("it is a link to '%s', which %scannot be the settings file: %s",
                                              fs::PathToUtf8(target), there ? "" : "does not exist and ",
                                              *refusal);
        }
    }
    std::optional<std::string> refusal{OptionFileRefusal(args, path)};
    if (!refusal) refusal = NodeFileRefusal(args, path);
    return refusal;
}

std::optional<ConfigError> ReadSettings(ArgsManager& args, const SettingsAbortFn& settings_abort_fn)
{
    // The path the file is read from, found before it is read: a -settings
    // member of the file must neither hide the file nor move its name.
    fs::path path;
    if (!args.ResolveSettingsPath(&path)) return std::nullopt;
    // The file looked at here is the file read below, or the start stops.
    const std::optional<compat::FileIdentity> checked{compat::IdentityOf(fs::PathToUtf8(path))};
    if (const std::optional<std::string> refusal{SettingsFileRefusal(args, path)}) {
        // The settings file at its default path was named by the other
        // option: that option is the one the user gave.
        const std::string way{args.IsOptionSet("-settings")
                                  ? "Choose another path with -settings=<file>."
                                  : "Give that option another path, or the settings file one with "
                                    "-settings=<file>."};
        return ConfigError{ConfigErrorKind::FAILED,
                           BilingualFromText(tinyformat::FormatToString(
                               "Cannot use the settings file '%s': %s; it is left as it is. %s",
                               fs::PathToUtf8(path), *refusal, way))};
    }
    // Refused before the read too: settings read through the link (a start-up
    // wallet list among them) are not this node's either.
    if (const std::optional<std::string> link{SettingsLinkRefusal(path)}) {
        return ConfigError{ConfigErrorKind::FAILED,
                           BilingualFromText(tinyformat::FormatToString(
                               "Cannot use the settings file '%s': %s.", fs::PathToUtf8(path), *link))};
    }
    // A link that leads to no file is refused before any lock is made beside
    // where it leads, in the words of the save that would refuse it.
    std::error_code error;
    std::error_code target_error;
    if (fs::is_symlink(fs::symlink_status(path, error)) && !error &&
        !fs::exists(fs::status(path, target_error)) && target_error == std::errc::no_such_file_or_directory) {
        return ConfigError{ConfigErrorKind::WRITE_FAILED,
                           BilingualFromLiteral(TranslatableLiteral{"Settings file could not be written"}),
                           {SettingsLinkToNoFileText(path, LinkTarget(path))}};
    }
    std::vector<std::string> details;
    if (!args.ReadSettingsFile(&details, checked)) {
        const bilingual_str message{
            BilingualFromLiteral(TranslatableLiteral{"Settings file could not be read"})};
        if (!settings_abort_fn) return ConfigError{ConfigErrorKind::FAILED, message, details};
        if (settings_abort_fn(message, details))
            return ConfigError{ConfigErrorKind::ABORTED, message, details};
        // Go on with whatever the read left in the settings store.
    }
    return CheckSettingsValues(args, path);
}

} // namespace

std::optional<ConfigError> WriteSettingsFile(const ArgsManager& args)
{
    if (!args.ResolveSettingsPath()) return std::nullopt;
    if (const std::optional<std::string> changed{args.SettingsFileChangedAtStart()}) {
        return ConfigError{ConfigErrorKind::FAILED, BilingualFromText(*changed)};
    }
    std::vector<std::string> details;
    try {
        if (args.SaveSettingsFile(&details)) return std::nullopt;
    } catch (const std::exception& e) {
        details.emplace_back(e.what());
    }
    return ConfigError{ConfigErrorKind::WRITE_FAILED,
                       BilingualFromLiteral(TranslatableLiteral{"Settings file could not be written"}), details};
}

std::optional<ConfigError> InitConfig(ArgsManager& args, SettingsAbortFn settings_abort_fn)
{
    try {
        // Before any path is read: a value that is not UTF-8 reads as the
        // empty path, which each reader would take for "not given".
        if (auto refusal{FindNonTextPathValue(args, NODE_PATH_OPTIONS)}) {
            return ConfigError{ConfigErrorKind::FAILED, BilingualFromText(*refusal)};
        }
        if (!DataDirOptionIsValid(args)) {
            return ConfigError{ConfigErrorKind::FAILED, DataDirOptionError(args)};
        }

        // The starting points, before the configuration file can move them.
        const fs::path orig_datadir{args.GetBaseDataDir()};
        const fs::path orig_config{ResolveConfigPath(args, args.GetPathOption("-conf", ZARNOCK_CONF_FILENAME),
                                                     /*net_specific=*/false)};

        std::string error;
        if (!args.ReadConfigFiles(error, /*ignore_invalid_keys=*/true)) {
            return ConfigError{ConfigErrorKind::FAILED,
                               tinyformat::FormatBilingual(
                                   TranslatableFormat{"Error reading configuration file: %s"}, error)};
        }

        // Network sections and network choices of the file take part.
        SelectChainParams(args.GetChainTypeOrThrow());
        // The files' values, in the chosen network's section too, before
        // any folder is made.
        if (auto refusal{FindNonTextPathValue(args, NODE_PATH_OPTIONS)}) {
            return ConfigError{ConfigErrorKind::FAILED,
                               tinyformat::FormatBilingual(
                                   TranslatableFormat{"Error reading configuration file: %s"}, *refusal)};
        }

        // Created only now, so that the network subdirectory is known. A
        // run that only prints its help or version ends right after this
        // stage, and leaves no folder behind in the user's home.
        const fs::path base_datadir{args.GetBaseDataDir()};
        if (IsHelpRequested(args) || args.GetBoolOption("-version", false)) return std::nullopt;
        if (auto error{CreateDataDir(base_datadir)}) return error;
        // Whether a node has run on the network data folder before: each
        // node's start makes its lock file ".lock" there (before its log is
        // opened) and never removes it, so a folder without one is new at
        // this start, and a file at the debug log's path in it is none of
        // this node's. Looked at now, before the start's first lock.
        std::error_code lock_error;
        GetGlobalLogger().m_data_folder_new =
            !fs::exists(fs::symlink_status(args.GetNetworkDataDir() / ".lock", lock_error));
        if (auto error{CreateDataDir(args.GetNetworkDataDir())}) return error;

        if (auto ignored{CheckIgnoredConfig(args, orig_datadir, orig_config, base_datadir)}) return ignored;

        // Last, so that the settings path can depend on the chosen data
        // directory. Only read here: the file is written back once the data
        // directory is locked (WriteSettingsFile), so that a process refused
        // by the lock never touches the settings of the node that holds it.
        if (auto settings{ReadSettings(args, settings_abort_fn)}) return settings;
        // A settings file's text is UTF-8, but "\u0000" in it is a NUL.
        if (auto refusal{FindNonTextPathValue(args, NODE_PATH_OPTIONS)}) {
            return ConfigError{ConfigErrorKind::FAILED, BilingualFromText(*refusal)};
        }
        // The chosen network's configuration section and the settings file,
        // read only now, may name a network as well: refused here, with the
        // places named, rather than by the first later lookup.
        (void)args.GetChainChoice();
    } catch (const std::exception& e) {
        return ConfigError{ConfigErrorKind::FAILED, BilingualFromText(e.what())};
    }
    return std::nullopt;
}

} // namespace common
