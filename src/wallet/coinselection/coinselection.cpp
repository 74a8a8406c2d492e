/*
 * Does the accounting of coin selection: what each coin costs to spend, what a group of coins is
 * worth, and how good a finished selection is. Coins get their fee and effective value first, are
 * then summed into groups, and the groups are filed into pools by output type. A SelectionResult
 * collects groups or coins, and ComputeWaste must run on it before results can be compared. Coins
 * are held by shared pointer, so a change to one is seen by each holder, but sums already taken
 * from it do not follow.
 */
#include <wallet/coinselection/coinselection.h>

#include <util/base/check.h>
#include <util/strings/translation.h>

#include <algorithm>
#include <source_location>
#include <stdexcept>

namespace wallet {

// Without a feerate, fee and effective_value stay empty, and Fee, EffectiveValue and
// AddAncestorBump then fail their assertions.
COutput::COutput(const COutPoint& outpoint_in, const CTxOut& txout_in, int32_t depth_in,
                 int32_t input_vsize_in, bool solvable_in, bool safe_in, int64_t time_in, bool from_wallet_in,
                 const std::optional<CFeeRate>& feerate)
    : outpoint{outpoint_in}, depth{depth_in}, txout{txout_in}, input_vsize{input_vsize_in},
      solvable{solvable_in}, safe{safe_in}, from_wallet{from_wallet_in}, time{time_in}
{
    if (feerate) {
        // A negative input_vsize is charged no fee, so the effective value equals the full value.
        fee = input_vsize < 0 ? 0 : feerate->FeeForSize(input_vsize);
        effective_value = txout.nValue - *fee;
    }
}

CAmount COutput::EffectiveValue() const
{
    Assert(effective_value.has_value());
    return *effective_value;
}

CAmount COutput::Fee() const
{
    Assert(fee.has_value());
    return *fee;
}

void COutput::AddAncestorBump(CAmount bump)
{
    Assert(bump >= 0);
    Assert(fee.has_value());
    // The bump becomes part of the fee, so the effective value is derived again: value 1000, fee
    // 100 and bump 50 leave 850. Group totals copy these numbers in AddCoin, so the bump has to be
    // applied before that.
    bump_fee = bump;
    *fee += bump;
    effective_value = txout.nValue - *fee;
}

OutputGroup::OutputGroup(const SelectionParams& params)
    : future_feerate{params.future_feerate}, fee_from_outputs{params.subtract_fee_from_outputs}
{}

void OutputGroup::AddCoin(const std::shared_ptr<COutput>& coin, uint64_t ancestors, uint64_t cluster_count)
{
    coins.push_back(coin);
    // Requires a coin built with a feerate; Fee asserts otherwise.
    total_fee += coin->Fee();
    // The coin is shared between the groups of one call; each group built
    // with the same long-term rate writes the same value.
    coin->future_fee = coin->input_vsize < 0 ? 0 : future_feerate.FeeForSize(coin->input_vsize);
    total_future_fee += coin->future_fee;
    total_effective_value += coin->EffectiveValue();
    all_from_wallet = all_from_wallet && coin->from_wallet;
    total_value += coin->txout.nValue;
    min_depth = std::min(min_depth, coin->depth);
    // Ancestors add up over the coins, so one shared by two coins counts twice if both counts
    // include it; for clusters the largest one counts.
    ancestor_count += ancestors;
    largest_cluster = std::max(largest_cluster, cluster_count);
    // One virtual byte is four weight units; a coin with a negative size adds nothing.
    if (coin->input_vsize > 0) total_weight += 4 * coin->input_vsize;
}

bool OutputGroup::PassesFilter(const EligibilityFilter& filter) const
{
    // A single coin from elsewhere puts the whole group under min_conf_other, and the shallowest
    // coin must meet the chosen minimum.
    const int32_t min_conf{all_from_wallet ? filter.min_conf_own : filter.min_conf_other};
    return min_depth >= min_conf && ancestor_count <= filter.ancestor_limit &&
           largest_cluster <= filter.cluster_limit;
}

void OutputGroupsByType::Add(const OutputGroup& group, OutputType type, bool to_positive, bool to_mixed)
{
    if (group.coins.empty()) return;
    GroupPools& pools{by_type[type]};
    // A group can enter both pools, and each entry is stored under its type as well as in the
    // pools over all types. Groups whose selection amount is zero or less can enter only the mixed
    // pool.
    if (to_positive && group.SelectionAmount() > 0) {
        pools.positive_pool.push_back(group);
        all.positive_pool.push_back(group);
    }
    if (to_mixed) {
        pools.mixed_pool.push_back(group);
        all.mixed_pool.push_back(group);
    }
}

std::string SelectionAlgoName(SelectionAlgo algo)
{
    switch (algo) {
    case SelectionAlgo::BranchAndBound:
        return "bnb";
    case SelectionAlgo::Knapsack:
        return "knapsack";
    case SelectionAlgo::RandomDraw:
        return "srd";
    case SelectionAlgo::LowestWeight:
        return "cg";
    case SelectionAlgo::Manual:
        return "manual";
    }
    Assert(false);
    return "";
}

template<typename Coins> void SelectionResult::InsertInputs(const Coins& coins)
{
    // The set silently drops a coin it already holds, so the size shows a duplicate: 2 selected
    // plus 3 new with one in common gives 4, not 5, and throws. The insertion has already happened
    // by then.
    const size_t expected{m_selected_inputs.size() + coins.size()};
    m_selected_inputs.insert(coins.begin(), coins.end());
    if (m_selected_inputs.size() != expected) {
        throw std::runtime_error(FormatInternalBugMessage("Shared UTXOs among selection results",
                                                          std::source_location::current()));
    }
}

void SelectionResult::AddGroup(const OutputGroup& group)
{
    InsertInputs(group.coins);
    // The flag follows the latest group added, so groups of one result need the same fee setting.
    m_effective_values = !group.fee_from_outputs;
    m_input_weight += group.total_weight;
}

void SelectionResult::AddCoins(const OutputSet& coins, bool fee_from_outputs)
{
    InsertInputs(coins);
    m_effective_values = !fee_from_outputs;
    for (const auto& coin : coins)
        m_input_weight += 4 * std::max(coin->input_vsize, 0);
}

void SelectionResult::Combine(const SelectionResult& other)
{
    InsertInputs(other.m_selected_inputs);
    // The targets add up because the merged inputs must pay for both parts. A waste computed
    // earlier is left as it was and does not cover the merged inputs.
    m_target += other.m_target;
    m_effective_values = m_effective_values || other.m_effective_values;
    // A manual result takes over the other's algorithm; any other kind keeps its own.
    if (m_algo_kind == SelectionAlgo::Manual) m_algo_kind = other.m_algo_kind;
    m_input_weight += other.m_input_weight;
}

void SelectionResult::Reset()
{
    // Only the inputs, their waste and their weight go; the target and the algorithm stay.
    m_selected_inputs.clear();
    m_waste.reset();
    m_input_weight = 0;
}

void SelectionResult::SetAncestorFeeDiscount(CAmount discount)
{
    Assert(discount >= 0);
    // The discount raises the effective value and lowers both the bump total and the waste. It
    // applies to the selection as a whole, so the coins' own fees do not change.
    m_ancestor_fee_discount = discount;
}

CAmount SelectionResult::SelectedValue() const
{
    CAmount sum{0};
    for (const auto& coin : m_selected_inputs)
        sum += coin->txout.nValue;
    return sum;
}

CAmount SelectionResult::SelectedEffectiveValue() const
{
    CAmount sum{0};
    for (const auto& coin : m_selected_inputs)
        sum += coin->EffectiveValue();
    return sum + m_ancestor_fee_discount;
}

CAmount SelectionResult::TotalBumpFees() const
{
    CAmount sum{0};
    for (const auto& coin : m_selected_inputs)
        sum += coin->bump_fee;
    return sum - m_ancestor_fee_discount;
}

CAmount SelectionResult::ChangeAmount(CAmount smallest_change, CAmount change_output_fee) const
{
    // With the fee taken from the recipients the change output pays nothing.
    const CAmount change{m_effective_values ? SelectedEffectiveValue() - m_target - change_output_fee
                                            : SelectedValue() - m_target};
    // With effective value 10000, target 9000 and change fee 200, change is 800; a smallest_change
    // of 1000 turns that into 0, meaning no change output.
    return change < smallest_change ? 0 : change;
}

void SelectionResult::ComputeWaste(CAmount smallest_change, CAmount change_cost, CAmount change_output_fee)
{
    Assert(!m_selected_inputs.empty());
    CAmount waste{0};
    // Waste is the extra cost of spending these coins now instead of at the long-term rate, and is
    // negative when spending now is cheaper. Fees of 300 against future fees of 200 give 100; an
    // excess of 50 without change makes it 150, while a change cost of 80 would make it 180.
    for (const auto& coin : m_selected_inputs)
        waste += coin->Fee() - coin->future_fee;
    waste -= m_ancestor_fee_discount;
    if (ChangeAmount(smallest_change, change_output_fee) != 0) {
        waste += change_cost;
    } else {
        // No change: whatever exceeds the target goes to the fee.
        const CAmount selected{m_effective_values ? SelectedEffectiveValue() : SelectedValue()};
        // Without change the inputs must cover the target, or the excess would be negative and
        // lower the waste.
        Assert(selected >= m_target);
        waste += selected - m_target;
    }
    m_waste = waste;
}

// Fails its check until ComputeWaste has run, and again after Reset.
CAmount SelectionResult::GetWaste() const { return *CHECK_NONFATAL(m_waste); }

std::vector<std::shared_ptr<COutput>> SelectionResult::ShuffledInputs() const
{
    // Copied into a vector because the elements of a set cannot be reordered.
    std::vector<std::shared_ptr<COutput>> coins(m_selected_inputs.begin(), m_selected_inputs.end());
    FastRandomContext rng{};
    ShuffleRange(coins, rng);
    return coins;
}

bool SelectionResult::operator<(SelectionResult other) const
{
    CHECK_NONFATAL(m_waste.has_value());
    CHECK_NONFATAL(other.m_waste.has_value());
    // The smaller result is the better one. On equal waste the one with more inputs wins: 3 inputs
    // sort before 2.
    return *m_waste < *other.m_waste ||
           (*m_waste == *other.m_waste && m_selected_inputs.size() > other.m_selected_inputs.size());
}

CAmount DrawChangeTarget(CAmount payment_value, CAmount change_fee, FastRandomContext& rng)
{
    if (payment_value <= SMALL_PAYMENT_LIMIT) return change_fee + CHANGE_LOWER;
    // The upper bound is twice the payment, capped at CHANGE_UPPER. It must not lie below
    // CHANGE_LOWER, since the cast to unsigned would turn a negative span into a huge one.
    const CAmount upper{std::min(2 * payment_value, CHANGE_UPPER)};
    return change_fee + CHANGE_LOWER +
           static_cast<CAmount>(rng.UniformBelow(static_cast<uint64_t>(upper - CHANGE_LOWER)));
}

util::Error MaxWeightError()
{
    return util::Error{BilingualFromLiteral(TranslatableLiteral{
        "The inputs size exceeds the maximum weight. Please try sending a smaller amount or manually "
        "consolidating your wallet's UTXOs"})};
}

} // namespace wallet
