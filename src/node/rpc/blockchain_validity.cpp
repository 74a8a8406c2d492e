// invalidateblock, reconsiderblock and preciousblock steer which blocks the
// node follows; getblockfrompeer asks one peer for a block whose header the
// node has. Validation and the peer manager do the work; the handlers hold
// cs_main only for their look-ups and release it before each of those calls,
// which take their own locks.
#include <node/rpc/blockchain_commands.h>

#include <common/rpc/protocol.h>
#include <consensus/chain/chain.h>
#include <consensus/rules/validation.h>
#include <node/blockstorage/blockmanager.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/validation_lock.h>
#include <node/p2p/peerman.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/context.h>
#include <node/validation/chainstate.h>

#include <cstdint>
#include <string>

namespace {

/** The entry of `hash`, or -5 "Block not found". Takes cs_main. */
CBlockIndex* LookupOrThrow(ChainstateManager& chainman, const uint256& hash)
{
    MainLock lock{cs_main};
    CBlockIndex* block{chainman.m_blockman.LookupBlockIndex(hash)};
    if (!block) throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
    return block;
}

void ThrowIfInvalid(const BlockValidationState& state)
{
    if (!state.IsValid()) throw BuildRPCErrorObject(RPC_DATABASE_ERROR, state.Describe());
}

/** A command that takes one block hash and steers the chain with it.
 *  invalidateblock and reconsiderblock look for the chainstate manager
 *  before they read the hash, preciousblock after. */
RPCMethod SteeringMethod(const std::string& name, const std::string& description,
                         const std::string& arg_description,
                         void (*steer)(ChainstateManager&, const uint256&), bool parse_first)
{
    return RPCMethod{name,
                     description,
                     {
                         {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, arg_description},
                     },
                     RPCResult{RPCResult::Type::JSON_NULL, "", ""},
                     RPCExamples{HelpExampleCommandLine(name, "\"blockhash\"") +
                                 HelpExampleJsonRpc(name, "\"blockhash\"")},
                     [steer, parse_first](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
                         if (parse_first) {
                             const uint256 hash{ParseHashParam(request.params[0], "blockhash")};
                             steer(EnsureAnyChainman(request.context), hash);
                         } else {
                             ChainstateManager& chainman{EnsureAnyChainman(request.context)};
                             steer(chainman, ParseHashParam(request.params[0], "blockhash"));
                         }
                         return UniValue{};
                     }};
}

/** Writes what a steering command changed (the block index's marks and the
 *  coins of the tip it moved to) before the command answers: the periodic
 *  write may be an hour away, and a node killed before it would start on
 *  the blocks it was told to leave, after telling the caller they were
 *  left. A failed write is the command's failure. */
void WriteSteering(Chainstate& chainstate, BlockValidationState& state)
{
    if (!state.IsValid() || !chainstate.CanFlushToDisk()) return;
    chainstate.FlushStateToDisk(state, FlushStateMode::FORCE_SYNC);
}

void PreferBlockByHash(ChainstateManager& chainman, const uint256& hash)
{
    CBlockIndex* block{LookupOrThrow(chainman, hash)};
    BlockValidationState state;
    Chainstate& chainstate{chainman.GetCurrentChainstate()};
    chainstate.PreferBlock(state, block);
    WriteSteering(chainstate, state);
    ThrowIfInvalid(state);
}

} // namespace

void InvalidateBlockByHash(ChainstateManager& chainman, const uint256& hash)
{
    CBlockIndex* block{LookupOrThrow(chainman, hash)};
    Chainstate& chainstate{chainman.GetCurrentChainstate()};
    BlockValidationState state;
    chainstate.InvalidateBlock(state, block);
    if (state.IsValid()) chainstate.ActivateBestChain(state);
    WriteSteering(chainstate, state);
    ThrowIfInvalid(state);
}

