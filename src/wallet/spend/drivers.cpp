/*
 * Picks the coins that fund a transaction, working on coin lists that the caller supplies. Preset
 * coins are checked and sized first, and their worth is taken off the target; automatic selection
 * runs for what remains. It bundles coins into groups, then climbs a ladder of ever looser
 * eligibility filters, and at each stage tries several search algorithms per output type before
 * mixing types. Failures share one convention: an error with an empty message means not enough
 * coins, which lets the search go on, while a message with text names a specific obstacle and is
 * kept for the caller.
 */
#include <wallet/spend/drivers.h>

#include <common/options/args.h>
#include <node/interfaces/chain.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/strings/translation.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/coinselection/knapsack.h>
#include <wallet/coinselection/searches.h>
#include <wallet/spend/spend.h>
#include <wallet/wallet/spends.h>
#include <wallet/wallet/wallet.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace wallet {
namespace {

// The format needs exactly one placeholder, which the outpoint's text fills.
util::Error PresetError(const char* format, const COutPoint& outpoint)
{
    return util::Error{tinyformat::FormatBilingual(TranslatableFormat{format}, outpoint.ToString())};
}

// The text must not be empty, since callers here read an empty message as a plain shortage of
// coins.
util::Error Message(const char* text) { return util::Error{BilingualFromLiteral(TranslatableLiteral{text})}; }

//! The error of a failed selection, whose empty message means "not enough".
bilingual_str ErrorOf(const util::Result<SelectionResult>& result) { return ResultErrorMessage(result); }

/** The node's mempool chain limits, each at least 1. */
struct ChainLimits
{
    // Compared with a group's ancestor_count.
    uint64_t ancestors;
    // Compared with a group's largest_cluster.
    uint64_t descendants;
};

// A reported 0 becomes 1 because SelectionLadder computes a - 1 and d - 1 on unsigned values: 0 -
// 1 would wrap to the largest uint64_t and turn the strictest limit into none at all.
ChainLimits MempoolLimits(const CWallet& wallet)
{
    uint32_t ancestors{0}, descendants{0};
    wallet.chain().getMempoolChainLimits(ancestors, descendants);
    return {ancestors == 0 ? 1 : uint64_t{ancestors}, descendants == 0 ? 1 : uint64_t{descendants}};
}

/** Key of the grouping by script: shorter scripts first, then bytewise,
 *  then the output type. */
struct ScriptTypeLess
{
    // This order also decides the order in which GroupCoins files its candidates, so changing it
    // changes the order in which the pools are filled.
    bool operator()(const std::pair<CScript, OutputType>& a, const std::pair<CScript, OutputType>& b) const
    {
        if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
        if (a.first != b.first) {
            return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(),
                                                b.first.end());
        }
        // One script listed under two output types keeps two separate keys, so a group never mixes
        // types.
        return a.second < b.second;
    }
};

using GroupsByScript = std::map<std::pair<CScript, OutputType>, std::vector<OutputGroup>, ScriptTypeLess>;

// Adds the coin to the newest group of its key and opens another once that one holds
// OUTPUT_GROUP_MAX_ENTRIES coins. With a limit of N, 2N + 1 coins of one script become groups of
// N, N and 1, so only the last can be short.
void InsertByScript(GroupsByScript& groups, const std::pair<CScript, OutputType>& key,
                    const std::shared_ptr<COutput>& coin, size_t ancestors, size_t cluster,
                    const SelectionParams& params)
{
    std::vector<OutputGroup>& list{groups[key]};
    if (list.empty() || list.back().coins.size() >= OUTPUT_GROUP_MAX_ENTRIES) list.emplace_back(params);
    list.back().AddCoin(coin, ancestors, cluster);
}

/** A group as grouping made it, before any stage takes it: which pools it
 *  may go to, and whether it is the partly filled last group of its script
 *  (which only stages allowing partial groups take). */
