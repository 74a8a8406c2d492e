// The network choice, the data directories and the settings file.
#include <common/options/args.h>

#include <common/chainparams/chainparamsbase.h>
#include <common/options/config.h>
#include <common/options/settings.h>
#include <common/script/quoted_input.h>
#include <compat/files.h>
#include <compat/sysinfo.h>
#include <util/base/check.h>
#include <util/base/result.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/files/held_marks.h>
#include <util/files/link_target.h>
#include <util/files/own_file.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/random.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace {

//! Where the network choice found its value for `setting`: the highest
//! source holding one, in the order the lookups rank them. `section` is the
//! selected network's section, and a negation a value, for the -chain lookup
//! only; the network flags skip negations.
std::string NetworkChoiceSource(const common::SettingsStore& store, const std::string& section,
                                const std::string& setting, bool negation_counts)
{
    const auto holds = [&](const auto& map) {
        const auto* values{common::FindSettingEntry(map, setting.c_str())};
        if (values == nullptr) return false;
        const common::SettingsSpan span{*values};
        return negation_counts ? span.size > 0 : !span.empty();
    };
    if (holds(store.forced_values)) return "set by the program";
    if (holds(store.command_line_values)) return "on the command line";
    if (holds(store.rw_settings)) return "in the settings file";
    if (!section.empty()) {
        const auto* options{common::FindSettingEntry(store.config_sections, section.c_str())};
        if (options != nullptr && holds(*options)) {
            return "in the [" + section + "] section of the configuration file";
        }
    }
    return "in the configuration file";
}

} // namespace

std::variant<ChainType, std::string> ArgsManager::GetChainChoice() const
{
    const auto chain_flag = [&](const std::string& name) {
        LockGuard lock{m_args_lock};
        // Only the default section may choose the network, and a negation
        // must not cancel the same option at a lower source.
        const UniValue value{common::ResolveSetting(m_store, /*section=*/"", OptionSettingName(name),
                                                    /*ignore_default_section=*/false,
                                                    /*ignore_nonpersistent=*/false, /*chain_type_lookup=*/true)};
        return common::SettingAsBoolOr(value, false);
    };
    const bool regtest{chain_flag("-regtest")};
    const bool signet{chain_flag("-signet")};
    const bool testnet{chain_flag("-testnet")};
    const bool testnet4{chain_flag("-testnet4")};
    const std::optional<std::string> chain{GetStringOptionIfSet("-chain")};

    if (int{regtest} + int{signet} + int{testnet} + int{testnet4} + int{chain.has_value()} > 1) {
        // The options may come from different places (the command line, a
        // configuration section, the settings file): the error says where
        // each one was given, so that the user finds the one to remove.
        std::string given;
        LockGuard lock{m_args_lock};
        for (const auto& [name, set] :
             {std::pair{"regtest", regtest}, std::pair{"signet", signet}, std::pair{"testnet", testnet},
              std::pair{"testnet4", testnet4}, std::pair{"chain", chain.has_value()}}) {
            if (!set) continue;
            given += given.empty() ? " Given: -" : ", -";
            given += name;
            given += " ";
            const bool is_chain{name == std::string_view{"chain"}};
            given += NetworkChoiceSource(m_store, is_chain ? m_network_section : "", name, is_chain);
        }
        throw std::runtime_error(
            "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one." +
            given + ".");
    }
    if (chain) {
        if (const auto type{ChainTypeFromName(*chain)}) return *type;
        return *chain;
    }
    if (regtest) return ChainType::Regtest;
    if (signet) return ChainType::Signet;
    if (testnet) return ChainType::Testnet;
    if (testnet4) return ChainType::Testnet4;
    return ChainType::Main;
}

std::string ArgsManager::GetChainName() const
{
    const auto choice{GetChainChoice()};
    if (const auto* type{std::get_if<ChainType>(&choice)}) return ChainTypeName(*type);
    return std::get<std::string>(choice);
}

ChainType ArgsManager::GetChainTypeOrThrow() const
{
    const auto choice{GetChainChoice()};
    if (const auto* type{std::get_if<ChainType>(&choice)}) return *type;
    // A name outside the list is the user's text, whatever was pasted there.
    throw std::runtime_error(tinyformat::FormatToString(
        "Unknown chain %s.", QuoteWord(std::get<std::string>(choice), InputQuotes::Bare)));
}

