/*
 * Tests the random draw, the knapsack solver and the random subset search on small pools with
 * hand-computed answers. Pools come from PoolBuilder, often at a zero fee rate so that a group is
 * worth exactly its coin's amount, and SeededRng makes the draws repeatable. Several tests run a
 * second generator from the same start, move it on by the expected draws and require both streams
 * to continue alike. Larger random pools have no hand-computed answer, so there the search is
 * compared with SubsetSearchByDefinition, or two runs with each other. Limits are in weight units,
 * four to the vbyte, while pools give sizes in vbytes.
 */
#include <wallet/coinselection/knapsack.h>

#include <test/fixtures/coin_pools.h>
#include <test/fixtures/log_capture.h>
#include <wallet/coinselection/searches.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>

using namespace wallet;
using coin_pools::IsMaxWeightError;
using coin_pools::IsNothingFound;
using coin_pools::NO_WEIGHT_LIMIT;
using coin_pools::PoolBuilder;

namespace {

//! The selected coins' values, smallest first.
std::multiset<CAmount> Values(const SelectionResult& result)
{
    // A multiset, because a selection may hold several coins of one amount, such as {60000,
    // 60000}; a plain set would hide the second.
    std::multiset<CAmount> values;
    for (const auto& coin : result.InputSet())
        values.insert(coin->txout.nValue);
    return values;
}

//! A deterministic generator moved on by `skip` draws, so each `skip` gives
//! its own reproducible stream.
struct SeededRng
{
    FastRandomContext rng{true};
    explicit SeededRng(int skip)
    {
        // The streams overlap: skip 3 starts at the fourth value of skip 0. Two objects with the
        // same skip draw the same values, which the twin generators below rely on.
        for (int i = 0; i < skip; ++i)
            rng.Next64();
    }
};

TEST(RandomDraw, ReachesTargetPlusChangeMargin)
{
    PoolBuilder builder{CFeeRate{0}};
    const std::vector<OutputGroup> pool{builder.Groups(std::vector<CAmount>(10, 50000))};
    for (int seed = 0; seed < 20; ++seed) {
        SeededRng seeded{seed};
        // The sum must reach 100000 + 1000 + 50000 = 151000, so three groups fall short and a
        // fourth is needed in any draw order.
        const auto result{RandomDrawSelection(pool, 100000, 1000, seeded.rng, NO_WEIGHT_LIMIT)};
        ASSERT_TRUE(result);
        // 150000 would cover target and change fee but not the 50000 margin.
        EXPECT_EQ(result->InputSet().size(), 4u);
        EXPECT_EQ(result->GetTarget(), 100000);
        EXPECT_EQ(result->GetAlgo(), SelectionAlgo::RandomDraw);
        EXPECT_TRUE(result->SearchComplete());
    }
    SeededRng seeded{0};
    // The boundary of the same sum: 450000 + 1 + 50000 is 500001, one more than the pool's 500000,
    // while 449999 needs exactly the whole pool.
    EXPECT_TRUE(IsNothingFound(RandomDrawSelection(pool, 450000, 1, seeded.rng, NO_WEIGHT_LIMIT)));
    EXPECT_TRUE(RandomDrawSelection(pool, 449999, 1, seeded.rng, NO_WEIGHT_LIMIT));
}

TEST(RandomDraw, WeightLimitDropsSmallestThenHeaviest)
{
    PoolBuilder builder{CFeeRate{0}};
    // Each group alone is too heavy.
    const std::vector<OutputGroup> heavy{builder.Groups({200000, 300000}, 300)};
    SeededRng seeded{0};
    EXPECT_TRUE(IsMaxWeightError(RandomDrawSelection(heavy, 1000, 0, seeded.rng, 1000)));

    // Two of three fit; whatever the order, the smallest goes first.
    const std::vector<OutputGroup> three{builder.Group({10000, 50}), builder.Group({60000, 50}),
                                         builder.Group({100000, 50})};
    for (int seed = 0; seed < 20; ++seed) {
        SeededRng s{seed};
        // Each group weighs 200, so two fit in 400. The goal is 100000 + 0 + 50000 = 150000, which
        // only 60000 + 100000 = 160000 can reach with two groups.
        const auto result{RandomDrawSelection(three, 100000, 0, s.rng, 400)};
        ASSERT_TRUE(result) << seed;
        EXPECT_EQ(Values(*result), (std::multiset<CAmount>{60000, 100000})) << seed;
    }

    // Equal amounts: the heavier of the two 60000 groups goes first. The draw
    // order comes from the same generator, so the test knows it.
    const std::vector<OutputGroup> tie{builder.Group({60000, 100}), builder.Group({60000, 50}),
                                       builder.Group({100000, 50})};
    int removals{0};
    for (int seed = 0; seed < 40; ++seed) {
        SeededRng order_rng{seed};
        std::vector<size_t> order(3);
        std::iota(order.begin(), order.end(), size_t{0});
        // Shuffling three indices with an equally seeded generator predicts the draw order. This
        // holds only while the draw's first use of its generator is one shuffle of as many items.
        ShuffleRange(order, order_rng.rng);
        SeededRng s{seed};
        // The goal is 110000 + 50000 = 160000, so the 100000 group is needed together with one of
        // the 60000 groups; those two alone give 120000.
        const auto result{RandomDrawSelection(tie, 110000, 0, s.rng, 600)};
        ASSERT_TRUE(result) << seed;
        if (order[2] == 2) {
            // Both 60000 groups came first (weight 600); the 100000 group
            // passed the limit and the heavy 60000 group was dropped.
            ++removals;
            EXPECT_EQ(result->GetWeight(), 400) << seed;
        }
        // If the 100000 group is among the first two drawn, the goal is met at once and nothing is
        // dropped. The weight is then 400 or 600, depending on which 60000 group came along.
        EXPECT_LE(result->GetWeight(), 600);
        EXPECT_EQ(result->InputSet().size(), 2u);
    }
    // Makes sure that at least one seed took the dropping path; otherwise the check inside the
    // branch would never have run.
    EXPECT_GT(removals, 0);
}

TEST(Knapsack, ExactMatchWins)
{
    PoolBuilder builder{CFeeRate{0}};
    for (int seed = 0; seed < 20; ++seed) {
        // Built anew for each seed because the solver takes the pool by mutable reference and
        // shuffles it. 30000 + 70000 also makes 100000, yet the single matching group must win.
        std::vector<OutputGroup> pool{builder.Groups({30000, 50000, 100000, 70000, 120000, 99999})};
        SeededRng s{seed};
        const auto result{KnapsackSolver(pool, 100000, 50000, s.rng, NO_WEIGHT_LIMIT)};
        ASSERT_TRUE(result);
        EXPECT_EQ(Values(*result), std::multiset<CAmount>{100000});
        EXPECT_EQ(result->GetAlgo(), SelectionAlgo::Knapsack);
    }
}

TEST(Knapsack, SmallGroupsSummingToTarget)
{
    PoolBuilder builder{CFeeRate{0}};
    SeededRng s{0};
    std::vector<OutputGroup> pool{builder.Groups({30000, 70000, 200000, 400000})};
    const auto all{KnapsackSolver(pool, 100000, 50000, s.rng, NO_WEIGHT_LIMIT)};
    ASSERT_TRUE(all);
    EXPECT_EQ(Values(*all), (std::multiset<CAmount>{30000, 70000}));

    // Too heavy together (272 each, 544 > 400): the smallest larger group.
    const auto larger{KnapsackSolver(pool, 100000, 50000, s.rng, 400)};
    ASSERT_TRUE(larger);
    EXPECT_EQ(Values(*larger), std::multiset<CAmount>{200000});

    // The pair has enough value but not within the weight limit, and there is no larger group to
    // fall back on, so the result is a weight error and not "nothing found".
    std::vector<OutputGroup> no_larger{builder.Groups({30000, 70000})};
    EXPECT_TRUE(IsMaxWeightError(KnapsackSolver(no_larger, 100000, 50000, s.rng, 400)));
}

TEST(Knapsack, SmallGroupsBelowTarget)
{
    PoolBuilder builder{CFeeRate{0}};
    SeededRng s{0};
    // The small groups add up to 30000, short of 100000, so the solver must take the cheapest
    // group that suffices alone: one 300000, not both and not 500000.
    std::vector<OutputGroup> pool{builder.Groups({10000, 20000, 500000, 300000, 300000})};
    const auto result{KnapsackSolver(pool, 100000, 50000, s.rng, NO_WEIGHT_LIMIT)};
    ASSERT_TRUE(result);
    EXPECT_EQ(Values(*result), std::multiset<CAmount>{300000});

    std::vector<OutputGroup> small{builder.Groups({10000, 20000})};
    EXPECT_TRUE(IsNothingFound(KnapsackSolver(small, 100000, 50000, s.rng, NO_WEIGHT_LIMIT)));
    // A group skipped for its weight makes the failure a weight error.
    std::vector<OutputGroup> skipped{builder.Group({10000, 68}), builder.Group({500000, 1000})};
    EXPECT_TRUE(IsMaxWeightError(KnapsackSolver(skipped, 100000, 50000, s.rng, 2000)));
}

TEST(Knapsack, TwoSmallGroupsWithItsDebugLine)
{
    LogCapture capture;
    GetGlobalLogger().EnableCategory(KzLog::SELECTCOINS);
    GetGlobalLogger().m_source_locations = true;
    PoolBuilder builder{CFeeRate{0}};
    std::vector<OutputGroup> pool{builder.Groups({50000, 60000})};
    SeededRng s{0};
    // The change target puts the goal with change at 160000, above both groups and above their sum
    // of 110000, so no larger group competes with the pair.
    const auto result{KnapsackSolver(pool, 100000, 60000, s.rng, NO_WEIGHT_LIMIT)};
    ASSERT_TRUE(result);
    EXPECT_EQ(Values(*result), (std::multiset<CAmount>{50000, 60000}));

    const auto lines{capture.Lines()};
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(
                  "[KnapsackSolver] [selectcoins] Coin selection best subset: 0.0006 0.0005 total 0.0011\n"),
              std::string::npos)
        << lines[0];

