// The main start-up sequence of the node, after the platform set-up, the
// option checks, the sanity checks and the directory lock. It runs in
// stages, each a function of its own, so that the components of a stage
// are made and started together and a failing stage ends the sequence.
#ifndef ZARNOCK_NODE_INIT_APP_INIT_MAIN_H
#define ZARNOCK_NODE_INIT_APP_INIT_MAIN_H

#include <util/names/network_kind.h>

#include <cstdint>
#include <string>

class ArgsManager;
namespace interfaces {
struct BlockAndHeaderTipInfo;
} // namespace interfaces
namespace node {
struct IndexCacheBytes;
struct NodeContext;
} // namespace node

//! What the first stage works out for the stages after it.
struct AppInitState
{
    //! -maxuploadtarget in bytes; 0 for no target.
    uint64_t max_upload_target{0};
    //! The user agent with the -uacomment values, for the peer manager.
    std::string user_agent;
    //! A shutdown came while the chain loaded or before the first tip:
    //! start-up ends without error and without the later stages.
    bool ended_early{false};
};

/**
 * The services and servers: the upload target, the PID file, the debug log,
 * the scheduler thread with its entropy and disk-space tasks, the log rate limit, the
 * validation signals, the kernel notifications with -stopatheight, the
 * ZeroMQ notifications' RPC command (when the init object has the ZeroMQ
 * steps, whatever the options), the address and port option checks, the reachable networks, and with -server
 * the HTTP and RPC servers,
 * whose callers get the warm-up reply (the latest init message) from then
 * on. Reports the first failure as an init error and returns false; what was made stays for the shutdown
 * sequence. The context's scheduler, validation signals and notifications
 * must be empty (internal assertion naming the member).
 */
bool AppInitServicesAndServers(node::NodeContext& node, AppInitState& state);

/** True when -onlynet is given and one of its values names `net`. */
bool OnlyNetNames(const ArgsManager& args, Network net);

/** Which networks the node may reach: only those of -onlynet when given;
 *  CJDNS only with -cjdnsreachable. Reports an unknown name, or -onlynet
 *  naming CJDNS without -cjdnsreachable, as an init error. */
bool InitReachableNetworks(const ArgsManager& args);

/**
 * The network components, made but not started: the network groups (with
 * -asmap the embedded map or a map file), the address manager from
 * "peers.dat", the ban manager on "banlist", the connection manager; then
 * the -bind syntax, the user agent with its comments, -dnsseed against the
 * reachable networks, the -dns flag, the proxies of -proxy and -onion, the
 * -externalip addresses, and the ZeroMQ notifications (when the init object
 * has the ZeroMQ steps), registered with the validation signals before the
 * chainstate loads. Reports the first failure as an init error and
 * returns false. The context's network groups, address, ban and connection
 * managers must be empty (internal assertion).
 */
bool AppInitNetworkComponents(node::NodeContext& node, AppInitState& state);

/**
 * The chain: the cache split, the load of the block index and the
 * chainstates (a load failure that a rebuild may cure is offered one
 * rebuild; the daemon's console declines unless the test option
 * "reindex_after_failure_noninteractive_yes" is on), the peer manager
 * registered with the validation signals, the optional indexes, the
 * wallets, the service bits or pruning, the disk-space checks,
 * -blocknotify, the "initload" thread, and the wait for the first tip.
 * Reports the first failure and returns false. A shutdown during the load
 * or before the first tip returns true with `state.ended_early` set. Needs
 * the first two stages; the context's mempool, chainstate manager and peer
 * manager must be empty (internal assertion).
 */
bool AppInitChainstate(node::NodeContext& node, AppInitState& state, interfaces::BlockAndHeaderTipInfo* tip_info);

/** The optional indexes, made and initialised in a fixed order into
 *  node.indexes (which must be empty), each wiped when `do_reindex`; false
 *  after reporting the first that fails. The option checks refuse every
 *  option that enables one, as none is part of this build yet. */
bool AppInitIndexes(node::NodeContext& node, const node::IndexCacheBytes& cache, bool do_reindex);

/**
 * The connections: port mapping, the connection manager's options (limits,
 * buffers, -addnode, -bind, -whitebind, -whitelist, -seednode, -connect,
 * -i2psam), the onion service target and with -listenonion the Tor
 * controller, address discovery, the duplicate-bind and private-broadcast
 * checks, the start of the connection manager's threads, and on a recycling
 * network in index mode the "recyclecheck" thread. Reports the first
 * failure and returns false. Needs the chainstate stage (the peer manager
 * handles the connections' messages).
 */
bool AppInitConnections(node::NodeContext& node, AppInitState& state);

/** The end of start-up: the RPC server leaves its warm-up (with -server),
 *  "Done loading" is shown, the wallets' tasks and the ban-list dump are
 *  scheduled and -startupnotify runs. */
bool AppInitFinish(node::NodeContext& node);

/**
 * Runs the stages in order; true when every one succeeded, or when a
 * shutdown request came during the chain load or before the first tip
 * (the later stages then do not run).
 * `tip_info` is for a front end that embeds the node; the record has no
 * definition in this program yet, so nothing fills it (the daemon passes
 * none).
 */
bool AppInitMain(node::NodeContext& node, interfaces::BlockAndHeaderTipInfo* tip_info = nullptr);

#endif // ZARNOCK_NODE_INIT_APP_INIT_MAIN_H
