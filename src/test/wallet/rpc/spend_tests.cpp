#include <wallet/rpc/spend_args.h>

#include <common/keys/key_io.h>
#include <common/texts/messages.h>
#include <node/fees/fee_estimator_manager.h>
#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/wallet_rpc_calls.h>
#include <wallet/coincontrol/coincontrol.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

/** The fee arguments over a wallet whose node has a fee estimator, so that
 *  confirmation targets have the estimator's real upper bound. */
class FeeArguments : public WalletRpcTest
{
protected:
    static void SetUpTestSuite()
    {
        WalletRpcTest::SetUpTestSuite();
        s_estimates = std::make_unique<TempLogDir>();
        node::NodeContext& context{s_node->Context()};
        context.fee_estimator_man = std::make_unique<FeeRateEstimatorManager>(
            s_estimates->Path() / "fee_estimates.dat", false, s_estimates->Path() / "mempool_estimates.dat",
            context.mempool.get(), context.chainman.get());
    }
    static void TearDownTestSuite()
    {
        s_node->Context().fee_estimator_man.reset();
        WalletRpcTest::TearDownTestSuite();
        s_estimates.reset();
    }
    FeeArguments() : m_wallet{AddWallet("fees")} {}

    //! The outcome of SetFeeEstimateOptions over the JSON texts into m_control.
    std::string Set(const std::string& target, const std::string& mode, const std::string& rate,
                    bool override_min_fee = false)
    {
        return RpcOutcome([&] {
            SetFeeEstimateOptions(*m_wallet, m_control, JsonValue(target), JsonValue(mode), JsonValue(rate),
                                  override_min_fee);
        });
    }
    static unsigned int MaxTarget() { return s_node->Chain().getFeeEstimateMaxTarget(); }

    static inline std::unique_ptr<TempLogDir> s_estimates;
    std::shared_ptr<CWallet> m_wallet;
    CCoinControl m_control;
};

const std::string BOTH_TARGET_AND_RATE{
    "error -8: Cannot specify both conf_target and fee_rate. Please provide either a confirmation target in "
    "blocks for automatic fee estimation, or an explicit fee rate."};
const std::string BOTH_MODE_AND_RATE{"error -8: Cannot specify both estimate_mode and fee_rate"};

TEST_F(FeeArguments, ExplicitRatesInPellionsPerThousandVirtualBytes)
{
    struct Case
    {
        std::string rate;
        CAmount per_kvb;
    };
    for (const Case& c : std::vector<Case>{{"1.1", 1100}, {"25", 25000}, {"0", 0}, {"\"0.001\"", 1},
                                           {"2100000000000", 2100000000000000}}) {
        m_control = CCoinControl{};
        ASSERT_EQ(Set("null", "null", c.rate), "ok") << c.rate;
        ASSERT_TRUE(m_control.m_fee_rate) << c.rate;
        EXPECT_EQ(*m_control.m_fee_rate, CFeeRate(c.per_kvb, 1000)) << c.rate;
        // The mode and the target stay untouched.
        EXPECT_EQ(m_control.m_estimate_mode, FeeEstimateMode::Unset);
        EXPECT_FALSE(m_control.m_conf_target);
    }
}

TEST_F(FeeArguments, ConflictsAndBadRates)
{
    struct Case
    {
        std::string target, mode, rate, outcome;
    };
    const std::vector<Case> cases{
        {"6", "null", "1", BOTH_TARGET_AND_RATE},
        // The target conflict is tested before the mode's.
        {"6", "\"economical\"", "1", BOTH_TARGET_AND_RATE},
        {"null", "\"economical\"", "1", BOTH_MODE_AND_RATE},
        {"null", "\"UNSET\"", "1", BOTH_MODE_AND_RATE},
        {"null", "\"Unset\"", "1", BOTH_MODE_AND_RATE},
        {"null", "\"unset\"", "1", "ok"},
        {"null", "5", "1", "type: JSON value of type number is not of expected type string"},
        {"null", "null", "true", "error -3: Amount is not a number or string"},
        {"null", "null", "\"abc\"", "error -3: Invalid amount"},
        {"null", "null", "1.0001", "error -3: Invalid amount"},
        {"null", "null", "-1", "error -3: Amount out of range"},
        {"null", "null", "2100000000000.001", "error -3: Amount out of range"},
    };
    for (const Case& c : cases) {
        m_control = CCoinControl{};
        EXPECT_EQ(Set(c.target, c.mode, c.rate), c.outcome) << c.target << " " << c.mode << " " << c.rate;
        // A refused call writes no rate.
        if (c.outcome != "ok") {
            EXPECT_FALSE(m_control.m_fee_rate) << c.rate;
        }
    }
}