    // No subset hits 100000 exactly, so every round ran: one bit per group in
    // each of the 1000 first passes, after the shuffle of the pool.
    SeededRng twin{0};
    // Only the number of groups matters here, since the shuffle's draws do not depend on the
    // amounts.
    std::vector<OutputGroup> shuffled{builder.Groups({1, 2})};
    ShuffleRange(shuffled, twin.rng);
    for (int i = 0; i < 2 * SUBSET_SEARCH_ROUNDS; ++i)
        twin.rng.NextBits(1);
    EXPECT_EQ(s.rng.Next64(), twin.rng.Next64());

    // With the category off nothing is logged.
    GetGlobalLogger().DisableCategory(KzLog::SELECTCOINS);
    // Drops the line from the first run, so that the emptiness check below speaks for the second
    // run alone.
    capture.Clear();
    std::vector<OutputGroup> again{builder.Groups({50000, 60000})};
    EXPECT_TRUE(KnapsackSolver(again, 100000, 60000, s.rng, NO_WEIGHT_LIMIT));
    EXPECT_TRUE(capture.Lines().empty());
}

TEST(Knapsack, LowestLargerFallbacks)
{
    PoolBuilder builder{CFeeRate{0}};
    SeededRng s{0};
    // The best subset (110000) misses the target and leaves too little
    // change: the larger group is chosen instead.
    std::vector<OutputGroup> pool{builder.Groups({60000, 50000, 170000})};
    // Target and change target make 160000. The 170000 group lies above that, the subset's 110000
    // below it.
    const auto larger{KnapsackSolver(pool, 100000, 60000, s.rng, NO_WEIGHT_LIMIT)};
    ASSERT_TRUE(larger);
    EXPECT_EQ(Values(*larger), std::multiset<CAmount>{170000});

    // The subset found is worth more than the larger group.
    std::vector<OutputGroup> close{builder.Groups({90000, 90000, 90000, 170000})};
    // Two of the 90000 groups make 180000, the least subset that reaches 100000 + 70000; the
    // single group meets that goal exactly with 170000.
    const auto cheaper{KnapsackSolver(close, 100000, 70000, s.rng, NO_WEIGHT_LIMIT)};
    ASSERT_TRUE(cheaper);
    EXPECT_EQ(Values(*cheaper), std::multiset<CAmount>{170000});

    // A subset reaching target plus change target beats a larger group.
    std::vector<OutputGroup> enough{builder.Groups({60000, 60000, 60000, 60000, 400000})};
    // Two groups make 120000, exactly 100000 + 20000, so a subset that just meets the goal already
    // counts as reaching it.
    const auto subset{KnapsackSolver(enough, 100000, 20000, s.rng, NO_WEIGHT_LIMIT)};
    ASSERT_TRUE(subset);
    EXPECT_EQ(Values(*subset), (std::multiset<CAmount>{60000, 60000}));
}

