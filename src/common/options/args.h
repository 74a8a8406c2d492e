// The option registry: every option and command the program accepts, and
// every value given for them on the command line, in the configuration
// files, in the settings file or by the program itself.
#ifndef ZARNOCK_COMMON_OPTIONS_ARGS_H
#define ZARNOCK_COMMON_OPTIONS_ARGS_H

#include <common/options/config.h>
#include <common/options/settings.h>
#include <compat/files.h>
#include <util/files/fs.h>
#include <util/json/univalue.h>
#include <util/names/chaintype.h>
#include <util/names/option_docs.h>
#include <util/strings/translation.h>
#include <util/threads/sync.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

//! The groups of the help text, in the order in which it lists them.
enum class OptionsCategory {
    OPTIONS,
    CONNECTION,
    WALLET,
    WALLET_DEBUG_TEST,
    ZMQ,
    DEBUG_TEST,
    CHAIN_SELECTION,
    NODE_RELAY,
    BLOCK_CREATION,
    RPC_SERVER,
    UI,
    COMMANDS,
    REGISTER_COMMANDS,
    CLI_COMMANDS,
    IPC,
    //! Options that belong to commands; listed only under their commands.
    COMMAND_OPTIONS,
    //! Never listed.
    HIDDEN,
};

//! An interpreted option key: "[section.][no]name".
struct KeyInfo {
    //! Without '-', section prefix and "no" prefix.
    std::string name;
    //! The text before the first '.', empty when there is none.
    std::string section;
    //! The key began with "no".
    bool negated{false};
};

//! Splits an option key (without its leading '-') into section, negation
//! and name. Only the first '.' splits; "no" alone is the empty name, negated.
KeyInfo MakeKeyInfo(std::string key);

/**
 * The value to store for a key and its value text (null when written
 * without '='), under the option's flags: a string, "" for the bare form,
 * false for a negation, true for a double negative such as -nofoo=0 (which
 * logs a warning). Empty with `error` set when the flags forbid the form.
 */
std::optional<UniValue> InterpretValue(const KeyInfo& key, const std::string* value, unsigned int flags,
                                       std::string& error);

//! The first non-option word of the command line and the words after it.
struct CommandLineCommand {
    std::string command;
    std::vector<std::string> args;
};

//! The setting name of an option: the name without its leading '-'.
std::string OptionSettingName(const std::string& name);

/**
 * Holds the registry and all option values. One non-recursive lock,
 * `m_args_lock`, guards every member; each public operation takes it, and
 * the NoLock variants expect it held. Lookups return copies, so they may run
 * on any thread.
 */
class ArgsManager
{
public:
    //! Bits of an option's flags.
    enum Flags : uint32_t {
        //! The option takes a value of any form.
        ANY_VALUE = 0x01,
        //! The negated form is an error.
        NO_NEGATION = 0x20,
        //! The option must be written with "=value".
        VALUE_REQUIRED = 0x40,
        //! Listed in the help only with -help-debug.
        DEBUG_HELP = 0x100,
        //! On every network but main, default-section values are not used.
        NETWORK_SECTION_ONLY = 0x200,
        //! Logged as "****".
        SENSITIVE_VALUE = 0x400,
        //! The entry is a command (set only by AddCommand).
        COMMAND = 0x800,
    };

    ArgsManager() = default;
    ArgsManager(const ArgsManager&) = delete;
    ArgsManager& operator=(const ArgsManager&) = delete;

    // Registry.

