// The daemon's option table: every option zarnockd accepts, with its value
// syntax, flags, help category and help text. Options not registered here
// (or by the registrars it calls) are refused by the command-line parser.
#ifndef ZARNOCK_NODE_INIT_DAEMON_OPTIONS_H
#define ZARNOCK_NODE_INIT_DAEMON_OPTIONS_H

#include <cstddef>
#include <optional>
#include <string>

class ArgsManager;

/**
 * Registers the help, logging, chain-selection and daemon options, the
 * removed options (hidden, so that setting them only warns) and the hidden
 * options that are accepted without effect. "-ipcbind" is registered only
 * when `can_listen_ipc`. Call once, before the command line is parsed; a
 * second call, or an option already registered, stops the program.
 */
void RegisterDaemonOptions(ArgsManager& args, bool can_listen_ipc);

/**
 * The help text of "-dbcache": the minimum and the default for a machine
 * with `total_memory` bytes (unknown when empty). Registration passes the
 * machine's own memory size.
 */
std::string DbCacheHelpText(std::optional<size_t> total_memory);

#endif // ZARNOCK_NODE_INIT_DAEMON_OPTIONS_H
