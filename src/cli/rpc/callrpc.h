// The one road from the command-line client to the node: where to connect,
// how to log in, and one JSON-RPC exchange over the client's HTTP transport,
// repeated once a second with -rpcwait while the node cannot be reached or is
// still starting.
#ifndef ZARNOCK_CLI_RPC_CALLRPC_H
#define ZARNOCK_CLI_RPC_CALLRPC_H

#include <cli/handlers/handlers.h>
#include <util/json/univalue.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

//! The client timeout that stands for none: five years of 365.2425 days.
inline constexpr int64_t NO_CLIENT_TIMEOUT_SECONDS{157784760};

//! "/" or "/wallet/" and the percent-encoded wallet name.
std::string WalletEndpoint(const std::optional<std::string>& wallet);

/**
 * Runs the handler's request against the node and returns the handler's
 * reply object. Throws CConnectionFailed when the node cannot be reached
 * (after the wait ends, with -rpcwait) and std::runtime_error for every
 * other failure; an error reply of the node is returned, not thrown.
 */
UniValue CallRPCServer(BaseRequestHandler& handler, const std::string& method,
                       const std::vector<std::string>& args, const std::optional<std::string>& wallet);

#endif // ZARNOCK_CLI_RPC_CALLRPC_H
