#include <wallet/coinselection/searches.h>

#include <test/fixtures/coin_pools.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>

using namespace wallet;
using coin_pools::IsMaxWeightError;
using coin_pools::IsNothingFound;
using coin_pools::NO_WEIGHT_LIMIT;
using coin_pools::PoolBuilder;

namespace {

//! Fee minus future fee over the selected coins.
CAmount InputWaste(const SelectionResult& result)
{
    CAmount waste{0};
    for (const auto& coin : result.InputSet())
        waste += coin->Fee() - coin->future_fee;
    return waste;
}

TEST(SelectionSearches, EmptyOrInsufficientPools)
{
    PoolBuilder builder{CFeeRate{1000}};
    std::vector<OutputGroup> empty;
    EXPECT_TRUE(IsNothingFound(BranchAndBoundSearch(empty, 1000, 100, NO_WEIGHT_LIMIT)));
    EXPECT_TRUE(IsNothingFound(LowestWeightSearch(empty, 1000, 100, NO_WEIGHT_LIMIT)));

    std::vector<OutputGroup> pool{builder.Groups({5000, 6000})}; // 10864 after fees
    EXPECT_TRUE(IsNothingFound(BranchAndBoundSearch(pool, 10865, 100000, NO_WEIGHT_LIMIT)));
    EXPECT_TRUE(BranchAndBoundSearch(pool, 10864, 0, NO_WEIGHT_LIMIT));
    // The weight-minimising search needs the change target on top.
    EXPECT_TRUE(IsNothingFound(LowestWeightSearch(pool, 10000, 865, NO_WEIGHT_LIMIT)));
    const auto lowest{LowestWeightSearch(pool, 10000, 864, NO_WEIGHT_LIMIT)};
    ASSERT_TRUE(lowest);
    EXPECT_EQ(lowest->GetTarget(), 10000);
    EXPECT_EQ(lowest->GetAlgo(), SelectionAlgo::LowestWeight);
}

TEST(SelectionSearches, ChangelessExactMatchInOneTry)
{
    PoolBuilder builder{CFeeRate{0}};
    std::vector<OutputGroup> pool{builder.Groups({100000})};
    const auto result{BranchAndBoundSearch(pool, 100000, 0, NO_WEIGHT_LIMIT)};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->TriesUsed(), 1u);
    EXPECT_TRUE(result->SearchComplete());
    EXPECT_EQ(result->GetAlgo(), SelectionAlgo::BranchAndBound);
    EXPECT_EQ(result->GetTarget(), 100000);
    EXPECT_EQ(result->GetWeight(), 4 * 68);
}

TEST(SelectionSearches, ChangelessWindowAndWaste)
{
    struct Case
    {
        CAmount cost_of_change;
        CAmount waste_of_larger; // fee minus future fee of the 100600 group
        CAmount expected;        // amount of the chosen group
    };
    // The 100400 group wastes 100 in fees; its excess is 400, the other's 600.
    const Case cases[] = {
        {500, 0, 100400},    // only the first is in the window
        {700, 0, 100400},    // both: 400 + 100 beats 600 + 0
        {700, -300, 100600}, // both: 600 - 300 beats 400 + 100
        {700, -100, 100400}, // equal waste: the later found (the smaller) stays
        {399, 0, 0},         // neither
    };
    for (const Case& c : cases) {
        PoolBuilder builder;
        std::vector<OutputGroup> pool{builder.GroupWithFee(100400, 300, 200, 400),
                                      builder.GroupWithFee(100600, 300, 300 - c.waste_of_larger, 400)};
        const auto result{BranchAndBoundSearch(pool, 100000, c.cost_of_change, NO_WEIGHT_LIMIT)};
        if (c.expected == 0) {
            EXPECT_TRUE(IsNothingFound(result)) << c.cost_of_change;
            continue;
        }
        ASSERT_TRUE(result) << c.cost_of_change << " " << c.waste_of_larger;
        EXPECT_EQ(result->SelectedEffectiveValue(), c.expected)
            << c.cost_of_change << " " << c.waste_of_larger;
        EXPECT_TRUE(result->SearchComplete());
    }
}

