// getblockstats: fee, size, weight and UTXO-set statistics of one block,
// computed in one pass over the stored block and its undo data; amounts in
// pellions and fee rates in pellions per virtual byte.
#include <node/rpc/blockchain_commands.h>

#include <common/rpc/protocol.h>
#include <common/script/quoted_input.h>
#include <consensus/chain/chain.h>
#include <consensus/rules/consensus.h>
#include <node/blockstorage/blockmanager.h>
#include <node/rpc/block_stats.h>
#include <node/rpc/blockchain.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/validation/chainstate.h>
#include <node/validation/contextual_checks.h>
#include <node/validation/recycle.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Computes the statistics of one block by reading it with its undo data and feeding each
// transaction, in block order, into one shared accumulator. The selected names are first turned
// into work flags, so costly parts such as sizes, weights and spent coins are skipped when nothing
// needs them. Expired coins are subtracted after the transactions, then averages, medians and
// percentiles are derived from the totals. A complete object is built each time and narrowed to
// the selection at the end, so fields whose work was skipped hold placeholder values until they
// are dropped there.
constexpr int64_t NO_MIN_FEE{MAX_MONEY};
// Starting value for a minimum: the first smaller size replaces it. If it is still there at the
// end, no size was recorded and 0 is reported.
constexpr int64_t NO_MIN_SIZE{4'000'000};

// One instance lives for one request and is updated by every AddTransaction call. Maxima and
// totals start at zero, minima at their sentinels, so a block with only a coinbase needs no
// special case while summing.
struct RunningStats
{
    int64_t ins{0}, outs{0}, total_out{0}, totalfee{0}, maxfee{0}, minfee{NO_MIN_FEE}, maxfeerate{0},
        minfeerate{NO_MIN_FEE}, total_size{0}, maxtxsize{0}, mintxsize{NO_MIN_SIZE}, total_weight{0},
        swtxs{0}, swtotal_size{0}, swtotal_weight{0}, utxo_size_inc{0}, utxo_size_inc_actual{0},
        expired_outputs{0}, new_spendable_outputs{0};
    // The three lists keep a value per transaction, which medians and percentiles need and running
    // totals cannot give. They are filled only when the matching work flag is set.
    std::vector<CAmount> fees;
    std::vector<int64_t> sizes;
    // Each rate is paired with its transaction's weight, because the percentiles are taken over
    // weight and not over the number of transactions.
    std::vector<std::pair<CAmount, int64_t>> fee_rates;
};