    /**
     * Registers one option. `name` may carry its help parameter after the
     * first '=' ("-datadir=<dir>"). A name is registered at most once over
     * all visible categories, and may appear in HIDDEN besides; a duplicate,
     * or flags holding COMMAND, stops the program.
     */
    void AddArg(const std::string& name, const std::string& help, unsigned int flags, const OptionsCategory& cat);
    //! Registers each name in HIDDEN with no help text and ANY_VALUE.
    void RegisterHiddenArgs(const std::vector<std::string>& names);
    /**
     * Registers a command (a name without '-' and '=') and the COMMAND_OPTIONS
     * options it allows, which must be registered before. From now on the
     * first non-option word of a command line must be a registered command.
     * A duplicate command stops the program.
     */
    void AddCommand(const std::string& cmd, const std::string& help, std::set<std::string> options = {});
    //! Flags of a name with its '-' (or of a command): the first visible
    //! registration, else the fallback flags. The caller holds the lock.
    std::optional<unsigned int> GetOptionFlags(const std::string& name) const EXCLUSIVE_LOCKS_REQUIRED(m_args_lock);
    //! The name (without "-") of the longest registered option whose value
    //! is a secret or grants access and that the unknown option `key`
    //! (lower case, without "-") begins with and runs past: its "="
    //! forgotten, the rest is that option's value. Empty when none.
    std::string SecretOptionRunInto(std::string_view key) const EXCLUSIVE_LOCKS_REQUIRED(m_args_lock);
    //! The places (" on line 3 of "<file>"") of the values of `setting`
    //! in the configuration section that `source` names that its lookups
    //! read: the one that counts, or with `counted_only` false every one
    //! after its last negation. Empty when any is no file's.
    std::vector<std::string> ConfigValuePlaces(const std::string& setting, common::SettingSource source,
                                               bool counted_only) const EXCLUSIVE_LOCKS_REQUIRED(m_args_lock);
    //! Whether the unknown option `key` (lower case, without "-") is within
    //! two edits of a registered option's name, or a bare word for a
    //! password: a slip, shown as typed.
    bool IsNearOptionName(std::string_view key) const EXCLUSIVE_LOCKS_REQUIRED(m_args_lock);
    //! The option (with its "-", in lower case) that the command-line word
    //! `typed` sets when it is one whose value is a secret; empty otherwise.
    std::string SecretOptionOfWord(std::string_view typed) const EXCLUSIVE_LOCKS_REQUIRED(m_args_lock);
    //! Whether `key` (lower case, without "-") is within `edits` edits of a
    //! registered option's name.
    bool IsWithinEditsOfOptionName(std::string_view key, size_t edits) const
        EXCLUSIVE_LOCKS_REQUIRED(m_args_lock);
    //! The unknown configuration name `name` (section prefix included) as
    //! a warning or error shows it: as written when it is a slip of a
    //! registered option's name (within SlipEditsAllowed) that holds no
    //! secret option's name run into more; otherwise by its length, since a
    //! line of its own may hold a password (a wrapped paste, "Horse7=...");
    //! the texts add the file and line that hold it.
    std::string ShownUnknownConfigName(const std::string& name) const EXCLUSIVE_LOCKS_REQUIRED(m_args_lock);
    //! GetOptionFlags under the lock.
    std::optional<unsigned int> LookupOptionFlags(const std::string& name) const;
    //! With fallback flags set, unregistered names are accepted everywhere
    //! and treated as having them.
    void SetFallbackFlags(std::optional<unsigned int> flags);
    //! Forgets all registrations and values.
    void ClearOptions();
    /**
     * A check of each value given to a registered option on the command line
     * or in a configuration file, run as it is read, before it is stored or
     * anything else is read: the option's name without "-" (and without the
     * section prefix of a configuration line), its flags, the value as
     * written (also after a negation), and whether a configuration file
     * holds it. An error text refuses the value, and the reading stops with
     * that error. It runs under the registry's lock and must not call back
     * into it. A program whose errors show or send option values (a host,
     * a path) refuses here what they must not show.
     */
    using OptionValueCheck = std::function<std::optional<std::string>(
        const std::string& name, unsigned int flags, std::string_view value, bool in_config_file)>;
    //! Sets the check of every value read from now on; empty for none.
    void SetOptionValueCheck(OptionValueCheck check);
    /**
     * False when a COMMAND_OPTIONS option is set that `command` does not
     * allow; each offending option appends "The %s option cannot be used
     * with the '%s' command." to `errors` when given.
     */
    bool CheckCommandOptions(const std::string& command, std::vector<std::string>* errors = nullptr) const;
    //! Throws std::runtime_error "Only one of %s may be specified." when
    //! more than one CLI_COMMANDS option is set.
    void CheckSingleCliCommand() const;