void ArgsManager::SelectNetworkSection(const std::string& network)
{
    LockGuard lock{m_args_lock};
    m_network_section = network;
}

std::list<ConfigSectionRecord> ArgsManager::GetUnknownSections() const
{
    static const std::set<std::string> network_sections{
        ChainTypeName(ChainType::Main),    ChainTypeName(ChainType::Testnet),  ChainTypeName(ChainType::Signet),
        ChainTypeName(ChainType::Regtest), ChainTypeName(ChainType::Testnet4),
    };
    LockGuard lock{m_args_lock};
    std::list<ConfigSectionRecord> unknown{config_section_records};
    unknown.remove_if([](const ConfigSectionRecord& record) { return network_sections.contains(record.name); });
    return unknown;
}

std::set<std::string> ArgsManager::GetDefaultSectionOnlyOptions() const
{
    LockGuard lock{m_args_lock};
    std::set<std::string> result;
    if (m_network_section.empty() || m_network_section == ChainTypeName(ChainType::Main)) return result;
    for (const std::string& name : m_network_section_only) {
        if (common::OnlyInDefaultSection(m_store, m_network_section, OptionSettingName(name))) result.insert(name);
    }
    return result;
}

std::vector<std::string> ArgsManager::DefaultSectionValuePlaces(const std::string& name) const
{
    LockGuard lock{m_args_lock};
    return ConfigValuePlaces(OptionSettingName(name), common::SettingSource::ConfigDefaultSection,
                             /*counted_only=*/false);
}

fs::path ArgsManager::GetConfigFilePath() const
{
    LockGuard lock{m_args_lock};
    return *Assert(m_config_path);
}

std::optional<fs::path> ArgsManager::ConfigFilePathIfStored() const
{
    LockGuard lock{m_args_lock};
    return m_config_path;
}

std::vector<fs::path> ArgsManager::IncludedConfigFilePaths() const
{
    LockGuard lock{m_args_lock};
    return m_included_config_paths;
}

void ArgsManager::SetConfigFilePath(fs::path path)
{
    LockGuard lock{m_args_lock};
    Assert(!m_config_path);
    m_config_path = std::move(path);
}

fs::path DefaultDataDirectory(std::string* why)
{
    // No folder rather than a relative name, which would resolve against
    // whatever the working directory is.
    const fs::path folder{GetSpecialFolderPath(CSIDL_LOCAL_APPDATA, /*create=*/true, why)};
    if (folder.empty()) return {};
    return folder / "Vornalith";
}

fs::path ArgsManager::ComputeDataDir(bool net_specific) const
{
    fs::path& path{net_specific ? m_cached_network_datadir : m_cached_base_datadir};
    if (!path.empty()) return path;

    const std::optional<fs::path> datadir{ReadPathOptionNoLock("-datadir", {})};
    // A text that names no usable path is no existing directory.
    if (!datadir) return fs::path{};
    if (!datadir->empty()) {
        path = fs::absolute(*datadir);
        if (!fs::IsExistingDirectory(path)) {
            path.clear();
            return path;
        }
    } else {
        path = DefaultDataDirectory();
    }
    if (net_specific && !GetBaseChainParams().data_dir.empty()) {
        path /= fs::path{GetBaseChainParams().data_dir};
    }
    return path;
}

fs::path ArgsManager::GetBaseDataDir() const
{
    LockGuard lock{m_args_lock};
    return ComputeDataDir(/*net_specific=*/false);
}

fs::path ArgsManager::GetNetworkDataDir() const
{
    LockGuard lock{m_args_lock};
    return ComputeDataDir(/*net_specific=*/true);
}

fs::path ArgsManager::ComputeBlocksDir() const
{
    fs::path path;
    if (!GetMergedSettingNoLock("-blocksdir").is_null()) {
        path = fs::absolute(GetPathOptionNoLock("-blocksdir"));
        if (!fs::IsExistingDirectory(path)) return {};
    } else {
        path = ComputeDataDir(/*net_specific=*/false);
    }
    path /= fs::path{GetBaseChainParams().data_dir};
    path /= "blocks";
    return path;
}

fs::path ArgsManager::BlocksDirPath() const
{
    LockGuard lock{m_args_lock};
    if (!m_cached_blocks_dir.empty()) return m_cached_blocks_dir;
    return ComputeBlocksDir();
}

