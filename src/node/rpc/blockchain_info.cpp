// getblockchaininfo: one object that summarises the chain state at the tip of
// the current chainstate, with background validation, disk use, pruning,
// the signet challenge, the warnings and, on request, UTXO recycling.
#include <node/rpc/blockchain.h>

#include <common/chainparams/chainparams.h>
#include <common/textforms/core_io.h>
#include <consensus/chain/chain.h>
#include <crypto/bytes/hex_base.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/blockmanager_opts.h>
#include <node/blockstorage/prune_height.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/validation_lock.h>
#include <node/kernel/warnings.h>
#include <node/rpc/blockchain_commands.h>
#include <node/rpc/context.h>
#include <node/rpc/result_helpers.h>
#include <node/rpc/server.h>
#include <node/validation/chainstate.h>
#include <node/validation/recycle.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>

#include <cstdint>
#include <source_location>

namespace {

RPCResult WarningsResultDoc(bool deprecated)
{
    if (deprecated) {
        return RPCResult{RPCResult::Type::STR, "warnings",
                         "any network and blockchain warnings (DEPRECATED)"};
    }
    return RPCResult{RPCResult::Type::ARR,
                     "warnings",
                     "any network and blockchain warnings (run with `-deprecatedrpc=warnings` to return the "
                     "latest warning as a single string)",
                     {
                         {RPCResult::Type::STR, "", "warning"},
                     }};
}

std::vector<RPCResult> BuildChainInfoResultDoc(bool deprecated_warnings)
{
    return {
        {RPCResult::Type::STR, "chain", "current network name (main, test, testnet4, signet, regtest)"},
        {RPCResult::Type::NUM, "blocks",
         "the height of the most-work fully-validated chain. The genesis block has height 0"},
        {RPCResult::Type::NUM, "headers", "the current number of headers we have validated"},
        {RPCResult::Type::STR, "bestblockhash", "the hash of the currently best block"},
        {RPCResult::Type::STR_HEX, "bits", "nBits: compact representation of the block difficulty target"},
        {RPCResult::Type::STR_HEX, "target", "the difficulty target"},
        {RPCResult::Type::NUM, "difficulty", "the current difficulty"},
        {RPCResult::Type::NUM_TIMESTAMP, "time", "the block time expressed in " + UNIX_EPOCH_TIME},
        {RPCResult::Type::NUM_TIMESTAMP, "mediantime",
         "the median block time expressed in " + UNIX_EPOCH_TIME},
        {RPCResult::Type::NUM, "verificationprogress", "estimate of verification progress [0..1]"},
        {RPCResult::Type::BOOL, "initialblockdownload",
         "(debug information) estimate of whether this node is in Initial Block Download mode"},
        {RPCResult::Type::OBJ,
         "backgroundvalidation",
         true,
         "state info regarding background validation process",
         {
             {RPCResult::Type::NUM, "snapshotheight",
              "the height of the snapshot block. Background validation verifies the chain from genesis up to "
              "this height"},
             {RPCResult::Type::NUM, "blocks",
              "the height of the most-work background fully-validated chain. The genesis block has height 0"},
             {RPCResult::Type::STR, "bestblockhash",
              "the hash of the currently best block validated in the background"},
             {RPCResult::Type::NUM_TIMESTAMP, "mediantime",
              "the median block time expressed in " + UNIX_EPOCH_TIME},
             {RPCResult::Type::NUM, "verificationprogress",
              "estimate of background verification progress [0..1]"},
             {RPCResult::Type::STR_HEX, "chainwork",
              "total amount of work in background validated chain, in hexadecimal"},
         }},
        {RPCResult::Type::STR_HEX, "chainwork", "total amount of work in active chain, in hexadecimal"},
        {RPCResult::Type::NUM, "size_on_disk", "the estimated size of the block and undo files on disk"},
        {RPCResult::Type::BOOL, "pruned", "if the blocks are subject to pruning"},
        {RPCResult::Type::NUM, "pruneheight", true,
         "the first block unpruned, all previous blocks were pruned (only present if pruning is enabled)"},
        {RPCResult::Type::BOOL, "automatic_pruning", true,
         "whether automatic pruning is enabled (only present if pruning is enabled)"},
        {RPCResult::Type::NUM, "prune_target_size", true,
         "the target size used by pruning (only present if automatic pruning is enabled)"},
        {RPCResult::Type::OBJ,
         "recycling",
         true,
         "Only when include_recycling is true; state at bestblockhash",
         {
             {RPCResult::Type::BOOL, "enabled", "Whether recycling is enabled on this network"},
             {RPCResult::Type::STR, "mode", true, "Local expiry source: index or block"},
             {RPCResult::Type::NUM, "expiry_blocks", true,
              "Output lifetime in blocks (enabled networks only)"},
             {RPCResult::Type::AMOUNT, "max_reward_per_block", true,
              "Maximum recycle reward, excluding subsidy and fees (enabled networks only)"},
             {RPCResult::Type::AMOUNT, "pool_balance", true,
              "Unclaimed pool after bestblockhash; excludes future expiry (enabled networks only)"},
         }},
        {RPCResult::Type::STR_HEX, "signet_challenge", true,
         "the block challenge (aka. block script), in hexadecimal (only present if the current network is a "
         "signet)"},
        WarningsResultDoc(deprecated_warnings),
    };
}

/** The result entries, built once for each form of "warnings" and copied by
 *  the factory; the form follows -deprecatedrpc=warnings as it stands when
 *  the declaration is built. */
const std::vector<RPCResult>& ChainInfoResultDoc()
{
    static const std::vector<RPCResult> current{BuildChainInfoResultDoc(false)};
    static const std::vector<RPCResult> deprecated{BuildChainInfoResultDoc(true)};
    return IsDeprecatedRPCFeatureEnabled("warnings") ? deprecated : current;
}

UniValue BackgroundValidationObject(const ChainstateManager& chainman, const CBlockIndex* tip,
                                    const CBlockIndex* target) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    CheckNonFatal(tip, std::source_location::current(), "historical_blocks->first");
    CheckNonFatal(target, std::source_location::current(), "historical_blocks->second");
    UniValue background{UniValue::JOBJ};
    background.append_pair("snapshotheight", target->nHeight);
    background.append_pair("blocks", tip->nHeight);
    background.append_pair("bestblockhash", tip->GetBlockHash().HexText());
    background.append_pair("mediantime", tip->MedianTimeOfLast11());
    background.append_pair("chainwork", tip->nChainWork.ToHex());
    background.append_pair("verificationprogress", chainman.GetBackgroundVerificationProgress(*tip));
    return background;
}

