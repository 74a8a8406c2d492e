/*
 * Tests the steps of coin selection one by one: the ladder of ever looser stages, the sorting of
 * coins into groups for each stage, the contest between the algorithms, and the handling of preset
 * inputs. Most coins are invented by the fixture with chosen values, depths and sizes, so the
 * expected winner can be worked out by hand. The parameters are shared by the steps of a test and
 * are read when coins and groups are made. A changed rate or flag therefore has to be set before
 * the pools are built.
 */
#include <wallet/spend/drivers.h>

#include <common/options/args.h>
#include <test/fixtures/spend_node.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/coinselection/coinselection.h>
#include <wallet/wallet/wallet.h>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

/** Coins made up for selection, on a node whose mempool knows none of them
 *  (so they have no ancestors), over a wallet with nothing of its own. */
class SelectionDrivers : public ::testing::Test
{
protected:
    // m_params is built from m_rng, so m_rng has to stay declared before it: members are
    // initialized in the order of their declaration.
    SelectionDrivers() : m_params{m_rng} { Configure(m_params); }

    // Static, so that a test can bring a second set of parameters to the same state. All rates are
    // 1 pellion per vbyte, which makes sizes and fees the same number: the change output costs 31,
    // and creating and later spending it 31 + 68 = 99. Equal current and long-term rates also mean
    // that an input adds nothing to the waste.
    static void Configure(SelectionParams& params)
    {
        params.target_feerate = CFeeRate{1000};
        params.future_feerate = CFeeRate{1000};
        params.discard_feerate = CFeeRate{1000};
        params.size_without_inputs = 42;
        params.change_output_size = 31;
        params.change_spend_size = 68;
        params.change_output_fee = 31;
        params.change_cost = 99;
        params.change_target = 50000;
        params.smallest_change = 69;
        params.max_weight = DEFAULT_MAX_TX_WEIGHT;
    }

    // Coins differ by n under one made-up txid, so n must be unique within a test. By default they
    // share a script and thus form one address when grouped. The fee is taken at the current
    // target rate: a value of 10000 is worth 9932 after its 68 vbytes.
    COutput Coin(uint32_t n, CAmount value, int depth, bool from_wallet = false, int vsize = 68,
                 const CScript& script = CScript{} << OP_1)
    {
        return COutput{
            COutPoint{m_fake_txid, n}, CTxOut{value, script}, depth, vsize, true, true, 0, from_wallet,
            m_params.target_feerate};
    }

    SpendingNode m_node;
    // Deterministic, so that the random algorithms give the same answer on each run.
    FastRandomContext m_rng{true};
    SelectionParams m_params;
    Txid m_fake_txid{ForeignOutpoint(0x42).hash};
};

TEST_F(SelectionDrivers, LadderSizes)
{
    CWallet& w{m_node.Wallet()};
    // Sets all three switches on each call, so no case depends on the one before it.
    const auto sizes = [&](bool zero_conf, bool unsafe, bool reject_long) {
        w.m_spend_zero_conf_change = zero_conf;
        m_params.include_unsafe = unsafe;
        gArgs.ForceSetOption("-walletrejectlongchains", reject_long ? "1" : "0");
        return SelectionLadder(w, m_params).size();
    };
    // Without unconfirmed change the ladder ends after two stages, even if unsafe coins are asked
    // for. With it there are six, plus one for unsafe coins and one if long chains aren't
    // rejected.
    EXPECT_EQ(sizes(false, true, false), 2u);
    EXPECT_EQ(sizes(true, false, true), 6u);
    EXPECT_EQ(sizes(true, true, true), 7u);
    EXPECT_EQ(sizes(true, false, false), 7u);
    EXPECT_EQ(sizes(true, true, false), 8u);
    // Uses the switches of the last call, the only combination with all eight stages, so the
    // indexes up to 7 below exist.
    const auto ladder = SelectionLadder(w, m_params);
    // The arguments are global and outlive this test, unlike the fixture. The ladder is already
    // built and isn't affected.
    gArgs.ForceSetOption("-walletrejectlongchains", "1");
    uint32_t ancestors{0}, descendants{0};
    m_node.Chain().getMempoolChainLimits(ancestors, descendants);
    // The early stages stay well below the mempool's limits: if it allowed 25 ancestors, for
    // instance, a third would be 8 and the cap of 4 would decide.
    EXPECT_EQ(ladder[3].eligibility.ancestor_limit, std::min<uint64_t>(4, ancestors / 3));
    EXPECT_EQ(ladder[4].eligibility.cluster_limit, descendants / 2);
    EXPECT_EQ(ladder[5].eligibility.ancestor_limit, ancestors - 1);
    EXPECT_TRUE(ladder[5].eligibility.allow_partial_groups);
    // The stage for unsafe coins takes those of others without a confirmation. The one after it
    // drops the ancestor limit altogether.
    EXPECT_EQ(ladder[6].eligibility.min_conf_other, 0);
    EXPECT_EQ(ladder[7].eligibility.ancestor_limit, std::numeric_limits<uint64_t>::max());
    EXPECT_FALSE(ladder[0].mixing_allowed);
}