fs::path ArgsManager::GetBlocksDir() const
{
    LockGuard lock{m_args_lock};
    fs::path& path{m_cached_blocks_dir};
    if (!path.empty()) return path;
    fs::path blocks{ComputeBlocksDir()};
    if (blocks.empty()) return blocks;
    fs::create_directories(blocks);
    path = std::move(blocks);
    return path;
}

void ArgsManager::ResetDataDirCache() const
{
    LockGuard lock{m_args_lock};
    m_cached_base_datadir.clear();
    m_cached_network_datadir.clear();
    m_cached_blocks_dir.clear();
    m_settings_file.reset();
    m_settings_identity.reset();
    m_settings_changed.reset();
}

bool DataDirOptionIsValid(const ArgsManager& args)
{
    if (args.IsPathOptionUnusable("-datadir")) return false;
    const fs::path datadir{args.GetPathOption("-datadir")};
    if (datadir.empty()) return !DefaultDataDirectory().empty();
    return fs::IsExistingDirectory(fs::absolute(datadir));
}

bool DataDirOptionNamesNonDirectory(const ArgsManager& args)
{
    if (args.IsPathOptionUnusable("-datadir")) return false;
    const fs::path datadir{args.GetPathOption("-datadir")};
    return !datadir.empty() && fs::IsExistingNonDirectory(fs::absolute(datadir));
}

bilingual_str DataDirOptionError(const ArgsManager& args)
{
    const std::string text{args.GetStringOption("-datadir", "")};
    if (!args.IsPathOptionUnusable("-datadir") && args.GetPathOption("-datadir").empty()) {
        std::string why;
        if (DefaultDataDirectory(&why).empty()) {
            return tinyformat::FormatBilingual(
                TranslatableFormat{"No data directory was given and the default one cannot be used: %s. Give "
                                   "one with -datadir=<dir>."},
                why);
        }
    }
    if (DataDirOptionNamesNonDirectory(args)) {
        return tinyformat::FormatBilingual(
            TranslatableFormat{"Specified data directory \"%s\" is not a directory."}, text);
    }
    return tinyformat::FormatBilingual(TranslatableFormat{"Specified data directory \"%s\" does not exist."},
                                       text);
}

bool ArgsManager::ResolveSettingsPath(fs::path* filepath, bool temp, bool backup) const
{
    fs::path settings{GetPathOption("-settings", DEFAULT_SETTINGS_FILENAME)};
    if (settings.empty()) return false;
    if (backup) settings += ".bak";
    if (filepath) {
        if (temp) settings += ".tmp";
        *filepath = fs::JoinOntoAbsolute(GetNetworkDataDir(), settings);
    }
    return true;
}

namespace {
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
    if (!std::all_of(hex.begin(), hex.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        return std::nullopt;
    }
    return TemporaryNamePid(pid);
}

//! What a save writes into its temporary: the settings text, which starts
//! with its warning member, or, killed while writing, nothing yet or the
//! start of it. Any other JSON object is not the node's: a user's file
//! another program exchanged in at a save's temporary name stays there.
bool IsSettingsText(std::string_view text)
{
    const std::string written{common::SettingsJsonText({})};
    const std::string_view start{std::string_view{written}.substr(0, written.find('.'))};
    return start.starts_with(text) || text.starts_with(start);
}

std::string SettingsChangedAtStartText(const fs::path& path)
{
    return tinyformat::FormatToString(
        "Cannot use the settings file '%s': it changed while the node started (a link on the way was "
        "re-pointed, or the file replaced); it is left as it is. Start the node again.",
        fs::PathToUtf8(path));
}
} // namespace

bool ArgsManager::ReadSettingsFile(std::vector<std::string>* errors)
{
    return ReadSettingsFile(errors, std::nullopt, /*check=*/false);
}

bool ArgsManager::ReadSettingsFile(std::vector<std::string>* errors,
                                   const std::optional<compat::FileIdentity>& checked)
{
    return ReadSettingsFile(errors, checked, /*check=*/true);
}

