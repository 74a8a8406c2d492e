// The last option step before the node builds its components: refuses option
// values and combinations that cannot work, warns about options that do
// nothing any more, and works out the start-up values the main
// initialisation reads.
#ifndef ZARNOCK_NODE_INIT_PARAMETER_VALIDATION_H
#define ZARNOCK_NODE_INIT_PARAMETER_VALIDATION_H

#include <common/blockfilter/blockfilter.h>
#include <common/net/service_flags.h>

#include <chrono>
#include <cstdint>
#include <set>

class ArgsManager;

//! The services the node offers its peers.
extern NodeServices g_local_services;
//! The block filter types whose index is enabled by -blockfilterindex.
extern std::set<BlockFilterType> g_enabled_filter_types;
//! Descriptors the node may use, at most 1024.
extern int g_available_fds;
//! The effective maximum of automatic connections.
extern int g_max_connections;
//! How long a silent peer is kept.
extern std::chrono::seconds g_peer_connect_timeout;

/**
 * Checks the options after the soft defaults were applied and the network
 * was selected (the selected parameters are read). Reports the first error
 * through ReportInitError and returns false; warnings go to
 * ReportInitWarning and do not stop. Also sets the connect timeout, the
 * bytes-per-sigop policy value, the mock time and the log categories and
 * levels. An unknown chain name throws std::runtime_error.
 */
bool AppInitParameterInteraction(const ArgsManager& args);

/** Makes the block-files directory (and its parents), once the checks of
 *  its place passed; a folder that cannot be made is reported through
 *  ReportInitError with its name and cause. */
bool MakeBlocksDirectory(const ArgsManager& args);

#endif // ZARNOCK_NODE_INIT_PARAMETER_VALIDATION_H