struct GroupCandidate
{
    OutputGroup group;
    OutputType type;
    bool held_back_as_partial;
    // Single-coin groups set both flags. Groups made by script set just one, because the positive
    // and the mixed groups are built in separate maps and may hold different coins.
    bool to_positive;
    bool to_mixed;

    bool AcceptedBy(const EligibilityFilter& filter) const
    {
        if (!group.PassesFilter(filter)) return false;
        return !held_back_as_partial || filter.allow_partial_groups;
    }
};

/** The groups of `coins` in the order in which they are filed, each stage's
 *  pools taking them in this order. */
std::vector<GroupCandidate> GroupCoins(const CWallet& wallet, const CoinsResult& coins,
                                       const SelectionParams& params)
{
    // The result holds no filter decisions yet, so one list serves every stage and the mempool is
    // asked about each coin just once.
    std::vector<GroupCandidate> candidates;
    interfaces::Chain& chain{wallet.chain()};
    // When partial spends are allowed, each coin stands alone in a group, and none is marked as
    // partial.
    if (!params.no_partial_spends) {
        candidates.reserve(coins.CoinCount());
        for (const auto& [type, list] : coins.coins_by_type) {
            for (const COutput& coin : list) {
                size_t ancestors{0}, cluster{0};
                chain.getMempoolAncestry(coin.outpoint.hash, ancestors, cluster);
                OutputGroup group{params};
                group.AddCoin(std::make_shared<COutput>(coin), ancestors, cluster);
                candidates.push_back({std::move(group), type, false, true, true});
            }
        }
        return candidates;
    }

    GroupsByScript all_groups;
    GroupsByScript positive_groups;
    for (const auto& [type, list] : coins.coins_by_type) {
        for (const COutput& coin : list) {
            size_t ancestors{0}, cluster{0};
            chain.getMempoolAncestry(coin.outpoint.hash, ancestors, cluster);
            const auto shared = std::make_shared<COutput>(coin);
            const std::pair<CScript, OutputType> key{coin.txout.scriptPubKey, type};
            // A coin whose effective value is zero or less costs at least as much to spend as it
            // brings in. It goes only into the mixed groups; adding it to a positive group would
            // lower what that group contributes.
            if (shared->EffectiveValue() > 0)
                InsertByScript(positive_groups, key, shared, ancestors, cluster, params);
            InsertByScript(all_groups, key, shared, ancestors, cluster, params);
        }
    }
    const auto add_all = [&](GroupsByScript& groups, bool positive_only) {
        for (auto& [key, list] : groups) {
            // Only the last group of a script can be partly filled; it is
            // visited first.
            for (size_t i = list.size(); i-- > 0;) {
                // A script with a single group is not marked, however few coins it has, or it
                // would be kept out of every stage that refuses partial groups. With two groups,
                // index 1 is marked and index 0 is not.
                const bool partial{i + 1 == list.size() && list.size() > 1};
                // The group is moved out, so the map's lists are spent after this pass and must
                // not be read again.
                candidates.push_back(
                    {std::move(list[i]), key.second, partial, positive_only, !positive_only});
            }
        }
    };
    add_all(all_groups, false);
    add_all(positive_groups, true);
    return candidates;
}

/** The pools of one filter: every candidate it accepts, in order; none when
 *  it accepts no candidate. */
std::optional<OutputGroupsByType> PoolsFor(const std::vector<GroupCandidate>& candidates,
                                           const EligibilityFilter& filter)
{
    // Stays empty until the first accepted candidate, which lets callers tell a filter without
    // groups from one with pools and skip its stage.
    std::optional<OutputGroupsByType> pools;
    for (const GroupCandidate& candidate : candidates) {
        if (!candidate.AcceptedBy(filter)) continue;
        if (!pools) pools.emplace();
        // Adds from the const candidate rather than moving it, since a looser filter will usually
        // accept the same group again.
        pools->Add(candidate.group, candidate.type, candidate.to_positive, candidate.to_mixed);
    }
    return pools;
}