bool ArgsManager::ReadSettingsFile(std::vector<std::string>* errors,
                                   const std::optional<compat::FileIdentity>& checked, bool check)
{
    fs::path path;
    if (!ResolveSettingsPath(&path, /*temp=*/false, /*backup=*/false)) return true;

    // The file the name reaches now, and its folder: the lock taken later
    // must be beside this very file (SettingsFileChangedAtStart).
    std::error_code error;
    fs::path reached{fs::weakly_canonical(path, error)};
    if (error || reached.empty()) reached = path;
    const std::optional<compat::FileIdentity> folder{
        compat::IdentityOf(fs::PathToUtf8(reached.parent_path()))};

    LockGuard lock{m_args_lock};
    m_store.rw_settings.clear();
    m_settings_read.reset();
    std::vector<std::string> read_errors;
    std::optional<compat::FileIdentity> read_identity;
    if (!common::ReadSettingsJson(path, m_store.rw_settings, read_errors, common::SETTINGS_FILE,
                                  &read_identity)) {
        SaveErrors(std::move(read_errors), errors);
        return false;
    }
    if (check && read_identity != checked) {
        m_store.rw_settings.clear();
        SaveErrors({SettingsChangedAtStartText(path)}, errors);
        return false;
    }
    m_settings_read = SettingsFileRead{read_identity, folder, path};
    // Marked, so that another program can tell a running node's settings.
    util::MarkHeldFile("settings", path);
    for (const auto& [name, value] : m_store.rw_settings) {
        // A member is read by its option's own name only: a negated one
        // ("norpcpassword") or one with a network's prefix
        // ("regtest.rpcpassword") has no effect, and is warned of as any
        // other name that is no option. Named as a configuration file's
        // unknown name is: a slip of an option's name as typed, anything
        // else (a pasted password, say) by its length.
        if (!GetOptionFlags('-' + name))
            LogAtWarning("Ignoring unknown rw_settings value %s", ShownUnknownConfigName(name));
    }
    return true;
}

namespace {

//! The refusal of a save of the settings file `path` over `target` (the
//! file itself or the one its link leads to), where a pipe or a device is.
std::string NotRegularSettingsFileText(const fs::path& path, const fs::path& target)
{
    return tinyformat::FormatToString(
        "Error: Unable to write settings file %s: %s is not a regular file (a pipe "
        "or a device) and is left as it is. Put the settings file itself there, "
        "or remove it, which will reset settings to default values.",
        fs::PathToUtf8(path), fs::PathToUtf8(target));
}

/**
 * The file a save of the settings file `path` replaces: the file itself.
 * A link there is never written through: one to a regular file leads to a
 * file this node did not write (a user's own, another node's), and one that
 * leads to no file is not followed to create one, as what it named may be
 * on a disk not mounted now. A link to a folder gives its target, whose
 * rename fails.
 */
util::Result<fs::path> SettingsFileToReplace(const fs::path& path)
{
    std::error_code ec;
    const bool is_link{fs::is_symlink(fs::symlink_status(path, ec)) && !ec};
    const fs::path target{is_link ? LinkTarget(path) : path};
    const fs::file_status status{fs::symlink_status(target, ec)};
    if (!fs::exists(status)) {
        if (!is_link) return path;
        return util::Error{BilingualFromText(common::SettingsLinkToNoFileText(path, target))};
    }
    // A pipe or a device (a link to /dev/null, say) is no settings file: the
    // save would put a file in its place. (A folder refuses the rename.)
    if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
        return util::Error{BilingualFromText(NotRegularSettingsFileText(path, target))};
    }
    if (const std::optional<std::string> link{common::SettingsLinkRefusal(path)}) {
        return util::Error{BilingualFromText(tinyformat::FormatToString(
            "Error: Unable to write settings file %s: %s.", fs::PathToUtf8(path), *link))};
    }
    return target;
}

/**
 * Why the pinned settings file `file` must not be replaced now: its folder
 * is no longer the locked one, or the entry at its name is a link or a
 * regular file other than `identity` (the file this node last found or
 * wrote there). Absent is fine, and so is a pipe or a device, which the
 * install itself refuses with its own text.
 */
