// The choice between the coin statistics index and a full walk of the coins
// database, and the names of the hash types on the RPC.
#include <node/rpc/blockchain_utxo_stats.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <common/script/quoted_input.h>
#include <common/textforms/core_io.h>
#include <consensus/chain/chain.h>
#include <node/blockstorage/blockmanager.h>
#include <node/coins/txdb.h>
#include <node/index/coinstatsindex.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/blockchain.h>
#include <node/rpc/blockchain_commands.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/rpc/snapshot_file.h>
#include <node/rpc/util.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>

#include <string>

kernel::CoinStatsHashType ParseCoinStatsHashType(std::string_view hash_type_input)
{
    if (hash_type_input == "hash_serialized_3") return kernel::CoinStatsHashType::HASH_SERIALIZED;
    if (hash_type_input == "muhash") return kernel::CoinStatsHashType::MUHASH;
    if (hash_type_input == "none") return kernel::CoinStatsHashType::NONE;
    throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                              QuoteWord(hash_type_input) + " is not a valid hash_type");
}

// gettxoutsetinfo calls this for the requested block and, when the answer came from the index, a
// second time for that block's parent. Which source is used depends on the arguments and on
// whether the index exists; the caller learns it from `from_index` in the result.
std::optional<kernel::CCoinsStats> GetUTXOStats(CCoinsViewDB& view, node::BlockManager& blockman,
                                                kernel::CoinStatsHashType hash_type,
                                                const std::function<void()>& interruption_point,
                                                const CBlockIndex* pindex, bool index_requested)
{
    // The index stores MuHash digests only; the serialized hash always needs
    // the walk.
    if ((hash_type == kernel::CoinStatsHashType::MUHASH || hash_type == kernel::CoinStatsHashType::NONE) &&
        g_coin_statistics_index && index_requested) {
        // An empty result is passed straight on. There is no fallback to the walk when the index
        // lacks the block, so the caller has to explain the miss.
        if (pindex) return g_coin_statistics_index->ReadStatsForBlock(*pindex);
        // Without a target the block is the one the coins database stands at, not the tip in
        // memory. The two sources thus answer for the same block.
        const CBlockIndex* best{nullptr};
        {
            // The lock covers the lookup only and is released before the index is read.
            MainLock lock{cs_main};
            best = CHECK_NONFATAL(blockman.LookupBlockIndex(view.GetBestBlock()));
        }
        return g_coin_statistics_index->ReadStatsForBlock(*best);
    }
    // A walk describes the database's own best block and nothing else.
    CHECK_NONFATAL(!pindex || pindex->GetBlockHash() == view.GetBestBlock());
    // The walk can be long, so it receives the interruption point; the index lookups above do
    // without it.
    return kernel::ComputeUTXOStats(hash_type, &view, blockman, interruption_point);
}