/** The candidates no stage accepts. */
std::vector<OutputGroup> Unaccepted(const std::vector<GroupCandidate>& candidates,
                                    const std::vector<SelectionStage>& stages)
{
    std::vector<OutputGroup> unaccepted;
    for (const GroupCandidate& candidate : candidates) {
        const bool accepted{std::any_of(stages.begin(), stages.end(), [&](const SelectionStage& stage) {
            return candidate.AcceptedBy(stage.eligibility);
        })};
        if (!accepted) unaccepted.push_back(candidate.group);
    }
    return unaccepted;
}

} // namespace

// Turns the outpoints chosen by the user into sized coins, stopping at the first one that cannot
// be used. The input size comes from the first source that knows it: the weight given in the coin
// control, the wallet's own estimate, then an estimate from the supplied solving data. A size of
// -1 means not known yet.
util::Result<CoinsResult> CollectPresetInputs(const CWallet& wallet, const CCoinControl& coin_control,
                                              const SelectionParams& params)
{
    CoinsResult result;
    const bool can_grind{wallet.CanGrindSignatures()};
    const std::vector<COutPoint> outpoints{coin_control.ListPresetInputs()};
    // Asked for all outpoints in one call. The lookup with at() further down throws if an outpoint
    // has no entry here.
    const std::map<COutPoint, CAmount> bump_fees{
        wallet.chain().computeOutpointBumpFees(outpoints, params.target_feerate)};
    // Shared by all rounds of the loop, so that presets with common ancestry can reuse earlier
    // answers.
    SpendExpiryCache expiry_cache;

    for (const COutPoint& outpoint : outpoints) {
        int size{-1};
        if (const auto weight = coin_control.GetPresetWeight(outpoint); weight && *weight != -1) {
            // Weight is turned into virtual bytes rounded up: 271 gives 274 / 4 = 68, as 67 would
            // understate the input and its fee.
            size = static_cast<int>((*weight + 3) / 4);
        }
        CTxOut txout;
        // The wallet's own record wins over an external output given for the same outpoint, so the
        // coin control cannot replace the amount or script of a coin the wallet knows.
        if (const std::optional<WalletOutput> own = wallet.GetWalletOutput(outpoint)) {
            const CWalletTx& wtx{own->tx.get()};
            if (wallet.IsTxExpired(outpoint.hash)) {
                return PresetError("Pre-selected input %s has expired", outpoint);
            }
            if (wallet.SpenderDependsOnExpiredOutput(wtx, &expiry_cache)) {
                return PresetError("Pre-selected input %s depends on an expired input", outpoint);
            }
            // The change of a payment held back for the user's later one
            // (never offered, its coins listed for that one or anew) is
            // never listed: a payment from it could never go out.
            if (wallet.IsHeldBack(wtx)) {
                return util::Error{tinyformat::FormatBilingual(
                    TranslatableFormat{"Input not available. UTXO (%s:%d) was already spent."},
                    outpoint.hash.HexText(), outpoint.n)};
            }
            txout = own->txout.get();
            if (size == -1) size = EstimateSignedInputSize(txout, &wallet, &coin_control);
            // Relay policy lets an unconfirmed version 3 parent have only version 3 children, and
            // a version 3 child only version 3 unconfirmed parents. Both directions are refused
            // here; once the parent is confirmed its version no longer matters.
            if (wallet.TxConfirmationDepth(wtx) == 0) {
                const uint32_t parent_version{wtx.GetTx()->version};
                if (parent_version == 3 && coin_control.m_tx_version != 3) {
                    return util::Error{tinyformat::FormatBilingual(
                        TranslatableFormat{
                            "Can't spend unconfirmed version 3 pre-selected input with a version %d tx"},
                        coin_control.m_tx_version)};
                }
                if (coin_control.m_tx_version == 3 && parent_version != 3) {
                    return util::Error{tinyformat::FormatBilingual(
                        TranslatableFormat{
                            "Can't spend unconfirmed version %d pre-selected input with a version 3 tx"},
                        parent_version)};
                }
            }
        } else if (const std::optional<CTxOut> external = coin_control.GetExternalTxOut(outpoint)) {
            txout = *external;
        } else {
            return PresetError("Not found pre-selected input %s", outpoint);
        }
        // Reached by external outputs without a given weight and also by own coins the wallet
        // could not estimate. An input without a size cannot be charged its fee, hence the error.
        if (size == -1) {
            size = EstimateSignedInputSize(txout, outpoint, &coin_control.m_solving_data, can_grind,
                                           &coin_control);
            if (size == -1) return PresetError("Not solvable pre-selected input %s", outpoint);
        }
        COutput coin{outpoint, txout, 0, size, true, true, 0, false, params.target_feerate};
        coin.AddAncestorBump(bump_fees.at(outpoint));
        result.Append(OutputType::UNKNOWN, coin);
    }
    return result;
}

