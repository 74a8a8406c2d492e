// The registry half of the option registry and the command line.
#include <common/options/args.h>

#include <common/options/secret_option_words.h>
#include <common/options/settings.h>
#include <common/rpc/keyplaces.h>
#include <common/rpc/paramconversion.h>
#include <common/script/quoted_input.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/names/chaintype.h>
#include <util/strings/strencodings.h>
#include <util/strings/string.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

ArgsManager gArgs;

std::string OptionSettingName(const std::string& name)
{
    return name.starts_with('-') ? name.substr(1) : name;
}

KeyInfo MakeKeyInfo(std::string key)
{
    KeyInfo result;
    const size_t dot{key.find('.')};
    if (dot != std::string::npos) {
        result.section = key.substr(0, dot);
        key.erase(0, dot + 1);
    }
    if (key.size() >= 2 && key.starts_with("no")) {
        key.erase(0, 2);
        result.negated = true;
    }
    result.name = std::move(key);
    return result;
}

std::optional<UniValue> InterpretValue(const KeyInfo& key, const std::string* value, unsigned int flags,
                                       std::string& error)
{
    if (key.negated) {
        if (flags & ArgsManager::NO_NEGATION) {
            error = tinyformat::FormatToString("Negating of -%s is meaningless and therefore forbidden", key.name);
            return std::nullopt;
        }
        // A secret option negated with a value ("-norpcpassword=Hq7Z") is
        // a password typed after a slip: read as a double negative it would
        // set the secret to "1". Refused, its value not shown.
        if ((flags & ArgsManager::SENSITIVE_VALUE) && value != nullptr && !value->empty() && *value != "0" &&
            *value != "1") {
            error = tinyformat::FormatToString("Negating of -%s takes no value but 0 or 1: the value given "
                                               "(%s) is not shown, as it may be the "
                                               "secret; write -%s=<value> to set it",
                                               key.name, NameByLength(*value), key.name);
            return std::nullopt;
        }
        // -nofoo=0 reads as "not not foo". The value is any text whose
        // integer value is 0: a secret option's is hidden as the start-up
        // list of options hides it.
        if (value != nullptr && !value->empty() && ParseDecimalSaturating<int>(*value) == 0) {
            LogAtWarning("Parsed potentially confusing double-negative -%s=%s", key.name,
                         (flags & ArgsManager::SENSITIVE_VALUE) ? std::string{"****"}
                                                                : QuoteInput(*value, InputQuotes::Bare));
            return UniValue{true};
        }
        return UniValue{false};
    }
    if (value == nullptr) {
        if (flags & ArgsManager::VALUE_REQUIRED) {
            error = tinyformat::FormatToString(
                "Can not set -%s with no value. Please specify value with -%s=value.", key.name, key.name);
            return std::nullopt;
        }
        return UniValue{""};
    }
    return UniValue{*value};
}