std::optional<std::string> PinnedSettingsRefusal(const fs::path& path, const fs::path& file,
                                                 const std::optional<compat::FileIdentity>& identity)
{
    if (std::optional<std::string> refusal{util::LockedFolderRefusal(file)}) {
        return tinyformat::FormatToString("Error: Unable to write settings file %s: %s", fs::PathToUtf8(path),
                                          *refusal);
    }
    const std::optional<compat::EntryView> entry{compat::LookAtEntry(fs::PathToUtf8(file), 0)};
    if (!entry) return std::nullopt; // the install tells what the system says
    if (entry->kind == compat::EntryKind::Link) {
        return tinyformat::FormatToString(
            "Error: Unable to write settings file %s: %s is now a symbolic link, not the settings file this "
            "node read at start, and is left as it is. Put the settings file back there, or stop this node "
            "and start it again with -settings=<file> naming the file to use",
            fs::PathToUtf8(path), fs::PathToUtf8(file));
    }
    if (entry->kind == compat::EntryKind::Regular && entry->identity != identity) {
        return tinyformat::FormatToString(
            "Error: Unable to write settings file %s: the settings file %s was changed while the node ran "
            "(another file was put under its name, as an editor saving it does) and is left as it is; stop "
            "the node and start it again to use it",
            fs::PathToUtf8(path), fs::PathToUtf8(file));
    }
    // The name given may lead elsewhere by now (a link on the way re-pointed,
    // a folder renamed): the file there is someone else's, and this node's
    // own file is no longer the one the name gives at the next start.
    if (compat::IdentityOf(fs::PathToUtf8(path)) != compat::IdentityOf(fs::PathToUtf8(file))) {
        return tinyformat::FormatToString(
            "Error: Unable to write settings file %s: it no longer leads to %s, the settings file this node "
            "locked at start (a link on the way was re-pointed, or a folder moved, while the node ran), and "
            "neither is changed. Stop this node and start it again, naming the file to use with "
            "-settings=<file>",
            fs::PathToUtf8(path), fs::PathToUtf8(file));
    }
    return std::nullopt;
}

/**
 * What a save of the pinned settings file `file` may replace, judged at
 * the look before its write: the file this node last found or wrote there
 * (its pin, never what the name shows by then), none when the name is
 * free, and a pipe or a device as it is, for the install to refuse by its
 * kind.
 */
std::optional<compat::FileIdentity> JudgedPinnedSettings(const fs::path& file,
                                                         const std::optional<compat::FileIdentity>& identity)
{
    const std::optional<compat::EntryView> entry{compat::LookAtEntry(fs::PathToUtf8(file), 0)};
    if (!entry || entry->kind == compat::EntryKind::Absent) return std::nullopt;
    if (entry->kind == compat::EntryKind::Regular) return identity;
    return entry->identity;
}

} // namespace