// Fills the pools of every stage at once, keyed by filter. A filter that accepts no group has no
// entry, so a lookup must allow for a miss. Groups no stage accepts are appended to `discarded`,
// whose earlier contents stay.
GroupsByFilter BuildOutputGroups(const CWallet& wallet, const CoinsResult& coins,
                                 const SelectionParams& params, const std::vector<SelectionStage>& stages,
                                 std::vector<OutputGroup>& discarded)
{
    const std::vector<GroupCandidate> candidates{GroupCoins(wallet, coins, params)};
    std::vector<OutputGroup> unaccepted{Unaccepted(candidates, stages)};
    discarded.insert(discarded.end(), std::make_move_iterator(unaccepted.begin()),
                     std::make_move_iterator(unaccepted.end()));
    GroupsByFilter result;
    for (const SelectionStage& stage : stages) {
        // Stages may differ only in whether they allow mixing; the first one with a given filter
        // has already filled its pools.
        if (result.contains(stage.eligibility)) continue;
        if (auto pools = PoolsFor(candidates, stage.eligibility))
            result.emplace(stage.eligibility, std::move(*pools));
    }
    return result;
}

GroupsByFilter BuildOutputGroups(const CWallet& wallet, const CoinsResult& coins,
                                 const SelectionParams& params, const std::vector<SelectionStage>& stages)
{
    std::vector<OutputGroup> discarded;
    return BuildOutputGroups(wallet, coins, params, stages, discarded);
}