namespace {

//! Pieces of the names of options whose value is a secret or grants access.
constexpr std::array<std::string_view, 6> SECRET_OPTION_PIECES{"pass",   "pwd",    "psw",
                                                               "secret", "phrase", "auth"};

/** A command-line word that names no option, as its error shows it: the
 *  leading "-", "--" or "/" as typed, the name (section prefix included)
 *  through QuoteSettingName, as the user typed it and may have pasted
 *  anything there, a private key with a stray "." in its middle too, and
 *  the value by its length only, whatever its
 *  length: the value of a mistyped -rpcpassword is a password. A name the
 *  registry knows, refused for its section prefix, is the program's text and
 *  reads as typed. The key check runs over the whole word first: a key's
 *  text may have the "=" in its middle ("-<30 characters of it>=<the
 *  rest>"), and the name cut at the "=" would show the key's first part,
 *  short enough to pass as a word. The name of a word holding a key is
 *  named by its length too, unless it holds the key by itself (a word too
 *  long to show, named by its length below), or the value holds the key by
 *  itself and the name has no capital letter: the key is then the value's,
 *  named by its length, and the name reads as an option's name typed in
 *  lower case ("-unknown=<key>" still names "-unknown"). So is a name that reads
 *  as a passphrase given by name ("-password:hunter2") and names no known
 *  option; a plain mistyped
 *  one ("-rpcpasword") is named. */
/** Whether the unknown option `typed` (its name `name`, in lower case) has
 *  no "=" and a name holding a piece of a word for a secret
 *  ("-rpcpasswdhunter2", "-passwordhunter2", "-rpcauthuser:salt"): its "="
 *  forgotten, what follows the piece may be the password. A mistyped name
 *  written with its "=" is shown, its value by length. */
bool HoldsSecretRunIn(std::string_view typed, std::string_view name)
{
    if (typed.find('=') != std::string_view::npos) return false;
    return std::any_of(SECRET_OPTION_PIECES.begin(), SECRET_OPTION_PIECES.end(),
                       [&](std::string_view piece) { return name.find(piece) != std::string_view::npos; });
}

std::string ShownOptionWord(std::string_view typed, bool known_name, std::string_view secret_option = {},
                            bool hide_name = false, const std::optional<SecretOptionStart>& secret_start = {})
{
    const size_t dashes{typed.starts_with("--") ? 2u : 1u};
    const size_t eq{typed.find('=')};
    const std::string_view name{typed.substr(dashes, eq == std::string_view::npos ? eq : eq - dashes)};
    const std::string_view value{eq == std::string_view::npos ? std::string_view{} : typed.substr(eq + 1)};
    // A secret option's name run into more ("-rpcpasswordhunter2", its "="
    // forgotten): the rest is its value, shown by its length only.
    if (!secret_option.empty()) {
        return std::string{typed.substr(0, dashes)} + std::string{secret_option} +
               NameByLength(typed.substr(dashes + secret_option.size()));
    }
    const bool without_capitals{
        std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })};
    // A name holding the key by itself is a word too long to show: the
    // quoting below names it (or its part after a section) by its length.
    const bool key_needs_name{HoldsPrivateKey(typed) && !HoldsPrivateKey(name) &&
                              !(without_capitals && HoldsPrivateKey(value))};
    std::string shown{typed.substr(0, dashes)};
    if (key_needs_name || hide_name || (!known_name && ReadsAsPassphraseGivenByName(name))) {
        shown += NameByLength(name);
    } else if (secret_start) {
        // A name shown as typed would show the value run into it.
        return ShownSecretOptionWord(typed, *secret_start);
    } else if (const size_t dot{name.find('.')}; known_name && dot != std::string_view::npos) {
        shown += QuoteWord(name.substr(0, dot), InputQuotes::Bare);
        shown += name.substr(dot);
    } else if (const size_t end{NameEndAtBlank(name)};
               end != std::string_view::npos && !HoldsPrivateKey(typed) &&
               common::QuoteSettingName(name).find(name.substr(0, end)) != std::string::npos) {
        // A value typed after a blank or ":" ("-a Zm9vYmFy=", "-rpcpv 7391")
        // is shown by its length, whatever the name: the name alone tells
        // no password from an ordinary value. A key split so, and a name
        // too long to show, are named by their length whole, below; a
        // name that begins so (after
        // a network's prefix) is all named by its length.
        const size_t dot{name.find('.')};
        const size_t start{dot < end && ChainTypeFromName(name.substr(0, dot)) ? dot + 1 : 0};
        if (end == start) {
            shown += std::string{name.substr(0, start)} + NameByLength(name.substr(start));
        } else {
            return shown + common::QuoteSettingName(name.substr(0, end)) +
                   NameByLength(typed.substr(dashes + end));
        }
    } else if (const size_t odd{OddNameCharacter(name)};
               !known_name && odd != std::string_view::npos && odd > 0 && !HoldsPrivateKey(typed) &&
               common::QuoteSettingName(name).find(name.substr(0, odd)) != std::string::npos) {
        // A character no option's name holds (a look-alike "=", ":" or
        // blank, "@", a line break): what follows may be a value typed
        // after it, a password say, and is shown by its length only. A
        // key, or a name too long to show, is named by its length whole,
        // below.
        return shown + common::QuoteSettingName(name.substr(0, odd)) +
               NameByLength(typed.substr(dashes + odd));
    } else {
        shown += common::QuoteSettingName(name);
    }
    if (eq != std::string_view::npos && eq + 1 < typed.size()) {
        shown += "=" + NameByLength(value);
    } else if (eq != std::string_view::npos) {
        shown += "=";
    }
    return shown;
}

} // namespace