TEST(SelectionSearches, ChangelessWeightLimit)
{
    PoolBuilder builder{CFeeRate{0}};
    // Every way to make 30000 within the window weighs more than 1000.
    std::vector<OutputGroup> pool{builder.Group({20000, 200}), builder.Group({10000, 100}),
                                  builder.Group({30000, 300})};
    EXPECT_TRUE(IsMaxWeightError(BranchAndBoundSearch(pool, 30000, 0, 1000)));
    const auto light{BranchAndBoundSearch(pool, 30000, 0, 1200)};
    ASSERT_TRUE(light);
    EXPECT_EQ(light->GetWeight(), 1200); // a selection of exactly the limit is allowed
    // The limit excludes the single group but not the pair.
    std::vector<OutputGroup> mixed{builder.Group({20000, 50}), builder.Group({10000, 50}),
                                   builder.Group({30000, 300})};
    const auto pair{BranchAndBoundSearch(mixed, 30000, 0, 400)};
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->InputSet().size(), 2u);
}

TEST(SelectionSearches, ChangelessLaterEqualOrLowerWasteWins)
{
    // Fees at or below the long-term rate: nothing is pruned for waste, and
    // a later selection with more inputs and lower waste replaces the single
    // exact group.
    {
        PoolBuilder builder;
        std::vector<OutputGroup> pool{builder.GroupWithFee(10000, 100, 110, 400),
                                      builder.GroupWithFee(6000, 100, 200, 400),
                                      builder.GroupWithFee(4000, 100, 200, 400)};
        const auto result{BranchAndBoundSearch(pool, 10000, 0, NO_WEIGHT_LIMIT)};
        ASSERT_TRUE(result);
        EXPECT_EQ(result->InputSet().size(), 2u);
        EXPECT_EQ(InputWaste(*result), -200);
    }
    // Equal waste: the later selection replaces the earlier one.
    {
        PoolBuilder builder;
        std::vector<OutputGroup> pool{builder.GroupWithFee(10000, 0, 0, 400),
                                      builder.GroupWithFee(6000, 0, 0, 400),
                                      builder.GroupWithFee(4000, 0, 0, 400)};
        const auto result{BranchAndBoundSearch(pool, 10000, 0, NO_WEIGHT_LIMIT)};
        ASSERT_TRUE(result);
        EXPECT_EQ(result->InputSet().size(), 2u);
    }
    // Fees above the long-term rate: the single group wastes least.
    {
        PoolBuilder builder;
        std::vector<OutputGroup> pool{builder.GroupWithFee(10000, 200, 100, 400),
                                      builder.GroupWithFee(6000, 200, 100, 400),
                                      builder.GroupWithFee(4000, 200, 100, 400)};
        const auto result{BranchAndBoundSearch(pool, 10000, 0, NO_WEIGHT_LIMIT)};
        ASSERT_TRUE(result);
        EXPECT_EQ(result->InputSet().size(), 1u);
    }
}

TEST(SelectionSearches, LowestWeightPrefersLighterSetAndSkipsClones)
{
    PoolBuilder builder{CFeeRate{0}};
    std::vector<OutputGroup> pool{builder.Group({3, 15}), builder.Group({5, 25}), builder.Group({3, 15})};
    const auto result{LowestWeightSearch(pool, 4, 2, NO_WEIGHT_LIMIT)};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetWeight(), 120);
    EXPECT_EQ(result->SelectedValue(), 6);
    EXPECT_EQ(result->GetTarget(), 4);
    EXPECT_TRUE(result->SearchComplete());
    // {5}, {5,3}, {3}, {3,3}: the second 3 never leads once the first is
    // omitted.
    EXPECT_EQ(result->TriesUsed(), 4u);
}