// Runs the algorithms on one set of pools and returns the best result by SelectionResult's own
// ordering. One success is enough: messages from the other algorithms are then dropped.
util::Result<SelectionResult> RunSelectionAlgorithms(interfaces::Chain& chain, CAmount target,
                                                     GroupPools& pools, const SelectionParams& params)
{
    const int max_weight{params.max_weight.value_or(DEFAULT_MAX_TX_WEIGHT)};
    // What is left for inputs, with four weight units for each byte outside them. A maximum of
    // 4000 and 300 such bytes leave 4000 - 1200 = 2800.
    int budget{max_weight - 4 * params.size_without_inputs};
    if (budget <= 0)
        return Message("Maximum transaction weight is less than transaction weight without inputs");

    std::vector<SelectionResult> candidates;
    std::vector<bilingual_str> errors;
    // Sorts an outcome into results and messages. A failure with an empty message leaves no trace,
    // so if all fail that way the caller sees a plain shortage.
    const auto keep = [&](util::Result<SelectionResult> result) {
        if (result) {
            candidates.push_back(std::move(*result));
        } else if (const bilingual_str error{ErrorOf(result)}; !error.empty()) {
            errors.push_back(error);
        }
    };

    // This search looks for a set that needs no change, so it must run before the budget gives up
    // the weight of a change output. It is skipped when the recipients bear the fee.
    if (!params.subtract_fee_from_outputs) {
        keep(BranchAndBoundSearch(pools.positive_pool, target, params.change_cost, budget));
    }
    // The other algorithms may leave change.
    budget -= 4 * params.change_output_size;
    // A set found without change makes a negative budget acceptable, as that set does not need the
    // room. With 2800 left and a change output of 43 bytes, the budget becomes 2800 - 172 = 2628.
    if (budget < 0 && candidates.empty()) {
        return Message("Maximum transaction weight is too low, can not accommodate change output");
    }
    keep(KnapsackSolver(pools.mixed_pool, target, params.change_target, params.rng, budget));
    // Tripling the fee for the same size avoids rounding a rate. The comparison is strict: with a
    // future rate of 10, a target rate of 30 does not run the lowest-weight search, but 31 does.
    const CFeeRate three_times_future{3 * params.future_feerate.GetFee(), params.future_feerate.GetSize()};
    if (params.target_feerate > three_times_future) {
        auto lightest = LowestWeightSearch(pools.positive_pool, target, params.change_target, budget);
        if (lightest)
            lightest->ComputeWaste(params.smallest_change, params.change_cost, params.change_output_fee);
        keep(std::move(lightest));
    }
    keep(RandomDrawSelection(pools.positive_pool, target, params.change_output_fee, params.rng, budget));

    if (candidates.empty()) {
        return util::Error{errors.empty() ? bilingual_str{} : errors.front()};
    }
    // Each coin carries the bump fee it would need alone, while the combined figure counts shared
    // ancestors once. If two coins rest on one parent needing 300, the sum is 600, the combined
    // fee 300 and the discount 300. The discount is set before the waste is computed and the
    // candidates are compared.
    for (SelectionResult& candidate : candidates) {
        std::vector<COutPoint> unconfirmed;
        CAmount summed_bump_fees{0};
        for (const auto& coin : candidate.InputSet()) {
            if (coin->depth > 0) continue;
            unconfirmed.push_back(coin->outpoint);
            summed_bump_fees += coin->bump_fee;
        }
        const std::optional<CAmount> combined{
            chain.computeCombinedBumpFee(unconfirmed, params.target_feerate)};
        // One candidate without a combined fee fails the whole call, even when other candidates
        // were fine.
        if (!combined) {
            return Message("Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous "
                           "cluster of unconfirmed transactions.");
        }
        // Coins sharing ancestors would pay for them more than once.
        if (summed_bump_fees - *combined > 0) candidate.SetAncestorFeeDiscount(summed_bump_fees - *combined);
        candidate.ComputeWaste(params.smallest_change, params.change_cost, params.change_output_fee);
    }
    // On a tie min_element returns the first, so the order in which the algorithms ran decides.
    return *std::min_element(candidates.begin(), candidates.end());
}

// Tries each output type by itself and falls back to all types together only if no single one
// suffices. For a target of 5 with types holding 3 and 4, both fail alone, and the mixed pools are
// used if the stage allows it.
util::Result<SelectionResult> SelectPerOutputType(interfaces::Chain& chain, CAmount target,
                                                  OutputGroupsByType& groups, const SelectionParams& params,
                                                  bool mixing_allowed)
{
    std::vector<SelectionResult> results;
    for (auto& [type, pools] : groups.by_type) {
        auto result = RunSelectionAlgorithms(chain, target, pools, params);
        if (result) {
            results.push_back(std::move(*result));
        } else if (!ErrorOf(result).empty()) {
            // A message with text ends the stage at once, even if an earlier type already gave a
            // result.
            return result;
        }
    }
    if (!results.empty()) return *std::min_element(results.begin(), results.end());
    if (mixing_allowed && groups.by_type.size() > 1) {
        return RunSelectionAlgorithms(chain, target, groups.all, params);
    }
    return util::Error{bilingual_str{}};
}

