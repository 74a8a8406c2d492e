#include <node/rpc/register.h>

#include <node/rpc/blockchain.h>
#include <node/rpc/mining.h>
#include <node/rpc/net.h>

void AppendNodeRPCCommands(CRPCTable& table)
{
    AppendBlockchainRPCCommands(table);
    AppendMiningRPCCommands(table);
    AppendNetworkRPCCommands(table);
}
