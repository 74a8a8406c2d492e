// The mempool command table.
#include <node/rpc/mempool.h>
#include <node/rpc/mempool_commands.h>

#include <node/rpc/server.h>

void AppendMempoolRPCCommands(CRPCTable& table)
{
    // Built once, on the first call (a function-local static is initialised
    // under the language's one-time guard); the table keeps pointers to it.
    static const CRPCCommand commands[]{
        {"rawtransactions", &sendrawtransaction},
        {"rawtransactions", &getprivatebroadcastinfo},
        {"rawtransactions", &abortprivatebroadcast},
        {"rawtransactions", &testmempoolaccept},
        {"blockchain", &getmempoolancestors},
        {"blockchain", &getmempooldescendants},
        {"blockchain", &getmempoolentry},
        {"blockchain", &getmempoolcluster},
        {"blockchain", &gettxspendingprevout},
        {"blockchain", &getmempoolinfo},
        {"hidden", &getmempoolfeeratediagram},
        {"blockchain", &getrawmempool},
        {"blockchain", &importmempool},
        {"blockchain", &savemempool},
        {"hidden", &getorphantxs},
        {"rawtransactions", &submitpackage},
    };
    for (const CRPCCommand& command : commands) {
        table.appendCommand(command.name, &command);
    }
}