// Builds the stages from strictest to loosest; SelectAutomatically takes the first that succeeds,
// so their order is the order of preference. Each filter lists the confirmations required of own
// and of others' coins, the ancestor and descendant limits, and whether partial groups are
// allowed.
std::vector<SelectionStage> SelectionLadder(const CWallet& wallet, const SelectionParams& params)
{
    const ChainLimits limits{MempoolLimits(wallet)};
    const uint64_t a{limits.ancestors};
    const uint64_t d{limits.descendants};
    constexpr uint64_t unlimited{std::numeric_limits<uint64_t>::max()};
    std::vector<SelectionStage> stages{
        {{1, 6, 0, 0, false}, false},
        {{1, 1, 0, 0, false}, true},
    };
    if (wallet.m_spend_zero_conf_change) {
        stages.push_back({{0, 1, 2, 2, false}, true});
        // With both limits at 25 the steps here are 4, then 12, then 24. With both at 5 they are
        // 1, 2 and 4, so the middle one repeats the filter of the stage before this one, and may
        // be tighter than it at smaller limits.
        stages.push_back({{0, 1, std::min<uint64_t>(4, a / 3), std::min<uint64_t>(4, d / 3), false}, true});
        stages.push_back({{0, 1, a / 2, d / 2, false}, true});
        // One below the limit, because the new transaction itself adds one to the chain.
        stages.push_back({{0, 1, a - 1, d - 1, true}, true});
        if (params.include_unsafe) stages.push_back({{0, 0, a - 1, d - 1, true}, true});
        if (!gArgs.GetBoolOption("-walletrejectlongchains", true)) {
            stages.push_back({{0, 1, unlimited, unlimited, true}, true});
        }
    }
    return stages;
}

// Climbs the ladder until a stage yields a result. `coins` may be reordered in place.
util::Result<SelectionResult> SelectAutomatically(const CWallet& wallet, CoinsResult& coins, CAmount target,
                                                  const SelectionParams& params)
{
    const ChainLimits limits{MempoolLimits(wallet)};
    // Groups are cut in list order, so shuffling first keeps that order from deciding which coins
    // of a script end up together. At or below the limit no script can fill more than one group.
    if (params.no_partial_spends && coins.CoinCount() > OUTPUT_GROUP_MAX_ENTRIES)
        coins.ShuffleCoins(params.rng);
    const std::vector<SelectionStage> stages{SelectionLadder(wallet, params)};
    // A stage's pools are filled when the ladder reaches it: the first
    // stage usually finds a result, and the later ones would copy every
    // group again for nothing. Each stage sees the same pools as if all
    // were filled up front; stages of one filter share theirs.
    const std::vector<GroupCandidate> candidates{GroupCoins(wallet, coins, params)};
    const std::vector<OutputGroup> discarded{Unaccepted(candidates, stages)};
    std::map<EligibilityFilter, std::optional<OutputGroupsByType>, EligibilityFilterLess> groups;

    CAmount discarded_total{0}, long_chain_total{0};
    for (const OutputGroup& group : discarded) {
        discarded_total += group.SelectionAmount();
        // The ladder normally stops one below the limit, so a group with 25 ancestors under a
        // limit of 25 is counted as blocked by its chain.
        if (group.ancestor_count >= limits.ancestors || group.largest_cluster >= limits.descendants) {
            long_chain_total += group.SelectionAmount();
        }
    }
    const CAmount usable{coins.TotalValue() - discarded_total};
    if (usable < target) {
        // Tells a shortage caused by long chains from a real one. With 4 usable, a target of 8 and
        // 6 in long chains, 10 > 8 gives the message; with 4 in long chains, 8 > 8 is false and
        // the error stays empty.
        if (usable + long_chain_total > target) {
            return Message(
                "Unconfirmed UTXOs are available, but spending them creates a chain of transactions "
                "that will be rejected by the mempool");
        }
        return util::Error{bilingual_str{}};
    }

    // A copy, so that the weight cap set in the loop does not reach the caller's parameters.
    SelectionParams stage_params{params};
    std::optional<bilingual_str> first_error;
    for (const SelectionStage& stage : stages) {
        // An empty answer is stored too, so a filter that accepts nothing is evaluated once.
        auto found = groups.find(stage.eligibility);
        if (found == groups.end())
            found = groups.emplace(stage.eligibility, PoolsFor(candidates, stage.eligibility)).first;
        if (!found->second) continue;
        // A version-3 child of unconfirmed parents has its own weight cap,
        // kept for every later stage.
        if (stage_params.tx_version == 3 &&
            (stage.eligibility.min_conf_own == 0 || stage.eligibility.min_conf_other == 0) &&
            stage_params.max_weight && *stage_params.max_weight > TRUC_CHILD_MAX_WEIGHT) {
            stage_params.max_weight = TRUC_CHILD_MAX_WEIGHT;
        }
        auto result =
            SelectPerOutputType(wallet.chain(), target, *found->second, stage_params, stage.mixing_allowed);
        if (result) return result;
        // The first message is remembered but does not stop the climb: a looser stage may still
        // succeed, and then the message is dropped.
        if (const bilingual_str error{ErrorOf(result)}; !error.empty() && !first_error) first_error = error;
    }
    return util::Error{first_error.value_or(bilingual_str{})};
}