TEST(Knapsack, NegativeGroupsCount)
{
    // At 1000 pellions per kvB a 68 vB coin costs 68: worth -18 when it holds
    // 50 pellions.
    PoolBuilder builder{CFeeRate{1000}};
    // Leaving out the negative group would give 60000 + 40018 = 100018, which covers the target
    // but misses the exact match, so the test shows whether that group is counted.
    std::vector<OutputGroup> pool{builder.Group({50}), builder.Group({60068}), builder.Group({40086})};
    ASSERT_EQ(pool[0].SelectionAmount(), -18);
    SeededRng s{0};
    const auto result{KnapsackSolver(pool, 100000, 10000, s.rng, NO_WEIGHT_LIMIT)};
    ASSERT_TRUE(result);
    // -18 + 60000 + 40018 = 100000 exactly: all three together.
    EXPECT_EQ(result->InputSet().size(), 3u);
    EXPECT_EQ(result->SelectedEffectiveValue(), 100000);
}

TEST(Knapsack, SubsetSearchStopsAtTarget)
{
    PoolBuilder builder{CFeeRate{0}};
    const std::vector<OutputGroup> groups{builder.Groups({70000, 30000})};
    SeededRng s{0}, twin{0};
    std::vector<char> flags;
    CAmount best{0};
    // The fourth argument is the sum of the groups and the search's starting best. Here it equals
    // the target, so no round has to run.
    RandomSubsetSearch(s.rng, groups, 100000, 100000, flags, best, NO_WEIGHT_LIMIT);
    EXPECT_EQ(best, 100000);
    EXPECT_EQ(flags, (std::vector<char>{true, true}));
    EXPECT_EQ(s.rng.Next64(), twin.rng.Next64()); // no bit was drawn

    // Nothing fits the weight limit: the start (all groups) is returned.
    RandomSubsetSearch(s.rng, groups, 100000, 50000, flags, best, 100);
    EXPECT_EQ(best, 100000);
    EXPECT_EQ(flags, (std::vector<char>{true, true}));
    // With room, the closest sum above 50000 is the larger group.
    RandomSubsetSearch(s.rng, groups, 100000, 50000, flags, best, NO_WEIGHT_LIMIT);
    EXPECT_EQ(best, 70000);
    EXPECT_EQ(flags, (std::vector<char>{true, false}));
}

