// How RPC handlers reach the node: a request carries a `node::NodeContext*`
// in its type-erased context, and these accessors unpack it and hand out one
// component each, turning an absent context or component into the RPC error
// of a fixed code and text instead of a null dereference.
//
// None takes a lock or changes state; each reads one pointer, so they may be
// called from many worker threads at once.
#ifndef ZARNOCK_NODE_RPC_CONTEXT_H
#define ZARNOCK_NODE_RPC_CONTEXT_H

#include <any>

class AddrMan;
class ArgsManager;
class BanMan;
class CBlockIndex;
class CConnman;
class CTxMemPool;
class ChainstateManager;
class FeeRateEstimatorManager;
class PeerManager;
namespace Consensus {
struct Params;
} // namespace Consensus
namespace interfaces {
class Mining;
} // namespace interfaces
namespace node {
struct NodeContext;
} // namespace node

/** The node context stored in `context` as exactly `node::NodeContext*` and
 *  not null. Throws {-32603, "Node context not found"} otherwise (an empty
 *  context, any other stored type, or a null pointer). */
node::NodeContext& EnsureAnyNodeContext(const std::any& context);

// Each plain accessor throws the RPC error object of its component when the
// member is null: -32603 "Node args not found", -33 "Mempool disabled or
// instance not found", -32603 "Node chainman not found", -31 "Error:
// Peer-to-peer functionality missing or disabled" (connection and peer
// managers), -31 "Error: Address manager functionality missing or disabled",
// -20 "Error: Ban database not loaded", -32603 "Fee estimation disabled",
// -32603 "Node miner not found".
ArgsManager& EnsureArgs(const node::NodeContext& node);
CTxMemPool& EnsureMempool(const node::NodeContext& node);
ChainstateManager& EnsureChainman(const node::NodeContext& node);
CConnman& EnsureConnman(const node::NodeContext& node);
PeerManager& EnsurePeerman(const node::NodeContext& node);
AddrMan& EnsureAddrman(const node::NodeContext& node);
BanMan& EnsureBanman(const node::NodeContext& node);
FeeRateEstimatorManager& EnsureFeeEstimator(const node::NodeContext& node);
interfaces::Mining& EnsureMining(const node::NodeContext& node);

// The shortcut forms check the context first, so a missing context always
// reports "Node context not found" before any member is looked at.
ArgsManager& EnsureAnyArgs(const std::any& context);
CTxMemPool& EnsureAnyMempool(const std::any& context);
ChainstateManager& EnsureAnyChainman(const std::any& context);
AddrMan& EnsureAnyAddrman(const std::any& context);
BanMan& EnsureAnyBanman(const std::any& context);
FeeRateEstimatorManager& EnsureAnyFeeEstimator(const std::any& context);

/** Fills `next` to describe an empty block on top of `tip`: `pprev`, height
 *  tip + 1, the earliest allowed time or the clock, whichever is later, the
 *  bits required at that time, nonce 0. Nothing else of `next` is touched
 *  and it is not linked into the block index. The caller keeps `tip` valid
 *  for the call (it holds cs_main or owns the entry). */
void ComputeNextBlockBits(const CBlockIndex& tip, const Consensus::Params& consensus, CBlockIndex& next);

#endif // ZARNOCK_NODE_RPC_CONTEXT_H
