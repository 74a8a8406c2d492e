// The mining command table and its two status commands: the hash-rate
// estimate over a window of the active chain, and the mining information
// of the tip and the next block.
#include <node/rpc/mining.h>
#include <node/rpc/mining_commands.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/rpc/protocol.h>
#include <common/textforms/core_io.h>
#include <consensus/arith/arith_uint256.h>
#include <consensus/chain/chain.h>
#include <crypto/bytes/hex_base.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/validation_lock.h>
#include <node/kernel/warnings.h>
#include <node/mempool/txmempool.h>
#include <node/mining/block_assembler.h>
#include <node/mining/block_assembly_options.h>
#include <node/rpc/blockchain.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/rpc/result_helpers.h>
#include <node/rpc/server.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/names/chaintype.h>
#include <util/names/shared_texts.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <source_location>

namespace {

/** The hash rate at `blockindex` over its `lookup` ancestors: the work they
 *  add divided by the span of the window's extreme time stamps. Caller
 *  holds cs_main. */
UniValue EstimateHashesPerSecond(int lookup, const CBlockIndex* blockindex)
{
    if (blockindex == nullptr || blockindex->nHeight == 0) return 0;
    if (lookup == -1) {
        // The legacy window follows the fixed retargeting interval, not the
        // ASERT target changes.
        lookup =
            static_cast<int>(blockindex->nHeight % GetChainParams().GetConsensus().RetargetInterval() + 1);
    }
    lookup = std::min(lookup, blockindex->nHeight);
    const CBlockIndex* walk{blockindex};
    int64_t min_time{walk->nTime};
    int64_t max_time{min_time};
    for (int i = 0; i < lookup; ++i) {
        walk = walk->pprev;
        const int64_t time{walk->nTime};
        min_time = std::min(min_time, time);
        max_time = std::max(max_time, time);
    }
    if (min_time == max_time) return 0;
    const arith_uint256 work_diff{blockindex->nChainWork - walk->nChainWork};
    return work_diff.ToDouble() / static_cast<double>(max_time - min_time);
}

std::string CompactBitsHex(uint32_t bits) { return tinyformat::FormatToString("%08x", bits); }

} // namespace

RPCMethod getnetworkhashps()
{
    return RPCMethod{
        "getnetworkhashps",
        "Returns the estimated network hashes per second based on the last n blocks.\n"
        "Pass in [blocks] to override # of blocks. -1 uses the legacy difficulty-interval window:\n"
        "height modulo the difficulty adjustment interval, plus one, capped at height.\n"
        "On mainnet this interval is 2016 blocks; it is unrelated to ASERT target changes.\n"
        "Pass in [height] to estimate the network speed at the time when a certain block was found.\n",
        {
            {"nblocks", RPCArg::Type::NUM, RPCArg::Default{120},
             "The number of previous blocks to calculate estimate from, or -1 for the legacy "
             "difficulty-interval window (not ASERT target changes)."},
            {"height", RPCArg::Type::NUM, RPCArg::Default{-1},
             "To estimate at the time of the given height."},
        },
        RPCResult{RPCResult::Type::NUM, "", "Hashes per second estimated"},
        RPCExamples{HelpExampleCommandLine("getnetworkhashps", "") +
                    HelpExampleJsonRpc("getnetworkhashps", "")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            MainLock lock{cs_main};
            const CChain& active_chain{chainman.CurrentChainstate().m_chain};
            const int height{self.ArgValue<int>(1)};
            const int nblocks{self.ArgValue<int>(0)};
            if (nblocks < -1 || nblocks == 0) {
                throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                          "Invalid nblocks. Must be a positive number or -1.");
            }
            if (height < -1 || height > active_chain.Height()) {
                throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Block does not exist at specified height");
            }
            const CBlockIndex* block{height == -1 ? active_chain.Tip() : active_chain[height]};
            return EstimateHashesPerSecond(nblocks, block);
        }};
}

