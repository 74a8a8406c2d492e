/*
 * Holds the calculations behind the block statistics, apart from any chain access.
 * ParseStatsSelection turns the argument into a set of names, and WorkForSelection maps that set
 * to the groups of work to do; the other functions compute on values the caller has gathered.
 * Nothing here keeps state.
 */
#include <node/rpc/block_stats.h>

#include <consensus/primitives/transaction.h>
#include <consensus/serialize/serialize.h>

#include <algorithm>
#include <initializer_list>

int64_t UtxoEntryCost(const CTxOut& out)
{
    return static_cast<int64_t>(GetSerializeSize(out)) + UTXO_ENTRY_OVERHEAD;
}

CAmount TruncatedMedianOf(std::vector<CAmount> values)
{
    // Also guards the even case below, which would read before the start of an empty list.
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t size{values.size()};
    if (size % 2 == 1) return values[size / 2];
    // Integer division drops the half: 1, 2, 4, 5 gives (2 + 4) / 2 = 3, while 1, 2 gives 1.
    return (values[size / 2 - 1] + values[size / 2]) / 2;
}

std::array<CAmount, 5> WeightedFeeRatePercentiles(std::vector<std::pair<CAmount, int64_t>> fee_rates,
                                                  int64_t total_weight)
{
    std::array<CAmount, 5> result{};
    if (fee_rates.empty()) return result;
    std::sort(fee_rates.begin(), fee_rates.end());
    const double weight{static_cast<double>(total_weight)};
    // Kept as doubles so that small totals are not cut: a tenth of 15 is 1.5, not 1.
    const std::array<double, 5> thresholds{weight / 10.0, weight * 0.25, weight * 0.5, (3.0 * weight) * 0.25,
                                           (weight * 9.0) / 10.0};
    size_t next{0};
    int64_t cumulative{0};
    for (const auto& [fee_rate, tx_weight] : fee_rates) {
        cumulative += tx_weight;
        // A loop, since one heavy transaction can cross several thresholds. With pairs (1, 100),
        // (2, 300), (5, 600) and a total of 1000, the sums 100, 400 and 1000 meet the thresholds
        // 100, 250, 500, 750 and 900 to give 1, 2, 5, 5, 5.
        while (next < result.size() && static_cast<double>(cumulative) >= thresholds[next]) {
            result[next++] = fee_rate;
        }
    }
    // Thresholds the summed weights never reached, as when `total_weight` exceeds their sum, take
    // the highest fee rate.
    for (; next < result.size(); ++next)
        result[next] = fee_rates.back().first;
    return result;
}

std::set<std::string> ParseStatsSelection(const UniValue& stats)
{
    std::set<std::string> selection;
    if (stats.is_null()) return selection;
    // Names are not checked against the known statistics here. An empty array gives the same empty
    // set as null, hence all statistics.
    for (const UniValue& name : stats.as_array().element_values())
        selection.insert(name.get_str());
    return selection;
}

namespace {

bool SelectionHasAny(const std::set<std::string>& selection, std::initializer_list<const char*> names)
{
    return std::any_of(names.begin(), names.end(),
                       [&](const char* name) { return selection.contains(name); });
}

} // namespace

BlockStatsWork WorkForSelection(const std::set<std::string>& selection)
{
    // Positional, one value per member of BlockStatsWork: a member added there without a value
    // here would be false for the full selection.
    if (selection.empty()) return {true, true, true, true, true, true, true, true, true};
    BlockStatsWork work{};
    work.median_fee = selection.contains("medianfee");
    work.median_size = selection.contains("mediantxsize");
    work.percentiles = selection.contains("feerate_percentiles");
    // The order of the assignments matters, as later groups read earlier ones. Selecting only
    // "avgfeerate" sets inputs, through it outputs, and weights, and leaves the other six false.
    work.inputs = work.median_fee || work.percentiles ||
                  SelectionHasAny(selection, {"utxo_increase", "utxo_increase_actual", "utxo_size_inc",
                                              "utxo_size_inc_actual", "totalfee", "avgfee", "avgfeerate",
                                              "minfee", "maxfee", "minfeerate", "maxfeerate"});
    work.outputs = work.inputs || selection.contains("total_out");
    work.sizes = work.median_size || SelectionHasAny(selection, {"total_size", "avgtxsize", "mintxsize",
                                                                 "maxtxsize", "swtotal_size"});
    work.weights = SelectionHasAny(selection, {"total_weight", "avgfeerate", "swtotal_weight",
                                               "feerate_percentiles", "minfeerate", "maxfeerate"});
    work.segwit = SelectionHasAny(selection, {"swtxs", "swtotal_size", "swtotal_weight"});
    work.expiry =
        SelectionHasAny(selection, {"utxo_increase_actual", "utxo_size_inc_actual", "expired_outputs"});
    return work;
}