TEST(SelectionSearches, LowestWeightTies)
{
    PoolBuilder builder{CFeeRate{0}};
    // Equal weight: the smaller amount wins.
    std::vector<OutputGroup> pool{builder.Group({7, 25}), builder.Group({6, 25})};
    const auto smaller{LowestWeightSearch(pool, 6, 0, NO_WEIGHT_LIMIT)};
    ASSERT_TRUE(smaller);
    EXPECT_EQ(smaller->SelectedValue(), 6);

    // Equal weight and amount: the first found ({6}) stays, not {4, 2}.
    std::vector<OutputGroup> tie{builder.Group({4, 12}), builder.Group({6, 25}), builder.Group({2, 13})};
    const auto first{LowestWeightSearch(tie, 6, 0, NO_WEIGHT_LIMIT)};
    ASSERT_TRUE(first);
    EXPECT_EQ(first->InputSet().size(), 1u);
    EXPECT_EQ(first->GetWeight(), 100);
}

TEST(SelectionSearches, LowestWeightLimit)
{
    PoolBuilder builder{CFeeRate{0}};
    std::vector<OutputGroup> pool{builder.Group({6000, 300}), builder.Group({5000, 200}),
                                  builder.Group({2000, 200})};
    EXPECT_TRUE(IsMaxWeightError(LowestWeightSearch(pool, 6000, 1000, 1199)));
    const auto exact{LowestWeightSearch(pool, 6000, 1000, 1600)};
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->GetWeight(), 1600);
    // Nothing at all reaches the goal: no weight error, whatever the limit.
    EXPECT_TRUE(IsNothingFound(LowestWeightSearch(pool, 13000, 1, 1)));
}

TEST(SelectionSearches, EqualGroupsFinishByCloneSkip)
{
    PoolBuilder builder{CFeeRate{0}};
    const std::vector<CAmount> values(40, 10000);
    std::vector<OutputGroup> pool{builder.Groups(values)};
    const auto changeless{BranchAndBoundSearch(pool, 200000, 0, NO_WEIGHT_LIMIT)};
    ASSERT_TRUE(changeless);
    EXPECT_TRUE(changeless->SearchComplete());
    EXPECT_LT(changeless->TriesUsed(), 1000u);
    EXPECT_EQ(changeless->InputSet().size(), 20u);

    const auto lowest{LowestWeightSearch(pool, 150000, 50000, NO_WEIGHT_LIMIT)};
    ASSERT_TRUE(lowest);
    EXPECT_TRUE(lowest->SearchComplete());
    EXPECT_LT(lowest->TriesUsed(), 1000u);
    EXPECT_EQ(lowest->InputSet().size(), 20u);
}

TEST(SelectionSearches, TryLimitIsExact)
{
    // A hundred groups of random amounts and weights with no waste to prune
    // by: neither search can explore them within the try limit.
    FastRandomContext rng{true};
    PoolBuilder builder{CFeeRate{0}};
    std::vector<OutputGroup> pool;
    CAmount total{0};
    for (int i = 0; i < 100; ++i) {
        const CAmount value{100000 + static_cast<CAmount>(rng.UniformBelow(900000))};
        pool.push_back(builder.Group({value, 40 + static_cast<int32_t>(rng.UniformBelow(100))}));
        total += value;
    }
    const CAmount target{total / 2};
    const auto changeless{BranchAndBoundSearch(pool, target, 5000, NO_WEIGHT_LIMIT)};
    ASSERT_TRUE(changeless);
    EXPECT_FALSE(changeless->SearchComplete());
    EXPECT_EQ(changeless->TriesUsed(), SEARCH_TRY_LIMIT);
    EXPECT_GE(changeless->SelectedValue(), target);
    EXPECT_LE(changeless->SelectedValue(), target + 5000);

    const auto lowest{LowestWeightSearch(pool, target, 50000, NO_WEIGHT_LIMIT)};
    ASSERT_TRUE(lowest);
    EXPECT_FALSE(lowest->SearchComplete());
    EXPECT_EQ(lowest->TriesUsed(), SEARCH_TRY_LIMIT);
    EXPECT_GE(lowest->SelectedValue(), target + 50000);
}