    // Command line.

    /**
     * Parses argv[1..argc) into command-line values and the command words.
     * False with `error` set at the first bad argument; values stored before
     * it stay.
     */
    bool ParseCommandLine(int argc, const char* const argv[], std::string& error);
    /**
     * A word of the command line that is no option (the node takes none), as
     * its error shows it, `before` being the word before it: as typed only
     * when it reads as (a slip of) an option's name without its "-", and
     * never after an option whose value is a secret, where it is that
     * value typed after a blank; otherwise by its length.
     */
    std::string ShownStrayWord(std::string_view word, std::string_view before) const;
    //! The command and its arguments; with no commands registered every word
    //! is an argument of an empty command. Empty without command words.
    std::optional<CommandLineCommand> ReadCommand() const;

    // Merged values. Names carry their '-'.

    UniValue GetMergedSetting(const std::string& name) const;
    UniValue GetMergedSettingNoLock(const std::string& name) const EXCLUSIVE_LOCKS_REQUIRED(m_args_lock);
    std::vector<UniValue> GetAllSettingValues(const std::string& name) const;
    //! The value from the settings file and the configuration file only;
    //! `name` is the setting name without '-'.
    UniValue GetPersistentSetting(const std::string& name) const;
    //! The merged value with the values the program forced left out (what
    //! the user configured); names carry their '-'.
    UniValue GetUserSetting(const std::string& name) const;

    // Typed lookups, each one merged lookup and a conversion. Settings-file
    // values of an unexpected JSON type throw UniValue::type_error; numbers
    // out of range throw std::runtime_error "JSON integer out of range".

    //! Also true for a negated option.
    bool IsOptionSet(const std::string& name) const;
    bool IsOptionNegated(const std::string& name) const;
    std::optional<std::string> GetStringOptionIfSet(const std::string& name) const;
    std::string GetStringOption(const std::string& name, const std::string& def) const;
    std::optional<bool> GetBoolOptionIfSet(const std::string& name) const;
    bool GetBoolOption(const std::string& name, bool def) const;
    template <std::integral Int>
        requires(!std::same_as<Int, bool>)
    std::optional<Int> GetIntOptionIfSet(const std::string& name) const
    {
        return common::SettingAsInt<Int>(GetMergedSetting(name));
    }
    template <std::integral Int>
        requires(!std::same_as<Int, bool>)
    Int GetIntOption(const std::string& name, Int def) const
    {
        return common::SettingAsIntOr<Int>(GetMergedSetting(name), def);
    }
    int64_t GetInt64Option(const std::string& name, int64_t def) const { return GetIntOption<int64_t>(name, def); }
    //! Every value after the last negation, booleans as "1" or "0".
    std::vector<std::string> GetStringOptionList(const std::string& name) const;
    /**
     * The option as a lexically normal path without a trailing separator:
     * empty when negated, `def` when unset or empty, and empty when its text
     * names no usable path (not UTF-8, or holding a NUL character). Never
     * throws for the text.
     */
    fs::path GetPathOption(const std::string& name, const fs::path& def = {}) const;
    fs::path GetPathOptionNoLock(const std::string& name, const fs::path& def = {}) const EXCLUSIVE_LOCKS_REQUIRED(m_args_lock);
    //! True when the option has a text that names no usable path, which
    //! GetPathOption reads as the empty path.
    bool IsPathOptionUnusable(const std::string& name) const;
    //! True when some "-test" value equals `test_name` exactly.
    bool IsTestOptionEnabled(const std::string& test_name) const;

    // Where a refused value came from.