void ReconsiderBlockByHash(ChainstateManager& chainman, const uint256& hash)
{
    Chainstate* chainstate;
    {
        MainLock lock{cs_main};
        CBlockIndex* block{chainman.m_blockman.LookupBlockIndex(hash)};
        if (!block) throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
        chainstate = &chainman.CurrentChainstate();
        // Refused before any failure is cleared: the node could not switch
        // to the branch it would be made to try.
        if (const auto refusal{chainstate->ReconsiderRefusal(*block)})
            throw BuildRPCErrorObject(RPC_DATABASE_ERROR, *refusal);
        chainstate->ClearBlockFailure(block);
        chainman.RecomputeBestHeader();
    }
    BlockValidationState state;
    chainstate->ActivateBestChain(state);
    WriteSteering(*chainstate, state);
    ThrowIfInvalid(state);
}

RPCMethod invalidateblock()
{
    return SteeringMethod(
        "invalidateblock", "Permanently marks a block as invalid, as if it violated a consensus rule.\n",
        "the hash of the block to mark as invalid", &InvalidateBlockByHash, /*parse_first=*/false);
}

RPCMethod reconsiderblock()
{
    return SteeringMethod(
        "reconsiderblock",
        "Removes invalidity status of a block, its ancestors and its descendants, reconsider them "
        "for activation.\nThis can be used to undo the effects of invalidateblock.\n",
        "the hash of the block to reconsider", &ReconsiderBlockByHash, /*parse_first=*/false);
}

RPCMethod preciousblock()
{
    return SteeringMethod(
        "preciousblock",
        "Treats a block as if it were received before others with the same work.\n\nA later "
        "preciousblock call can override the effect of an earlier one.\n\nThe effects of "
        "preciousblock are not retained across restarts.\n",
        "the hash of the block to mark as precious", &PreferBlockByHash, /*parse_first=*/true);
}

RPCMethod getblockfrompeer()
{
    return RPCMethod{
        "getblockfrompeer",
        "Attempt to fetch block from a given peer.\n\n"
        "We must have the header for this block, e.g. using submitheader.\n"
        "The block will not have any undo data which can limit the usage of the block data in a context "
        "where "
        "the undo data is needed.\n"
        "Subsequent calls for the same block may cause the response from the previous peer to be ignored.\n"
        "Peers generally ignore requests for a stale block that they never fully verified, or one that is "
        "more "
        "than a month old.\n"
        "When a peer does not respond with a block, we will disconnect.\n"
        "Note: The block could be re-pruned as soon as it is received.\n\n"
        "Returns an empty JSON object if the request was successfully scheduled.",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
             "The block hash to try to fetch"},
            {"peer_id", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
             "The peer to fetch it from (see getpeerinfo for peer IDs)"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "", {}},
        RPCExamples{HelpExampleCommandLine("getblockfrompeer", EXAMPLE_BLOCK_HASH_ARG + " 0") +
                    HelpExampleJsonRpc("getblockfrompeer", EXAMPLE_BLOCK_HASH_ARG + ", 0")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureChainman(node)};
            PeerManager& peerman{EnsurePeerman(node)};
            const uint256 hash{ParseHashParam(request.params[0], "blockhash")};
            const int64_t peer_id{request.params[1].read_int<int64_t>()};

            const CBlockIndex* block;
            {
                MainLock lock{cs_main};
                block = chainman.m_blockman.LookupBlockIndex(hash);
            }
            if (!block) throw BuildRPCErrorObject(RPC_MISC_ERROR, "Block header missing");
            if (chainman.m_blockman.IsPruneMode()) {
                int tip_height;
                {
                    MainLock lock{cs_main};
                    tip_height = chainman.CurrentChainstate().m_chain.Height();
                }
                if (block->nHeight > tip_height) {
                    throw BuildRPCErrorObject(RPC_MISC_ERROR,
                                              "In prune mode, only blocks that the node has "
                                              "already synced previously can be fetched from a peer");
                }
            }
            uint32_t status;
            {
                MainLock lock{cs_main};
                status = block->nStatus;
            }
            if (status & BLOCK_HAVE_DATA)
                throw BuildRPCErrorObject(RPC_MISC_ERROR, "Block already downloaded");
            if (const auto fetched{peerman.FetchBlock(peer_id, *block)}; !fetched) {
                throw BuildRPCErrorObject(RPC_MISC_ERROR, fetched.error());
            }
            return UniValue{UniValue::JOBJ};
        }};
}
