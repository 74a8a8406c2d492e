// getchaintxstats: the number of transactions the active chain holds up to a
// block and their rate over a window of blocks ending there, from the block
// index alone.
#include <node/rpc/blockchain_commands.h>

#include <common/rpc/protocol.h>
#include <consensus/chain/chain.h>
#include <node/blockstorage/blockmanager.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/context.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>

#include <algorithm>
#include <cstdint>

namespace {

//! The default window: one month of blocks at the network's spacing.
constexpr int64_t DEFAULT_WINDOW_SECONDS{2592000};

/** The final block of the window: the named block, which must be on the
 *  active chain, or the tip. Takes cs_main. */
const CBlockIndex* FinalBlock(ChainstateManager& chainman, const UniValue& blockhash)
{
    // A missing or null blockhash means the tip. A chain without a tip becomes an internal error
    // here, so the caller never receives a null pointer.
    if (blockhash.is_null()) {
        MainLock lock{cs_main};
        return CHECK_NONFATAL(chainman.CurrentChainstate().m_chain.Tip());
    }
    // The hash is parsed before cs_main is taken, which keeps the lock to the lookup and the chain
    // test. Both of those run under one lock, so they see the same chain.
    const uint256 hash{ParseHashParam(blockhash, "blockhash")};
    MainLock lock{cs_main};
    const CBlockIndex* block{chainman.m_blockman.LookupBlockIndex(hash)};
    if (!block) throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
    // A block the node knows but that lies on a fork gets its own error, distinct from an unknown
    // hash.
    if (!chainman.CurrentChainstate().m_chain.Contains(block)) {
        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Block is not in main chain");
    }
    return block;
}

} // namespace

// The handler settles the final block first, because the limits of the window depend on its
// height. It then steps back blockcount ancestors and subtracts the figures at the two ends; no
// block is read from disk.
RPCMethod getchaintxstats()
{
    return RPCMethod{
        "getchaintxstats",
        "Compute statistics about the total number and rate of transactions in the chain.",
        {
            {"nblocks", RPCArg::Type::NUM, RPCArg::DefaultText{"one month"},
             "Size of the window in number of blocks"},
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::DefaultText{"chain tip"},
             "The hash of the block that ends the window."},
        },
        RPCResult{
            RPCResult::Type::OBJ,
            "",
            "",
            {
                {RPCResult::Type::NUM_TIMESTAMP, "time",
                 "The timestamp for the final block in the window, expressed in " + UNIX_EPOCH_TIME},
                {RPCResult::Type::NUM, "txcount", true,
                 "The total number of transactions in the chain up to that point, if known. It may be "
                 "unknown when using assumeutxo."},
                {RPCResult::Type::STR_HEX, "window_final_block_hash",
                 "The hash of the final block in the window"},
                {RPCResult::Type::NUM, "window_final_block_height",
                 "The height of the final block in the window."},
                {RPCResult::Type::NUM, "window_block_count", "Size of the window in number of blocks"},
                {RPCResult::Type::NUM, "window_interval", true,
                 "The elapsed time in the window in seconds. Only returned if \"window_block_count\" is > 0"},
                {RPCResult::Type::NUM, "window_tx_count", true,
                 "The number of transactions in the window. Only returned if \"window_block_count\" is > 0 "
                 "and if txcount exists for the start and end of the window."},
                {RPCResult::Type::NUM, "txrate", true,
                 "The average rate of transactions per second in the window. Only returned if "
                 "\"window_interval\" is > 0 and if window_tx_count exists."},
            }},
        RPCExamples{HelpExampleCommandLine("getchaintxstats", "") +
                    HelpExampleJsonRpc("getchaintxstats", "2016")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            const int64_t spacing{chainman.GetConsensus().target_spacing};
            const UniValue null;
            // Trailing parameters may be absent, so the size is tested before indexing. The
            // references bind to the local `null` in that case, which therefore has to live as
            // long as they do.
            const UniValue& nblocks_param{request.params.size() > 0 ? request.params[0] : null};
            const UniValue& blockhash_param{request.params.size() > 1 ? request.params[1] : null};
            // Entries never leave the block index, so the pointer outlives the lock.
            const CBlockIndex* final_block{FinalBlock(chainman, blockhash_param)};

            int blockcount;
            if (nblocks_param.is_null()) {
                // With a spacing of 600 seconds this gives 2592000 / 600 = 4320 blocks. The
                // spacing must not be zero.
                const int64_t window{DEFAULT_WINDOW_SECONDS / spacing};
                // The default is cut to fit a short chain instead of failing: a final block at
                // height 100 gives 99. At height 0 the inner minimum is -1, which the outer
                // maximum lifts to 0.
                blockcount = static_cast<int>(
                    std::max<int64_t>(0, std::min<int64_t>(window, final_block->nHeight - 1)));
            } else {
                blockcount = nblocks_param.read_int<int>();
                // An explicit count is refused, not cut. At height 100, 99 passes and 100 throws.
                // Zero is let through separately, since otherwise 0 >= 0 would refuse it for the
                // genesis block.
                if (blockcount < 0 || (blockcount > 0 && blockcount >= final_block->nHeight)) {
                    throw BuildRPCErrorObject(
                        RPC_INVALID_PARAMETER,
                        "Invalid block count: should be between 0 and the block's height - 1");
                }
            }

            // The block just before the window: for height 1000 and a count of 144 it is block
            // 856, and the window covers blocks 857 to 1000. A count of 0 yields the final block
            // itself.
            const CBlockIndex* first_block{
                CHECK_NONFATAL(final_block->GetAncestor(final_block->nHeight - blockcount))};
            // Medians are used because the raw timestamps of neighbouring blocks may run
            // backwards. The "time" field below is the final block's own timestamp, so it cannot
            // be used to recompute this interval.
            const int64_t interval{final_block->MedianTimeOfLast11() - first_block->MedianTimeOfLast11()};

            UniValue obj{UniValue::JOBJ};
            obj.append_pair("time", int64_t{final_block->nTime});
            if (final_block->HaveNumChainTxs()) obj.append_pair("txcount", final_block->m_chain_tx_count);
            obj.append_pair("window_final_block_hash", final_block->GetBlockHash().HexText());
            obj.append_pair("window_final_block_height", final_block->nHeight);
            obj.append_pair("window_block_count", blockcount);
            // An empty window has no duration and no transactions to report, so the three fields
            // below are left out rather than given as zero.
            if (blockcount > 0) {
                obj.append_pair("window_interval", interval);
                // Both ends need a known running count, or the difference would be meaningless.
                // With 5000 at first_block and 5600 at final_block the window holds 600; the
                // transactions of first_block itself are not counted.
                if (final_block->HaveNumChainTxs() && first_block->HaveNumChainTxs()) {
                    const uint64_t window_tx_count{final_block->m_chain_tx_count -
                                                   first_block->m_chain_tx_count};
                    obj.append_pair("window_tx_count", window_tx_count);
                    // This guards the division, as the two medians can be equal. Both operands are
                    // made double first: 600 transactions in 1200 seconds give 0.5, where integer
                    // division would give 0.
                    if (interval > 0) {
                        obj.append_pair("txrate",
                                        static_cast<double>(window_tx_count) / static_cast<double>(interval));
                    }
                }
            }
            return obj;
        }};
}
