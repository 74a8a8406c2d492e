#include <common/startup/init.h>

#include <common/chainparams/selection.h>
#include <common/options/args.h>
#include <common/options/config.h>
#include <common/options/setting_kinds.h>
#include <util/files/fs.h>
#include <util/files/fs_helpers.h>
#include <util/files/own_file.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/parse_integral.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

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

//! The process id of a settings save's temporary name: the part after the
//! settings file's name is ".tmp.", the id in decimal, "-" and 16
//! lower-case hex digits, as the save names it.
std::optional<uint64_t> SettingsTemporaryPid(std::string_view suffix)
{
    constexpr std::string_view START{".tmp."};
    constexpr size_t HEX_DIGITS{16};
    if (!suffix.starts_with(START)) return std::nullopt;
    suffix.remove_prefix(START.size());
    const size_t dash{suffix.find('-')};
    if (dash == std::string_view::npos || suffix.size() - dash - 1 != HEX_DIGITS) return std::nullopt;
    const std::string_view pid{suffix.substr(0, dash)};
    const std::string_view hex{suffix.substr(dash + 1)};
    if (!IsDigits(pid) || pid.starts_with('0')) return std::nullopt;
    if (!std::all_of(hex.begin(), hex.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        return std::nullopt;
    }
    return ParseIntegral<uint64_t>(pid, 10);
}

std::optional<ConfigError> ReadSettings(ArgsManager& args, const SettingsAbortFn& settings_abort_fn)
{
    // The path the file is read from, found before it is read: a -settings
    // member of the file must neither hide the file nor move its name.
    fs::path path;
    if (!args.ResolveSettingsPath(&path)) return std::nullopt;
    // A save killed before its install leaves its temporary beside the
    // file; nothing else ever removes it.
    RemoveTemporariesOfEndedRuns(path, SettingsTemporaryPid);
    std::vector<std::string> details;
    if (!args.ReadSettingsFile(&details)) {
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

        // Created only now, so that the network subdirectory is known.
        const fs::path base_datadir{args.GetBaseDataDir()};
        if (auto error{CreateDataDir(base_datadir)}) return error;
        if (auto error{CreateDataDir(args.GetNetworkDataDir())}) return error;

        if (auto ignored{CheckIgnoredConfig(args, orig_datadir, orig_config, base_datadir)}) return ignored;

        // Last, so that the settings path can depend on the chosen data
        // directory. Only read here: the file is written back once the data
        // directory is locked (WriteSettingsFile), so that a process refused
        // by the lock never touches the settings of the node that holds it.
        if (auto settings{ReadSettings(args, settings_abort_fn)}) return settings;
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