// Adds one transaction to the totals. Its position must be its index in the block, as the undo
// entry is found from it. The work flags depend on each other: fees need outputs, fee rates need
// weights, and the segwit totals need sizes and weights; a missing one would leave zeros in the
// sums.
void AddTransaction(const CTransaction& tx, size_t position, const CBlockIndex& block_index,
                    const CBlockUndo& block_undo, bool vip30_exception, const BlockStatsWork& work,
                    RunningStats& stats)
{
    // Counted for every transaction, coinbase included, whatever the work flags say.
    stats.outs += static_cast<int64_t>(tx.vout.size());
    CAmount tx_total_out{0};
    if (work.outputs) {
        for (const CTxOut& out : tx.vout) {
            tx_total_out += out.nValue;
            const int64_t cost{UtxoEntryCost(out)};
            stats.utxo_size_inc += cost;
            // These outputs count in the plain size change but not in the "actual" one, as they
            // add no entry to the UTXO set: those of the genesis block, of the coinbase in an
            // excepted block, and those with an unspendable script.
            if (block_index.nHeight == 0 || (vip30_exception && tx.IsCoinBase()) ||
                out.scriptPubKey.IsUnspendable()) {
                continue;
            }
            ++stats.new_spendable_outputs;
            stats.utxo_size_inc_actual += cost;
        }
    }
    // A coinbase spends no coins and pays no fee, so only its outputs are counted. It stays out of
    // total_out, sizes, weights and fees, which is why the averages later divide by one
    // transaction fewer.
    if (tx.IsCoinBase()) return;

    stats.ins += static_cast<int64_t>(tx.vin.size());
    stats.total_out += tx_total_out;

    int64_t size{0};
    // The size stays 0 when this work is off, and the segwit total below would then add 0.
    if (work.sizes) {
        size = tx.ComputeTotalSize();
        if (work.median_size) stats.sizes.push_back(size);
        stats.maxtxsize = std::max(stats.maxtxsize, size);
        stats.mintxsize = std::min(stats.mintxsize, size);
        stats.total_size += size;
    }
    int64_t weight{0};
    if (work.weights) {
        // Three times the bytes without witness data, plus all the bytes.
        uint64_t stripped{0};
        // The count is added to stripped through a reference, so it must start at zero for every
        // transaction.
        CountTransactionBytes(stripped, tx, /*with_witness=*/false);
        // With 200 bytes without witness data and 300 in total, the weight is 200 * 3 + 300 = 900.
        weight = static_cast<int64_t>(stripped) * (WITNESS_SCALE_FACTOR - 1) + tx.ComputeTotalSize();
        stats.total_weight += weight;
    }
    if (work.segwit && tx.HasWitness()) {
        ++stats.swtxs;
        stats.swtotal_size += size;
        stats.swtotal_weight += weight;
    }
    if (work.inputs) {
        CAmount tx_total_in{0};
        // The coinbase has no undo entry, so the transaction at index 1 uses entry 0. The early
        // return above keeps the subtraction from wrapping around at index 0, and at() throws if
        // the undo data is too short.
        for (const Coin& coin : block_undo.tx_undos.at(position - 1).spent_coins) {
            tx_total_in += coin.out.nValue;
            const int64_t cost{UtxoEntryCost(coin.out)};
            // A spent coin leaves the UTXO set, so its cost comes off both size figures.
            stats.utxo_size_inc -= cost;
            stats.utxo_size_inc_actual -= cost;
        }
        const CAmount fee{tx_total_in - tx_total_out};
        // A negative fee or one above the money limit means that the block and its undo data do
        // not fit together; the request then fails instead of returning wrong totals.
        CHECK_NONFATAL(MoneyRange(fee));
        if (work.median_fee) stats.fees.push_back(fee);
        stats.maxfee = std::max(stats.maxfee, fee);
        stats.minfee = std::min(stats.minfee, fee);
        stats.totalfee += fee;
        // Multiplying before dividing keeps precision, and the result is cut to a whole number: a
        // fee of 1000 at weight 900 gives 4000 / 900 = 4. A weight of 0, as when weights are not
        // computed, gives 0 and avoids a division by zero.
        const CAmount fee_rate{weight ? fee * WITNESS_SCALE_FACTOR / weight : 0};
        if (work.percentiles) stats.fee_rates.emplace_back(fee_rate, weight);
        stats.maxfeerate = std::max(stats.maxfeerate, fee_rate);
        stats.minfeerate = std::min(stats.minfeerate, fee_rate);
    }
}

