// How the start-up listing of options in the debug log shows a value. A key
// pasted as the value of an option that takes free text, or given to an
// option by mistake, must not reach the log whole, so each value is shown
// by what its option takes: paths, hosts and wallet names whole, words and
// numbers as the errors show a word, free text as the errors show input.
#ifndef ZARNOCK_COMMON_OPTIONS_LOGGED_VALUES_H
#define ZARNOCK_COMMON_OPTIONS_LOGGED_VALUES_H

#include <util/json/univalue.h>

#include <string>
#include <string_view>

namespace common {

//! What the listing may show of an option's value.
enum class LoggedValueKind {
    //! A path, a host or network address, or a wallet name: shown whole.
    WHOLE,
    //! A word from a known set, a number or a boolean: as QuoteWord shows it.
    WORD,
    //! Anything else (a command, a comment, hex data, a credential, a value of
    //! an option whose kind is not known): as QuoteInput shows it.
    FREE_TEXT,
};

//! The kind of value the option of a setting name (without '-') takes.
LoggedValueKind LoggedKindOfSetting(std::string_view name);

/**
 * The text of `value` (a stored value of the option `name`, setting name
 * without '-') as the listing shows it: its compact JSON text while the kind
 * allows, otherwise "<N characters>"; each element of an array on its own.
 */
std::string LoggedSettingValue(std::string_view name, const UniValue& value);

} // namespace common

#endif // ZARNOCK_COMMON_OPTIONS_LOGGED_VALUES_H
