// The kinds of value the node's options take, and the check of the settings
// file's members against them, made at start-up before any value is used.
#ifndef ZARNOCK_COMMON_OPTIONS_SETTING_KINDS_H
#define ZARNOCK_COMMON_OPTIONS_SETTING_KINDS_H

#include <util/files/fs.h>
#include <util/json/univalue.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace common {

//! What the lookups of one option can read from a settings-file value.
enum class SettingKind {
    //! One text: a string, a number or a boolean.
    TEXT,
    //! A boolean, or a string read as a number.
    BOOLEAN,
    //! A whole number of 64 bits, a boolean, or a string read as a number.
    INTEGER,
    //! A whole number of 32 bits, a boolean, or a string read as a number.
    INTEGER32,
    //! A list: a string, a boolean, or an array of strings and booleans.
    LIST,
    //! An option read both as one text and as a list: a string or a
    //! boolean (one text cannot be an array, a list element no number).
    TEXT_LIST,
    //! A list of names (the wallets to load): a string, an array of strings,
    //! or false for none.
    NAME_LIST,
    //! A port number from 1 to 65535: a whole number or a string of decimal
    //! digits. No boolean: the port checks read true as the port 1 and a
    //! negation as the port 0.
    PORT,
    //! A path: a string, or false for none (a number, or true read as "1",
    //! is no path a user means).
    PATH,
};

//! The kind of value the option of a setting name (without '-') takes.
SettingKind KindOfSetting(std::string_view name);

//! What the error says an option of the kind takes.
std::string SettingKindText(SettingKind kind);

//! What the error says a value is ("an object", "the number 1.5"...);
//! never the value's text, which may be anything a user pasted.
std::string DescribeSettingValue(const UniValue& value);

//! True when every lookup of an option of the kind can read `value`.
bool SettingFitsKind(const UniValue& value, SettingKind kind);

/**
 * The first member of `values` (the settings file at `path`) whose option is
 * registered (`is_option` says) and whose value that option cannot take:
 * an error naming the file, the member and what its option takes. None when
 * every member fits.
 */
template<typename IsOption>
std::optional<std::string> CheckSettingsFileValues(const fs::path& path,
                                                   const std::map<std::string, UniValue>& values,
                                                   IsOption&& is_option);

//! The error for a member whose option the settings file cannot set (it is
//! read, or it settles where the settings file is, before the settings file
//! is read: -conf, -datadir, -settings), or none.
std::optional<std::string> SettingNotInSettingsFileError(const fs::path& path, const std::string& name);

//! The error text for one member that does not fit its option's kind. The
//! member's name is shown whole: only registered option names come here.
std::string SettingMisfitError(const fs::path& path, const std::string& name, const UniValue& value,
                               SettingKind kind);

template<typename IsOption>
std::optional<std::string> CheckSettingsFileValues(const fs::path& path,
                                                   const std::map<std::string, UniValue>& values,
                                                   IsOption&& is_option)
{
    for (const auto& [name, value] : values) {
        if (!is_option(name)) continue;
        if (auto error{SettingNotInSettingsFileError(path, name)}) return error;
        const SettingKind kind{KindOfSetting(name)};
        if (!SettingFitsKind(value, kind)) return SettingMisfitError(path, name, value, kind);
    }
    return std::nullopt;
}

} // namespace common

#endif // ZARNOCK_COMMON_OPTIONS_SETTING_KINDS_H
