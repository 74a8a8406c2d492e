// Coin selection over wallets of 10,000 and 100,000 coins.
//
// Each coin is its own group; values spread log-uniformly from 0.00001 to
// 10 KZQ over a mix of input sizes (58, 68, 91 and 148 vB). The payment is
// 1 KZQ at 10 pel/vB, long-term rate 5 pel/vB, discard rate 3 pel/vB.
//
// CoinSelectBnB, CoinSelectLowestWeight, CoinSelectKnapsack and
// CoinSelectRandomDraw run one algorithm on a copy of the pool (the copy is
// not timed); beside them their anchor CoinSelectLargestFirst, the plain
// strategy of taking the largest coins until the target plus the change
// target is met. Each reports the waste of its selection ("waste", averaged
// over iterations for the randomised ones) and whether it found one
// ("found"). Goals: the two searches at most 50 ms on 100,000 coins, the
// randomised two at most 20 times the anchor's time, and the least waste of
// the four never above the anchor's.
#include <common/policy/feerate.h>
#include <consensus/amount/amount.h>
#include <test/fixtures/coin_pools.h>
#include <wallet/coinselection/coinselection.h>
#include <wallet/coinselection/knapsack.h>
#include <wallet/coinselection/searches.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace {

using namespace wallet;

constexpr CAmount PAYMENT{COIN};
const CFeeRate TARGET_RATE{10000};
const CFeeRate LONG_TERM_RATE{5000};
const CFeeRate DISCARD_RATE{3000};
// A pay-to-witness-key-hash change output and its spending input.
constexpr int32_t CHANGE_OUTPUT_SIZE{31};
constexpr int32_t CHANGE_SPEND_SIZE{68};
// The weight of a one-output transaction without inputs, and of the change
// output, both taken from the standard limit.
constexpr int32_t MAX_INPUT_WEIGHT{400000 - 4 * (10 + 31)};
constexpr int32_t MAX_INPUT_WEIGHT_WITH_CHANGE{MAX_INPUT_WEIGHT - 4 * CHANGE_OUTPUT_SIZE};

struct Costs
{
    CAmount change_output_fee{TARGET_RATE.FeeForSize(CHANGE_OUTPUT_SIZE)};
    CAmount change_cost{DISCARD_RATE.FeeForSize(CHANGE_SPEND_SIZE) +
                        TARGET_RATE.FeeForSize(CHANGE_OUTPUT_SIZE)};
    CAmount smallest_change{DISCARD_RATE.FeeForSize(CHANGE_SPEND_SIZE) + 1};
    CAmount change_target;

    Costs()
    {
        FastRandomContext rng{true};
        change_target = DrawChangeTarget(PAYMENT, change_output_fee, rng);
    }
};

const Costs& GetCosts()
{
    static const Costs costs;
    return costs;
}

const std::vector<OutputGroup>& Pool(size_t size)
{
    static std::map<size_t, std::vector<OutputGroup>> pools;
    auto& pool{pools[size]};
    if (pool.empty()) {
        coin_pools::PoolBuilder builder{TARGET_RATE, LONG_TERM_RATE};
        FastRandomContext rng{true};
        constexpr int32_t sizes[]{58, 68, 91, 148};
        pool.reserve(size);
        while (pool.size() < size) {
            // Log-uniform over six decades: 10^3 to 10^9 pellions.
            const double exponent{3.0 + 6.0 * static_cast<double>(rng.NextBits(32)) / 4294967296.0};
            const CAmount value{static_cast<CAmount>(std::pow(10.0, exponent))};
            OutputGroup group{builder.Group({value, sizes[rng.UniformBelow(4)]})};
            if (group.SelectionAmount() > 0) pool.push_back(std::move(group));
        }
    }
    return pool;
}

//! The anchor: largest selection amounts first until target + change target.
util::Result<SelectionResult> LargestFirst(std::vector<OutputGroup>& pool, CAmount target,
                                           CAmount change_target)
{
    std::sort(pool.begin(), pool.end(), [](const OutputGroup& a, const OutputGroup& b) {
        return a.SelectionAmount() > b.SelectionAmount();
    });
    SelectionResult result{target, SelectionAlgo::Manual};
    CAmount sum{0};
    for (const OutputGroup& group : pool) {
        result.AddGroup(group);
        sum += group.SelectionAmount();
        if (sum >= target + change_target) return result;
    }
    return util::Error{};
}

enum class Algo { BnB, LowestWeight, Knapsack, RandomDraw, LargestFirst };

void RunSelection(benchmark::State& state, Algo algo)
{
    const std::vector<OutputGroup>& base{Pool(static_cast<size_t>(state.range(0)))};
    const Costs& costs{GetCosts()};
    FastRandomContext rng{true};
    double waste_sum{0};
    int64_t found{0};
    std::vector<OutputGroup> pool;
    for (auto _ : state) {
        state.PauseTiming();
        pool = base;
        state.ResumeTiming();
        util::Result<SelectionResult> result{util::Error{}};
        switch (algo) {
        case Algo::BnB:
            result = BranchAndBoundSearch(pool, PAYMENT, costs.change_cost, MAX_INPUT_WEIGHT);
            break;
        case Algo::LowestWeight:
            result = LowestWeightSearch(pool, PAYMENT, costs.change_target, MAX_INPUT_WEIGHT_WITH_CHANGE);
            break;
        case Algo::Knapsack:
            result = KnapsackSolver(pool, PAYMENT, costs.change_target, rng, MAX_INPUT_WEIGHT_WITH_CHANGE);
            break;
        case Algo::RandomDraw:
            result = RandomDrawSelection(pool, PAYMENT, costs.change_output_fee, rng,
                                         MAX_INPUT_WEIGHT_WITH_CHANGE);
            break;
        case Algo::LargestFirst:
            result = LargestFirst(pool, PAYMENT, costs.change_target);
            break;
        }
        benchmark::DoNotOptimize(result);
        state.PauseTiming();
        if (result) {
            result->ComputeWaste(costs.smallest_change, costs.change_cost, costs.change_output_fee);
            waste_sum += static_cast<double>(result->GetWaste());
            ++found;
        }
        state.ResumeTiming();
    }
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
    state.counters["waste"] = found ? waste_sum / static_cast<double>(found) : 0.0;
}

void CoinSelectBnB(benchmark::State& state) { RunSelection(state, Algo::BnB); }
void CoinSelectLowestWeight(benchmark::State& state) { RunSelection(state, Algo::LowestWeight); }
void CoinSelectKnapsack(benchmark::State& state) { RunSelection(state, Algo::Knapsack); }
void CoinSelectRandomDraw(benchmark::State& state) { RunSelection(state, Algo::RandomDraw); }
void CoinSelectLargestFirst(benchmark::State& state) { RunSelection(state, Algo::LargestFirst); }

} // namespace

BENCHMARK(CoinSelectBnB)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(CoinSelectLowestWeight)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(CoinSelectKnapsack)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(CoinSelectRandomDraw)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(CoinSelectLargestFirst)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