TEST_F(SelectionDrivers, GroupingByScriptHoldsBackTheLastGroup)
{
    CWallet& w{m_node.Wallet()};
    LockGuard lock{w.m_wallet_mutex};
    m_params.no_partial_spends = true;
    const std::vector<SelectionStage> ladder{SelectionLadder(w, m_params)};
    struct Case
    {
        int coins;
        size_t early_groups; // offered to stages 1 to 5
        size_t late_groups;  // offered to stage 6
    };
    // A group holds at most 100 coins, so 250 make groups of 100, 100 and 50. If a script has
    // several groups, the last is held back from the early stages even when it is full, as with
    // 200 coins. A single group is offered from the start, however small.
    for (const Case& c : {Case{250, 2, 3}, Case{200, 1, 2}, Case{100, 1, 1}, Case{30, 1, 1}}) {
        CoinsResult coins;
        for (int i = 0; i < c.coins; ++i)
            coins.Append(OutputType::BECH32, Coin(i, 10000, 10));
        std::vector<OutputGroup> discarded;
        GroupsByFilter groups{BuildOutputGroups(w, coins, m_params, ladder, discarded)};
        const auto& early = groups.at(ladder[0].eligibility).by_type.at(OutputType::BECH32);
        const auto& late = groups.at(ladder[5].eligibility).by_type.at(OutputType::BECH32);
        EXPECT_EQ(early.mixed_pool.size(), c.early_groups) << c.coins;
        // Each coin is worth 9932 after its fee, so the pool of positive groups has to match the
        // mixed one.
        EXPECT_EQ(early.positive_pool.size(), c.early_groups) << c.coins;
        EXPECT_EQ(late.mixed_pool.size(), c.late_groups) << c.coins;
        // A group held back for a later stage isn't discarded: that is only for groups which no
        // stage accepts.
        EXPECT_TRUE(discarded.empty());
        if (c.coins == 250) {
            // The group that was filled last comes first in the pool.
            EXPECT_EQ(late.mixed_pool[0].coins.size(), 50u);
            EXPECT_EQ(late.mixed_pool[1].coins.size(), 100u);
            EXPECT_EQ(late.mixed_pool[2].coins.size(), 100u);
        }
    }
    // One coin per group without grouping; a shallow foreign coin is
    // discarded by every stage that wants depth.
    m_params.no_partial_spends = false;
    CoinsResult coins;
    coins.Append(OutputType::BECH32, Coin(0, 10000, 10));
    // Unconfirmed and not from the wallet, so it fails each stage of a ladder built without unsafe
    // coins. Its type then has no entry in the first stage's pools.
    coins.Append(OutputType::LEGACY, Coin(1, 10000, 0));
    std::vector<OutputGroup> discarded;
    GroupsByFilter groups{BuildOutputGroups(w, coins, m_params, ladder, discarded)};
    EXPECT_EQ(groups.at(ladder[0].eligibility).by_type.size(), 1u);
    EXPECT_EQ(discarded.size(), 1u);
}

