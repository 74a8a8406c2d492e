/*
 * Turns the type-erased context of a request into references to the node's components, and fills
 * in an index entry for the block that would follow a tip. The accessors with "Any" in their name
 * unwrap the context and pass it to the plain accessor of the same component, which leaves the
 * null check and the throw to one shared template. No ownership passes to the caller: a reference
 * stays good only while the component it names exists.
 */
#include <node/rpc/context.h>

#include <common/pow/pow.h>
#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <consensus/chain/chain.h>
#include <node/fees/fee_estimator_manager.h>
#include <node/interfaces/mining.h>
#include <node/interfaces/node_context.h>
#include <node/mining/block_assembler.h>

#include <string>

namespace {

//! The component `member` points at, or the error {code, message} thrown.
template <typename T, typename Ptr>
T& EnsureMember(const Ptr& member, RPCErrorCode code, const char* message)
{
    // `T` appears only in the return type, so each caller must name it, while `Ptr` is deduced.
    // Raw and smart pointers both fit, as the code needs only a test for null and a dereference.
    if (!member) throw BuildRPCErrorObject(code, message);
    return *member;
}

} // namespace

node::NodeContext& EnsureAnyNodeContext(const std::any& context)
{
    // Exactly the pointer type: a context by value or a pointer to const
    // counts as absent, as an empty one does.
    node::NodeContext* const* const stored{std::any_cast<node::NodeContext*>(&context)};
    // The pointer form of any_cast gives null on a type mismatch instead of throwing
    // std::bad_any_cast. The order of the two tests matters: `*stored` may be read only once
    // `stored` is known not to be null.
    if (stored == nullptr || *stored == nullptr) {
        throw BuildRPCErrorObject(RPC_INTERNAL_ERROR, "Node context not found");
    }
    return **stored;
}

// The context is taken as const yet the result is mutable: constness of the struct covers its
// pointer members, not the objects they point at.
ArgsManager& EnsureArgs(const node::NodeContext& node)
{
    return EnsureMember<ArgsManager>(node.args, RPC_INTERNAL_ERROR, "Node args not found");
}

CTxMemPool& EnsureMempool(const node::NodeContext& node)
{
    return EnsureMember<CTxMemPool>(node.mempool, RPC_CLIENT_MEMPOOL_DISABLED,
                                    "Mempool disabled or instance not found");
}

ChainstateManager& EnsureChainman(const node::NodeContext& node)
{
    return EnsureMember<ChainstateManager>(node.chainman, RPC_INTERNAL_ERROR, "Node chainman not found");
}

CConnman& EnsureConnman(const node::NodeContext& node)
{
    return EnsureMember<CConnman>(node.connman, RPC_CLIENT_P2P_DISABLED,
                                  "Error: Peer-to-peer functionality missing or disabled");
}

PeerManager& EnsurePeerman(const node::NodeContext& node)
{
    return EnsureMember<PeerManager>(node.peerman, RPC_CLIENT_P2P_DISABLED,
                                     "Error: Peer-to-peer functionality missing or disabled");
}

AddrMan& EnsureAddrman(const node::NodeContext& node)
{
    return EnsureMember<AddrMan>(node.addrman, RPC_CLIENT_P2P_DISABLED,
                                 "Error: Address manager functionality missing or disabled");
}

BanMan& EnsureBanman(const node::NodeContext& node)
{
    return EnsureMember<BanMan>(node.banman, RPC_DATABASE_ERROR, "Error: Ban database not loaded");
}

FeeRateEstimatorManager& EnsureFeeEstimator(const node::NodeContext& node)
{
    return EnsureMember<FeeRateEstimatorManager>(node.fee_estimator_man, RPC_INTERNAL_ERROR,
                                                 "Fee estimation disabled");
}

interfaces::Mining& EnsureMining(const node::NodeContext& node)
{
    return EnsureMember<interfaces::Mining>(node.mining, RPC_INTERNAL_ERROR, "Node miner not found");
}

ArgsManager& EnsureAnyArgs(const std::any& context) { return EnsureArgs(EnsureAnyNodeContext(context)); }

CTxMemPool& EnsureAnyMempool(const std::any& context) { return EnsureMempool(EnsureAnyNodeContext(context)); }

ChainstateManager& EnsureAnyChainman(const std::any& context)
{
    return EnsureChainman(EnsureAnyNodeContext(context));
}

AddrMan& EnsureAnyAddrman(const std::any& context) { return EnsureAddrman(EnsureAnyNodeContext(context)); }

BanMan& EnsureAnyBanman(const std::any& context) { return EnsureBanman(EnsureAnyNodeContext(context)); }

FeeRateEstimatorManager& EnsureAnyFeeEstimator(const std::any& context)
{
    return EnsureFeeEstimator(EnsureAnyNodeContext(context));
}

void ComputeNextBlockBits(const CBlockIndex& tip, const Consensus::Params& consensus, CBlockIndex& next)
{
    CBlockHeader header;
    header.hashPrevBlock = tip.GetBlockHash();
    // The time has to be settled before the bits are computed, because ComputeNextWorkRequired
    // receives this header together with the tip.
    node::UpdateBlockTime(&header, consensus, &tip);
    // The cast is needed because `pprev` points to a non-const entry; nothing here writes through
    // it. `next` still refers to the tip after the call, so `pprev` may be followed only while
    // that entry lives.
    next.pprev = const_cast<CBlockIndex*>(&tip);
    next.nHeight = tip.nHeight + 1;
    next.nTime = header.nTime;
    next.nBits = ComputeNextWorkRequired(&tip, header, consensus);
    next.nNonce = 0;
}