namespace {

/** The error for a block above the coin statistics index's best one while
 *  the index is still syncing; `background_wait` is why, when it follows
 *  the background validation of a loaded UTXO snapshot. */
UniValue StillSyncingError(const std::string& background_wait, int best_height)
{
    // The reason is spliced in after a colon. An empty one leaves no trace: "still syncing.
    // Current height: 120".
    const std::string why{background_wait.empty() ? std::string{} : ": " + background_wait};
    // The error object is returned, not thrown, so the throw stays visible at the call site. The
    // same holds for MissingStatsError.
    return BuildRPCErrorObject(
        RPC_INTERNAL_ERROR,
        tinyformat::FormatToString(
            "Unable to get data because coinstatsindex is still syncing%s. Current height: %d", why,
            best_height));
}

/** The error for a block that the coin statistics index has no entry for,
 *  in a lookup that the index explains with `miss`. The index follows the
 *  active chain: a block off it that was never connected (a fork set aside,
 *  or one with less work), or that was connected only while the index did
 *  not run, has none, which is no damage of the UTXO set; nor is a block the
 *  index has not reached yet (a block of the active chain that a loaded
 *  UTXO snapshot stands for, unconnected, among them). The words are those
 *  of getblockfilter for the case. */
UniValue MissingStatsError(ChainstateManager& chainman, const CBlockIndex& block, const IndexMiss& miss)
{
    // Both facts are read under one lock so that they describe the same state of the chain; the
    // messages are then built without it.
    bool connected;
    bool on_active_chain;
    {
        MainLock lock{cs_main};
        // The mask cuts the validity level out of the status flags, and a level of at least
        // BLOCK_VALID_SCRIPTS is taken to mean that the block was connected at some time. The
        // genesis block, which has no parent, counts as connected whatever its level.
        connected = (block.nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_SCRIPTS || block.pprev == nullptr;
        on_active_chain = chainman.CurrentChainstate().m_chain.Contains(&block);
    }
    // This case must come first. Blocks beneath a loaded snapshot are on the active chain but not
    // connected, and the next test would report them as such although the index may still reach
    // them. A block off the active chain gets no "still syncing" answer, since waiting would not
    // help.
    if (on_active_chain && miss.still_indexing) {
        return StillSyncingError(miss.background_wait,
                                 g_coin_statistics_index->GetSyncSummary().best_block_height);
    }
    if (!connected) {
        return BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                   "Coin statistics not found. Block was not connected to active chain.");
    }
    // Reached only by a block that was connected once but has since left the active chain.
    if (!on_active_chain) {
        return BuildRPCErrorObject(
            RPC_INVALID_ADDRESS_OR_KEY,
            "Coin statistics not found. Block is not in the index: it is not on the active "
            "chain and was not connected while the index ran.");
    }
    // What remains is a connected block of the active chain that the index is not still working
    // towards. Its entry should exist, so this is an internal error and not a bad argument.
    return BuildRPCErrorObject(RPC_INTERNAL_ERROR, "Unable to read UTXO set");
}

// Adds the four categories of coins that never enter the set. These are running totals, so the sum
// covers the chain up to the block of `stats`, not that block alone.
UniValue UnspendableSum(const kernel::CCoinsStats& stats)
{
    return AmountToUniValue(stats.total_unspendables_genesis_block + stats.total_unspendables_vip30 +
                            stats.total_unspendables_scripts + stats.total_unspendables_unclaimed_rewards);
}

// Narrows a 256-bit difference to an amount by keeping its low 64 bits. That is exact only while
// the value fits a CAmount, so it suits the amounts of one block and not the running totals
// themselves.
CAmount LowBits(const arith_uint256& value) { return static_cast<CAmount>(value.Low64()); }

//! The per-block amounts: the index's running totals at the block minus
//! those at its parent.
UniValue BlockInfo(const kernel::CCoinsStats& stats, const kernel::CCoinsStats& prev)
{
    UniValue block_info{UniValue::JOBJ};
    // The subtraction is done in 256 bits and narrowed afterwards. Totals of 2^64 + 700 and 2^64 +
    // 200 give 500. `prev` must belong to the parent block: a larger total there would wrap
    // around, as the type is unsigned.
    block_info.append_pair("prevout_spent", AmountToUniValue(LowBits(stats.total_prevout_spent_amount -
                                                                     prev.total_prevout_spent_amount)));
    block_info.append_pair(
        "coinbase", AmountToUniValue(LowBits(stats.total_coinbase_amount - prev.total_coinbase_amount)));
    block_info.append_pair("new_outputs_ex_coinbase",
                           AmountToUniValue(LowBits(stats.total_new_outputs_ex_coinbase_amount -
                                                    prev.total_new_outputs_ex_coinbase_amount)));
    // The unspendable totals are plain amounts, so these differences need no narrowing.
    const CAmount total{stats.total_unspendables_genesis_block + stats.total_unspendables_vip30 +
                        stats.total_unspendables_scripts + stats.total_unspendables_unclaimed_rewards};
    const CAmount prev_total{prev.total_unspendables_genesis_block + prev.total_unspendables_vip30 +
                             prev.total_unspendables_scripts + prev.total_unspendables_unclaimed_rewards};
    block_info.append_pair("unspendable", AmountToUniValue(total - prev_total));
    // The same differences again, one for each category. They add up to "unspendable": 0, 0, 300
    // and 20 here go with 320 above.
    UniValue unspendables{UniValue::JOBJ};
    unspendables.append_pair("genesis_block", AmountToUniValue(stats.total_unspendables_genesis_block -
                                                               prev.total_unspendables_genesis_block));
    unspendables.append_pair(
        "vip30", AmountToUniValue(stats.total_unspendables_vip30 - prev.total_unspendables_vip30));
    unspendables.append_pair(
        "scripts", AmountToUniValue(stats.total_unspendables_scripts - prev.total_unspendables_scripts));
    unspendables.append_pair("unclaimed_rewards",
                             AmountToUniValue(stats.total_unspendables_unclaimed_rewards -
                                              prev.total_unspendables_unclaimed_rewards));
    block_info.append_pair("unspendables", std::move(unspendables));
    return block_info;
}

} // namespace