bool ArgsManager::SaveSettingsFile(std::vector<std::string>* errors, bool backup) const
{
    fs::path path;
    fs::path path_tmp;
    if (!ResolveSettingsPath(&path, /*temp=*/false, backup) || !ResolveSettingsPath(&path_tmp, /*temp=*/true, backup)) {
        throw std::logic_error("Attempt to write settings file when dynamic settings are disabled.");
    }

    std::optional<fs::path> pinned;
    {
        LockGuard lock{m_args_lock};
        if (!backup) pinned = m_settings_file;
    }
    // A pinned file is the one reached at start; its name is not resolved
    // again, so a link re-pointed since leads the save nowhere else.
    const util::Result<fs::path> replaced{pinned ? util::Result<fs::path>{*pinned}
                                                 : SettingsFileToReplace(path)};
    if (!replaced) {
        SaveErrors({ResultErrorMessage(replaced).untranslated}, errors);
        return false;
    }
    // The temporary file lies beside the file it replaces, so that the
    // rename stays within one folder (and one file system).
    if (*replaced != path) {
        path_tmp = *replaced;
        path_tmp += ".tmp";
    }
    // A name of this process and this write alone: two processes saving
    // the same settings file never write into each other's temporary file.
    path_tmp += tinyformat::FormatToString(".%u-%016x", compat::CurrentProcessId(), FastRandomContext{}.Next64());

    LockGuard lock{m_args_lock};
    if (pinned && m_settings_changed) {
        SaveErrors({"Error: " + *m_settings_changed}, errors);
        return false;
    }
    std::optional<compat::FileIdentity> judged;
    if (pinned) {
        if (std::optional<std::string> refusal{PinnedSettingsRefusal(path, *pinned, m_settings_identity)}) {
            SaveErrors({std::move(*refusal)}, errors);
            return false;
        }
        judged = JudgedPinnedSettings(*pinned, m_settings_identity);
    } else {
        judged = compat::JudgedAtName(fs::PathToUtf8(*replaced));
    }
    // The text goes into a file of this save alone, written through its
    // descriptor and without a name where the file system allows: nothing
    // put at any name meanwhile is written into, installed or removed.
    const int fd{compat::OpenNewFileBeside(fs::PathToUtf8(*replaced), fs::PathToUtf8(path_tmp), 0666)};
    if (fd < 0) {
        SaveErrors({tinyformat::FormatToString("Error: Unable to open settings file %s for writing: %s",
                                               fs::PathToUtf8(path), SystemErrorText(errno))},
                   errors);
        return false;
    }
    std::vector<std::string> write_errors;
    if (!common::WriteSettingsJson(fd, m_store.rw_settings, write_errors, /*named=*/path)) {
        compat::DiscardNewFile(fd, fs::PathToUtf8(path_tmp));
        SaveErrors(std::move(write_errors), errors);
        return false;
    }
    // The look above and this step are not one: only the entry judged there
    // is replaced, by its identity, and a pipe or a device put there since
    // (or a link, the one at `path` being resolved already) goes back
    // untouched, as does anything put under the temporary name. The install
    // leaves no temporary of its own whatever comes of it.
    // The file written, told by its descriptor: the pin moves to it, never
    // to whatever the name shows after the install.
    const std::optional<compat::FileIdentity> written{compat::IdentityOfDescriptor(fd)};
    const compat::FileInstall installed{compat::InstallNewFile(
        fd, fs::PathToUtf8(path_tmp), fs::PathToUtf8(*replaced), compat::LinkAtName::Refuse, judged)};
    // The rename survives a crash.
    if (installed == compat::FileInstall::Installed) {
        const fs::path folder{replaced->parent_path()};
        CommitDirectory(folder.empty() ? fs::path{"."} : folder);
    }
    switch (installed) {
    case compat::FileInstall::Installed:
        if (pinned) m_settings_identity = written;
        // The save installed a new file: the mark moves to it.
        if (!backup) util::MarkHeldFile("settings", *replaced);
        return true;
    case compat::FileInstall::NotRegular:
        SaveErrors({NotRegularSettingsFileText(path, *replaced)}, errors);
        return false;
    case compat::FileInstall::NotOwn:
        // The settings saves keep their own pin (m_settings_identity) and
        // never pin the name in the install; told as a change if it comes.
        errno = EAGAIN;
        [[fallthrough]];
    case compat::FileInstall::Failed:
        if (errno == EAGAIN) {
            // Another entry was put at the name since the look: it stays.
            SaveErrors(
                {tinyformat::FormatToString("Error: Unable to write settings file %s: what was at %s changed "
                                            "while it was written; nothing was removed. Try again.",
                                            fs::PathToUtf8(path), fs::PathToUtf8(*replaced))},
                errors);
            return false;
        }
        break;
    }
    SaveErrors(
        {tinyformat::FormatToString("Failed renaming settings file %s to %s: %s\n", fs::PathToUtf8(path_tmp),
                                    fs::PathToUtf8(*replaced), SystemErrorText(errno))},
        errors);
    return false;
}

void ArgsManager::PinSettingsFile(const fs::path& file)
{
    fs::path path;
    (void)ResolveSettingsPath(&path);
    const std::optional<compat::FileIdentity> identity{compat::IdentityOfEntry(fs::PathToUtf8(file))};
    const std::optional<compat::FileIdentity> folder{compat::IdentityOf(fs::PathToUtf8(file.parent_path()))};
    LockGuard lock{m_args_lock};
    m_settings_file = file;
    m_settings_identity = identity;
    m_settings_changed.reset();
    // Files of one folder agree by identity; an absent file agrees when it
    // was absent at the read too, in the same folder.
    if (m_settings_read && (m_settings_read->file != identity || m_settings_read->folder != folder)) {
        m_settings_changed = SettingsChangedAtStartText(path);
        return;
    }
    // A save killed before its install leaves its temporary beside the
    // file it replaces (the pinned one); nothing else ever removes it. Only
    // now, with the file's lock held: a node that holds it saves there, and
    // whether its process runs cannot be told from another pid namespace.
    RemoveTemporariesOfEndedRuns(file, SettingsTemporaryPid, MAX_TEXT_FILE_READ_SIZE, IsSettingsText);
}

std::optional<std::string> ArgsManager::SettingsFileChangedAtStart() const
{
    LockGuard lock{m_args_lock};
    return m_settings_changed;
}

void SaveErrors(std::vector<std::string> errors, std::vector<std::string>* error_out)
{
    for (std::string& error : errors) {
        if (error_out) {
            error_out->push_back(std::move(error));
        } else {
            LogAtWarning("%s", error);
        }
    }
}
