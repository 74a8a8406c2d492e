/*
 * Tests the coin selection model from single coins up to finished results, with amounts small
 * enough to work out by hand. Coins carry a fee and an effective value; groups add these up as
 * coins join them; pools sort groups by output type; and a SelectionResult collects groups, then
 * works out change and waste. State builds up in that order, so rates and bumps must be in place
 * before a coin joins a group, and ComputeWaste must run before results are compared. Broken
 * preconditions are checked either as aborts in a death test or as catchable internal errors.
 */
#include <wallet/coinselection/coinselection.h>

#include <test/fixtures/check_failure.h>
#include <test/fixtures/coin_pools.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <tuple>

using namespace wallet;
using coin_pools::NumberedOutpoint;
using coin_pools::PoolBuilder;

namespace {

// A negative vsize stands for an unknown size, which the constructor is also told through the
// vsize >= 0 flag. Without a rate the coin has neither fee nor effective value.
std::shared_ptr<COutput> MakeCoin(uint64_t id, CAmount value, int32_t vsize, std::optional<CFeeRate> rate,
                                  int32_t depth = 6, bool from_wallet = false)
{
    return std::make_shared<COutput>(NumberedOutpoint(id), CTxOut{value, CScript{}}, depth, vsize, vsize >= 0,
                                     true, 0, from_wallet, rate);
}

TEST(CoinSelectionModel, CoinFeesAndEffectiveValues)
{
    // 1000 pellions per 1000 vB: 68 vB cost 68; 3 per 1000 vB rounds 68 vB up to 1.
    const auto sized{MakeCoin(1, 10000, 68, CFeeRate{1000})};
    EXPECT_EQ(sized->Fee(), 68);
    EXPECT_EQ(sized->EffectiveValue(), 10000 - 68);
    EXPECT_EQ(MakeCoin(2, 10000, 68, CFeeRate{3})->Fee(), 1);
    // Stays 0 until the coin joins a group, because the future rate belongs to the group and not
    // to the coin.
    EXPECT_EQ(sized->future_fee, 0);
    EXPECT_EQ(sized->bump_fee, 0);

    // An unknown size costs nothing to spend and weighs nothing in a group.
    const auto unknown{MakeCoin(3, 5000, -1, CFeeRate{1000})};
    EXPECT_EQ(unknown->Fee(), 0);
    EXPECT_EQ(unknown->EffectiveValue(), 5000);
    // The future rate is deliberately not zero, so the zero future fee below can only come from
    // the unknown size.
    OutputGroup group;
    group.future_feerate = CFeeRate{2000};
    group.AddCoin(unknown, 0, 0);
    EXPECT_EQ(unknown->future_fee, 0);
    EXPECT_EQ(group.total_weight, 0);

    const auto unrated{MakeCoin(4, 5000, 68, std::nullopt)};
    EXPECT_FALSE(unrated->fee);
    EXPECT_FALSE(unrated->effective_value);
    OutputGroup other;
    EXPECT_DEATH(other.AddCoin(unrated, 0, 0), "fee.has_value");
    EXPECT_DEATH(unrated->EffectiveValue(), "effective_value.has_value");
}

TEST(CoinSelectionModel, AncestorBumps)
{
    const auto coin{MakeCoin(1, 10000, 100, CFeeRate{1000})};
    coin->AddAncestorBump(0);
    EXPECT_EQ(coin->Fee(), 100);
    EXPECT_EQ(coin->EffectiveValue(), 9900);
    EXPECT_EQ(coin->bump_fee, 0);
    // The bump is added to the fee, 100 + 250 = 350, which lowers the effective value to 10000 -
    // 350 = 9650; bump_fee also records it separately.
    coin->AddAncestorBump(250);
    EXPECT_EQ(coin->Fee(), 350);
    EXPECT_EQ(coin->EffectiveValue(), 9650);
    EXPECT_EQ(coin->bump_fee, 250);
    EXPECT_DEATH(coin->AddAncestorBump(-1), "bump >= 0");
    // A bump needs a fee to add to, so a coin built without a rate aborts.
    EXPECT_DEATH(MakeCoin(2, 1, 1, std::nullopt)->AddAncestorBump(5), "fee.has_value");
}

TEST(CoinSelectionModel, GroupArithmetic)
{
    OutputGroup group;
    // Starting values for a running minimum and a running "all": the first coin can only lower the
    // depth, and a single foreign coin is enough to clear the flag.
    EXPECT_EQ(group.min_depth, 999);
    EXPECT_TRUE(group.all_from_wallet);
    // Must be set before the coins are added, since AddCoin works out each future fee from it.
    group.future_feerate = CFeeRate{500};
    // The last two arguments are the ancestor count and the cluster size. Over both coins the
    // ancestors add up, 2 + 1 = 3, but for clusters only the larger counts, 10 rather than 14.
    group.AddCoin(MakeCoin(1, 20000, 100, CFeeRate{2000}, 3, true), 2, 10);
    group.AddCoin(MakeCoin(2, 30000, 50, CFeeRate{2000}, 8, false), 1, 4);
    EXPECT_EQ(group.coins.size(), 2u);
    EXPECT_EQ(group.total_value, 50000);
    EXPECT_EQ(group.total_fee, 200 + 100);
    EXPECT_EQ(group.total_future_fee, 50 + 25);
    EXPECT_EQ(group.coins[0]->future_fee, 50);
    EXPECT_EQ(group.total_effective_value, 50000 - 300);
    EXPECT_EQ(group.min_depth, 3);
    EXPECT_FALSE(group.all_from_wallet);
    EXPECT_EQ(group.ancestor_count, 3u);
    EXPECT_EQ(group.largest_cluster, 10u);
    // Weight is four times the virtual size: 4 * (100 + 50) = 600.
    EXPECT_EQ(group.total_weight, 600);
    EXPECT_EQ(group.SelectionAmount(), 49700);
    // When the recipients' outputs pay the fee, coins count at face value, so the amount changes
    // from 49700 to 50000 without adding the coins again.
    group.fee_from_outputs = true;
    EXPECT_EQ(group.SelectionAmount(), 50000);

    FastRandomContext rng{true};
    SelectionParams params{rng};
    params.future_feerate = CFeeRate{1234};
    params.subtract_fee_from_outputs = true;
    const OutputGroup from_params{params};
    EXPECT_EQ(from_params.future_feerate, CFeeRate{1234});
    EXPECT_TRUE(from_params.fee_from_outputs);
}

TEST(CoinSelectionModel, FilterEligibility)
{
    // The two groups differ only in who the coin came from, which decides which of the two depth
    // limits applies. Both have depth 0, one ancestor and a cluster of 2.
    OutputGroup external;
    external.AddCoin(MakeCoin(1, 1000, 68, CFeeRate{0}, 0, false), 1, 2);
    OutputGroup own;
    own.AddCoin(MakeCoin(2, 1000, 68, CFeeRate{0}, 0, true), 1, 2);

    struct Case
    {
        // The four numbers are the depth for own coins, the depth for others, the ancestor limit
        // and the cluster limit.
        EligibilityFilter filter;
        bool external_passes;
        bool own_passes;
    };
    const Case cases[] = {
        {{0, 1, 10, 10}, false, true}, // unconfirmed from outside needs min_conf_other 0
        {{0, 0, 10, 10}, true, true},  // ... and passes it
        {{1, 0, 10, 10}, true, false}, // own coins are held to min_conf_own
        {{0, 0, 0, 10}, false, false}, // ancestor count 1 above the limit 0
        {{0, 0, 1, 2}, true, true},    // limits are inclusive
        {{0, 0, 1, 1}, false, false},  // cluster 2 above 1
        {{-1, -1, 1, 2}, true, true},  // signed depth comparison
    };
    for (const Case& c : cases) {
        EXPECT_EQ(external.PassesFilter(c.filter), c.external_passes)
            << c.filter.min_conf_own << " " << c.filter.min_conf_other << " " << c.filter.ancestor_limit;
        EXPECT_EQ(own.PassesFilter(c.filter), c.own_passes) << c.filter.min_conf_own;
    }
    // A conflicted coin (negative depth) fails even a zero requirement.
    OutputGroup conflicted;
    // Not from the wallet by default, so the limit for others applies, and -2 is below 0.
    conflicted.AddCoin(MakeCoin(3, 1000, 68, CFeeRate{0}, -2), 0, 0);
    EXPECT_FALSE(conflicted.PassesFilter({0, 0, 10, 10}));
}

TEST(CoinSelectionModel, PoolsByType)
{
    PoolBuilder builder{CFeeRate{1000}};
    OutputGroupsByType pools;
    // A group without coins is dropped before its type gets an entry in the map.
    pools.Add(OutputGroup{}, OutputType::LEGACY, true, true);
    EXPECT_TRUE(pools.by_type.empty());

    // Worth exactly its fee: selection amount 0.
    const OutputGroup zero{builder.Group({68, 68})};
    // 68 vB at 1000 per 1000 vB costs 68, all the coin is worth; the pool checks below depend on
    // this zero.
    ASSERT_EQ(zero.SelectionAmount(), 0);
    // The flags ask for the positive and the mixed pool. An amount of 0 isn't positive and the
    // mixed pool wasn't asked for, so the type gets an entry but the group lands nowhere.
    pools.Add(zero, OutputType::BECH32, true, false);
    ASSERT_EQ(pools.by_type.size(), 1u);
    EXPECT_TRUE(pools.by_type.at(OutputType::BECH32).positive_pool.empty());
    EXPECT_TRUE(pools.by_type.at(OutputType::BECH32).mixed_pool.empty());
    EXPECT_TRUE(pools.all.positive_pool.empty());

    pools.Add(zero, OutputType::BECH32, true, true);
    pools.Add(builder.Group({10000}), OutputType::BECH32M, true, true);
    pools.Add(builder.Group({20}), OutputType::BECH32M, true, true); // negative amount: mixed only
    pools.Add(builder.Group({5000}), OutputType::LEGACY, false, true);
    EXPECT_EQ(pools.by_type.size(), 3u);
    EXPECT_EQ(pools.by_type.at(OutputType::BECH32).mixed_pool.size(), 1u);
    EXPECT_EQ(pools.by_type.at(OutputType::BECH32M).positive_pool.size(), 1u);
    EXPECT_EQ(pools.by_type.at(OutputType::BECH32M).mixed_pool.size(), 2u);
    EXPECT_TRUE(pools.by_type.at(OutputType::LEGACY).positive_pool.empty());
    // Only the 10000 group counts: the amounts 0 and 20 fail to be positive, and the 5000 group
    // was offered to the mixed pool alone. All four are in the mixed pool.
    EXPECT_EQ(pools.all.positive_pool.size(), 1u);
    EXPECT_EQ(pools.all.mixed_pool.size(), 4u);
    // Map order is the types' numeric order.
    EXPECT_EQ(pools.by_type.begin()->first, OutputType::LEGACY);
}

TEST(CoinSelectionModel, AddingGroupsAndSharedCoins)
{
    PoolBuilder builder{CFeeRate{1000}};
    const OutputGroup a{builder.Group({10000, 68})}, b{builder.Group({20000, 100})};
    SelectionResult result{25000, SelectionAlgo::Knapsack};
    result.AddGroup(a);
    result.AddGroup(b);
    EXPECT_EQ(result.InputSet().size(), 2u);
    EXPECT_EQ(result.GetWeight(), 4 * 68 + 4 * 100);
    EXPECT_EQ(result.SelectedValue(), 30000);
    EXPECT_EQ(result.SelectedEffectiveValue(), 30000 - 168);

    // Caught by hand instead of with EXPECT_THROW so that the message can be checked; rfind from
    // position 0 tests for a prefix.
    try {
        result.AddGroup(a);
        ADD_FAILURE() << "no error for a shared coin";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(
            std::string{e.what()}.rfind("Internal bug detected: Shared UTXOs among selection results\n", 0),
            0u)
            << e.what();
        EXPECT_NE(std::string{e.what()}.find("coinselection.cpp"), std::string::npos);
    }

    // A coin added by pointer equal in outpoint only still counts as shared.
    OutputGroup copy{builder.EmptyGroup()};
    copy.AddCoin(std::make_shared<COutput>(*b.coins[0]), 0, 0);
    EXPECT_THROW(result.AddGroup(copy), std::runtime_error);

    // AddCoins counts unknown sizes as 0.
    SelectionResult manual{0, SelectionAlgo::Manual};
    OutputSet coins{builder.Coin({500, -1}), builder.Coin({700, 50})};
    manual.AddCoins(coins, /*fee_from_outputs=*/true);
    EXPECT_EQ(manual.GetWeight(), 200);
    EXPECT_EQ(manual.ChangeAmount(0, 1000), 1200); // real values, no change fee
    EXPECT_THROW(manual.AddCoins(coins, true), std::runtime_error);

    // Only the collected inputs and their weight go; target and algorithm stay.
    result.Reset();
    EXPECT_TRUE(result.InputSet().empty());
    EXPECT_EQ(result.GetWeight(), 0);
    EXPECT_EQ(result.GetTarget(), 25000);
    EXPECT_EQ(result.GetAlgo(), SelectionAlgo::Knapsack);
}

TEST(CoinSelectionModel, CombinePresetWithAutomatic)
{
    PoolBuilder builder{CFeeRate{1000}};
    SelectionResult preset{3000, SelectionAlgo::Manual};
    preset.AddCoins({builder.Coin({4000, 68})}, false);
    preset.SetTriesUsed(7);
    SelectionResult automatic{9000, SelectionAlgo::Knapsack};
    automatic.AddGroup(builder.Group({10000, 100}));
    automatic.SetSearchComplete(false);

    // A manual result takes over the other's algorithm and the targets add up, 3000 + 9000 =
    // 12000. Tries and the search flag stay those of preset, so SearchComplete is still true
    // although automatic has it false.
    preset.Combine(automatic);
    EXPECT_EQ(preset.GetAlgo(), SelectionAlgo::Knapsack);
    EXPECT_EQ(preset.GetTarget(), 12000);
    EXPECT_EQ(preset.InputSet().size(), 2u);
    EXPECT_EQ(preset.GetWeight(), 4 * 68 + 4 * 100);
    EXPECT_EQ(preset.TriesUsed(), 7u);
    EXPECT_TRUE(preset.SearchComplete());

    // A non-manual result keeps its algorithm; combining a coin twice fails.
    SelectionResult srd{1, SelectionAlgo::RandomDraw};
    srd.AddGroup(builder.Group({5000}));
    SelectionResult bnb{1, SelectionAlgo::BranchAndBound};
    bnb.AddGroup(builder.Group({5000}));
    srd.Combine(bnb);
    EXPECT_EQ(srd.GetAlgo(), SelectionAlgo::RandomDraw);
    // The first Combine already brought in bnb's coin, so a second one finds it shared.
    EXPECT_THROW(srd.Combine(bnb), std::runtime_error);
}

TEST(CoinSelectionModel, ChangeAmountAtTheBoundary)
{
    PoolBuilder builder{CFeeRate{1000}};
    // Effective value 100000 - 68 = 99932; target 90000, change fee 100:
    // leftover 9832.
    SelectionResult result{90000, SelectionAlgo::Knapsack};
    result.AddGroup(builder.Group({100000, 68}));
    // A leftover equal to the smallest change is still kept; with a minimum one higher, at 9833,
    // it yields 0.
    EXPECT_EQ(result.ChangeAmount(9832, 100), 9832);
    EXPECT_EQ(result.ChangeAmount(9833, 100), 0);
    EXPECT_EQ(result.ChangeAmount(0, 100), 9832);

    // The discount counts as extra effective value: 99932 + 8 = 99940, which lifts the leftover
    // from 9832 to 9840.
    result.SetAncestorFeeDiscount(8);
    EXPECT_EQ(result.SelectedEffectiveValue(), 99940);
    EXPECT_EQ(result.ChangeAmount(9840, 100), 9840);
    EXPECT_DEATH(result.SetAncestorFeeDiscount(-1), "discount >= 0");
}

TEST(CoinSelectionModel, WasteWorkedByHand)
{
    // Target rate 2000/kvB, long-term 500/kvB: coins of 100 vB and 250 vB
    // cost 200 and 500 now, 50 and 125 later; (200-50)+(500-125) = 525.
    PoolBuilder builder{CFeeRate{2000}, CFeeRate{500}};
    OutputGroup a{builder.Group({50000, 100})}, b{builder.Group({60000, 250})};
    // The group holds the coin by shared pointer, so this changes the coin but not the totals the
    // group took when the coin was added.
    a.coins[0]->AddAncestorBump(30); // fee 230 now
    // Adding the same coin to a fresh group takes its totals again, now with the fee of 230.
    a = [&] {
        OutputGroup rebuilt{builder.EmptyGroup()};
        rebuilt.AddCoin(a.coins[0], 0, 0);
        return rebuilt;
    }();
    SelectionResult result{100000, SelectionAlgo::BranchAndBound};
    result.AddGroup(a);
    result.AddGroup(b);
    result.SetAncestorFeeDiscount(10);
    // The bump raises the fee paid now but not the one saved later, so a counts 230 - 50 = 180 and
    // b 375; the discount takes off 10.
    const CAmount inputs_waste{(230 - 50) + (500 - 125) - 10};
    ASSERT_EQ(inputs_waste, 545);
    EXPECT_EQ(result.TotalBumpFees(), 30 - 10);
    // Selected effective value: 110000 - 730 + 10 = 109280.
    ASSERT_EQ(result.SelectedEffectiveValue(), 109280);

    // With change: leftover 109280 - 100000 - 300 = 8980, kept when at least
    // the smallest change; the waste adds the change cost.
    result.ComputeWaste(/*smallest_change=*/1000, /*change_cost=*/700, /*change_output_fee=*/300);
    // 8980 is at least 1000, so there is change, and its cost of 700 replaces any loss to excess.
    EXPECT_EQ(result.GetWaste(), 545 + 700);

    // Without change: the excess over the target, 9280, goes to the fee.
    result.ComputeWaste(/*smallest_change=*/9000, /*change_cost=*/700, /*change_output_fee=*/300);
    // 9000 is more than the 8980 left after the change fee, so no change is made. The excess is
    // 109280 - 100000 = 9280, without the 300, because no change output has to be paid for.
    EXPECT_EQ(result.GetWaste(), 545 + 9280);

    // Fee taken from the outputs: real values count.
    PoolBuilder sffo{CFeeRate{2000}, CFeeRate{500}, /*fee_from_outputs=*/true};
    SelectionResult real{50000, SelectionAlgo::Knapsack};
    real.AddGroup(sffo.Group({50500, 100}));
    real.ComputeWaste(1000, 700, 300);
    // Only 50500 - 50000 = 500 is left over, below the smallest change of 1000, so it is lost to
    // the fee on top of the input part of 150.
    EXPECT_EQ(real.GetWaste(), (200 - 50) + 500);

    SelectionResult empty{1, SelectionAlgo::Knapsack};
    EXPECT_DEATH(empty.ComputeWaste(0, 0, 0), "m_selected_inputs.empty");
    SelectionResult short_of_target{200000, SelectionAlgo::Knapsack};
    short_of_target.AddGroup(builder.Group({1000}));
    // One coin of 1000 can't reach 200000, and without change the selected value must cover the
    // target.
    EXPECT_DEATH(short_of_target.ComputeWaste(5000, 0, 0), "selected >= m_target");
}

TEST(CoinSelectionModel, OrderingByWasteThenInputCount)
{
    PoolBuilder builder{CFeeRate{1000}};
    // Builds results whose waste can be chosen freely: the coins have size 0 and so no fee, now or
    // later.
    const auto with_waste = [&](int coins, CAmount change_cost) {
        SelectionResult result{1000, SelectionAlgo::Knapsack};
        for (int i = 0; i < coins; ++i)
            result.AddGroup(builder.Group({100000, 0}));
        // Every input costs nothing, all leftovers become change: waste is
        // exactly the change cost.
        result.ComputeWaste(1, change_cost, 0);
        return result;
    };
    const SelectionResult low{with_waste(1, 100)}, high{with_waste(1, 200)};
    const SelectionResult two{with_waste(2, 100)}, also_two{with_waste(2, 100)};
    EXPECT_TRUE(low < high);
    EXPECT_FALSE(high < low);
    EXPECT_TRUE(two < low); // equal waste, more coins first
    EXPECT_FALSE(low < two);
    // Neither of two equal results may come before the other, as std::min_element needs a strict
    // ordering.
    EXPECT_FALSE(two < also_two);
    EXPECT_FALSE(also_two < two);
    const std::vector<SelectionResult> results{high, low, two};
    // The two-coin result is last in the list, so it wins on the tie-break and not by position.
    EXPECT_EQ(std::min_element(results.begin(), results.end())->InputSet().size(), 2u);

    const SelectionResult unset{1000, SelectionAlgo::Knapsack};
    // Reading the waste before ComputeWaste raises a catchable error and doesn't abort. Comparing
    // does the same with the unset result on either side.
    EXPECT_EQ(NonFatalCheckLine([&] { (void)unset.GetWaste(); }), "Internal bug detected: m_waste");
    EXPECT_NE(NonFatalCheckLine([&] { (void)(unset < low); }), "");
    EXPECT_NE(NonFatalCheckLine([&] { (void)(low < unset); }), "");
}

TEST(CoinSelectionModel, AlgorithmNamesAndWeightError)
{
    // Pins the numeric values along with the names, so reordering the enumerators fails here.
    const std::tuple<SelectionAlgo, int, const char*> names[] = {
        {SelectionAlgo::BranchAndBound, 0, "bnb"}, {SelectionAlgo::Knapsack, 1, "knapsack"},
        {SelectionAlgo::RandomDraw, 2, "srd"},     {SelectionAlgo::LowestWeight, 3, "cg"},
        {SelectionAlgo::Manual, 4, "manual"},
    };
    for (const auto& [algo, value, name] : names) {
        EXPECT_EQ(SelectionAlgoName(algo), name);
        EXPECT_EQ(static_cast<uint8_t>(algo), value) << name;
    }
    // One past the last enumerator: a value with no name aborts instead of returning some default
    // text.
    EXPECT_DEATH(SelectionAlgoName(static_cast<SelectionAlgo>(5)), "false");

    const util::Result<SelectionResult> error{MaxWeightError()};
    EXPECT_FALSE(error);
    EXPECT_EQ(util::ResultErrorMessage(error).untranslated,
              "The inputs size exceeds the maximum weight. Please try sending a smaller amount or manually "
              "consolidating your wallet's UTXOs");
}

TEST(CoinSelectionModel, ShuffledInputsArePermutations)
{
    PoolBuilder builder{CFeeRate{0}};
    SelectionResult result{1, SelectionAlgo::Knapsack};
    for (int i = 0; i < 20; ++i)
        result.AddGroup(builder.Group({1000 + i}));
    const auto shuffled{result.ShuffledInputs()};
    ASSERT_EQ(shuffled.size(), 20u);
    // Compared as sets, so order doesn't matter; with the size checked above, 20 distinct coins
    // also rule out one being repeated in place of another.
    EXPECT_EQ(OutputSet(shuffled.begin(), shuffled.end()), result.InputSet());
    // 20 coins: the chance that ten fresh shuffles all keep set order is nil.
    bool moved{false};
    for (int round = 0; round < 10 && !moved; ++round) {
        const auto again{result.ShuffledInputs()};
        moved = !std::equal(again.begin(), again.end(), result.InputSet().begin());
    }
    EXPECT_TRUE(moved);
}

TEST(CoinSelectionModel, ChangeTargetRanges)
{
    struct Case
    {
        CAmount payment;
        CAmount low;  // inclusive, over the change fee
        CAmount high; // exclusive
    };
    // The upper end is twice the payment, capped at 1000000. Up to 25000 that isn't above 50000,
    // leaving a single possible value; 25001 gives 50002 and so two values; 40000 gives 80000.
    const Case cases[] = {
        {0, 50000, 50001},     {25000, 50000, 50001},    {25001, 50000, 50002},
        {40000, 50000, 80000}, {500000, 50000, 1000000}, {MAX_MONEY, 50000, 1000000},
    };
    for (const Case& c : cases) {
        std::set<CAmount> seen;
        for (int seed = 0; seed < 500; ++seed) {
            FastRandomContext rng{}; // a fresh system-seeded generator each time
            // The change fee is added on top of the draw, so it is taken off again before
            // comparing with the range.
            const CAmount drawn{DrawChangeTarget(c.payment, 321, rng) - 321};
            EXPECT_GE(drawn, c.low) << c.payment;
            EXPECT_LT(drawn, c.high) << c.payment;
            seen.insert(drawn);
        }
        // With two possible values, 500 draws practically always hit both, which shows that the
        // top value 50001 can be reached.
        if (c.high - c.low == 2) {
            EXPECT_EQ(seen.size(), 2u) << c.payment;
        }
        // The narrowest wide range has 30000 values, where 500 draws repeat only about four times,
        // so 400 leaves a broad margin.
        if (c.high - c.low > 1000) {
            EXPECT_GT(seen.size(), 400u) << c.payment;
        }
    }
    // A deterministic generator gives the same target every time.
    FastRandomContext a{true}, b{true};
    // Each call gets its own generator, because a second draw from the same one would continue its
    // sequence.
    EXPECT_EQ(DrawChangeTarget(300000, 0, a), DrawChangeTarget(300000, 0, b));
}

} // namespace