// Presets are always spent in full, and automatic selection only covers the gap they leave. An
// empty error means that the available coins fall short.
util::Result<SelectionResult> ChooseInputs(const CWallet& wallet, CoinsResult& coins,
                                           const CoinsResult& presets, CAmount target,
                                           const CCoinControl& coin_control, const SelectionParams& params)
{
    const bool sffo{params.subtract_fee_from_outputs};
    // When the recipients pay the fee, presets count at face value; otherwise the cost of spending
    // them comes off first. For a target of 100 and presets of 70 that cost 5 to spend, 35 remain,
    // or 30 when the recipients pay.
    const CAmount remaining{target -
                            (sffo ? presets.TotalValue() : presets.TotalEffectiveValue().value_or(0))};
    if (!coin_control.m_add_inputs && remaining > 0) {
        return Message(
            "The preselected coins total amount does not cover the transaction target. Please allow "
            "other inputs to be automatically selected or include more coins manually");
    }
    OutputSet preset_coins;
    for (const COutput& coin : presets.Flatten())
        preset_coins.insert(std::make_shared<COutput>(coin));

    if (remaining <= 0) {
        SelectionResult manual{target, SelectionAlgo::Manual};
        manual.AddCoins(preset_coins, sffo);
        manual.ComputeWaste(params.smallest_change, params.change_cost, params.change_output_fee);
        return manual;
    }
    const std::optional<CAmount> have{sffo ? std::optional<CAmount>{coins.TotalValue()}
                                           : coins.TotalEffectiveValue()};
    // Cheap early exit before any grouping or mempool lookup.
    if (!have || *have < remaining) return util::Error{bilingual_str{}};

    auto result = SelectAutomatically(wallet, coins, remaining, params);
    if (!result) return result;
    if (!preset_coins.empty()) {
        // The manual part gets the presets' own total as its target, so the two targets add up to
        // the original: 35 + 65 = 100. The Assert relies on a non-empty preset list having an
        // effective total.
        const CAmount preset_total{sffo ? presets.TotalValue() : *Assert(presets.TotalEffectiveValue())};
        SelectionResult manual{preset_total, SelectionAlgo::Manual};
        manual.AddCoins(preset_coins, sffo);
        result->Combine(manual);
        // The waste from the automatic search covered only its own inputs and is out of date once
        // the presets join.
        result->ComputeWaste(params.smallest_change, params.change_cost, params.change_output_fee);
        const int budget{params.max_weight.value_or(DEFAULT_MAX_TX_WEIGHT) - 4 * params.size_without_inputs};
        // The automatic search was not told the weight of the presets, so the two sets can fit
        // separately and still be too heavy together.
        if (budget < result->GetWeight()) {
            return Message(
                "The combination of the pre-selected inputs and the wallet automatic inputs selection "
                "exceeds the transaction maximum weight. Please try sending a smaller amount or "
                "manually consolidating your wallet's UTXOs");
        }
    }
    return result;
}

} // namespace wallet
