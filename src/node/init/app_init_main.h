// The main start-up sequence of the node, after the platform set-up, the
// option checks, the sanity checks and the directory lock. It runs in
// stages, each a function of its own, so that the components of a stage
// are made and started together and a failing stage ends the sequence.
#ifndef ZARNOCK_NODE_INIT_APP_INIT_MAIN_H
#define ZARNOCK_NODE_INIT_APP_INIT_MAIN_H

#include <cstdint>
#include <string>

class ArgsManager;
namespace interfaces {
struct BlockAndHeaderTipInfo;
} // namespace interfaces
namespace node {
struct NodeContext;
} // namespace node

//! What the first stage works out for the stages after it.
struct AppInitState
{
    //! -maxuploadtarget in bytes; 0 for no target.
    uint64_t max_upload_target{0};
    //! The user agent with the -uacomment values, for the peer manager.
    std::string user_agent;
};

/**
 * The services and servers: the upload target, the PID file, the debug log,
 * the scheduler thread with its periodic entropy, the log rate limit, the
 * validation signals, the kernel notifications with -stopatheight, the
 * address and port option checks, the reachable networks, and with -server
 * the HTTP and RPC servers,
 * whose callers get the warm-up reply (the latest init message) from then
 * on. Reports the first failure as an init error and returns false; what was made stays for the shutdown
 * sequence. The context's scheduler, validation signals and notifications
 * must be empty (internal assertion naming the member).
 */
bool AppInitServicesAndServers(node::NodeContext& node, AppInitState& state);

/** Which networks the node may reach: only those of -onlynet when given;
 *  CJDNS only with -cjdnsreachable. Reports an unknown name, or -onlynet
 *  naming CJDNS without -cjdnsreachable, as an init error. */
bool InitReachableNetworks(const ArgsManager& args);

/**
 * The network components, made but not started: the network groups (with
 * -asmap the embedded map or a map file), the address manager from
 * "peers.dat", the ban manager on "banlist", the connection manager; then
 * the -bind syntax, the user agent with its comments, -dnsseed against the
 * reachable networks, the -dns flag, the proxies of -proxy and -onion, and
 * the -externalip addresses. Reports the first failure as an init error and
 * returns false. The context's network groups, address, ban and connection
 * managers must be empty (internal assertion).
 */
bool AppInitNetworkComponents(node::NodeContext& node, AppInitState& state);

/** The end of start-up: the RPC server leaves its warm-up (with -server) and
 *  "Done loading" is shown. */
bool AppInitFinish(node::NodeContext& node);

/**
 * Runs the stages in order and returns true when every one succeeded;
 * `tip_info`, when given, is filled by the chainstate stage.
 */
bool AppInitMain(node::NodeContext& node, interfaces::BlockAndHeaderTipInfo* tip_info = nullptr);

#endif // ZARNOCK_NODE_INIT_APP_INIT_MAIN_H