/** The recycling state at the current chainstate's tip. Caller holds cs_main. */
UniValue RecyclingObject(ChainstateManager& chainman, Chainstate& chainstate)
{
    const Consensus::Params& consensus{chainman.GetConsensus()};
    UniValue recycling{UniValue::JOBJ};
    recycling.append_pair("enabled", consensus.recycling_enabled);
    if (consensus.recycling_enabled) {
        recycling.append_pair("mode",
                              chainman.m_options.recycle_mode == RecycleMode::BLOCK ? "block" : "index");
        recycling.append_pair("expiry_blocks", consensus.expiry_blocks);
        recycling.append_pair("max_reward_per_block", AmountToUniValue(node::recycle::MAX_RECYCLE_REWARD));
        recycling.append_pair("pool_balance",
                              AmountToUniValue(node::recycle::GetPoolBalance(chainstate.CoinsTip())));
    }
    return recycling;
}

/** "pruned" and, in prune mode, the prune keys. Caller holds cs_main. */
void PushPruneState(const node::BlockManager& blockman, const CChain& chain, UniValue& obj)
{
    AssertLockHeld(cs_main);
    obj.append_pair("pruned", blockman.IsPruneMode());
    if (!blockman.IsPruneMode()) return;
    const std::optional<int> prune_height{node::GetPruneHeight(blockman, chain)};
    obj.append_pair("pruneheight", prune_height ? *prune_height + 1 : 0);
    const bool automatic{blockman.PruneTargetBytes() != node::MANUAL_PRUNE_TARGET};
    obj.append_pair("automatic_pruning", automatic);
    if (automatic) obj.append_pair("prune_target_size", blockman.PruneTargetBytes());
}

} // namespace

RPCMethod getblockchaininfo()
{
    return RPCMethod{
        "getblockchaininfo",
        "Returns an object containing various state info regarding blockchain processing.\n",
        {
            {"include_recycling", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Include recycling rules and the pool balance at bestblockhash"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "", ChainInfoResultDoc()},
        RPCExamples{HelpExampleCommandLine("getblockchaininfo", "") +
                    HelpExampleJsonRpc("getblockchaininfo", "")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            MainLock lock{cs_main};
            Chainstate& chainstate{chainman.CurrentChainstate()};
            const CBlockIndex* tip{CheckNonFatal(chainstate.m_chain.Tip(), std::source_location::current(),
                                                 "active_chainstate.m_chain.Tip()")};
            const CChainParams& params{chainman.GetParams()};
            const int headers{chainman.m_best_header ? chainman.m_best_header->nHeight : -1};

            UniValue obj{UniValue::JOBJ};
            obj.append_pair("chain", params.GetChainTypeName());
            obj.append_pair("blocks", tip->nHeight);
            obj.append_pair("headers", headers);
            obj.append_pair("bestblockhash", tip->GetBlockHash().HexText());
            obj.append_pair("bits", tinyformat::FormatToString("%08x", tip->nBits));
            obj.append_pair("target", GetTarget(*tip, params.GetConsensus().pow_limit).HexText());
            obj.append_pair("difficulty", ComputeDifficulty(*tip));
            obj.append_pair("time", int64_t{tip->nTime});
            obj.append_pair("mediantime", tip->MedianTimeOfLast11());
            obj.append_pair("verificationprogress", chainman.GuessVerificationProgress(tip));
            obj.append_pair("initialblockdownload", chainman.IsInitialBlockDownloadCached());
            if (const auto background{chainman.BackgroundChainRange()}) {
                obj.append_pair("backgroundvalidation",
                                BackgroundValidationObject(chainman, background->first, background->second));
            }
            obj.append_pair("chainwork", tip->nChainWork.ToHex());
            obj.append_pair("size_on_disk", chainman.m_blockman.BlockFilesUsage());
            if (self.ArgValue<bool>(self.GetParamIndex("include_recycling"))) {
                obj.append_pair("recycling", RecyclingObject(chainman, chainstate));
            }
            PushPruneState(chainman.m_blockman, chainstate.m_chain, obj);
            if (params.GetChainType() == ChainType::Signet) {
                obj.append_pair("signet_challenge", BytesToHex(params.GetConsensus().signet_challenge));
            }
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const bool deprecated_warnings{IsDeprecatedRPCFeatureEnabled("warnings")};
            obj.append_pair("warnings",
                            node::WarningsToUniValue(*CHECK_NONFATAL(node.warnings), deprecated_warnings));
            return obj;
        }};
}