TEST_F(SelectionDrivers, LaterStagesSelectAsFromPoolsFilledUpFront)
{
    CWallet& w{m_node.Wallet()};
    LockGuard lock{w.m_wallet_mutex};
    // Deep coins too small together for the target, so that the first
    // stage fails; shallower ones of seven scripts that pay it.
    const auto coins_for = [&] {
        CoinsResult coins;
        // Together 5 x 10000 = 50000, far below the target of 300000.
        for (uint32_t i = 0; i < 5; ++i)
            coins.Append(OutputType::BECH32, Coin(i, 10000, 10));
        for (uint32_t i = 5; i < 60; ++i) {
            // Values run from 25000 to 79000. The seven scripts matter only in the grouped pass,
            // where coins with the same i % 7 are spent together.
            coins.Append(
                OutputType::BECH32,
                Coin(i, 20000 + 1000 * i, 2, false, 68,
                     CScript{} << OP_1 << std::vector<unsigned char>{static_cast<unsigned char>(i % 7)}));
        }
        return coins;
    };
    const CAmount target{300000};
    for (const bool grouped : {false, true}) {
        // Both walks start from generators in the same state. The comparison rests on this, as a
        // random draw from another state could pick other coins.
        FastRandomContext ladder_rng{true};
        SelectionParams ladder_params{ladder_rng};
        Configure(ladder_params);
        ladder_params.no_partial_spends = grouped;
        CoinsResult ladder_coins{coins_for()};
        const auto walked = SelectAutomatically(w, ladder_coins, target, ladder_params);

        // The same walk over every stage's pools built before it.
        FastRandomContext eager_rng{true};
        SelectionParams eager_params{eager_rng};
        Configure(eager_params);
        eager_params.no_partial_spends = grouped;
        CoinsResult eager_coins{coins_for()};
        const std::vector<SelectionStage> stages{SelectionLadder(w, eager_params)};
        // Fills the pools of all stages at once, while the walk above goes through
        // SelectAutomatically. Both must end in the same selection.
        GroupsByFilter pools{BuildOutputGroups(w, eager_coins, eager_params, stages)};
        std::optional<SelectionResult> expected;
        size_t stage_index{0};
        for (; stage_index < stages.size() && !expected; ++stage_index) {
            const auto found = pools.find(stages[stage_index].eligibility);
            // A stage that no group qualifies for has no entry, which counts as a failed stage and
            // not as an error.
            if (found == pools.end()) continue;
            auto result = SelectPerOutputType(m_node.Chain(), target, found->second, eager_params,
                                              stages[stage_index].mixing_allowed);
            if (result) expected = std::move(*result);
        }

        ASSERT_TRUE(walked) << grouped;
        ASSERT_TRUE(expected) << grouped;
        // The index is advanced once more after a success, so 1 would mean that the first stage
        // had answered. A larger value proves that the test reached the later stages.
        EXPECT_GT(stage_index, 1u) << grouped;
        EXPECT_EQ(walked->GetAlgo(), expected->GetAlgo()) << grouped;
        // The two walks hold separate copies of the coins, so the inputs are compared by outpoint
        // and not by pointer, and in no particular order.
        const auto outpoints = [](const SelectionResult& result) {
            std::set<COutPoint> set;
            for (const auto& coin : result.InputSet())
                set.insert(coin->outpoint);
            return set;
        };
        EXPECT_EQ(outpoints(*walked), outpoints(*expected)) << grouped;
        EXPECT_EQ(walked->SelectedValue(), expected->SelectedValue()) << grouped;
    }
}

