// One RPC command run by the benchmarks against their own node context.
#ifndef ZARNOCK_BENCH_BENCH_RPC_CALL_H
#define ZARNOCK_BENCH_BENCH_RPC_CALL_H

#include <common/rpc/request.h>
#include <node/interfaces/node_context.h>
#include <node/rpc/util.h>
#include <util/json/univalue.h>

#include <utility>

/** The result of the command that `factory` builds, run with `params`
 *  (positional) over `context`, as the RPC server would run it. */
inline UniValue CallBenchRPC(RPCMethod (*factory)(), UniValue params, node::NodeContext& context)
{
    JSONRPCRequest request;
    request.params = std::move(params);
    request.context = &context;
    return factory().HandleRequest(request);
}

#endif // ZARNOCK_BENCH_BENCH_RPC_CALL_H