// The handler validates the arguments, flushes the chainstate, asks the index how far it is,
// fetches the statistics and only then explains a miss. The fields of the answer follow the source
// that was really used, not the use_index argument.
RPCMethod gettxoutsetinfo()
{
    return RPCMethod{
        "gettxoutsetinfo",
        "Returns statistics about the unspent transaction output set.\n"
        "Note this call may take some time if you are not using coinstatsindex.\n",
        {
            {"hash_type", RPCArg::Type::STR, RPCArg::Default{"hash_serialized_3"},
             "Which UTXO set hash should be calculated. Options: 'hash_serialized_3' (the legacy algorithm), "
             "'muhash', 'none'."},
            {"hash_or_height", RPCArg::Type::NUM, RPCArg::DefaultText{"the current best block"},
             "The block hash or height of the target height (only available with coinstatsindex).",
             RPCArgOptions{.skip_type_check = true, .type_text = {"", "string or numeric"}}},
            {"use_index", RPCArg::Type::BOOL, RPCArg::Default{true}, "Use coinstatsindex, if available."},
        },
        RPCResult{
            RPCResult::Type::OBJ,
            "",
            "",
            {
                {RPCResult::Type::NUM, "height", "The block height (index) of the returned statistics"},
                {RPCResult::Type::STR_HEX, "bestblock",
                 "The hash of the block at which these statistics are calculated"},
                {RPCResult::Type::NUM, "txouts", "The number of unspent transaction outputs"},
                {RPCResult::Type::NUM, "bogosize",
                 "Database-independent, meaningless metric indicating the UTXO set size"},
                {RPCResult::Type::STR_HEX, "hash_serialized_3", /*optional=*/true,
                 "The serialized hash (only present if 'hash_serialized_3' hash_type is chosen)"},
                {RPCResult::Type::STR_HEX, "muhash", /*optional=*/true,
                 "The serialized hash (only present if 'muhash' hash_type is chosen)"},
                {RPCResult::Type::NUM, "transactions", /*optional=*/true,
                 "The number of transactions with unspent outputs (not available when coinstatsindex is "
                 "used)"},
                {RPCResult::Type::NUM, "disk_size", /*optional=*/true,
                 "The estimated size of the chainstate on disk (not available when coinstatsindex is used)"},
                {RPCResult::Type::AMOUNT, "total_amount", "The total amount of coins in the UTXO set"},
                {RPCResult::Type::AMOUNT, "total_unspendable_amount", /*optional=*/true,
                 "The total amount of coins permanently excluded from the UTXO set (only available if "
                 "coinstatsindex is used)"},
                {RPCResult::Type::OBJ,
                 "block_info",
                 /*optional=*/true,
                 "Info on amounts in the block at this block height (only available if coinstatsindex is "
                 "used)",
                 {
                     {RPCResult::Type::AMOUNT, "prevout_spent",
                      "Total amount of all prevouts spent in this block"},
                     {RPCResult::Type::AMOUNT, "coinbase", "Coinbase subsidy amount of this block"},
                     {RPCResult::Type::AMOUNT, "new_outputs_ex_coinbase",
                      "Total amount of new outputs created by this block"},
                     {RPCResult::Type::AMOUNT, "unspendable",
                      "Total amount of unspendable outputs created in this block"},
                     {RPCResult::Type::OBJ,
                      "unspendables",
                      "Detailed view of the unspendable categories",
                      {
                          {RPCResult::Type::AMOUNT, "genesis_block",
                           "The unspendable amount of the Genesis block subsidy"},
                          {RPCResult::Type::AMOUNT, "vip30",
                           "Transactions overridden by duplicates (no longer possible with VIP30)"},
                          {RPCResult::Type::AMOUNT, "scripts",
                           "Amounts sent to scripts that are unspendable (for example OP_RETURN outputs)"},
                          {RPCResult::Type::AMOUNT, "unclaimed_rewards",
                           "Fee rewards that miners did not claim in their coinbase transaction"},
                      }},
                 }},
            }},
        RPCExamples{HelpExampleCommandLine("gettxoutsetinfo", "") +
                    HelpExampleCommandLine("gettxoutsetinfo", R"("none")") +
                    HelpExampleCommandLine("gettxoutsetinfo", R"("none" 1000)") +
                    HelpExampleCommandLine(
                        "gettxoutsetinfo",
                        R"("none" '"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09"')") +
                    HelpExampleCommandLine("-named gettxoutsetinfo", "hash_type='muhash' use_index='false'") +
                    HelpExampleJsonRpc("gettxoutsetinfo", "") +
                    HelpExampleJsonRpc("gettxoutsetinfo", R"("none")") +
                    HelpExampleJsonRpc("gettxoutsetinfo", R"("none", 1000)") +
                    HelpExampleJsonRpc(
                        "gettxoutsetinfo",
                        R"("none", "00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09")")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            UniValue ret{UniValue::JOBJ};
            // Parsed before the flush, so an unknown name fails before any costly work is done.
            const kernel::CoinStatsHashType hash_type{
                ParseCoinStatsHashType(self.ArgValue<std::string_view>(0))};
            // A null use_index counts as true, in line with the declared default. It is a wish
            // only: without a running index the database is walked.
            const bool index_requested{request.params[2].is_null() || request.params[2].read_bool()};

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureChainman(node)};
            Chainstate& chainstate{chainman.GetCurrentChainstate()};
            // Coins may still sit in the memory cache, while the statistics are computed from the
            // database. Without this flush the database could stand at an older block, and the
            // answer would describe that one.
            FlushChainstateOrThrow(chainstate);

            CCoinsViewDB* coins_view;
            node::BlockManager* blockman;
            {
                // cs_main is held just long enough to fetch the two pointers. They are used after
                // its release, so a long walk does not block validation through this lock.
                MainLock lock{cs_main};
                coins_view = &chainstate.CoinsDB();
                blockman = &chainstate.m_blockman;
            }
            const CBlockIndex* pindex{nullptr};
            // The database holds the coin set of a single block, so a request for a named block
            // can be met only from the index. The three refusals below rule out each combination
            // that would make GetUTXOStats walk the database for such a target.
            if (!request.params[1].is_null()) {
                if (!g_coin_statistics_index) {
                    throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                              "Querying specific block heights requires coinstatsindex");
                }
                // As hash_serialized_3 is the default, a caller who passes a height must also name
                // 'muhash' or 'none', or the request ends here.
                if (hash_type == kernel::CoinStatsHashType::HASH_SERIALIZED) {
                    throw BuildRPCErrorObject(
                        RPC_INVALID_PARAMETER,
                        "hash_serialized_3 hash type cannot be queried for a specific block");
                }
                if (!index_requested) {
                    throw BuildRPCErrorObject(
                        RPC_INVALID_PARAMETER,
                        "Cannot set use_index to false when querying for a specific block");
                }
                // The target is resolved last, once it is certain that the index can be asked
                // about it. From here on a non-null pindex implies that the index exists, is
                // requested and supports the hash type.
                pindex = ParseHashOrHeight(request.params[1], chainman);
            }

            // On a snapshot node the index holds only blocks the background
            // validation has checked; it may be synced with those.
            std::string background_wait;
            IndexLookupStart index_start;
            if (index_requested && g_coin_statistics_index) {
                // This has to be taken before GetUTXOStats runs, because ExplainMiss is later
                // given it as the starting point of the lookup.
                index_start = g_coin_statistics_index->StartLookup();
                const bool index_ready{index_start.ready};
                background_wait = g_coin_statistics_index->BackgroundValidationWait();
                const IndexSyncSummary summary{g_coin_statistics_index->GetSyncSummary()};
                // Without a target the index is asked for the best block and
                // answers from what it has, or nothing.
                if ((!index_ready || !background_wait.empty()) && pindex &&
                    pindex->nHeight > summary.best_block_height) {
                    // With the index at height 500, a request for block 800 stops here and reports
                    // 500 as the current height. A request for block 450 goes on even during the
                    // sync, since its entry may already be there.
                    throw StillSyncingError(background_wait, summary.best_block_height);
                }
            }

            // pindex stays null when no target was named, which stands for the database's best
            // block. An empty result can come from either source, so the lines below sort out the
            // cause.
            const std::optional<kernel::CCoinsStats> maybe_stats{GetUTXOStats(
                *coins_view, *blockman, hash_type, node.rpc_interruption_point, pindex, index_requested)};
            // Asked again after the lookup: the index may have been set up
            // again (moved to the snapshot's chain) while it ran.
            IndexMiss miss;
            // This repeats the condition under which GetUTXOStats consults the index, and the two
            // must be changed together. Otherwise a failed walk would be explained as a gap in the
            // index, or a gap would go unexplained.
            const bool index_used{index_requested && g_coin_statistics_index &&
                                  hash_type != kernel::CoinStatsHashType::HASH_SERIALIZED};
            if (!maybe_stats && index_used) {
                miss = g_coin_statistics_index->ExplainMiss(
                    index_start, pindex ? std::optional<int>{pindex->nHeight} : std::nullopt);
            }
            // A named block gets the detailed answer. The argument checks above guarantee that the
            // index was asked, so `miss` has been filled in.
            if (!maybe_stats && pindex) throw MissingStatsError(chainman, *pindex, miss);
            // No block was named, so the index simply lags behind the best block. The reason found
            // after the lookup takes precedence over the earlier one, which may be out of date by
            // now.
            if (!maybe_stats && (miss.still_indexing || !background_wait.empty())) {
                throw StillSyncingError(miss.background_wait.empty() ? background_wait : miss.background_wait,
                                        g_coin_statistics_index->GetSyncSummary().best_block_height);
            }
            // Left for a walk that failed, and for an index that has no entry although it is
            // waiting for nothing.
            if (!maybe_stats) throw BuildRPCErrorObject(RPC_INTERNAL_ERROR, "Unable to read UTXO set");
            const kernel::CCoinsStats& stats{*maybe_stats};

            ret.append_pair("height", stats.height);
            ret.append_pair("bestblock", stats.hashBlock.HexText());
            ret.append_pair("txouts", stats.output_count);
            ret.append_pair("bogosize", stats.bogo_size);
            // Both digests arrive in the same set_hash field, and only the requested type tells
            // which one it holds. For 'none' neither field is written.
            if (hash_type == kernel::CoinStatsHashType::HASH_SERIALIZED) {
                ret.append_pair("hash_serialized_3", stats.set_hash.HexText());
            } else if (hash_type == kernel::CoinStatsHashType::MUHASH) {
                ret.append_pair("muhash", stats.set_hash.HexText());
            }
            // The total is optional in the statistics, so an absent one is turned into an internal
            // error before it is dereferenced.
            CHECK_NONFATAL(stats.total_amount.has_value());
            ret.append_pair("total_amount", AmountToUniValue(*stats.total_amount));
            // The source decides the shape of the answer. With use_index set but no index running,
            // or with the serialized hash, the fields of the walk are returned.
            if (stats.from_index) {
                // The genesis block has no parent, so the empty statistics take that place and its
                // per-block amounts equal its own totals.
                kernel::CCoinsStats prev_stats{};
                if (stats.height > 0) {
                    const CBlockIndex* block_index{nullptr};
                    {
                        MainLock lock{cs_main};
                        // The block is looked up by the hash in the statistics, because pindex is
                        // null when no target was named. It also ensures that the parent fetched
                        // next belongs to the very block being reported.
                        block_index = CHECK_NONFATAL(blockman->LookupBlockIndex(stats.hashBlock));
                    }
                    // The height test above matters here: the genesis block's null parent would be
                    // read by GetUTXOStats as a request for the best block. The hash type and
                    // use_index are passed unchanged, so the parent's totals come from the index
                    // as well and can be subtracted.
                    const std::optional<kernel::CCoinsStats> maybe_prev{
                        GetUTXOStats(*coins_view, *blockman, hash_type, node.rpc_interruption_point,
                                     block_index->pprev, index_requested)};
                    // A missing parent entry fails the whole command; zeros in its place would
                    // present the running totals as the amounts of one block.
                    if (!maybe_prev) throw BuildRPCErrorObject(RPC_INTERNAL_ERROR, "Unable to read UTXO set");
                    prev_stats = *maybe_prev;
                }
                // This total runs from the start of the chain to the reported block, whereas the
                // "unspendable" amount inside block_info covers that block alone.
                ret.append_pair("total_unspendable_amount", UnspendableSum(stats));
                ret.append_pair("block_info", BlockInfo(stats, prev_stats));
            } else {
                // These two figures are reported for a walk only, in place of the unspendable
                // total and block_info.
                ret.append_pair("transactions", stats.transaction_count);
                ret.append_pair("disk_size", stats.disk_size);
            }
            return ret;
        }};
}