// The handler of getblockstats. An empty selection means all statistics, and this meaning is used
// both when choosing the work and when shaping the result.
UniValue BlockStats(const RPCMethod&, const JSONRPCRequest& request)
{
    ChainstateManager& chainman{EnsureAnyChainman(request.context)};
    const CBlockIndex& block_index{*ParseHashOrHeight(request.params[0], chainman)};
    // Being a set, the selection drops repeated names and orders them alphabetically; the order of
    // the request is lost.
    const std::set<std::string> selection{ParseStatsSelection(request.params[1])};
    const CBlock block{ReadBlockOrThrow(chainman.m_blockman, block_index)};
    const CBlockUndo block_undo{ReadBlockUndoOrThrow(chainman.m_blockman, block_index)};
    const BlockStatsWork work{WorkForSelection(selection)};
    const Consensus::Params& consensus{chainman.GetConsensus()};

    RunningStats stats;
    const bool vip30_exception{IsVip30ExceptionBlock(block_index)};
    // The index goes along with each transaction so that AddTransaction can find its undo entry.
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        AddTransaction(*block.vtx[i], i, block_index, block_undo, vip30_exception, work, stats);
    }
    // Expiry data is looked at only if it is needed and the rule applies at this height; otherwise
    // expired_outputs stays 0.
    if (work.expiry && node::recycle::IsActiveAtHeight(block_index.nHeight, consensus)) {
        // The undo data must have the expected shape for this height and transaction count before
        // its expiry section is read.
        CHECK_NONFATAL(
            node::recycle::HasExpectedUndo(block_undo, block_index.nHeight, block.vtx.size(), consensus));
        stats.expired_outputs = static_cast<int64_t>(block_undo.recycle.expired.size());
        // The count above needs no loop, but the sizes do, so the coins are walked only when the
        // size figure will be returned.
        if (selection.empty() || selection.contains("utxo_size_inc_actual")) {
            for (const ExpiredCoin& expired : block_undo.recycle.expired) {
                // Expired coins leave the UTXO set without being an input of a transaction, so the
                // input loop has not subtracted them yet.
                stats.utxo_size_inc_actual -= UtxoEntryCost(expired.coin.out);
            }
        }
    }
    // Has to follow the transaction loop, since it needs the complete list of rates and the final
    // total weight.
    const std::array<CAmount, 5> percentiles{WeightedFeeRatePercentiles(stats.fee_rates, stats.total_weight)};
    UniValue percentiles_json{UniValue::JARR};
    for (const CAmount rate : percentiles)
        percentiles_json.append(rate);

    const int64_t txs{static_cast<int64_t>(block.vtx.size())};
    UniValue all{UniValue::JOBJ};
    // The coinbase is in txs but pays no fee, hence the divisor txs - 1. A total of 1000 over 4
    // transactions gives 1000 / 3 = 333, and a block holding just a coinbase gives 0.
    all.append_pair("avgfee", txs > 1 ? stats.totalfee / (txs - 1) : 0);
    // Total fee over total weight, not the mean of the single rates, so large transactions count
    // for more. A fee total of 3000 at weight 2000 gives 12000 / 2000 = 6.
    all.append_pair("avgfeerate",
                    stats.total_weight ? stats.totalfee * WITNESS_SCALE_FACTOR / stats.total_weight : 0);
    all.append_pair("avgtxsize", txs > 1 ? stats.total_size / (txs - 1) : 0);
    all.append_pair("blockhash", block_index.GetBlockHash().HexText());
    all.append_pair("feerate_percentiles", std::move(percentiles_json));
    all.append_pair("height", block_index.nHeight);
    all.append_pair("ins", stats.ins);
    all.append_pair("maxfee", stats.maxfee);
    all.append_pair("maxfeerate", stats.maxfeerate);
    all.append_pair("maxtxsize", stats.maxtxsize);
    all.append_pair("medianfee", TruncatedMedianOf(stats.fees));
    all.append_pair("mediantime", block_index.MedianTimeOfLast11());
    all.append_pair("mediantxsize", TruncatedMedianOf(stats.sizes));
    // A sentinel still in place means no fee was recorded, so 0 is shown instead of a huge made-up
    // minimum. The next two minima are handled the same way.
    all.append_pair("minfee", stats.minfee == NO_MIN_FEE ? 0 : stats.minfee);
    all.append_pair("minfeerate", stats.minfeerate == NO_MIN_FEE ? 0 : stats.minfeerate);
    all.append_pair("mintxsize", stats.mintxsize == NO_MIN_SIZE ? 0 : stats.mintxsize);
    all.append_pair("outs", stats.outs);
    all.append_pair("subsidy", ComputeBlockSubsidy(block_index.nHeight, consensus));
    all.append_pair("swtotal_size", stats.swtotal_size);
    all.append_pair("swtotal_weight", stats.swtotal_weight);
    all.append_pair("swtxs", stats.swtxs);
    all.append_pair("time", int64_t{block.nTime});
    all.append_pair("total_out", stats.total_out);
    all.append_pair("total_size", stats.total_size);
    all.append_pair("total_weight", stats.total_weight);
    all.append_pair("totalfee", stats.totalfee);
    all.append_pair("txs", txs);
    // Outputs include those of the coinbase while inputs leave it out: 10 outputs and 6 inputs
    // give 4. Either figure can be the larger, so the result may be negative.
    all.append_pair("utxo_increase", stats.outs - stats.ins);
    all.append_pair("utxo_size_inc", stats.utxo_size_inc);
    // Starts from the outputs that really entered the set: 9 new spendable outputs, 6 inputs and 2
    // expired outputs give 9 - 6 - 2 = 1.
    all.append_pair("utxo_increase_actual", stats.new_spendable_outputs - stats.ins - stats.expired_outputs);
    all.append_pair("utxo_size_inc_actual", stats.utxo_size_inc_actual);
    all.append_pair("expired_outputs", stats.expired_outputs);
    // Without a selection every field was computed, so the object can be returned as it is.
    if (selection.empty()) return all;

    UniValue selected{UniValue::JOBJ};
    for (const std::string& name : selection) {
        size_t position;
        // Names are checked against the finished object, which makes it the one list of valid
        // statistics. An unknown name fails the whole request, even if others were valid.
        if (!all.find_key_index(name, position)) {
            throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid selected statistic " + QuoteWord(name));
        }
        // Keys follow the set's order, so a request for minfeerate and avgfeerate returns
        // avgfeerate first.
        selected.append_pair(name, all[position]);
    }
    return selected;
}

} // namespace

