// The start-up refusal of a path option whose value is not UTF-8 text. Such
// a value names no path the node can convert, so every path lookup reads it
// as the empty path: a -conf would be passed over, a -debuglogfile would
// leave the log nowhere, a -settings would turn the settings file off. The
// value is refused at start instead, before any file or folder is made.
#ifndef ZARNOCK_COMMON_OPTIONS_PATH_VALUES_H
#define ZARNOCK_COMMON_OPTIONS_PATH_VALUES_H

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

class ArgsManager;

namespace common {

//! The options of the node whose values name files or folders (with '-').
inline constexpr std::array<std::string_view, 12> NODE_PATH_OPTIONS{
    "-conf",     "-datadir", "-blocksdir",     "-walletdir", "-wallet", "-debuglogfile",
    "-settings", "-pid",     "-rpccookiefile", "-loadblock", "-asmap",  "-includeconf"};

//! Those of zarnock-cli, which takes no includeconf= line. Its
//! -rpccookiefile is left to the cookie read, which refuses a value that is
//! not UTF-8 by name when it reads the cookie, and only then: with
//! -rpcpassword given the cookie is unused.
inline constexpr std::array<std::string_view, 2> CLIENT_PATH_OPTIONS{"-conf", "-datadir"};

//! The refusal of `value`, given to the path option `option` (with '-'),
//! which is not UTF-8 text or holds a NUL character: the option named, the
//! value with each stray byte as \xNN.
std::string NonTextPathRefusal(std::string_view option, std::string_view value);

//! The refusal of the first value of one of `options`, from any place a
//! value comes from (the command line, the configuration files, the
//! settings file), that names no usable path; none when every value does.
std::optional<std::string> FindNonTextPathValue(const ArgsManager& args,
                                                std::span<const std::string_view> options);

} // namespace common

#endif // ZARNOCK_COMMON_OPTIONS_PATH_VALUES_H
