// The blockchain command family: its registration into the RPC table, the
// difficulty of a compact target, which the mining commands report too, and
// the chain summary and deployment commands, which REST serves as well.
#ifndef ZARNOCK_NODE_RPC_BLOCKCHAIN_H
#define ZARNOCK_NODE_RPC_BLOCKCHAIN_H

class CBlockIndex;
class CRPCTable;
class RPCMethod;

/** Appends the blockchain commands to `table` in their table order; only
 *  while the RPC server is not running. The entries live until exit. */
void AppendBlockchainRPCCommands(CRPCTable& table);

/** The difficulty of the entry's nBits: the target of the compact form
 *  0x1d00ffff divided by the entry's target. All 24 mantissa bits count,
 *  the sign bit among them. */
double ComputeDifficulty(const CBlockIndex& blockindex);

/** The chain summary command; REST calls its handler with no parameters
 *  for "/rest/chaininfo". */
RPCMethod getblockchaininfo();

/** The deployment information command; REST calls its handler for
 *  "/rest/deploymentinfo", with the block hash text or no parameter. */
RPCMethod getdeploymentinfo();

#endif // ZARNOCK_NODE_RPC_BLOCKCHAIN_H