TEST_F(FeeArguments, RateSetsReplaceabilityOnlyWhenUnsetAndForcesOnlyWhenAsked)
{
    ASSERT_EQ(Set("null", "null", "2"), "ok");
    EXPECT_EQ(m_control.m_replaceable, std::optional<bool>{true});
    EXPECT_FALSE(m_control.m_fee_rate_forced);

    m_control = CCoinControl{};
    m_control.m_replaceable = false;
    ASSERT_EQ(Set("null", "null", "2", /*override_min_fee=*/true), "ok");
    EXPECT_EQ(m_control.m_replaceable, std::optional<bool>{false});
    EXPECT_TRUE(m_control.m_fee_rate_forced);

    // The flag is only ever set here, never cleared.
    ASSERT_EQ(Set("null", "null", "3", /*override_min_fee=*/false), "ok");
    EXPECT_TRUE(m_control.m_fee_rate_forced);
    EXPECT_EQ(*m_control.m_fee_rate, CFeeRate(3000, 1000));
}

TEST_F(FeeArguments, ModeAndTargetWithoutRate)
{
    const unsigned int max{MaxTarget()};
    ASSERT_GE(max, 2u);
    const std::string bounds{"error -8: Invalid conf_target, must be between 1 and " + std::to_string(max)};

    ASSERT_EQ(Set("6", "\"Economical\"", "null"), "ok");
    EXPECT_EQ(m_control.m_estimate_mode, FeeEstimateMode::Economical);
    EXPECT_EQ(m_control.m_conf_target, std::optional<uint32_t>{6});

    m_control = CCoinControl{};
    ASSERT_EQ(Set("null", "\"CONSERVATIVE\"", "null"), "ok");
    EXPECT_EQ(m_control.m_estimate_mode, FeeEstimateMode::Conservative);
    EXPECT_FALSE(m_control.m_conf_target);

    m_control = CCoinControl{};
    ASSERT_EQ(Set(std::to_string(max), "null", "null"), "ok");
    EXPECT_EQ(m_control.m_conf_target, std::optional<uint32_t>{max});
    EXPECT_EQ(m_control.m_estimate_mode, FeeEstimateMode::Unset);

    EXPECT_EQ(Set("0", "null", "null"), bounds);
    EXPECT_EQ(Set(std::to_string(max + 1), "null", "null"), bounds);
    // The mode is looked at first.
    EXPECT_EQ(Set("0", "\"fast\"", "null"), "error -8: " + InvalidEstimateModeMessage());

    // The mode is written before a bad target fails.
    m_control = CCoinControl{};
    EXPECT_EQ(Set("0", "\"economical\"", "null"), bounds);
    EXPECT_EQ(m_control.m_estimate_mode, FeeEstimateMode::Economical);
    EXPECT_FALSE(m_control.m_conf_target);
}

//! The outcome of ReadFeeEstimateInstructions, with the options after it.
std::string ReadInstructions(const std::string& target, const std::string& mode, const std::string& rate,
                             const std::string& options_text, std::string* options_after = nullptr)
{
    UniValue options{JsonValue(options_text)};
    const std::string outcome{RpcOutcome(
        [&] { ReadFeeEstimateInstructions(JsonValue(target), JsonValue(mode), JsonValue(rate), options); })};
    if (options_after) *options_after = options.to_json();
    return outcome;
}

TEST(FeeInstructions, TopLevelArgumentsMergeIntoTheOptions)
{
    std::string after;
    EXPECT_EQ(ReadInstructions("null", "null", "null", "{}", &after), "ok");
    EXPECT_EQ(after, R"({"conf_target":null,"estimate_mode":null,"fee_rate":null})");

    EXPECT_EQ(ReadInstructions("6", "\"economical\"", "null", R"({"add_inputs":true})", &after), "ok");
    EXPECT_EQ(after, R"({"add_inputs":true,"conf_target":6,"estimate_mode":"economical","fee_rate":null})");

    // A rate in the options stays when the top-level one is null.
    EXPECT_EQ(ReadInstructions("null", "null", "null", R"({"fee_rate":5})", &after), "ok");
    EXPECT_EQ(after, R"({"fee_rate":5,"conf_target":null,"estimate_mode":null})");

    EXPECT_EQ(ReadInstructions("null", "null", "null", R"({"conf_target":3,"estimate_mode":"ECONOMICAL"})",
                               &after),
              "ok");
    EXPECT_EQ(after, R"({"conf_target":3,"estimate_mode":"ECONOMICAL","fee_rate":null})");
}

