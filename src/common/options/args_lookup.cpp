// Option lookups: merged values, typed conversions, values the program sets
// itself, and the start-up log of all values.
#include <common/options/args.h>

#include <common/options/logged_values.h>
#include <common/options/settings.h>
#include <common/script/quoted_input.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/names/chaintype.h>

#include <algorithm>

bool ArgsManager::DefaultSectionApplies(const std::string& name) const
{
    return m_network_section == ChainTypeName(ChainType::Main) || !m_network_section_only.contains(name);
}

UniValue ArgsManager::GetMergedSetting(const std::string& name) const
{
    LockGuard lock{m_args_lock};
    return GetMergedSettingNoLock(name);
}

UniValue ArgsManager::GetMergedSettingNoLock(const std::string& name) const
{
    return common::ResolveSetting(m_store, m_network_section, OptionSettingName(name),
                                  /*ignore_default_section=*/!DefaultSectionApplies(name),
                                  /*ignore_nonpersistent=*/false, /*chain_type_lookup=*/false);
}

UniValue ArgsManager::GetUserSetting(const std::string& name) const
{
    LockGuard lock{m_args_lock};
    const std::string setting{OptionSettingName(name)};
    if (!m_store.forced_values.contains(setting)) {
        return common::ResolveSetting(m_store, m_network_section, setting,
                                      /*ignore_default_section=*/!DefaultSectionApplies(name),
                                      /*ignore_nonpersistent=*/false, /*chain_type_lookup=*/false);
    }
    common::SettingsStore store{m_store};
    store.forced_values.erase(setting);
    return common::ResolveSetting(store, m_network_section, setting,
                                  /*ignore_default_section=*/!DefaultSectionApplies(name),
                                  /*ignore_nonpersistent=*/false, /*chain_type_lookup=*/false);
}

std::vector<UniValue> ArgsManager::GetAllSettingValues(const std::string& name) const
{
    LockGuard lock{m_args_lock};
    return common::ResolveSettingsList(m_store, m_network_section, OptionSettingName(name),
                                       /*ignore_default_section=*/!DefaultSectionApplies(name));
}

UniValue ArgsManager::GetPersistentSetting(const std::string& name) const
{
    LockGuard lock{m_args_lock};
    return common::ResolveSetting(m_store, m_network_section, name,
                                  /*ignore_default_section=*/!DefaultSectionApplies('-' + name),
                                  /*ignore_nonpersistent=*/true, /*chain_type_lookup=*/false);
}

bool ArgsManager::IsOptionSet(const std::string& name) const
{
    return !GetMergedSetting(name).is_null();
}

bool ArgsManager::IsOptionNegated(const std::string& name) const
{
    return common::IsNegated(GetMergedSetting(name));
}

std::optional<std::string> ArgsManager::GetStringOptionIfSet(const std::string& name) const
{
    const UniValue value{GetMergedSetting(name)};
    // A secret negated ("-norpcpassword", "rpcpassword": false in the
    // settings file) means none is given: read as text it would be the
    // password "0" (or "1" after "=0"), which anyone can guess.
    if (value.is_bool()) {
        const auto flags{LookupOptionFlags(name)};
        if (flags && (*flags & ArgsManager::SENSITIVE_VALUE)) return std::nullopt;
    }
    return common::SettingAsString(value);
}

std::string ArgsManager::GetStringOption(const std::string& name, const std::string& def) const
{
    return GetStringOptionIfSet(name).value_or(def);
}

std::optional<bool> ArgsManager::GetBoolOptionIfSet(const std::string& name) const
{
    return common::SettingAsBool(GetMergedSetting(name));
}

bool ArgsManager::GetBoolOption(const std::string& name, bool def) const
{
    return common::SettingAsBoolOr(GetMergedSetting(name), def);
}

std::vector<std::string> ArgsManager::GetStringOptionList(const std::string& name) const
{
    std::vector<std::string> result;
    for (const UniValue& value : GetAllSettingValues(name)) {
        // Numbers and arrays throw the type error of get_str.
        result.push_back(value.is_bool() ? (value.read_bool() ? "1" : "0") : value.get_str());
    }
    return result;
}