/** The subset search as its contract words it, walking the groups
 *  themselves: the oracle for the search's own walk. */
void SubsetSearchByDefinition(FastRandomContext& rng, const std::vector<OutputGroup>& groups, CAmount total,
                              CAmount target, std::vector<char>& best_flags, CAmount& best, int32_t max_weight)
{
    // The starting answer is the whole pool, whatever it weighs. A caller that gets it back
    // unchanged cannot conclude that it respects the weight limit.
    best_flags.assign(groups.size(), true);
    best = total;
    for (int round = 0; round < SUBSET_SEARCH_ROUNDS && best != target; ++round) {
        std::vector<char> included(groups.size(), false);
        CAmount sum{0};
        int64_t weight{0};
        bool reached{false};
        for (int pass = 0; pass < 2 && !reached; ++pass) {
            for (size_t i = 0; i < groups.size(); ++i) {
                // The first pass draws one bit per group, and the second draws none and takes the
                // groups left out. Drawing a bit in the second pass would put the streams out of
                // step.
                const bool take{pass == 0 ? rng.NextBits(1) != 0 : !included[i]};
                if (!take) continue;
                sum += groups[i].SelectionAmount();
                weight += groups[i].total_weight;
                included[i] = true;
                // A sum that reaches the target over the weight limit stays in place. Weight then
                // only grows, so the rest of that round records nothing.
                if (sum >= target && weight <= max_weight) {
                    reached = true;
                    // Strictly smaller, so among equal sums the first one found keeps its flags.
                    if (sum < best) {
                        best = sum;
                        best_flags = included;
                    }
                    // Taking the finishing group out again lets the same pass try a later, smaller
                    // one. With 70000 then 30000 and a target of 80000, both drawn, 100000 is
                    // reached, 30000 is removed and 70000 remains.
                    sum -= groups[i].SelectionAmount();
                    weight -= groups[i].total_weight;
                    included[i] = false;
                }
            }
        }
    }
}