/** A random pool of up to 14 single-coin groups at whole-pellion-per-byte
 *  rates, so each group's fee is rate x size exactly. */
struct RandomPool
{
    std::vector<OutputGroup> groups;
    CAmount total{0};
    int64_t total_weight{0};
};

RandomPool MakeRandomPool(FastRandomContext& rng, CAmount rate, CAmount long_term)
{
    PoolBuilder builder{CFeeRate{rate * 1000}, CFeeRate{long_term * 1000}};
    RandomPool pool;
    const size_t n{1 + rng.UniformBelow(14)};
    for (size_t i = 0; i < n; ++i) {
        const int32_t vsize{static_cast<int32_t>(rng.UniformBelow(300))};
        // Every group is worth more than it saves by being spent now
        // (amount + fee - future fee > 0): the changeless search stops
        // adding inputs once it reaches the target, which is only exact
        // when one more input can never lower the waste.
        const CAmount least{std::max<CAmount>(0, (long_term - rate) * vsize) + 1};
        CAmount amount{least + static_cast<CAmount>(rng.UniformBelow(100000))};
        // Some clones of earlier amounts, so equal amounts meet in the sort.
        if (i > 0 && rng.UniformBelow(4) == 0) {
            amount = std::max(least, pool.groups[rng.UniformBelow(i)].SelectionAmount());
        }
        pool.groups.push_back(builder.Group({amount + rate * vsize, vsize}));
        pool.total += amount;
        pool.total_weight += 4 * vsize;
    }
    return pool;
}

struct Subset
{
    CAmount amount{0};
    int64_t weight{0};
    CAmount waste{0}; // fee minus future fee
};

Subset SubsetOf(const std::vector<OutputGroup>& groups, uint32_t mask)
{
    Subset subset;
    for (size_t i = 0; i < groups.size(); ++i) {
        if (!(mask >> i & 1)) continue;
        subset.amount += groups[i].SelectionAmount();
        subset.weight += groups[i].total_weight;
        subset.waste += groups[i].total_fee - groups[i].total_future_fee;
    }
    return subset;
}

//! The result holds pool coins only, each once, and the weight it reports.
void ExpectPoolCoins(const SelectionResult& result, const std::vector<OutputGroup>& pool)
{
    OutputSet all;
    int32_t weight{0};
    for (const OutputGroup& group : pool)
        all.insert(group.coins.begin(), group.coins.end());
    for (const auto& coin : result.InputSet()) {
        EXPECT_TRUE(all.contains(coin));
        weight += 4 * std::max(coin->input_vsize, 0);
    }
    EXPECT_EQ(weight, result.GetWeight());
}

