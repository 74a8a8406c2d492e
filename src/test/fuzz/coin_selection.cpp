// The four selection algorithms over pools read from the input: whatever
// they return covers what they were asked to cover, stays within the weight
// limit, holds only pool coins, each once, and reports the weight of exactly
// those coins.
#include <test/fuzz/util/fuzz.h>

#include <test/fixtures/coin_pools.h>
#include <wallet/coinselection/coinselection.h>
#include <wallet/coinselection/knapsack.h>
#include <wallet/coinselection/searches.h>

#include <vector>

using namespace wallet;

namespace {

// Recomputes the weight from the coins themselves instead of trusting the result's own total, so a
// coin counted twice or left out of that total shows up as a mismatch.
void CheckCoins(const SelectionResult& result, const OutputSet& pool_coins, int32_t max_weight)
{
    int64_t weight{0};
    for (const auto& coin : result.InputSet()) {
        FUZZ_CHECK(pool_coins.contains(coin));
        // A vsize of -1, which the pool below can hold, counts as zero weight: 100 gives 400, -1
        // gives 0 rather than -4.
        weight += 4 * std::max(coin->input_vsize, 0);
    }
    // Targets start at 1, so a selection without coins could not cover one.
    FUZZ_CHECK(!result.InputSet().empty());
    FUZZ_CHECK(weight == result.GetWeight());
    FUZZ_CHECK(result.GetWeight() <= max_weight);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    // The order of these reads fixes what each input byte means; moving or adding one changes what
    // saved inputs replay.
    const CAmount rate{in.Range<CAmount>(0, 200000)};
    const CAmount long_term{in.Range<CAmount>(0, 200000)};
    coin_pools::PoolBuilder builder{CFeeRate{rate}, CFeeRate{long_term}};

    std::vector<OutputGroup> positive, mixed;
    OutputSet pool_coins;
    CAmount positive_total{0};
    const int groups{in.Range<int>(0, 40)};
    for (int i = 0; i < groups; ++i) {
        OutputGroup group{builder.EmptyGroup()};
        const int coins{in.Range<int>(1, 3)};
        for (int c = 0; c < coins; ++c) {
            const CAmount value{in.Range<CAmount>(0, 5 * COIN)};
            const int32_t vsize{in.Range<int32_t>(-1, 2000)};
            const auto coin{builder.Coin({value, vsize})};
            group.AddCoin(coin, 0, 0);
            pool_coins.insert(coin);
        }
        mixed.push_back(group);
        // Groups that add nothing towards a target stay in the mixed pool, which only the knapsack
        // solver gets.
        if (group.SelectionAmount() > 0) {
            positive.push_back(group);
            positive_total += group.SelectionAmount();
        }
    }
    // The extra COIN lets the target exceed what the positive groups hold, and keeps the range
    // valid when there are none.
    const CAmount target{in.Range<CAmount>(1, positive_total + COIN)};
    const CAmount change_target{in.Range<CAmount>(0, COIN)};
    const CAmount cost_of_change{in.Range<CAmount>(0, 100000)};
    const CAmount change_fee{in.Range<CAmount>(0, 100000)};
    // The limit can bind: 40 groups of 3 coins at vsize 2000 weigh 960000.
    const int32_t max_weight{in.Range<int32_t>(0, 400000)};
    // The generator is deterministic, so an input replays the same way; skipping up to 255 draws
    // lets the input vary the random choices.
    FastRandomContext rng{true};
    for (int skip = in.Range<int>(0, 255); skip > 0; --skip)
        rng.Next64();

    {
        // The search works on a copy, so the later ones still start from the same groups.
        std::vector<OutputGroup> pool{positive};
        if (const auto result{BranchAndBoundSearch(pool, target, cost_of_change, max_weight)}) {
            CheckCoins(*result, pool_coins, max_weight);
            FUZZ_CHECK(result->SelectedEffectiveValue() >= target);
            // This search must land in a window: target 1000 with cost 50 allows 1000 to 1050.
            FUZZ_CHECK(result->SelectedEffectiveValue() <= target + cost_of_change);
            FUZZ_CHECK(result->TriesUsed() <= SEARCH_TRY_LIMIT);
        }
    }
    {
        std::vector<OutputGroup> pool{positive};
        if (const auto result{LowestWeightSearch(pool, target, change_target, max_weight)}) {
            CheckCoins(*result, pool_coins, max_weight);
            FUZZ_CHECK(result->SelectedEffectiveValue() >= target + change_target);
            FUZZ_CHECK(result->TriesUsed() <= SEARCH_TRY_LIMIT);
        }
    }
    if (const auto result{RandomDrawSelection(positive, target, change_fee, rng, max_weight)}) {
        CheckCoins(*result, pool_coins, max_weight);
        FUZZ_CHECK(result->SelectedEffectiveValue() >= target + change_fee + CHANGE_LOWER);
    }
    {
        std::vector<OutputGroup> pool{mixed};
        // Shares the generator with the random draw above, so swapping the two changes both
        // outcomes.
        if (const auto result{KnapsackSolver(pool, target, change_target, rng, max_weight)}) {
            CheckCoins(*result, pool_coins, max_weight);
            FUZZ_CHECK(result->SelectedEffectiveValue() >= target);
        }
    }
    return 0;
}