    /**
     * When the value that the lookups of the option `name` (with its '-')
     * read comes from a file (for a list option: when files give every one
     * of its values), the text a refusal of that value adds after its own,
     * naming the place and the way out: " (the member "maxmempool" of the
     * settings file <path>; change or remove that member)", " (the value
     * on line 3 of "<file>"; change or remove that line)". Empty when the
     * value comes from the command line, where the user typed it, so that
     * it is refused in its own words alone.
     */
    std::string ValueSourceNote(const std::string& name) const;
    /**
     * The notes of ValueSourceNote for every registered option that
     * the refusal text `text` names ("-maxmempool", "-debug=abc") and for
     * each of `options` (names with '-') that it names without the '-' as
     * a word of its own, in any case ("Prune configured ..."), each once and
     * never one `text` already holds; none when `text` names the settings
     * file by its path already (the refusal of a member's kind), nor a
     * configuration file's note when `text` names that file. `options` are
     * those the caller's check reads: a word of a text is no option name
     * elsewhere.
     */
    std::string ValueSourceNotes(std::string_view text, const std::vector<std::string>& options = {}) const;

    // Values set by the program; forced values outrank every other source
    // and are never written to a file.

    //! Forces `value` unless the option already has a value (a negation
    //! counts); returns whether it did.
    bool SetDefaultOption(const std::string& name, const std::string& value);
    bool SetDefaultBoolOption(const std::string& name, bool value);
    //! Forces `value`, replacing an earlier forced value.
    void ForceSetOption(const std::string& name, const std::string& value);

    /**
     * The help text: every registered option by category in category order
     * and name order, each under its heading; DEBUG_HELP options and the
     * "Wallet debugging/testing options:" heading only with -help-debug;
     * COMMAND_OPTIONS options only under the commands that allow them;
     * HIDDEN options never.
     */
    std::string BuildHelpText() const;

    //! Logs every configuration, settings-file and command-line value at
    //! info level, sensitive ones as "****", the others as
    //! common::LoggedSettingValue shows them.
    void LogArgs() const;

    // Network choice and sections.

    /**
     * The network chosen by -regtest, -signet, -testnet, -testnet4 (network
     * sections not consulted, negations skipped) or -chain; a -chain name
     * that is no built-in network is returned as text. Throws
     * std::runtime_error when more than one is given.
     */
    std::variant<ChainType, std::string> GetChainChoice() const;
    //! The chosen network's name, or the -chain text itself.
    std::string GetChainName() const;
    //! The chosen network; throws std::runtime_error "Unknown chain %s." for
    //! a name that is no built-in network.
    ChainType GetChainTypeOrThrow() const;
    //! Makes the configuration section `network` apply.
    void SelectNetworkSection(const std::string& network);
    //! The section records whose name is no network name, in reading order.
    std::list<ConfigSectionRecord> GetUnknownSections() const;
    //! Network-only options (with '-') set only in the default section, which
    //! the selected network other than main therefore ignores.
    std::set<std::string> GetDefaultSectionOnlyOptions() const;
    //! The places (" on line 3 of "<file>"") of the configuration values of
    //! `name` (with its "-") in the default section that count, in order;
    //! empty when any is no file's.
    std::vector<std::string> DefaultSectionValuePlaces(const std::string& name) const;

    // Configuration file.

    //! The configuration file in use; stops the program when none is stored.
    fs::path GetConfigFilePath() const;
    //! The configuration file in use; none while none is stored.
    std::optional<fs::path> ConfigFilePathIfStored() const;
    //! The files that the last ReadConfigFiles read as included files,
    //! resolved, in reading order; each one is read at every start.
    std::vector<fs::path> IncludedConfigFilePaths() const;
    //! Stores the configuration file path; a second call stops the program.
    void SetConfigFilePath(fs::path path);

    // Directories. A -datadir or -blocksdir that is no existing directory
    // gives the empty path, and nothing is cached.