TEST_F(SelectionDrivers, TrucWeightLimitFromTheFirstUnconfirmedStage)
{
    CWallet& w{m_node.Wallet()};
    LockGuard lock{w.m_wallet_mutex};
    // Fifty unconfirmed own coins of 272 weight each must all be spent.
    const auto unconfirmed = [&] {
        CoinsResult coins;
        for (int i = 0; i < 50; ++i)
            coins.Append(OutputType::BECH32, Coin(i, 20000, 0, /*from_wallet=*/true));
        return coins;
    };
    // Comes to 896600. Each coin is worth 19932, so 44 of them fall short with 877008 and at least
    // 45 are needed, or 45 x 272 = 12240 weight in inputs. That is far above the 4000 which the
    // TRUC rules allow a child of an unconfirmed transaction.
    const CAmount target{50 * (20000 - 68) - 100000};
    m_params.tx_version = 2;
    CoinsResult coins{unconfirmed()};
    EXPECT_TRUE(SelectAutomatically(w, coins, target, m_params));
    m_params.tx_version = 3;
    // Fills the coins anew, so the second run doesn't depend on what the first one did with them.
    coins = unconfirmed();
    const auto capped = SelectAutomatically(w, coins, target, m_params);
    ASSERT_FALSE(capped);
    // Compared with the text from MaxWeightError itself, so the test checks which failure it is
    // without fixing its wording.
    EXPECT_EQ(ResultErrorMessage(capped).untranslated,
              ResultErrorMessage(util::Result<int>{MaxWeightError()}).untranslated);
    // Confirmed coins are selected in stage 1 under the full limit.
    CoinsResult confirmed;
    // The same number, value and size as before but ten blocks deep. Depth alone makes the
    // difference, as the version is still 3.
    for (int i = 0; i < 50; ++i)
        confirmed.Append(OutputType::BECH32, Coin(i, 20000, 10, true));
    EXPECT_TRUE(SelectAutomatically(w, confirmed, target, m_params));
}

TEST_F(SelectionDrivers, EqualWasteGoesToTheEarlierAlgorithm)
{
    interfaces::Chain& chain{m_node.Chain()};
    // One coin matching the target exactly: branch and bound and knapsack
    // find the same set.
    const auto pools = [&] {
        OutputGroup group{m_params};
        // Worth 100068 - 68 = 100000 after its fee, which is the target to the pellion, so neither
        // algorithm needs change.
        group.AddCoin(std::make_shared<COutput>(Coin(0, 100068, 10)), 0, 0);
        GroupPools p;
        p.positive_pool.push_back(group);
        p.mixed_pool.push_back(group);
        return p;
    };
    GroupPools p{pools()};
    auto result = RunSelectionAlgorithms(chain, 100000, p, m_params);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetAlgo(), SelectionAlgo::BranchAndBound);
    // If the recipients pay the fee, a coin counts with its full value, so the target below rises
    // to 100068 to remain an exact match. The answer then comes from knapsack.
    m_params.subtract_fee_from_outputs = true;
    // The groups take their settings from the parameters when they are made, so the old ones can't
    // be used after the flag has changed.
    p = pools();
    result = RunSelectionAlgorithms(chain, 100068, p, m_params);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetAlgo(), SelectionAlgo::Knapsack);
}

TEST_F(SelectionDrivers, EqualWasteGoesToMoreCoinsFirst)
{
    // At equal current and long-term rates both changeless answers waste
    // nothing: branch and bound's one coin loses to knapsack's two.
    const auto group_of = [&](uint32_t n, CAmount effective) {
        OutputGroup group{m_params};
        // Adds the input fee of 68 back, so that the group is worth exactly the effective value
        // asked for.
        group.AddCoin(std::make_shared<COutput>(Coin(n, effective + 68, 10)), 0, 0);
        return group;
    };
    GroupPools p;
    // The pools differ on purpose. Branch and bound sees only the positive pool with its one coin
    // of 100000, knapsack has 60000 + 40000 in the mixed one, and both meet the target exactly.
    p.positive_pool.push_back(group_of(0, 100000));
    p.mixed_pool.push_back(group_of(1, 60000));
    p.mixed_pool.push_back(group_of(2, 40000));
    const auto result = RunSelectionAlgorithms(m_node.Chain(), 100000, p, m_params);
    ASSERT_TRUE(result) << ResultErrorMessage(result).untranslated;
    EXPECT_EQ(result->GetWaste(), 0);
    EXPECT_EQ(result->GetAlgo(), SelectionAlgo::Knapsack);
    EXPECT_EQ(result->InputSet().size(), 2u);
}

TEST_F(SelectionDrivers, ChangelessResultWithoutRoomForChange)
{
    // Room for the one light input but not for a change output as well:
    // branch and bound still answers, the others are held to a negative
    // budget.
    m_params.max_weight = 4 * 42 + 100;
    // The limit is 168 + 100 = 268. The input of 20 vbytes weighs 80 and fits with 248 in all, but
    // a change output of 31 vbytes weighs 124 and would need 292 before any input.
    OutputGroup group{m_params};
    group.AddCoin(std::make_shared<COutput>(Coin(0, 100020, 10, false, 20)), 0, 0);
    GroupPools p;
    p.positive_pool.push_back(group);
    p.mixed_pool.push_back(group);
    const auto result = RunSelectionAlgorithms(m_node.Chain(), 100000, p, m_params);
    ASSERT_TRUE(result) << ResultErrorMessage(result).untranslated;
    EXPECT_EQ(result->GetAlgo(), SelectionAlgo::BranchAndBound);
}

