/*
 * Passes the caller's table to one append function per command family, one after another. The
 * sequence of calls is the registration order, so the call of a new family belongs above the one
 * for the signer commands.
 */
#include <node/rpc/register.h>

#include <node/rpc/blockchain.h>
#include <node/rpc/external_signer.h>
#include <node/rpc/fees.h>
#include <node/rpc/mempool.h>
#include <node/rpc/mining.h>
#include <node/rpc/net.h>
#include <node/rpc/node.h>
#include <node/rpc/output_script.h>
#include <node/rpc/rawtransaction.h>

void AppendNodeRPCCommands(CRPCTable& table)
{
    AppendBlockchainRPCCommands(table);
    AppendFeeRPCCommands(table);
    AppendMempoolRPCCommands(table);
    AppendMiningRPCCommands(table);
    AppendNodeControlRPCCommands(table);
    AppendNetworkRPCCommands(table);
    AppendOutputScriptRPCCommands(table);
    AppendRawTransactionRPCCommands(table);
    AppendSignMessageRPCCommands(table);
    AppendTxoutProofRPCCommands(table);
    // The signer table stays last: later families register before it.
    AppendSignerRPCCommands(table);
}