TEST(FeeInstructions, Conflicts)
{
    const std::string both_target{
        "error -8: Pass conf_target and estimate_mode either as arguments or in the options object, but not "
        "both"};
    const std::string both_rate{
        "error -8: Pass the fee_rate either as an argument, or in the options object, but not both"};
    const std::string specify{"error -8: Specify estimate_mode"};
    struct Case
    {
        std::string target, mode, rate, options, outcome;
    };
    const std::vector<Case> cases{
        // A key counts as present even with a null value.
        {"null", "\"economical\"", "null", R"({"conf_target":null})", both_target},
        {"6", "null", "null", R"({"estimate_mode":"economical"})", both_target},
        {"null", "null", "2", R"({"fee_rate":null})", both_rate},
        {"null", "null", "2", R"({"fee_rate":1})", both_rate},
        {"6", "null", "null", "{}", specify},
        {"6", "\"unset\"", "null", "{}", specify},
        {"null", "null", "null", R"({"conf_target":6,"estimate_mode":"unset"})", specify},
        {"null", "null", "null", R"({"conf_target":6})", specify},
        // Only the exact word counts as no mode.
        {"6", "\"UNSET\"", "null", "{}", "ok"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadInstructions(c.target, c.mode, c.rate, c.options), c.outcome)
            << c.target << " " << c.mode << " " << c.rate << " " << c.options;
    }
}

//! The positions as text, or the error.
std::string Positions(const std::string& instructions, const std::vector<std::string>& destinations)
{
    std::string text;
    const std::string outcome{RpcOutcome([&] {
        for (int position : ParseSubtractFeeOutputs(JsonValue(instructions), destinations)) {
            text += (text.empty() ? "" : ",") + std::to_string(position);
        }
    })};
    return outcome == "ok" ? "{" + text + "}" : outcome;
}

TEST(SubtractFeeOutputs, PositionsAndAddresses)
{
    const std::string prefix{"error -8: Invalid parameter 'subtract fee from output', "};
    const std::vector<std::string> two{"a1", "b2"};
    const std::vector<std::string> repeated{"a1", "a1", "c3"};
    struct Case
    {
        std::string instructions;
        std::vector<std::string> destinations;
        std::string outcome;
    };
    const std::vector<Case> cases{
        {"null", two, "{}"},
        {"[]", two, "{}"},
        {"[1,0]", two, "{0,1}"},
        {R"(["b2"])", two, "{1}"},
        {R"(["b2",0])", two, "{0,1}"},
        // An object is read as its values.
        {R"({"x":1})", two, "{1}"},
        {"[0,0]", two, prefix + "duplicated position: 0"},
        {R"(["a1",0])", two, prefix + "duplicated position: 0"},
        {"[-1]", two, prefix + "negative position: -1"},
        {"[2]", two, prefix + "position too large: 2"},
        {"[true]", two, prefix + "invalid value type: bool"},
        {"[null]", two, prefix + "invalid value type: null"},
        {"[[0]]", two, prefix + "invalid value type: array"},
        {"[{}]", two, prefix + "invalid value type: object"},
        {R"(["zz"])", two, prefix + "destination zz not found in tx outputs"},
        // The first failing element decides.
        {R"([5,"zz"])", two, prefix + "position too large: 5"},
        // An address standing twice maps to its first position.
        {R"(["a1"])", repeated, "{0}"},
        {R"(["a1","a1"])", repeated, prefix + "duplicated position: 0"},
        {"[4294967296]", two, "runtime: JSON integer out of range"},
        {"[1.5]", two, "runtime: JSON integer out of range"},
        {"5", two, "runtime: JSON value is not an object or array as expected"},
        {R"("a1")", two, "runtime: JSON value is not an object or array as expected"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Positions(c.instructions, c.destinations), c.outcome) << c.instructions;
    }
}

TEST(Recipients, MarkedByPosition)
{
    const std::vector<std::pair<CTxDestination, CAmount>> outputs{
        {PKHash{uint160{}}, 1}, {ScriptHash{uint160{}}, 2}, {WitnessV0KeyHash{uint160{}}, 3}};
    const std::vector<CRecipient> recipients{MakeRecipients(outputs, {1, 7})};
    ASSERT_EQ(recipients.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(recipients[i].dest, outputs[i].first);
        EXPECT_EQ(recipients[i].amount, outputs[i].second);
        EXPECT_EQ(recipients[i].subtract_fee, i == 1);
    }
    EXPECT_TRUE(MakeRecipients({}, {0}).empty());
}

} // namespace
