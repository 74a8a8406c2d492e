// Hands a complete JSON-RPC request (one call or a batch) to the node's RPC
// machinery without the HTTP server, for programs that embed the node.
#ifndef ZARNOCK_NODE_INTERFACES_RPC_H
#define ZARNOCK_NODE_INTERFACES_RPC_H

#include <util/json/univalue.h>

#include <memory>
#include <string>

namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

class Rpc
{
public:
    virtual ~Rpc() = default;

    /**
     * Runs `request` as if it came over HTTP for the authenticated user
     * `user` at `uri` (the method whitelist of that user and the wallet
     * routing of the URI apply) and returns the reply; the HTTP status is
     * not reported. Throws what the request execution throws.
     */
    virtual UniValue executeRpc(UniValue request, std::string uri, std::string user) = 0;
};

std::unique_ptr<Rpc> MakeRpc(node::NodeContext& node);

} // namespace interfaces

#endif // ZARNOCK_NODE_INTERFACES_RPC_H