void ArgsManager::AddArg(const std::string& name, const std::string& help, unsigned int flags,
                         const OptionsCategory& cat)
{
    Assert((flags & ArgsManager::COMMAND) == 0);

    const size_t eq_index{name.find('=')};
    const std::string arg_name{name.substr(0, eq_index)};
    const std::string help_param{eq_index == std::string::npos ? std::string{} : name.substr(eq_index)};

    LockGuard lock{m_args_lock};
    if (cat != OptionsCategory::HIDDEN) {
        for (const auto& arg_map : m_registered) {
            if (arg_map.first == OptionsCategory::HIDDEN) continue;
            Assert(!arg_map.second.contains(arg_name));
        }
    }
    const auto ret{m_registered[cat].emplace(arg_name, OptionInfo{help_param, help, flags})};
    Assert(ret.second);
    if (flags & ArgsManager::NETWORK_SECTION_ONLY) m_network_section_only.insert(arg_name);
}

void ArgsManager::RegisterHiddenArgs(const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::HIDDEN);
    }
}

void ArgsManager::AddCommand(const std::string& cmd, const std::string& help, std::set<std::string> options)
{
    Assert(cmd.find('=') == std::string::npos);
    Assert(cmd.at(0) != '-');

    LockGuard lock{m_args_lock};
    m_any_command = false;
    const auto ret{m_registered[OptionsCategory::COMMANDS].emplace(cmd, OptionInfo{"", help, ArgsManager::COMMAND})};
    if (!options.empty()) {
        const auto& command_options{m_registered[OptionsCategory::COMMAND_OPTIONS]};
        const bool command_has_all_options_defined{std::all_of(
            options.begin(), options.end(), [&](const std::string& opt) { return command_options.contains(opt); })};
        Assert(command_has_all_options_defined);
        m_command_options.emplace(cmd, std::move(options));
    }
    Assert(ret.second);
}

std::optional<unsigned int> ArgsManager::GetOptionFlags(const std::string& name) const
{
    for (const auto& [category, options] : m_registered) {
        if (const auto it{options.find(name)}; it != options.end()) return it->second.flags;
    }
    return m_fallback_flags;
}

bool ArgsManager::IsNearOptionName(std::string_view key) const
{
    // The bare words a user tries for the password's option.
    for (const std::string_view word :
         {"password", "passwd", "passphrase", "pass", "pwd", "secret", "auth"}) {
        if (key == word) return true;
    }
    return IsWithinEditsOfOptionName(key, 2);
}

bool ArgsManager::IsWithinEditsOfOptionName(std::string_view key, size_t edits) const
{
    for (const auto& [category, options] : m_registered) {
        for (const auto& [name, info] : options) {
            const std::string_view bare{std::string_view{name}.substr(name.starts_with('-') ? 1 : 0)};
            const size_t longer{std::max(bare.size(), key.size())};
            if (longer - std::min(bare.size(), key.size()) > edits) continue;
            if (EditDistance(bare, key) <= edits) return true;
        }
    }
    return false;
}

std::string ArgsManager::SecretOptionRunInto(std::string_view key) const
{
    // Options whose value is a secret, or grants the RPC server's access.
    const auto secret{[](const std::string& name, unsigned int flags) {
        return (flags & SENSITIVE_VALUE) != 0 || name.find("auth") != std::string::npos ||
               name.find("pass") != std::string::npos;
    }};
    std::string longest;
    for (const auto& [category, options] : m_registered) {
        for (const auto& [name, info] : options) {
            // Registered names carry their "-".
            const std::string_view bare{std::string_view{name}.substr(1)};
            if (bare.size() <= longest.size() || key.size() <= bare.size() || !key.starts_with(bare))
                continue;
            if (secret(name, info.flags)) longest = bare;
        }
    }
    return longest;
}

std::string ArgsManager::SecretOptionOfWord(std::string_view typed) const
{
    if (!typed.starts_with('-') && !typed.starts_with('/')) return {};
    std::string key{ToLowerAscii(typed.substr(0, typed.find('=')))};
    key.erase(0, key.starts_with("--") ? 2 : 1);
    const KeyInfo keyinfo{MakeKeyInfo(key)};
    if (keyinfo.negated || !keyinfo.section.empty()) return {};
    const auto flags{GetOptionFlags('-' + keyinfo.name)};
    if (!flags || !(*flags & SENSITIVE_VALUE)) return {};
    return '-' + keyinfo.name;
}