TEST_F(SelectionDrivers, LowestWeightRunsAboveThreeTimesTheLongTermRate)
{
    interfaces::Chain& chain{m_node.Chain()};
    // Only the positive pool: knapsack finds nothing, no exact match for
    // branch and bound; the light coin is the lowest-weight answer.
    const auto run = [&](CAmount target_rate) {
        // Has to come before the coins are made, since Coin works out their fees from this rate.
        m_params.target_feerate = CFeeRate{target_rate};
        GroupPools p;
        for (const auto& [n, vsize] : {std::pair{0, 30}, std::pair{1, 300}}) {
            OutputGroup group{m_params};
            group.AddCoin(std::make_shared<COutput>(Coin(n, 10000000, 10, false, vsize)), 0, 0);
            p.positive_pool.push_back(group);
        }
        auto result = RunSelectionAlgorithms(chain, 100000, p, m_params);
        EXPECT_TRUE(result);
        // Manual stands for no result here. The algorithms under test don't report it, so a failed
        // run can't pass for one of the expected answers.
        return result ? result->GetAlgo() : SelectionAlgo::Manual;
    };
    // Three times the long-term rate of 1000 is 3000, and the rate has to be above it: at exactly
    // 3000 the lowest-weight search doesn't take part.
    EXPECT_EQ(run(3000), SelectionAlgo::RandomDraw);
    EXPECT_EQ(run(3001), SelectionAlgo::LowestWeight);
    // A budget below the transaction without inputs is refused first.
    m_params.max_weight = 4 * 42;
    GroupPools empty;
    EXPECT_EQ(ResultErrorMessage(RunSelectionAlgorithms(chain, 1000, empty, m_params)).untranslated,
              "Maximum transaction weight is less than transaction weight without inputs");
    // The 120 left over are 4 short of a change output, which weighs 4 x 31 = 124. This refusal is
    // seen only if no algorithm has an answer: in the test before this one there is even less
    // room, yet a changeless result is returned.
    m_params.max_weight = 4 * 42 + 4 * 30;
    EXPECT_EQ(ResultErrorMessage(RunSelectionAlgorithms(chain, 1000, empty, m_params)).untranslated,
              "Maximum transaction weight is too low, can not accommodate change output");
}

TEST_F(SelectionDrivers, PresetInputsCoverOrFallShort)
{
    CWallet& w{m_node.Wallet()};
    LockGuard lock{w.m_wallet_mutex};
    CoinsResult presets;
    // Unconfirmed and foreign, which the stages would turn away. A preset coin is the caller's
    // choice and isn't held to their depth rules.
    presets.Append(OutputType::UNKNOWN, Coin(0, 100068, 0));
    CoinsResult available;
    available.Append(OutputType::BECH32, Coin(1, 10000000, 10));
    CCoinControl control;
    // Covering exactly: a manual result without the wallet's coins.
    auto result = ChooseInputs(w, available, presets, 100000, control, m_params);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetAlgo(), SelectionAlgo::Manual);
    EXPECT_EQ(result->InputSet().size(), 1u);
    // Short by one pellion with automatic inputs: both coins.
    result = ChooseInputs(w, available, presets, 100001, control, m_params);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->InputSet().size(), 2u);
    EXPECT_NE(result->GetAlgo(), SelectionAlgo::Manual);
    control.m_add_inputs = false;
    EXPECT_EQ(ResultErrorMessage(ChooseInputs(w, available, presets, 100001, control, m_params)).untranslated,
              "The preselected coins total amount does not cover the transaction target. Please allow other "
              "inputs to be automatically selected or include more coins manually");
    // More than the wallet has: the empty message of insufficient funds.
    control.m_add_inputs = true;
    const auto too_much = ChooseInputs(w, available, presets, 20000000, control, m_params);
    ASSERT_FALSE(too_much);
    EXPECT_TRUE(ResultErrorMessage(too_much).empty());
}