TEST(Knapsack, SubsetSearchMatchesItsDefinitionDrawForDraw)
{
    struct Case
    {
        const char* name;
        size_t groups;
        bool fee_from_outputs;
        //! Of the total; 0 for no limit.
        int weight_share_percent;
    };
    const Case cases[] = {
        {"few", 6, false, 0},      {"many", 300, false, 0},          {"fee from outputs", 80, true, 0},
        {"weight bound", 120, false, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoolBuilder builder{CFeeRate{1000}, CFeeRate{500}, c.fee_from_outputs};
        FastRandomContext value_rng{true};
        std::vector<CAmount> values;
        for (size_t i = 0; i < c.groups; ++i)
            values.push_back(2000 + static_cast<CAmount>(value_rng.UniformBelow(300000)));
        std::vector<OutputGroup> groups{builder.Groups(values)};
        std::stable_sort(groups.begin(), groups.end(), ChangelessSearchOrder);
        CAmount total{0};
        int64_t total_weight{0};
        for (const OutputGroup& group : groups) {
            // The total must be the exact sum of the selection amounts, because both searches
            // start from it as their best.
            total += group.SelectionAmount();
            total_weight += group.total_weight;
        }
        // With 120 groups of 272 the total is 32640; 40 percent is 13056, room for 48 groups.
        const int32_t max_weight{c.weight_share_percent == 0
                                     ? NO_WEIGHT_LIMIT
                                     : static_cast<int32_t>(total_weight * c.weight_share_percent / 100)};
        // The last target can be met only by the whole pool, as leaving out any group loses more
        // than 1. No subset improves on the start, so all rounds run.
        for (const CAmount target : {total / 3, total / 2 + 17, total - 1}) {
            for (int seed = 0; seed < 3; ++seed) {
                SeededRng searched{seed}, defined{seed};
                std::vector<char> flags, expected_flags;
                CAmount best{0}, expected_best{0};
                RandomSubsetSearch(searched.rng, groups, total, target, flags, best, max_weight);
                SubsetSearchByDefinition(defined.rng, groups, total, target, expected_flags, expected_best,
                                         max_weight);
                EXPECT_EQ(best, expected_best);
                EXPECT_EQ(flags, expected_flags);
                // The same bits were drawn: the streams go on alike.
                EXPECT_EQ(searched.rng.NextBits(7), defined.rng.NextBits(7));
                EXPECT_EQ(searched.rng.Next64(), defined.rng.Next64());
            }
        }
    }
}

TEST(Knapsack, SameSeedSameResult)
{
    PoolBuilder builder{CFeeRate{1000}, CFeeRate{500}};
    std::vector<CAmount> values;
    FastRandomContext value_rng{true};
    for (int i = 0; i < 200; ++i)
        values.push_back(1000 + static_cast<CAmount>(value_rng.UniformBelow(200000)));
    const std::vector<OutputGroup> pool{builder.Groups(values)};
    for (int seed = 0; seed < 5; ++seed) {
        // The solver reorders its pool, so each run gets its own copy in the same starting order;
        // the random draw below can share the constant pool.
        std::vector<OutputGroup> a{pool}, b{pool};
        SeededRng ra{seed}, rb{seed};
        const auto first{KnapsackSolver(a, 1234567, 80000, ra.rng, NO_WEIGHT_LIMIT)};
        const auto second{KnapsackSolver(b, 1234567, 80000, rb.rng, NO_WEIGHT_LIMIT)};
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->InputSet(), second->InputSet());
        // Fresh generators, since the solver runs have already moved the first two on.
        SeededRng rc{seed}, rd{seed};
        const auto draw_a{RandomDrawSelection(pool, 1234567, 500, rc.rng, NO_WEIGHT_LIMIT)};
        const auto draw_b{RandomDrawSelection(pool, 1234567, 500, rd.rng, NO_WEIGHT_LIMIT)};
        ASSERT_TRUE(draw_a && draw_b);
        EXPECT_EQ(draw_a->InputSet(), draw_b->InputSet());
    }
}

} // namespace