std::string ArgsManager::ShownStrayWord(std::string_view word, std::string_view before) const
{
    LockGuard lock{m_args_lock};
    if (const std::string secret{SecretOptionOfWord(before)}; !secret.empty()) {
        return tinyformat::FormatToString("%s after %s (not shown: it may be its value; write %s=<value>)",
                                          NameByLength(word), secret, secret);
    }
    const std::string key{ToLowerAscii(word)};
    if (IsWithinEditsOfOptionName(key, SlipEditsAllowed(key.size()))) return QuoteInput(word);
    return NameByLength(word);
}

std::optional<unsigned int> ArgsManager::LookupOptionFlags(const std::string& name) const
{
    LockGuard lock{m_args_lock};
    return GetOptionFlags(name);
}

void ArgsManager::SetFallbackFlags(std::optional<unsigned int> flags)
{
    LockGuard lock{m_args_lock};
    m_fallback_flags = flags;
}

void ArgsManager::ClearOptions()
{
    LockGuard lock{m_args_lock};
    m_store = {};
    m_settings_read.reset();
    m_settings_changed.reset();
    m_registered.clear();
    m_command_options.clear();
    m_network_section_only.clear();
    config_section_records.clear();
    m_config_value_places.clear();
}

void ArgsManager::SetOptionValueCheck(OptionValueCheck check)
{
    LockGuard lock{m_args_lock};
    m_value_check = std::move(check);
}

bool ArgsManager::CheckOptionValue(const std::string& name, unsigned int flags, std::string_view value,
                                   bool in_config_file, std::string& error) const
{
    if (!m_value_check) return true;
    std::optional<std::string> refusal{m_value_check(name, flags, value, in_config_file)};
    if (!refusal) return true;
    error = std::move(*refusal);
    return false;
}

bool ArgsManager::CheckCommandOptions(const std::string& command, std::vector<std::string>* errors) const
{
    LockGuard lock{m_args_lock};
    const auto category{m_registered.find(OptionsCategory::COMMAND_OPTIONS)};
    if (category == m_registered.end()) return true;

    const auto allowed{m_command_options.find(command)};
    bool ok{true};
    for (const auto& [option, info] : category->second) {
        if (GetMergedSettingNoLock(option).is_null()) continue;
        if (allowed != m_command_options.end() && allowed->second.contains(option)) continue;
        if (errors) {
            errors->push_back(
                tinyformat::FormatToString("The %s option cannot be used with the '%s' command.", option, command));
        }
        ok = false;
    }
    return ok;
}

void ArgsManager::CheckSingleCliCommand() const
{
    LockGuard lock{m_args_lock};
    const auto category{m_registered.find(OptionsCategory::CLI_COMMANDS)};
    if (category == m_registered.end()) return;

    std::string names;
    size_t count{0};
    for (const auto& [option, info] : category->second) {
        if (GetMergedSettingNoLock(option).is_null()) continue;
        if (count++ > 0) names += ", ";
        names += option;
    }
    if (count > 1) throw std::runtime_error(tinyformat::FormatToString("Only one of %s may be specified.", names));
}