TEST(SelectionSearches, ChangelessAgainstEnumeration)
{
    FastRandomContext rng{true};
    int compared{0}, found{0};
    for (int round = 0; round < 1500; ++round) {
        // Half the rounds with any rates and no binding weight limit; half
        // with fees above the long-term rate and a binding limit (there the
        // sort by waste also sorts equal amounts by weight).
        const bool limited{round % 2 == 1};
        const CAmount long_term{static_cast<CAmount>(rng.UniformBelow(20))};
        const CAmount rate{limited ? long_term + 1 + static_cast<CAmount>(rng.UniformBelow(20))
                                   : static_cast<CAmount>(rng.UniformBelow(40))};
        RandomPool pool{MakeRandomPool(rng, rate, long_term)};
        const CAmount target{1 + static_cast<CAmount>(rng.UniformBelow(pool.total + 1000))};
        const CAmount cost_of_change{static_cast<CAmount>(rng.UniformBelow(3000))};
        const int32_t max_weight{limited ? static_cast<int32_t>(rng.UniformBelow(pool.total_weight + 1))
                                         : NO_WEIGHT_LIMIT};

        std::optional<CAmount> best_waste;
        for (uint32_t mask = 1; mask < (1u << pool.groups.size()); ++mask) {
            const Subset s{SubsetOf(pool.groups, mask)};
            if (s.amount < target || s.amount > target + cost_of_change || s.weight > max_weight) continue;
            const CAmount waste{s.waste + s.amount - target};
            if (!best_waste || waste < *best_waste) best_waste = waste;
        }

        std::vector<OutputGroup> groups{pool.groups};
        const auto result{BranchAndBoundSearch(groups, target, cost_of_change, max_weight)};
        if (result) {
            ExpectPoolCoins(*result, pool.groups);
            const CAmount amount{result->SelectedEffectiveValue()};
            EXPECT_GE(amount, target) << round;
            EXPECT_LE(amount, target + cost_of_change) << round;
            EXPECT_LE(result->GetWeight(), max_weight) << round;
            ASSERT_TRUE(best_waste) << round;
        }
        if (result && !result->SearchComplete()) continue;
        ++compared;
        ASSERT_EQ(bool(result), bool(best_waste)) << round;
        if (!result) continue;
        ++found;
        EXPECT_EQ(InputWaste(*result) + result->SelectedEffectiveValue() - target, *best_waste) << round;
    }
    // The rounds are meant to exercise both outcomes.
    EXPECT_GT(found, 300);
    EXPECT_GT(compared - found, 300);
}

TEST(SelectionSearches, LowestWeightAgainstEnumeration)
{
    FastRandomContext rng{true};
    int compared{0}, found{0};
    for (int round = 0; round < 1500; ++round) {
        const CAmount long_term{static_cast<CAmount>(rng.UniformBelow(20))};
        const CAmount rate{static_cast<CAmount>(rng.UniformBelow(40))};
        RandomPool pool{MakeRandomPool(rng, rate, long_term)};
        const CAmount target{1 + static_cast<CAmount>(rng.UniformBelow(pool.total))};
        const CAmount change_target{static_cast<CAmount>(rng.UniformBelow(20000))};
        const int32_t max_weight{round % 2 ? static_cast<int32_t>(rng.UniformBelow(pool.total_weight + 1))
                                           : NO_WEIGHT_LIMIT};
        const CAmount goal{target + change_target};

        std::optional<std::pair<int64_t, CAmount>> best; // (weight, amount)
        for (uint32_t mask = 1; mask < (1u << pool.groups.size()); ++mask) {
            const Subset s{SubsetOf(pool.groups, mask)};
            if (s.amount < goal || s.weight > max_weight) continue;
            if (!best || std::pair{s.weight, s.amount} < *best) best = std::pair{s.weight, s.amount};
        }

        std::vector<OutputGroup> groups{pool.groups};
        const auto result{LowestWeightSearch(groups, target, change_target, max_weight)};
        if (result) {
            ExpectPoolCoins(*result, pool.groups);
            EXPECT_GE(result->SelectedEffectiveValue(), goal) << round;
            EXPECT_LE(result->GetWeight(), max_weight) << round;
            EXPECT_EQ(result->GetTarget(), target);
            ASSERT_TRUE(best) << round;
        }
        if (result && !result->SearchComplete()) continue;
        ++compared;
        ASSERT_EQ(bool(result), bool(best)) << round;
        if (!result) continue;
        ++found;
        EXPECT_EQ(result->GetWeight(), best->first) << round;
        EXPECT_EQ(result->SelectedEffectiveValue(), best->second) << round;
    }
    EXPECT_GT(found, 300);
    EXPECT_GT(compared - found, 100);
}

} // namespace