RPCMethod getmininginfo()
{
    const bool deprecated_warnings{IsDeprecatedRPCFeatureEnabled("warnings")};
    const RPCResult warnings_doc{
        deprecated_warnings
            ? RPCResult{RPCResult::Type::STR, "warnings", "any network and blockchain warnings (DEPRECATED)"}
            : RPCResult{
                  RPCResult::Type::ARR,
                  "warnings",
                  "any network and blockchain warnings (run with `-deprecatedrpc=warnings` to return the "
                  "latest warning as a single string)",
                  {
                      {RPCResult::Type::STR, "", "warning"},
                  }}};
    return RPCMethod{
        "getmininginfo",
        "Returns a json object containing mining-related information.",
        {},
        RPCResult{
            RPCResult::Type::OBJ,
            "",
            "",
            {
                {RPCResult::Type::NUM, "blocks", "The current block"},
                {RPCResult::Type::NUM, "currentblockweight", /*optional=*/true,
                 "The block weight (including reserved weight for block header, txs count and coinbase tx) "
                 "of "
                 "the last assembled block (only present if a block was ever assembled)"},
                {RPCResult::Type::NUM, "currentblocktx", /*optional=*/true,
                 "The number of block transactions (excluding coinbase) of the last assembled block (only "
                 "present if a block was ever assembled)"},
                {RPCResult::Type::STR_HEX, "bits",
                 "The current nBits, compact representation of the block difficulty target"},
                {RPCResult::Type::NUM, "difficulty", "The current difficulty"},
                {RPCResult::Type::STR_HEX, "target", "The current target"},
                {RPCResult::Type::NUM, "networkhashps", "The network hashes per second"},
                {RPCResult::Type::NUM, "pooledtx", "The size of the mempool"},
                {RPCResult::Type::AMOUNT, "blockmintxfee",
                 "Minimum feerate of packages selected for block inclusion in " + CURRENCY_UNIT + "/kvB"},
                {RPCResult::Type::STR, "chain",
                 "current network name (main, test, testnet4, signet, regtest)"},
                {RPCResult::Type::STR_HEX, "signet_challenge", /*optional=*/true,
                 "The block challenge (aka. block script), in hexadecimal (only present if the current "
                 "network "
                 "is a signet)"},
                {RPCResult::Type::OBJ,
                 "next",
                 "The next block",
                 {
                     {RPCResult::Type::NUM, "height", "The next height"},
                     {RPCResult::Type::STR_HEX, "bits", "The next target nBits"},
                     {RPCResult::Type::NUM, "difficulty", "The next difficulty"},
                     {RPCResult::Type::STR_HEX, "target", "The next target"},
                 }},
                warnings_doc,
            }},
        RPCExamples{HelpExampleCommandLine("getmininginfo", "") + HelpExampleJsonRpc("getmininginfo", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CTxMemPool& mempool{EnsureMempool(node)};
            ChainstateManager& chainman{EnsureChainman(node)};
            MainLock lock{cs_main};
            const CChain& active_chain{chainman.CurrentChainstate().m_chain};
            const CBlockIndex& tip{
                *CheckNonFatal(active_chain.Tip(), std::source_location::current(), "active_chain.Tip()")};
            const uint256& pow_limit{chainman.GetConsensus().pow_limit};

            UniValue obj{UniValue::JOBJ};
            obj.append_pair("blocks", active_chain.Height());
            if (node::BlockAssembler::last_block_weight) {
                obj.append_pair("currentblockweight", *node::BlockAssembler::last_block_weight);
            }
            if (node::BlockAssembler::last_block_tx_count) {
                obj.append_pair("currentblocktx", *node::BlockAssembler::last_block_tx_count);
            }
            obj.append_pair("bits", CompactBitsHex(tip.nBits));
            obj.append_pair("difficulty", ComputeDifficulty(tip));
            obj.append_pair("target", GetTarget(tip, pow_limit).HexText());
            obj.append_pair("networkhashps", getnetworkhashps().HandleRequest(request));
            {
                LockGuard mempool_lock{mempool.m_mutex};
                obj.append_pair("pooledtx", static_cast<uint64_t>(mempool.size()));
            }
            const BlockAssemblyOptions mining_options{node::ApplyBlockCreateDefaults(node.mining_args)};
            const CFeeRate& min_fee_rate{*CheckNonFatal(mining_options.block_min_fee_rate,
                                                        std::source_location::current(),
                                                        "mining_options.block_min_fee_rate")};
            obj.append_pair("blockmintxfee", AmountToUniValue(min_fee_rate.FeePerKvb()));
            obj.append_pair("chain", ChainTypeName(chainman.GetParams().GetChainType()));

            CBlockIndex next;
            ComputeNextBlockBits(tip, chainman.GetConsensus(), next);
            UniValue next_obj{UniValue::JOBJ};
            next_obj.append_pair("height", next.nHeight);
            next_obj.append_pair("bits", CompactBitsHex(next.nBits));
            next_obj.append_pair("difficulty", ComputeDifficulty(next));
            next_obj.append_pair("target", GetTarget(next, pow_limit).HexText());
            obj.append_pair("next", std::move(next_obj));

            if (chainman.GetParams().GetChainType() == ChainType::Signet) {
                obj.append_pair("signet_challenge", BytesToHex(chainman.GetConsensus().signet_challenge));
            }
            const node::Warnings& warnings{
                *CheckNonFatal(node.warnings.get(), std::source_location::current(), "node.warnings")};
            obj.append_pair("warnings",
                            node::WarningsToUniValue(warnings, IsDeprecatedRPCFeatureEnabled("warnings")));
            return obj;
        }};
}

void AppendMiningRPCCommands(CRPCTable& table)
{
    // Built once, on the first call (a function-local static is initialised
    // under the language's one-time guard); the table keeps pointers to it.
    static const CRPCCommand commands[]{
        {"mining", &getnetworkhashps},      {"mining", &getmininginfo},
        {"mining", &prioritisetransaction}, {"mining", &getprioritisedtransactions},
        {"mining", &getblocktemplate},      {"mining", &submitblock},
        {"mining", &submitheader},          {"hidden", &generatetoaddress},
        {"hidden", &generatetodescriptor},  {"hidden", &generateblock},
        {"hidden", &generate},
    };
    for (const CRPCCommand& command : commands) {
        table.appendCommand(command.name, &command);
    }
}