bool ArgsManager::ParseCommandLine(int argc, const char* const argv[], std::string& error)
{
    LockGuard lock{m_args_lock};
    m_store.command_line_values.clear();

    // The secret option written just before without its "=": a word after
    // it may be its value typed after a blank.
    std::string secret_before;
    for (int i = 1; i < argc; ++i) {
        // A lone "-" is refused as "--" is: it names no option, and ending
        // the options there would drop every one after it unseen.
        const std::string typed{argv[i]};
        const std::string secret_option_before{std::exchange(
            secret_before, typed.find('=') == std::string::npos ? SecretOptionOfWord(typed) : std::string{})};

        std::string key{typed};
        std::optional<std::string> value;
        if (const size_t eq{key.find('=')}; eq != std::string::npos) {
            value = key.substr(eq + 1);
            key.erase(eq);
        }
        key = ToLowerAscii(key);
        if (key.starts_with('/')) key[0] = '-';

        if (!key.starts_with('-')) {
            if (!m_any_command && m_command_words.empty()) {
                const auto flags{GetOptionFlags(key)};
                if (!flags || !(*flags & ArgsManager::COMMAND)) {
                    error = tinyformat::FormatToString("Invalid command %s", QuoteWord(typed));
                    return false;
                }
            }
            m_command_words.push_back(key);
            m_command_words.insert(m_command_words.end(), argv + i + 1, argv + argc);
            break;
        }

        // "--name" reads as "-name".
        if (key.size() >= 2 && key[1] == '-') key.erase(0, 1);
        key.erase(0, 1);

        const KeyInfo keyinfo{MakeKeyInfo(key)};
        const auto flags{GetOptionFlags('-' + keyinfo.name)};
        // Section prefixes belong to configuration files only.
        if (!flags || !keyinfo.section.empty()) {
            if (!secret_option_before.empty()) {
                error = tinyformat::FormatToString("Invalid parameter %s after %s written without its \"=\" "
                                                   "(not shown: it may be its value; "
                                                   "write %s=<value>)",
                                                   NameByLength(typed), secret_option_before,
                                                   secret_option_before);
                return false;
            }
            const std::string secret_option{flags ? std::string{} : SecretOptionRunInto(key)};
            // A name holding a piece of a secret's word that is no slip of
            // an option's name (nor the bare word) may have a password run
            // into it: shown by its length.
            const bool hide_name{!flags && HoldsSecretRunIn(typed, key) && !IsNearOptionName(key)};
            // A secret option's name, or a slip of it, with more run in
            // ("-rpcpaswordhunter2", "-rpcpassq8Zr=="): the rest is its
            // value. A slip written with its own "=" ("-rpcpasword=pw") is
            // named, its value by length.
            std::optional<SecretOptionStart> secret_start{
                flags || !secret_option.empty() ? std::nullopt : ReadSecretOptionStart(typed)};
            // A slip that cannot hold a run-in ("-rpcpasswrd", read as
            // "rpcpass" and "wrd" too) is named as typed, with its "=" or
            // alone; a longer one ("-rpcpassworQz") is cut after the name.
            if (secret_start && IsNamedSecretSlip(keyinfo.name)) secret_start.reset();
            // A short form read with a letter written for another is a
            // slip of the option's name that it is near ("-rpcbindx").
            if (secret_start && secret_start->substituted &&
                IsWithinEditsOfOptionName(keyinfo.name, SlipEditsAllowed(keyinfo.name.size()))) {
                secret_start.reset();
            }
            error = tinyformat::FormatToString(
                "Invalid parameter %s",
                ShownOptionWord(typed, flags.has_value(), secret_option, hide_name, secret_start));
            return false;
        }
        if (value && !CheckOptionValue(keyinfo.name, *flags, *value, /*in_config_file=*/false, error))
            return false;
        std::optional<UniValue> stored{InterpretValue(keyinfo, value ? &*value : nullptr, *flags, error)};
        if (!stored) return false;
        m_store.command_line_values[keyinfo.name].push_back(std::move(*stored));
    }

    // Only the negated form may reach the configuration includes from here.
    if (const auto* includes{common::FindSettingEntry(m_store.command_line_values, "includeconf")}) {
        const common::SettingsSpan span{*includes};
        if (!span.empty()) {
            error = "-includeconf cannot be used from commandline; -includeconf=" + span.begin()->to_json();
            return false;
        }
    }
    return true;
}

void BlankPasswordArguments(int argc, char* argv[])
{
    // Options whose values are passwords; -rpcauth holds a salted hash only.
    // Their negated forms too: a value typed there is refused, but it is
    // still the password typed after a slip.
    static constexpr std::string_view PASSWORD_OPTIONS[]{"-rpcpassword", "-torpassword", "-norpcpassword",
                                                         "-notorpassword"};
    for (int i = 1; i < argc; ++i) {
        const std::string_view typed{argv[i]};
        if (!(typed.starts_with('-') || typed.starts_with('/'))) break;
        const size_t eq{typed.find('=')};
        if (eq == std::string_view::npos) continue;
        // The key as the parser reads it: lower case, "/" and "--" for "-".
        std::string key{ToLowerAscii(typed.substr(0, eq))};
        key[0] = '-';
        if (key.starts_with("--")) key.erase(0, 1);
        if (std::find(std::begin(PASSWORD_OPTIONS), std::end(PASSWORD_OPTIONS), key) ==
            std::end(PASSWORD_OPTIONS)) {
            continue;
        }
        std::memset(argv[i] + eq + 1, 0, typed.size() - eq - 1);
    }
}

std::optional<CommandLineCommand> ArgsManager::ReadCommand() const
{
    LockGuard lock{m_args_lock};
    if (m_command_words.empty()) return std::nullopt;
    CommandLineCommand result;
    if (m_any_command) {
        result.args = m_command_words;
    } else {
        result.command = m_command_words.front();
        result.args.assign(m_command_words.begin() + 1, m_command_words.end());
    }
    return result;
}
