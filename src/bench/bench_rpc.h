// The process-wide RPC table of the benchmarks. The table refuses new
// commands while the RPC server runs, and benchmarks that need the server
// running (derivation checks for shutdown, the HTTP endpoint dispatches)
// share the process with those that only call table entries, in any order;
// so every family is registered once, before the server starts.
#ifndef ZARNOCK_BENCH_BENCH_RPC_H
#define ZARNOCK_BENCH_BENCH_RPC_H

#include <node/rpc/register.h>
#include <node/rpc/server.h>

#include <mutex>

/** Registers the node's command families in g_rpc_table and starts the RPC
 *  server, once per process. */
inline void StartBenchRpc()
{
    static std::once_flag once;
    std::call_once(once, [] {
        AppendNodeRPCCommands(g_rpc_table);
        StartRPC();
    });
}

#endif // ZARNOCK_BENCH_BENCH_RPC_H
