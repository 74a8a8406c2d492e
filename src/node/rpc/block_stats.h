// The arithmetic of getblockstats: the size an output adds to the UTXO set,
// the truncated median, the fee-rate percentiles by weight, and the parse of
// the statistics selection into the groups of work it needs.
#ifndef ZARNOCK_NODE_RPC_BLOCK_STATS_H
#define ZARNOCK_NODE_RPC_BLOCK_STATS_H

#include <consensus/amount/amount.h>
#include <util/json/univalue.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

class CTxOut;

//! Bytes charged per unspent output beyond its serialized size.
inline constexpr int64_t UTXO_ENTRY_OVERHEAD{40};

//! Serialized size of the output (value, script length, script) plus the
//! per-entry overhead.
int64_t UtxoEntryCost(const CTxOut& out);

//! 0 for an empty list; else the middle value of the sorted list, or the
//! mean of the two middle values rounded toward zero.
CAmount TruncatedMedianOf(std::vector<CAmount> values);

//! The fee rates at the 10th, 25th, 50th, 75th and 90th percentile of
//! `total_weight`, over (fee rate, weight) pairs; zeros for no pairs.
std::array<CAmount, 5> WeightedFeeRatePercentiles(std::vector<std::pair<CAmount, int64_t>> fee_rates,
                                                  int64_t total_weight);

/** Which parts of the work a selection of statistics needs; an empty
 *  selection needs all. */
struct BlockStatsWork
{
    bool median_fee;
    bool median_size;
    bool percentiles;
    bool inputs;
    bool outputs;
    bool sizes;
    bool weights;
    bool segwit;
    bool expiry;
};

//! The selection of the "stats" argument: each name once, ascending. Null
//! selects nothing (all statistics); throws the JSON type errors of a value
//! that is not an array of strings.
std::set<std::string> ParseStatsSelection(const UniValue& stats);
BlockStatsWork WorkForSelection(const std::set<std::string>& selection);

#endif // ZARNOCK_NODE_RPC_BLOCK_STATS_H