    //! The cached base (`net_specific` false) or network data directory,
    //! computed first when needed; creates nothing. The caller holds the lock.
    fs::path ComputeDataDir(bool net_specific) const EXCLUSIVE_LOCKS_REQUIRED(m_args_lock);
    //! The block-files directory GetBlocksDir gives, made of the options
    //! alone; empty for a -blocksdir that names no existing folder. The
    //! caller holds the lock.
    fs::path ComputeBlocksDir() const EXCLUSIVE_LOCKS_REQUIRED(m_args_lock);
    fs::path GetBaseDataDir() const;
    fs::path GetNetworkDataDir() const;
    //! The block-files directory, created with its parents. Throws the file
    //! system's error for a -blocksdir that is set but empty, negated or a
    //! text that names no usable path.
    fs::path GetBlocksDir() const;
    //! The block-files directory GetBlocksDir gives, without making it or
    //! any folder on its way: for the checks of the place before the start
    //! makes anything there. Empty for a -blocksdir that names no existing
    //! folder; throws as GetBlocksDir does.
    fs::path BlocksDirPath() const;
    //! Forgets the cached directories, and the settings file pinned in them.
    void ResetDataDirCache() const;

    // Configuration files.

    /**
     * Reads the configuration file (-conf, default "zarnock.conf" in the base
     * data directory) and the "includeconf" files its network section and
     * its default section name, one level deep, replacing all earlier
     * configuration values. Unregistered names are warnings with
     * `ignore_invalid_keys`, errors otherwise. False with `error` set on
     * failure; values read before it stay. Throws the file system's errors
     * and the network choice's errors.
     */
    bool ReadConfigFiles(std::string& error, bool ignore_invalid_keys = false);
    /**
     * Parses one configuration stream and stores its values under their
     * sections; section records are labelled with `filepath`, and the values'
     * places for the refusals of their values with `read_path` (the path the
     * file was read at; `filepath` when empty).
     */
    bool ReadConfigStream(std::istream& stream, const std::string& filepath, std::string& error,
                          bool ignore_invalid_keys = false, const std::string& read_path = {});
    //! Replaces the configuration values with those of `text`; unregistered
    //! names are errors. Touches neither the file path nor includes.
    bool ReadConfigText(const std::string& text);

    // Settings file.

    /**
     * False when settings files are disabled (-nosettings). Otherwise stores,
     * when `filepath` is given, the settings file's path: -settings (default
     * "settings.json") with ".bak" for the backup and then ".tmp" for the
     * temporary variant, relative to the network data directory.
     */
    bool ResolveSettingsPath(fs::path* filepath = nullptr, bool temp = false, bool backup = false) const;
    /**
     * Replaces the read-write settings with the settings file's content;
     * true without reading when settings files are disabled. Errors go to
     * `errors`, or to the log when it is null.
     */
    bool ReadSettingsFile(std::vector<std::string>* errors = nullptr);
    /**
     * The same, for the file the start-up checks looked at, of identity
     * `checked` (none: absent): a read that finds another file there (the
     * name re-pointed in between) fails with the text of
     * SettingsFileChangedAtStart, and nothing is taken from it.
     */
    bool ReadSettingsFile(std::vector<std::string>* errors,
                          const std::optional<compat::FileIdentity>& checked);
    /**
     * Writes the read-write settings into a new file of this save alone
     * (without a name until it is complete, where the file system allows),
     * forced to disk, and puts it in place of the settings file (or its
     * backup variant) in one step, so that the old file stays whole until
     * the new one is complete. Only the entry judged before the write is
     * replaced, by its identity; anything put at the names meanwhile stays.
     * Errors go to `errors`, or to the log. Throws std::logic_error when
     * settings files are disabled.
     */
    bool SaveSettingsFile(std::vector<std::string>* errors = nullptr, bool backup = false) const;
    /**
     * From now on the settings file is `file` (the file -settings reached
     * when its lock was taken beside it), whatever its name later leads to,
     * and a save replaces it only while the entry there is a regular file
     * that is the one found now or written since (by identity), or absent.
     */
    void PinSettingsFile(const fs::path& file);
    /**
     * The refusal of the start when the file pinned (PinSettingsFile) is not
     * the one ReadSettingsFile read, or lies in another folder: a link on
     * the way was re-pointed, or the file replaced, in between, and a save
     * would replace a file whose content this node never read. None when
     * they agree or nothing was pinned; every later save is refused too.
     */
    std::optional<std::string> SettingsFileChangedAtStart() const;
    /**
     * Runs `fn` with the settings record under the options lock, so that a
     * read-modify-write of a stored setting is one step. `fn` must not call
     * back into this object.
     */
    template <typename Fn>
    decltype(auto) LockSettings(Fn&& fn)
    {
        LockGuard lock{m_args_lock};
        return fn(m_store);
    }

protected:
    struct OptionInfo {
        //! The registered name from its first '=' on ("=<dir>"), or empty.
        std::string help_param;
        std::string help_text;
        unsigned int flags{0};
    };