RPCMethod getblockstats()
{
    // Shortens the declarations of numeric results. All are marked optional, because a selection
    // can leave out any of them.
    const auto num{[](const char* key, const char* text) {
        return RPCResult{RPCResult::Type::NUM, key, /*optional=*/true, text};
    }};
    // The first argument is declared numeric but skips the type check, so that a block hash given
    // as a string also reaches ParseHashOrHeight. A statistic added to BlockStats needs an entry
    // in the result list below too.
    return RPCMethod{
        "getblockstats",
        "Compute per block statistics for a given window. All amounts are in pellions.\n"
        "It won't work for some heights with pruning.\n",
        {
            {"hash_or_height", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
             "The block hash or height of the target block",
             RPCArgOptions{.skip_type_check = true, .type_text = {"", "string or numeric"}}},
            {"stats",
             RPCArg::Type::ARR,
             RPCArg::DefaultText{"all values"},
             "Values to plot (see result below)",
             {
                 {"height", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "Selected statistic"},
                 {"time", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "Selected statistic"},
             },
             RPCArgOptions{.oneline_description = "stats"}},
        },
        RPCResult{
            RPCResult::Type::OBJ,
            "",
            "",
            {
                num("avgfee", "Average fee in the block"),
                num("avgfeerate", "Average feerate (in pellions per virtual byte)"),
                num("avgtxsize", "Average transaction size"),
                {RPCResult::Type::STR_HEX, "blockhash", /*optional=*/true,
                 "The block hash (to check for potential reorgs)"},
                {RPCResult::Type::ARR_TUPLE,
                 "feerate_percentiles",
                 /*optional=*/true,
                 "Feerates at the 10th, 25th, 50th, 75th, and 90th percentile weight unit (in pellions per "
                 "virtual "
                 "byte)",
                 {
                     {RPCResult::Type::NUM, "10th_percentile_feerate", "The 10th percentile feerate"},
                     {RPCResult::Type::NUM, "25th_percentile_feerate", "The 25th percentile feerate"},
                     {RPCResult::Type::NUM, "50th_percentile_feerate", "The 50th percentile feerate"},
                     {RPCResult::Type::NUM, "75th_percentile_feerate", "The 75th percentile feerate"},
                     {RPCResult::Type::NUM, "90th_percentile_feerate", "The 90th percentile feerate"},
                 }},
                num("height", "The height of the block"),
                num("ins", "The number of inputs (excluding coinbase)"),
                num("maxfee", "Maximum fee in the block"),
                num("maxfeerate", "Maximum feerate (in pellions per virtual byte)"),
                num("maxtxsize", "Maximum transaction size"),
                num("medianfee", "Truncated median fee in the block"),
                num("mediantime", "The block median time past"),
                num("mediantxsize", "Truncated median transaction size"),
                num("minfee", "Minimum fee in the block"),
                num("minfeerate", "Minimum feerate (in pellions per virtual byte)"),
                num("mintxsize", "Minimum transaction size"),
                num("outs", "The number of outputs"),
                num("subsidy", "The block subsidy"),
                num("swtotal_size", "Total size of all segwit transactions"),
                num("swtotal_weight", "Total weight of all segwit transactions"),
                num("swtxs", "The number of segwit transactions"),
                num("time", "The block time"),
                num("total_out",
                    "Total amount in all outputs (excluding coinbase and thus reward [ie subsidy + "
                    "totalfee])"),
                num("total_size", "Total size of all non-coinbase transactions"),
                num("total_weight", "Total weight of all non-coinbase transactions"),
                num("totalfee", "The fee total"),
                num("txs", "The number of transactions (including coinbase)"),
                num("utxo_increase",
                    "The output count minus the input count (including unspendables, excluding "
                    "expiry)"),
                num("utxo_size_inc", "The UTXO size change from transaction outputs and inputs (including "
                                     "unspendables, excluding expiry)"),
                num("utxo_increase_actual",
                    "The increase/decrease in the number of unspent outputs, excluding "
                    "unspendables and subtracting expired outputs"),
                num("utxo_size_inc_actual", "The increase/decrease in size for the utxo index, excluding "
                                            "unspendables and subtracting expired outputs"),
                num("expired_outputs",
                    "The number of unspent outputs removed by expiry in this block (excluding "
                    "outputs spent in this block)"),
            }},
        RPCExamples{
            HelpExampleCommandLine("getblockstats",
                                   "'" + EXAMPLE_BLOCK_HASH_ARG + R"(' '["minfeerate","avgfeerate"]')") +
            HelpExampleCommandLine("getblockstats", R"(1000 '["minfeerate","avgfeerate"]')") +
            HelpExampleJsonRpc("getblockstats", EXAMPLE_BLOCK_HASH_ARG + R"(, ["minfeerate","avgfeerate"])") +
            HelpExampleJsonRpc("getblockstats", R"(1000, ["minfeerate","avgfeerate"])")},
        BlockStats};
}
