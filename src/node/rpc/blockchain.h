// The blockchain command family: its registration into the RPC table and the
// difficulty of a compact target, which the mining commands report too.
#ifndef ZARNOCK_NODE_RPC_BLOCKCHAIN_H
#define ZARNOCK_NODE_RPC_BLOCKCHAIN_H

class CBlockIndex;
class CRPCTable;

/** Appends the blockchain commands to `table` in their table order; only
 *  while the RPC server is not running. The entries live until exit. */
void AppendBlockchainRPCCommands(CRPCTable& table);

/** The difficulty of the entry's nBits: the target of the compact form
 *  0x1d00ffff divided by the entry's target. All 24 mantissa bits count,
 *  the sign bit among them. */
double ComputeDifficulty(const CBlockIndex& blockindex);

#endif // ZARNOCK_NODE_RPC_BLOCKCHAIN_H
