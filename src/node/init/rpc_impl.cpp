/*
 * Passes a JSON-RPC request, with its URI and user name, straight to ExecuteHTTPRPC, so a caller
 * holding the interface gets its reply without an HTTP connection.
 */
#include <node/interfaces/rpc.h>

#include <common/rpc/request.h>
#include <node/http/response.h>
#include <node/interfaces/node_context.h>
#include <node/rpc/httprpc.h>

#include <utility>

namespace node {
namespace {

class RpcImpl final : public interfaces::Rpc
{
public:
    explicit RpcImpl(NodeContext& node) : m_node{node} {}

    UniValue executeRpc(UniValue request, std::string uri, std::string user) override
    {
        JSONRPCRequest req;
        req.id = UniValue{};
        req.context = &m_node;
        req.uri = std::move(uri);
        req.auth_user = std::move(user);
        HTTPStatusCode status;
        // The HTTP status is dropped, so the caller sees only the returned reply.
        return ExecuteHTTPRPC(std::move(request), req, status);
    }

private:
    // Held by reference, so the context must outlive this object.
    NodeContext& m_node;
};

} // namespace
} // namespace node

namespace interfaces {

std::unique_ptr<Rpc> MakeRpc(node::NodeContext& node) { return std::make_unique<node::RpcImpl>(node); }

} // namespace interfaces
