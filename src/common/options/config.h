// The configuration file: its line syntax and, in the option registry, the
// reading of the main file and its includes.
#ifndef ZARNOCK_COMMON_OPTIONS_CONFIG_H
#define ZARNOCK_COMMON_OPTIONS_CONFIG_H

#include <util/files/fs.h>

#include <functional>
#include <istream>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

//! Name of the configuration file in the data directory.
inline constexpr const char* ZARNOCK_CONF_FILENAME{"zarnock.conf"};
//! The default of -settings, in the network data directory.
inline constexpr const char* DEFAULT_SETTINGS_FILENAME{"settings.json"};

//! A section header (or a dotted name) met in a configuration file.
struct ConfigSectionRecord {
    std::string name;
    //! The main file's path in UTF-8, or an include name as written.
    std::string file;
    //! 1-based line on which the section name appeared.
    int line{0};
    //! The text the user typed that holds the name: the bracketed name, or
    //! the whole option name of a `section.name=` line. Errors judge the
    //! name by this text, so that a key split by a stray "." never shows.
    std::string typed{};
};

/**
 * Parses configuration text from the stream's position to its end into
 * (name, value) pairs, appended to `options` in file order; names under a
 * section header carry the section name and a '.' in front. Every section
 * header and every dotted name appends a record to `sections`. There is no
 * quoting or escaping; "#" starts a comment. Returns false at the first bad
 * line with `error` set; what was appended before stays. Never throws for
 * bad input. The caller holds the option registry's lock. Text in UTF-16
 * or UTF-32 (either byte order, with or without a byte order mark) is
 * refused as a whole, before any line; any other text holding a NUL byte
 * is refused at the first line that holds one, as a line that is not text.
 * With `option_lines` given, the line number of each pair is appended to it.
 * A line without "=" is shown in its error as typed only when it names an
 * option (or a slip of one, in lower case, without "-" or "no"), as
 * `names_option` judges, or a network's section; otherwise by its length,
 * since it may be a password written on the line after its option's or the
 * wrapped end of one.
 */
bool ParseConfigOptions(std::istream& stream, const std::string& file, std::string& error,
                        std::vector<std::pair<std::string, std::string>>& options,
                        std::list<ConfigSectionRecord>& sections, std::vector<int>* option_lines = nullptr,
                        const std::function<bool(std::string_view)>& names_option = {});

/** The name of the wide encoding ("UTF-16BE", "UTF-16LE", "UTF-32BE",
 *  "UTF-32LE") that configuration text `text` is in, by its byte order mark
 *  or, without one, by where its NUL bytes stand over the whole text;
 *  none for text without a NUL byte (as UTF-8 text is) or whose NUL bytes
 *  fit no wide encoding. */
std::optional<std::string_view> WideTextEncoding(std::string_view text);

class ArgsManager;
struct KeyInfo;

/**
 * False, with `error` set, for a name that a configuration file may not set
 * ("conf", in any form). Logs a warning for "reindex", whatever its value.
 */
bool IsConfSupported(KeyInfo& key, std::string& error);

/**
 * An absolute path unchanged, the empty path unchanged, any other path joined
 * onto the network (`net_specific`) or base data directory.
 */
fs::path ResolveConfigPath(const ArgsManager& args, const fs::path& path, bool net_specific);

#endif // ZARNOCK_COMMON_OPTIONS_CONFIG_H