    /**
     * Appends the "includeconf" values of a configuration section from
     * position `skip` on, and after its last negation, to `names`; returns
     * the number of values the section holds; with `places`, where each
     * value appended stands (" on line 2 of \"<file>\"", or empty).
     */
    size_t CollectIncludeNames(const std::string& section, size_t skip, std::vector<std::string>& names,
                               std::vector<std::string>* places = nullptr) const;
    //! Reads the files that the main configuration file includes.
    bool ReadIncludedConfigFiles(std::string& error, bool ignore_invalid_keys);
    //! Runs the option value check (SetOptionValueCheck) on one value;
    //! false with `error` set when it refuses the value.
    bool CheckOptionValue(const std::string& name, unsigned int flags, std::string_view value,
                          bool in_config_file, std::string& error) const
        EXCLUSIVE_LOCKS_REQUIRED(m_args_lock);
    //! ReadSettingsFile, comparing the file read with `checked` when `check`.
    bool ReadSettingsFile(std::vector<std::string>* errors,
                          const std::optional<compat::FileIdentity>& checked, bool check);
    //! GetPathOptionNoLock, or nothing for a text that names no usable path.
    std::optional<fs::path> ReadPathOptionNoLock(const std::string& name, const fs::path& def) const EXCLUSIVE_LOCKS_REQUIRED(m_args_lock);
    //! Whether default-section values apply to `name` on the selected network.
    bool DefaultSectionApplies(const std::string& name) const EXCLUSIVE_LOCKS_REQUIRED(m_args_lock);
    void logArgsPrefix(const std::string& prefix, const std::string& section,
                       const std::map<std::string, std::vector<UniValue>>& args) const
        EXCLUSIVE_LOCKS_REQUIRED(m_args_lock);

    //! Guards every member below. Tests read the members directly, so the
    //! members carry no GUARDED_BY yet; the helpers that expect the lock say so.
    mutable Mutex m_args_lock;
    common::SettingsStore m_store;
    std::vector<std::string> m_command_words;
    std::string m_network_section;
    std::set<std::string> m_network_section_only;
    std::map<OptionsCategory, std::map<std::string, OptionInfo>> m_registered;
    std::optional<unsigned int> m_fallback_flags;
    std::map<std::string, std::set<std::string>> m_command_options;
    OptionValueCheck m_value_check;
    bool m_any_command{true};
    std::list<ConfigSectionRecord> config_section_records;
    //! Where each value of the configuration files' sections was read, in
    //! the order of m_store.config_sections' values: " on line 3 of
    //! "<file>"" (empty for text that is no file's).
    std::map<std::string, std::map<std::string, std::vector<std::string>>> m_config_value_places;
    //! The settings file as pinned at start (PinSettingsFile), and the
    //! identity of the file last found or written there (none: absent).
    //! Forgotten with the data folder's cache (ResetDataDirCache).
    mutable std::optional<fs::path> m_settings_file;
    mutable std::optional<compat::FileIdentity> m_settings_identity;
    //! The settings file as ReadSettingsFile found it: the identity of the
    //! file read (none: absent) and of the folder its name reached; kept
    //! across ResetDataDirCache, as the values read stay too; forgotten with
    //! the options (ClearOptions).
    struct SettingsFileRead
    {
        std::optional<compat::FileIdentity> file;
        std::optional<compat::FileIdentity> folder;
        //! The path read, as the errors name it.
        fs::path path;
    };
    std::optional<SettingsFileRead> m_settings_read;
    //! Set when the file pinned is not the one read (SettingsFileChangedAtStart).
    mutable std::optional<std::string> m_settings_changed;
    std::optional<fs::path> m_config_path;
    std::vector<fs::path> m_included_config_paths;
    mutable fs::path m_cached_blocks_dir;
    mutable fs::path m_cached_base_datadir;
    mutable fs::path m_cached_network_datadir;
};

