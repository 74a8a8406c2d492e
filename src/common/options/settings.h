// Option values from their four sources, the rules that pick the value that
// counts, and the settings file that stores the values changed at run time.
//
// Everything here is plain data and stateless functions; the caller (the
// option registry) provides the locking.
#ifndef ZARNOCK_COMMON_OPTIONS_SETTINGS_H
#define ZARNOCK_COMMON_OPTIONS_SETTINGS_H

#include <compat/files.h>
#include <util/files/fs.h>
#include <util/json/univalue.h>
#include <util/strings/strencodings.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace common {

/**
 * The four sources of option values, keyed by setting name (the option name
 * without its leading '-'). A boolean false value is a negation.
 */
struct SettingsStore {
    //! Values the program sets for itself; never written to any file.
    std::map<std::string, UniValue> forced_values;
    //! Command-line values, in command-line order.
    std::map<std::string, std::vector<UniValue>> command_line_values;
    //! The read-write settings, loaded from and saved to the settings file.
    std::map<std::string, UniValue> rw_settings;
    //! Section name -> setting name -> values in file order; "" is the
    //! default section.
    std::map<std::string, std::map<std::string, std::vector<UniValue>>> config_sections;
};

//! Where a value comes from, in falling priority.
enum class SettingSource {
    Forced,
    CommandLine,
    SettingsFile,
    ConfigNetworkSection,
    ConfigDefaultSection,
};

//! True for a negated value (the boolean false).
bool IsNegated(const UniValue& value);

/**
 * A read-only view over one value or a list of values. Iteration starts
 * after the last negation, so values before a negation are never seen.
 * The viewed values must outlive the span.
 */
struct SettingsSpan {
    SettingsSpan() = default;
    explicit SettingsSpan(const UniValue& value) noexcept : data{&value}, size{1} {}
    explicit SettingsSpan(const std::vector<UniValue>& values) noexcept : data{values.data()}, size{values.size()}
    {}

    //! The first value after the last negation.
    const UniValue* begin() const { return data + negation_end(); }
    //! Past the last value.
    const UniValue* end() const { return data + size; }
    //! No values, or the last one is negated.
    bool empty() const { return size == 0 || last_negated(); }
    //! There are values and the last one is negated.
    bool last_negated() const { return size > 0 && IsNegated(data[size - 1]); }
    //! Position just past the last negated value; 0 when none is negated.
    size_t negation_end() const;

    const UniValue* data{nullptr};
    size_t size{0};
};

/**
 * The effective value of one setting, null when no source supplies one.
 * `section` names the selected network's section ("" skips it).
 * - `ignore_default_section`: default-section values are not used, but a
 *   negation there still applies.
 * - `ignore_nonpersistent`: forced and command-line values are not used.
 * - `chain_type_lookup`: negations are skipped and the last configuration
 *   value of a section counts (the choice of network).
 * A higher source wins; on the command line the last value wins, within a
 * configuration section the first one (except for the chain-type lookup).
 * `source_out`, when given, gets the source of the value (none for null).
 */
UniValue ResolveSetting(const SettingsStore& store, const std::string& section, const std::string& name,
                        bool ignore_default_section, bool ignore_nonpersistent, bool chain_type_lookup,
                        std::optional<SettingSource>* source_out = nullptr);

/**
 * Every value of one setting, in source priority order; array values give
 * their elements. A forced value or a negation stops the later
 * non-configuration sources; the configuration sections are still added
 * unless an earlier span ended negated while the list was empty.
 * `sources_out`, when given, gets the sources that gave values to the list.
 */
std::vector<UniValue> ResolveSettingsList(const SettingsStore& store, const std::string& section,
                                          const std::string& name, bool ignore_default_section,
                                          std::set<SettingSource>* sources_out = nullptr);

/**
 * True when the default section holds a non-empty list for the name and no
 * other source (forced, command line, settings file, the network section)
 * holds a non-empty span for it.
 */
bool OnlyInDefaultSection(const SettingsStore& store, const std::string& section, const std::string& name);

