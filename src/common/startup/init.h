// The configuration stage of start-up: the data directory check, the
// configuration files, the choice of network, the data directories and the
// settings file, in one pass.
#ifndef ZARNOCK_COMMON_STARTUP_INIT_H
#define ZARNOCK_COMMON_STARTUP_INIT_H

#include <util/strings/translation.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class ArgsManager;

namespace common {

enum class ConfigErrorKind {
    //! Start-up cannot go on.
    FAILED = 0,
    //! Writing the settings file failed.
    WRITE_FAILED = 1,
    //! Reading the settings file failed and the abort callback chose to stop.
    ABORTED = 2,
};

struct ConfigError
{
    ConfigErrorKind kind;
    bilingual_str message;
    //! Extra lines: the error texts of the settings file.
    std::vector<std::string> details{};
};

/** Asked when the settings file cannot be read, with the message and its
 *  details: true stops start-up, false ignores the file's errors. May be
 *  empty, which stops start-up. */
using SettingsAbortFn =
    std::function<bool(const bilingual_str& message, const std::vector<std::string>& details)>;

/**
 * Runs the configuration stage, after the command line has been parsed and
 * before logging is set up: checks -datadir, reads the configuration files,
 * selects the network (the parameters are built from the process registry
 * `gArgs`, which is what the node passes as `args`), creates the base and
 * network data directories with their "wallets" subdirectories when missing,
 * refuses a "zarnock.conf" in the data directory that another configuration
 * file displaces (unless -allowignoredconf), and reads the settings file
 * (without writing it: see WriteSettingsFile). Every standard exception
 * becomes a FAILED error with its text. Steps done before a failure stay
 * done.
 */
std::optional<ConfigError> InitConfig(ArgsManager& args, SettingsAbortFn settings_abort_fn = nullptr);

/**
 * Writes the settings read by InitConfig back to the settings file (nothing
 * with -nosettings). Call only while this process holds the lock of the
 * network data directory: a second process that the lock refuses must leave
 * the file of the running node alone. A failure is a WRITE_FAILED error with
 * the write errors as details.
 */
std::optional<ConfigError> WriteSettingsFile(const ArgsManager& args);

} // namespace common

#endif // ZARNOCK_COMMON_STARTUP_INIT_H
