/*
 * Checks how a coin-control object stores the preset inputs of one request, and what it holds by
 * default. Every test builds a ProcessArgs first, because a CCoinControl takes its partial-spend
 * default from the global arguments when it is constructed. Two orders exist side by side:
 * ListPresetInputs follows the outpoints' own order, while order indexes are handed out from
 * m_next_order as inputs are added. Setting a weight also creates an entry, but one without an
 * index.
 */
#include <wallet/coincontrol/coincontrol.h>

#include <common/options/args.h>
#include <test/fixtures/args_test_util.h>
#include <test/fixtures/coin_pools.h>

#include <gtest/gtest.h>

#include <variant>

using namespace wallet;
using coin_pools::NumberedOutpoint;

namespace {

//! Registers -avoidpartialspends in the process arguments, parses `words`,
//! and forgets everything again when the test ends.
class ProcessArgs
{
public:
    // Clears first, so that only this option is known, and registers it before parsing, since the
    // words are checked against the registered options.
    explicit ProcessArgs(const std::vector<std::string>& words)
    {
        gArgs.ClearOptions();
        gArgs.AddArg("-avoidpartialspends", "", ArgsManager::ANY_VALUE, OptionsCategory::WALLET);
        ParseCommandLineWords(gArgs, words);
    }
    // gArgs outlives the test, so leftovers would change the defaults seen by later ones.
    ~ProcessArgs() { gArgs.ClearOptions(); }
};

TEST(CoinControl, DefaultsAndPartialSpendOption)
{
    // A bare option counts as true, while "=0" and the "no" prefix both turn it off.
    const std::vector<std::pair<std::vector<std::string>, bool>> cases{
        {{}, false},
        {{"-avoidpartialspends"}, true},
        {{"-avoidpartialspends=1"}, true},
        {{"-avoidpartialspends=0"}, false},
        {{"-noavoidpartialspends"}, false},
    };
    for (const auto& [words, expected] : cases) {
        // Must come before the control object, which reads the option during construction; it is
        // destroyed at the end of each round, so the next word list starts clean.
        ProcessArgs args{words};
        const CCoinControl control;
        EXPECT_EQ(control.m_no_partial_spends, expected) << ::testing::PrintToString(words);
        EXPECT_TRUE(std::holds_alternative<CNoDestination>(control.m_change_dest));
        EXPECT_FALSE(control.m_change_output_type);
        EXPECT_FALSE(control.m_include_unsafe);
        EXPECT_TRUE(control.m_add_inputs);
        EXPECT_FALSE(control.m_fee_rate_forced);
        EXPECT_FALSE(control.m_fee_rate);
        EXPECT_FALSE(control.m_conf_target);
        EXPECT_FALSE(control.m_replaceable);
        EXPECT_FALSE(control.m_skip_reused);
        EXPECT_EQ(control.m_estimate_mode, FeeEstimateMode::Unset);
        EXPECT_EQ(control.m_min_conf, 0);
        EXPECT_EQ(control.m_max_conf, 9999999);
        EXPECT_TRUE(control.m_solving_data.pubkeys.empty());
        EXPECT_EQ(control.m_tx_version, 2u);
        EXPECT_FALSE(control.m_lock_time);
        EXPECT_FALSE(control.m_max_weight);
        EXPECT_FALSE(control.HasPresetInputs());
        EXPECT_TRUE(control.ListPresetInputs().empty());
        EXPECT_EQ(control.m_next_order, 0u);
    }
}

TEST(CoinControl, OrderIndexesFollowInsertionNotOutpointOrder)
{
    ProcessArgs args{{}};
    CCoinControl control;
    const COutPoint low{NumberedOutpoint(1)}, mid{NumberedOutpoint(2)}, high{NumberedOutpoint(3)};
    // Added in the order high, low, mid.
    control.AddPresetInput(high);
    control.AddPresetInput(low);
    control.AddPresetInput(mid);
    EXPECT_EQ(control.ListPresetInputs(), (std::vector<COutPoint>{low, mid, high}));
    EXPECT_EQ(control.m_preset.at(high).GetOrderIndex(), 0u);
    EXPECT_EQ(control.m_preset.at(low).GetOrderIndex(), 1u);
    EXPECT_EQ(control.m_preset.at(mid).GetOrderIndex(), 2u);
    EXPECT_EQ(control.m_next_order, 3u);

    // Adding again keeps the entry and moves it to the end of the order.
    control.AddPresetInput(high).SetSequenceNumber(7);
    control.AddPresetInput(high);
    // The first three adds took 0, 1 and 2; the two repeats took 3 and 4, so only the latest index
    // remains. The sequence number 7 set in between survives the second repeat.
    EXPECT_EQ(control.m_preset.at(high).GetOrderIndex(), 4u);
    EXPECT_EQ(control.GetPresetSequence(high), 7u);
    EXPECT_EQ(control.ListPresetInputs().size(), 3u);

    // Clearing keeps the counter: indexes never repeat within one request.
    control.ClearPresetInputs();
    EXPECT_FALSE(control.HasPresetInputs());
    control.AddPresetInput(low);
    // Indexes 0 to 4 were used before the clear, so the next one is 5.
    EXPECT_EQ(control.m_preset.at(low).GetOrderIndex(), 5u);

    control.RemovePresetInput(low);
    control.RemovePresetInput(mid); // absent: nothing happens
    EXPECT_FALSE(control.IsPreset(low));
    EXPECT_FALSE(control.HasPresetInputs());
}

TEST(CoinControl, WeightOnlyPresetsAndWeightsKeptAcrossAdd)
{
    ProcessArgs args{{}};
    CCoinControl control;
    const COutPoint a{NumberedOutpoint(10)}, b{NumberedOutpoint(11)};
    EXPECT_FALSE(control.GetPresetWeight(a));

    // Makes an entry that counts as preset but takes no index and leaves the counter at 0.
    control.SetPresetWeight(a, 272);
    EXPECT_TRUE(control.HasPresetInputs());
    EXPECT_TRUE(control.IsPreset(a));
    EXPECT_FALSE(control.IsExternalPreset(a));
    EXPECT_FALSE(control.GetExternalTxOut(a));
    EXPECT_FALSE(control.m_preset.at(a).GetOrderIndex());
    EXPECT_EQ(control.GetPresetWeight(a), 272);
    EXPECT_EQ(control.m_next_order, 0u);

    // An ordered entry made first keeps its index when a weight is set.
    control.AddPresetInput(b);
    control.SetPresetWeight(b, 400);
    // Gets 0 although a was stored earlier, because a's weight-only entry used up no index.
    EXPECT_EQ(control.m_preset.at(b).GetOrderIndex(), 0u);

    // Adding the weight-only entry keeps the weight and gives it an index.
    control.AddPresetInput(a);
    EXPECT_EQ(control.GetPresetWeight(a), 272);
    EXPECT_EQ(control.m_preset.at(a).GetOrderIndex(), 1u);
    control.AddPresetInput(a);
    EXPECT_EQ(control.m_preset.at(a).GetOrderIndex(), 2u);
}

TEST(CoinControl, ExternalOutputsSequencesAndScripts)
{
    ProcessArgs args{{}};
    CCoinControl control;
    const COutPoint external{NumberedOutpoint(20)}, own{NumberedOutpoint(21)}, absent{NumberedOutpoint(22)};
    const CTxOut prev{12345, CScript{} << OP_2};

    // This reference is used again near the end, after two more entries were stored, so the
    // container behind m_preset must keep references valid when it grows.
    PresetInput& entry{control.AddPresetInput(external)};
    // Giving the previous output is what makes an entry external; the one for own never gets one.
    entry.SetPrevOutput(prev);
    entry.SetSequenceNumber(0xfffffffd);
    entry.SetSigScript(CScript{} << OP_1);
    // The second witness item is empty on purpose: it must be kept as an item of its own and not
    // dropped.
    control.AddPresetInput(own).SetWitnessStack({{0x01, 0x02}, {}});

    EXPECT_TRUE(control.IsExternalPreset(external));
    EXPECT_EQ(control.GetExternalTxOut(external), prev);
    EXPECT_FALSE(control.IsExternalPreset(own));
    EXPECT_FALSE(control.GetExternalTxOut(own));
    EXPECT_FALSE(control.IsExternalPreset(absent));
    EXPECT_FALSE(control.GetExternalTxOut(absent));

    // An entry without a sequence number and an outpoint without an entry give the same empty
    // answer, so a caller can't tell them apart this way.
    EXPECT_EQ(control.GetPresetSequence(external), 0xfffffffdu);
    EXPECT_FALSE(control.GetPresetSequence(own));
    EXPECT_FALSE(control.GetPresetSequence(absent));

    // Signature script and witness are separate optionals, so either can be present without the
    // other.
    const auto [ext_sig, ext_wit] = control.GetPresetScripts(external);
    EXPECT_EQ(ext_sig, CScript{} << OP_1);
    EXPECT_FALSE(ext_wit);
    const auto [own_sig, own_wit] = control.GetPresetScripts(own);
    EXPECT_FALSE(own_sig);
    EXPECT_EQ(own_wit, (WitnessStack{{0x01, 0x02}, {}}));
    EXPECT_TRUE(control.m_preset.at(own).HasScriptData());

    // Neither a known entry without scripts nor an unknown outpoint has any.
    control.SetPresetWeight(absent, 100);
    // The weight set above created the entry, so this looks up a stored input that has no scripts,
    // unlike the unknown outpoint further down.
    const auto [none_sig, none_wit] = control.GetPresetScripts(absent);
    EXPECT_FALSE(none_sig);
    EXPECT_FALSE(none_wit);
    EXPECT_FALSE(control.m_preset.at(absent).HasScriptData());
    const auto [unknown_sig, unknown_wit] = control.GetPresetScripts(NumberedOutpoint(99));
    EXPECT_FALSE(unknown_sig);
    EXPECT_FALSE(unknown_wit);

    // Setters replace the earlier value.
    entry.SetPrevOutput(CTxOut{1, CScript{}});
    EXPECT_EQ(control.GetExternalTxOut(external)->nValue, 1);
    EXPECT_EQ(entry.GetPrevOutput().nValue, 1);
    // Reading a previous output that was never given is a programming error.
    EXPECT_DEATH(control.m_preset.at(own).GetPrevOutput(), "m_txout.has_value");
}

TEST(CoinControl, CopiesAreIndependent)
{
    ProcessArgs args{{}};
    CCoinControl control;
    control.AddPresetInput(NumberedOutpoint(1)).SetWeight(200);
    control.m_fee_rate = CFeeRate{5000};
    // The copy takes over the entry and the counter at 1. Its own add then moves its counter to 2,
    // while the original stays at 1 and keeps weight 200.
    CCoinControl copy{control};
    copy.AddPresetInput(NumberedOutpoint(2));
    copy.SetPresetWeight(NumberedOutpoint(1), 300);
    EXPECT_EQ(copy.m_next_order, 2u);
    EXPECT_EQ(control.m_next_order, 1u);
    EXPECT_EQ(control.GetPresetWeight(NumberedOutpoint(1)), 200);
    EXPECT_EQ(control.ListPresetInputs().size(), 1u);
    EXPECT_EQ(copy.m_fee_rate, CFeeRate{5000});
}

TEST(CoinControl, OutpointsOfOneTxidOrderByIndexAsUnsigned)
{
    ProcessArgs args{{}};
    CCoinControl control;
    // As a signed number 0x80000000 would be negative and sort before 0; here it must come last.
    // other_tx has the largest index but the lower id, which shows that the txid is compared
    // before the index.
    const COutPoint big{NumberedOutpoint(5, 0x80000000u)}, small{NumberedOutpoint(5, 1)},
        zero{NumberedOutpoint(5, 0)}, other_tx{NumberedOutpoint(4, 0xffffffffu)};
    for (const COutPoint& outpoint : {big, small, zero, other_tx})
        control.AddPresetInput(outpoint);
    EXPECT_EQ(control.ListPresetInputs(), (std::vector<COutPoint>{other_tx, zero, small, big}));
}

} // namespace