TEST_F(SelectionDrivers, PresetWeightsAndExternalInputs)
{
    CWallet& w{m_node.Wallet()};
    const CTransactionRef funding = m_node.Fund(m_node.Seed(), {1000000, 2000000});
    LockGuard lock{w.m_wallet_mutex};
    CCoinControl control;
    control.AddPresetInput({funding->GetHash(), 0});
    // Giving a weight is enough to make the outpoint a preset input, so two coins are expected
    // though only one was added by name.
    control.SetPresetWeight({funding->GetHash(), 1}, 400);
    auto presets = CollectPresetInputs(w, control, m_params);
    ASSERT_TRUE(presets) << ResultErrorMessage(presets).untranslated;
    const std::vector<COutput> coins{presets->Flatten()};
    ASSERT_EQ(coins.size(), 2u);
    EXPECT_EQ(presets->coins_by_type.size(), 1u);
    // Presets are filed under one type of their own, whatever their scripts are.
    EXPECT_EQ(presets->coins_by_type.begin()->first, OutputType::UNKNOWN);
    for (const COutput& coin : coins) {
        // The weight of 400 is turned into 400 / 4 = 100 vbytes and takes the place of the
        // wallet's own figure. The other coin has none and is sized by the wallet at 68.
        EXPECT_EQ(coin.input_vsize, coin.outpoint.n == 1 ? 100 : 68) << coin.outpoint.ToString();
        EXPECT_EQ(coin.Fee(), m_params.target_feerate.FeeForSize(coin.input_vsize));
    }
    // A weight of -1 counts as none.
    control.SetPresetWeight({funding->GetHash(), 1}, -1);
    EXPECT_EQ(CollectPresetInputs(w, control, m_params)->Flatten()[1].input_vsize, 68);

    // Outside the wallet: found only with its previous output, sized only
    // with a weight or solving data.
    const COutPoint foreign{ForeignOutpoint(9)};
    // The errors follow the order in which the facts are needed: first the previous output, for
    // the value and script, then a size. Each step below supplies one and moves on to the next
    // error.
    control.AddPresetInput(foreign);
    EXPECT_EQ(ResultErrorMessage(CollectPresetInputs(w, control, m_params)).untranslated,
              "Not found pre-selected input " + foreign.ToString());
    control.AddPresetInput(foreign).SetPrevOutput(CTxOut{5000, CScript{} << OP_1});
    EXPECT_EQ(ResultErrorMessage(CollectPresetInputs(w, control, m_params)).untranslated,
              "Not solvable pre-selected input " + foreign.ToString());
    // A weight of 164 gives the size of 41 vbytes directly, so the script no longer has to be
    // solvable.
    control.SetPresetWeight(foreign, 4 * 41);
    EXPECT_TRUE(CollectPresetInputs(w, control, m_params));
}

TEST_F(SelectionDrivers, UnconfirmedVersion3PresetsNeedAVersion3Spender)
{
    CWallet& w{m_node.Wallet()};
    // Both fundings are left unconfirmed. That is what brings the version into play, as the two
    // messages say.
    const CTransactionRef v3 = m_node.Fund(m_node.Seed(), {1000000}, false, 3);
    const CTransactionRef v2 = m_node.Fund(m_node.Seed(), {1000000}, false, 2);
    LockGuard lock{w.m_wallet_mutex};
    CCoinControl control;
    control.AddPresetInput({v3->GetHash(), 0});
    EXPECT_EQ(ResultErrorMessage(CollectPresetInputs(w, control, m_params)).untranslated,
              "Can't spend unconfirmed version 3 pre-selected input with a version 2 tx");
    control.m_tx_version = 3;
    EXPECT_TRUE(CollectPresetInputs(w, control, m_params));
    // The version 3 coin stays in the control, so the presets now conflict: one needs a version 3
    // spender and the other can't have one.
    control.AddPresetInput({v2->GetHash(), 0});
    EXPECT_EQ(ResultErrorMessage(CollectPresetInputs(w, control, m_params)).untranslated,
              "Can't spend unconfirmed version 2 pre-selected input with a version 3 tx");
}

} // namespace