/** Overwrites, in argv itself, the values of the password options on the
 *  command line (-rpcpassword and -torpassword, in every form
 *  ArgsManager::ParseCommandLine reads: any case, "--" or "/" for "-"),
 *  keeping their names, so that once parsed they are no longer readable from
 *  outside the process. Looks at the options only, before the first word
 *  that is none, as the parser does; the command's words are the caller's. */
void BlankPasswordArguments(int argc, char* argv[]);

/** The command line to parse: main's `argv` as the process was started.
 *  The program's first constructor copies it and blanks the password values
 *  of main's `argv` in place (BlankPasswordArguments) before anything else
 *  of the program runs, so that they are readable from outside only for the
 *  moment between the start of the program and its first instruction. The
 *  copy holds them for the parse; `argv` itself when no copy was made. */
char** StartArguments(int argc, char* argv[]);

//! The heading of a category in the help text ("Options:"); empty for
//! COMMAND_OPTIONS and HIDDEN.
std::string OptionsCategoryHeading(OptionsCategory category);

//! Registers "-help" and the hidden "-h" and "-?".
void RegisterHelpOptions(ArgsManager& args);

//! True when "-?", "-h", "-help" or "-help-debug" is set (also negated).
bool IsHelpRequested(const ArgsManager& args);

//! The heading followed by an empty line.
std::string FormatHelpHeading(const std::string& heading);

/**
 * One entry: the name and help parameter indented by 2 (7 when `nested`,
 * for an option under its command), then the help text on the next line
 * indented by 7 (12) and wrapped to 72 (67) columns, then an empty line.
 */
std::string FormatHelpOption(const std::string& name, const std::string& help_param, const std::string& help_text,
                             bool nested = false);

//! The default base data directory: "Vornalith" in the user's data folder
//! (created when missing), or an empty path when that folder is unknown,
//! not absolute or cannot be created; `why`, when given, then gets what was
//! tried and why it failed.
fs::path DefaultDataDirectory(std::string* why = nullptr);

//! True when -datadir names an existing directory (a text that names no
//! usable path names none), or is unset and the default data directory
//! can be found.
bool DataDirOptionIsValid(const ArgsManager& args);

//! True when -datadir names something that is there but is no directory (a
//! file, say).
bool DataDirOptionNamesNonDirectory(const ArgsManager& args);

//! The error for a -datadir that DataDirOptionIsValid refuses, with the
//! option's text: "Specified data directory \"%s\" is not a directory."
//! when DataDirOptionNamesNonDirectory, "Specified data directory \"%s\"
//! does not exist." otherwise; without -datadir, what the lookup of the
//! default one tried and the advice to give -datadir.
bilingual_str DataDirOptionError(const ArgsManager& args);

//! Appends `errors` to `error_out` when given; logs each as a warning
//! otherwise.
void SaveErrors(std::vector<std::string> errors, std::vector<std::string>* error_out);

//! The process-wide option registry, built before `main` runs.
extern ArgsManager gArgs;

#endif // ZARNOCK_COMMON_OPTIONS_ARGS_H