//! The mapped value of `name` in `map`, or null when absent.
template <typename Map>
auto FindSettingEntry(Map& map, const char* name) -> decltype(&map.begin()->second)
{
    const auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

/** How the reader's error texts name a file in the settings file's form: the
 *  settings file itself, or another file stored the same way (the ban list),
 *  so that an error names the file its caller reads. */
struct JsonFileKind {
    //! The file's name where it begins a text ("Settings file").
    std::string_view name;
    //! The same name within a text ("settings file").
    std::string_view name_within;
    //! What removing the file does ("reset settings to default values").
    std::string_view removal_effect;
    //! Whether the file's members are the user's text (the settings file,
    //! which a user edits, and into which anything may be pasted): its
    //! errors then name their names through QuoteSettingName and a value
    //! through QuoteInput.
    bool holds_user_text{false};
    //! The option that names another file in its place ("-settings=<file>"),
    //! offered when the file is no such file at all (a database, binary
    //! data), which removing would destroy; empty when there is none.
    std::string_view other_file_option{};
    //! What the caller does with a link at the file's name that leads to
    //! no regular file ("the link is moved aside ..."); empty when the link
    //! is left for the user to remove.
    std::string_view link_outcome{};
};

inline constexpr JsonFileKind SETTINGS_FILE{"Settings file", "settings file",
                                            "reset settings to default values",
                                            /*holds_user_text=*/true, "-settings=<file>"};

/**
 * Reads a file in the settings file's form into `values`, clearing it and
 * `errors` first; the error texts name the file as `kind` does. A missing
 * file is no error. On failure appends one error text and returns false;
 * `values` is then empty. Throws std::filesystem::filesystem_error when the
 * file's existence cannot be determined. With `read_identity`, the identity
 * of the file opened goes there (none when no file was read).
 */
bool ReadSettingsJson(const fs::path& path, std::map<std::string, UniValue>& values,
                      std::vector<std::string>& errors, const JsonFileKind& kind = SETTINGS_FILE,
                      std::optional<compat::FileIdentity>* read_identity = nullptr);

/**
 * Why the settings file `path` is not written: it is a symbolic link that
 * leads to a regular file (the user's own, perhaps, or another node's).
 * Each save replaces the file whole, so through a link it would rewrite a
 * file this node did not write; the node keeps its settings in a file at
 * the name itself. None when `path` is no link, or its link leads to no
 * file or to another kind of entry (told by the read and the save).
 */
std::optional<std::string> SettingsLinkRefusal(const fs::path& path);

/** The refusal of a save of the settings file `path`, a link to `target`,
 *  which does not exist: what the link named may be on a disk not mounted
 *  now, and a file made there would be one the user does not look at. */
std::string SettingsLinkToNoFileText(const fs::path& path, const fs::path& target);

/** A setting's name that errors and warnings show, as a configuration file,
 *  the settings file or a command line wrote it ("[section.]name"). It is
 *  the user's text and may hold whatever was pasted there, a private key
 *  too, with a stray "." in its middle: the whole name goes through
 *  QuoteWord. Only a section that names a network reads as written, with the
 *  name after it through QuoteWord (the section may come from a "[section]"
 *  line the user wrote apart from the name). */
std::string QuoteSettingName(std::string_view name);

/** The text of a settings file holding `values`: a JSON object whose first
 *  member is "_warning_", pretty-printed, with a final newline. */
std::string SettingsJsonText(const std::map<std::string, UniValue>& values);

/**
 * Writes `values` as a JSON object whose first member is "_warning_",
 * replacing the file in place; the data is forced to disk before success is
 * reported. On failure appends one error text and returns false.
 */
bool WriteSettingsJson(const fs::path& path, const std::map<std::string, UniValue>& values,
                       std::vector<std::string>& errors);

/**
 * A settings-file error text as shown inside another message (a start-up
 * error, a warning): without its own leading "Error: " and line end, so that
 * the message says "Error" once.
 */
std::string_view SettingsErrorInMessage(std::string_view error);

/**
 * The same, written into `path` for the file `named` (a temporary file that
 * is renamed over it afterwards): the error texts name `named`, the file the
 * user knows, followed by the system's reason.
 */
bool WriteSettingsJson(const fs::path& path, const std::map<std::string, UniValue>& values,
                       std::vector<std::string>& errors, const fs::path& named);

/**
 * The same, written into the new file open as `fd` (from the start of the
 * file, which the caller then installs at `named`); `fd` stays open. The
 * error texts name `named`.
 */
bool WriteSettingsJson(int fd, const std::map<std::string, UniValue>& values,
                       std::vector<std::string>& errors, const fs::path& named);

/**
 * Conversions of one merged value. Null gives an empty result; settings-file
 * values of an unexpected JSON type throw UniValue::type_error; a number that
 * does not fit the integer type exactly throws std::runtime_error "JSON
 * integer out of range".
 */
std::optional<std::string> SettingAsString(const UniValue& value);
std::string SettingAsStringOr(const UniValue& value, const std::string& def);
std::optional<bool> SettingAsBool(const UniValue& value);
bool SettingAsBoolOr(const UniValue& value, bool def);

namespace detail {
//! The exact value of a JSON number for the integer type; throws
//! std::runtime_error "JSON integer out of range" otherwise.
template <std::integral Int>
Int NumberAsInt(const UniValue& number)
{
    if constexpr (requires { number.template read_int<Int>(); }) {
        return number.template read_int<Int>();
    } else {
        const int64_t wide{number.template read_int<int64_t>()};
        if (wide < std::numeric_limits<Int>::min() || wide > std::numeric_limits<Int>::max()) {
            throw std::runtime_error("JSON integer out of range");
        }
        return static_cast<Int>(wide);
    }
}
} // namespace detail

template <std::integral Int>
    requires(!std::same_as<Int, bool>)
std::optional<Int> SettingAsInt(const UniValue& value)
{
    if (value.is_null()) return std::nullopt;
    if (value.is_bool()) return value.read_bool() ? Int{1} : Int{0};
    if (value.is_number()) return detail::NumberAsInt<Int>(value);
    // Any other kind than a string throws the type error here.
    return ParseDecimalSaturating<Int>(value.get_str());
}

template <std::integral Int>
    requires(!std::same_as<Int, bool>)
Int SettingAsIntOr(const UniValue& value, Int def)
{
    return SettingAsInt<Int>(value).value_or(def);
}

} // namespace common

#endif // ZARNOCK_COMMON_OPTIONS_SETTINGS_H