fs::path ArgsManager::GetPathOption(const std::string& name, const fs::path& def) const
{
    LockGuard lock{m_args_lock};
    return GetPathOptionNoLock(name, def);
}

fs::path ArgsManager::GetPathOptionNoLock(const std::string& name, const fs::path& def) const
{
    return ReadPathOptionNoLock(name, def).value_or(fs::path{});
}

bool ArgsManager::IsPathOptionUnusable(const std::string& name) const
{
    LockGuard lock{m_args_lock};
    return !ReadPathOptionNoLock(name, {});
}

std::optional<fs::path> ArgsManager::ReadPathOptionNoLock(const std::string& name, const fs::path& def) const
{
    const UniValue value{GetMergedSettingNoLock(name)};
    if (common::IsNegated(value)) return fs::path{};
    const std::string text{common::SettingAsStringOr(value, "")};
    if (text.empty()) return def;
    std::optional<fs::path> given;
    try {
        given = fs::path{text};
    } catch (const fs::filesystem_error&) {
        // Text from the command line or a file that is no path of ours.
        return std::nullopt;
    }
    const fs::path path{given->lexically_normal()};
    // A trailing separator leaves an empty file name; drop it.
    return path.has_filename() ? path : fs::path{path.parent_path()};
}

bool ArgsManager::IsTestOptionEnabled(const std::string& test_name) const
{
    const std::vector<std::string> tests{GetStringOptionList("-test")};
    return std::find(tests.begin(), tests.end(), test_name) != tests.end();
}

bool ArgsManager::SetDefaultOption(const std::string& name, const std::string& value)
{
    LockGuard lock{m_args_lock};
    if (!GetMergedSettingNoLock(name).is_null()) return false;
    m_store.forced_values[OptionSettingName(name)] = UniValue{value};
    return true;
}

bool ArgsManager::SetDefaultBoolOption(const std::string& name, bool value)
{
    return SetDefaultOption(name, value ? "1" : "0");
}

void ArgsManager::ForceSetOption(const std::string& name, const std::string& value)
{
    LockGuard lock{m_args_lock};
    m_store.forced_values[OptionSettingName(name)] = UniValue{value};
}

void ArgsManager::LogArgs() const
{
    LockGuard lock{m_args_lock};
    for (const auto& [section, args] : m_store.config_sections) {
        logArgsPrefix("Config file arg:", section, args);
    }
    for (const auto& [name, value] : m_store.rw_settings) {
        const auto flags{GetOptionFlags('-' + name)};
        // A member that names no option may be a mistyped secret's: its
        // value is named by its length only, and its name as a word.
        const std::string shown{!flags ? NameByLength(value.is_string() ? value.get_str() : value.to_json())
                                : (*flags & ArgsManager::SENSITIVE_VALUE)
                                    ? std::string{"****"}
                                    : common::LoggedSettingValue(name, value)};
        // Its name as the warning that ignores it shows it: a pasted
        // password may be the name itself.
        LogAtInfo("Setting file arg: %s = %s\n",
                  flags ? common::QuoteSettingName(name) : ShownUnknownConfigName(name), shown);
    }
    logArgsPrefix("Command-line arg:", "", m_store.command_line_values);
}

void ArgsManager::logArgsPrefix(const std::string& prefix, const std::string& section,
                                const std::map<std::string, std::vector<UniValue>>& args) const
{
    // A section's name is whatever the configuration file put in brackets.
    const std::string section_text{section.empty() ? std::string{}
                                                   : "[" + QuoteWord(section, InputQuotes::Bare) + "] "};
    for (const auto& [name, values] : args) {
        const auto flags{GetOptionFlags('-' + name)};
        if (!flags) continue;
        for (const UniValue& value : values) {
            const bool sensitive{(*flags & ArgsManager::SENSITIVE_VALUE) != 0};
            LogAtInfo("%s %s%s=%s\n", prefix, section_text, QuoteWord(name, InputQuotes::Bare),
                      sensitive ? std::string{"****"} : common::LoggedSettingValue(name, value));
        }
    }
}
