/*
 * Runs the wallet's fee-argument parsing and its sending commands on JSON texts and compares each
 * outcome as one string, either "ok" or an error with its code and message. The parser tests call
 * the argument helpers directly and look at what they wrote into the coin control, the options
 * object or the returned positions. The command tests go through the RPC entry point with a funded
 * wallet, then check the result against the wallet's memory, the records in its SQLite file and
 * the node's mempool. Several of them count or refuse database commits, so addresses and earlier
 * payments must be made before a commit watch starts.
 */
#include <wallet/rpc/spend_args.h>

#include <common/keys/key_io.h>
#include <common/policy/policy.h>
#include <common/texts/messages.h>
#include <node/fees/fee_estimator_manager.h>
#include <test/fixtures/private_key_texts.h>
#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/spend_node.h>
#include <test/fixtures/sqlite_commits.h>
#include <test/fixtures/wallet_memory_view.h>
#include <test/fixtures/wallet_rpc_calls.h>
#include <util/strings/strencodings.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/rpc/spend.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/walletdb/walletdb.h>
#include <wallet/walletutil/walletflags.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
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
        // The base setup comes first because the next steps reach into the shared node's context
        // for its mempool and chain state.
        WalletRpcTest::SetUpTestSuite();
        // The directory has to exist before the estimator manager is given paths inside it.
        s_estimates = std::make_unique<TempLogDir>();
        node::NodeContext& context{s_node->Context()};
        context.fee_estimator_man = std::make_unique<FeeRateEstimatorManager>(
            s_estimates->Path() / "fee_estimates.dat", false, s_estimates->Path() / "mempool_estimates.dat",
            context.mempool.get(), context.chainman.get());
    }
    static void TearDownTestSuite()
    {
        // The estimator was built with raw pointers to the node's mempool and chain state, so it
        // goes before the base teardown. The directory goes last, so the estimate paths stay valid
        // for as long as anything could use them.
        s_node->Context().fee_estimator_man.reset();
        WalletRpcTest::TearDownTestSuite();
        s_estimates.reset();
    }
    FeeArguments() : m_wallet{AddWallet("fees")} {}

    //! The outcome of SetFeeEstimateOptions over the JSON texts into m_control.
    std::string Set(const std::string& target, const std::string& mode, const std::string& rate,
                    bool override_min_fee = false)
    {
        // A normal return gives "ok"; an exception comes back as text whose prefix tells its kind,
        // such as "error -8: ", "type: " or "runtime: ". The control is reached by reference, so
        // whatever was written before a failure stays visible to the test. The JSON texts are
        // parsed inside the call too.
        return RpcOutcome([&] {
            SetFeeEstimateOptions(*m_wallet, m_control, JsonValue(target), JsonValue(mode), JsonValue(rate),
                                  override_min_fee);
        });
    }
    // Asked from the chain rather than written as a number, so the boundary tests follow the
    // estimator that the suite installed.
    static unsigned int MaxTarget() { return s_node->Chain().getFeeEstimateMaxTarget(); }

    // Shared by the whole suite, like the node, while the wallet and the control below are made
    // anew for each test.
    static inline std::unique_ptr<TempLogDir> s_estimates;
    std::shared_ptr<CWallet> m_wallet;
    // Successive calls of Set within one test write into the same control. A test that needs a
    // clean start assigns a fresh one, and some deliberately do not, to see what a second call
    // leaves in place.
    CCoinControl m_control;
};

// Also expected from sendtoaddress further down, which shows that the command passes the helper's
// error through unchanged.
const std::string BOTH_TARGET_AND_RATE{
    "error -8: Cannot specify both conf_target and fee_rate. Please provide either a confirmation target in "
    "blocks for automatic fee estimation, or an explicit fee rate."};
const std::string BOTH_MODE_AND_RATE{"error -8: Cannot specify both estimate_mode and fee_rate"};

TEST_F(FeeArguments, ExplicitRatesInPellionsPerThousandVirtualBytes)
{
    struct Case
    {
        std::string rate;
        // The argument is a rate per virtual byte and the stored rate is per thousand, so the
        // expected value is the argument times 1000.
        CAmount per_kvb;
    };
    // 1.1 becomes 1100, and 0.001 becomes 1, the smallest step that can be held. Zero is a valid
    // rate, and a quoted number is read like a bare one. The last case is the upper edge: adding
    // 0.001 to it is refused in the next test.
    for (const Case& c : std::vector<Case>{
             {"1.1", 1100}, {"25", 25000}, {"0", 0}, {"\"0.001\"", 1}, {"2100000000000", 2100000000000000}}) {
        // A fresh control for each case, or a rate left by the case before could satisfy the
        // checks.
        m_control = CCoinControl{};
        ASSERT_EQ(Set("null", "null", c.rate), "ok") << c.rate;
        // Must stop the test here, since the next check dereferences the optional.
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
    // Conflicts come out before the rate is judged. Lowercase "unset" counts as no mode and
    // passes, while other spellings of it count as a mode and conflict with the rate. For the rate
    // itself, 1.0001 has a fourth decimal, finer than 0.001, and is an invalid amount; -1 parses
    // but is out of range.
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
        // A text that is no rate is named with the option, as typed.
        {"null", "null", "\"abc\"", "error -3: Invalid amount for fee_rate: 'abc'"},
        {"null", "null", "\"2o\"", "error -3: Invalid amount for fee_rate: '2o'"},
        {"null", "null", "1.0001", "error -3: Invalid amount for fee_rate: '1.0001'"},
        {"null", "null", "-1", "error -3: Amount out of range"},
        {"null", "null", "2100000000000.001", "error -3: Amount out of range"},
    };
    for (const Case& c : cases) {
        // Without the reset, a rate accepted in the "ok" case would still be there when a later
        // refused case is checked for having written none.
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
    // Replaceability was not chosen by the caller here, so giving an explicit rate turns it on.
    ASSERT_EQ(Set("null", "null", "2"), "ok");
    EXPECT_EQ(m_control.m_replaceable, std::optional<bool>{true});
    EXPECT_FALSE(m_control.m_fee_rate_forced);

    m_control = CCoinControl{};
    // A choice already made by the caller must survive, so the false set here is still false after
    // the rate is stored.
    m_control.m_replaceable = false;
    ASSERT_EQ(Set("null", "null", "2", /*override_min_fee=*/true), "ok");
    EXPECT_EQ(m_control.m_replaceable, std::optional<bool>{false});
    EXPECT_TRUE(m_control.m_fee_rate_forced);

    // The flag is only ever set here, never cleared.
    ASSERT_EQ(Set("null", "null", "3", /*override_min_fee=*/false), "ok");
    // The control is carried over from the call before: the new rate replaces the old, 3 per
    // virtual byte giving 3000 per thousand, but the earlier request to force it still holds.
    EXPECT_TRUE(m_control.m_fee_rate_forced);
    EXPECT_EQ(*m_control.m_fee_rate, CFeeRate(3000, 1000));
}

TEST_F(FeeArguments, ModeAndTargetWithoutRate)
{
    const unsigned int max{MaxTarget()};
    // The cases below need a real range. A node without an estimator reports a maximum of 0, which
    // would make even target 6 invalid.
    ASSERT_GE(max, 2u);
    const std::string bounds{"error -8: Invalid conf_target, must be between 1 and " + std::to_string(max)};

    // Mode names match without regard to case: "Economical" here and "CONSERVATIVE" below are both
    // accepted.
    ASSERT_EQ(Set("6", "\"Economical\"", "null"), "ok");
    EXPECT_EQ(m_control.m_estimate_mode, FeeEstimateMode::Economical);
    EXPECT_EQ(m_control.m_conf_target, std::optional<uint32_t>{6});

    m_control = CCoinControl{};
    ASSERT_EQ(Set("null", "\"CONSERVATIVE\"", "null"), "ok");
    EXPECT_EQ(m_control.m_estimate_mode, FeeEstimateMode::Conservative);
    EXPECT_FALSE(m_control.m_conf_target);

    m_control = CCoinControl{};
    // The upper bound is inclusive: the maximum itself is accepted, while one more, like 0, is
    // refused with the range in the message. A target alone leaves the mode unset, and this helper
    // does not object to that.
    ASSERT_EQ(Set(std::to_string(max), "null", "null"), "ok");
    EXPECT_EQ(m_control.m_conf_target, std::optional<uint32_t>{max});
    EXPECT_EQ(m_control.m_estimate_mode, FeeEstimateMode::Unset);

    EXPECT_EQ(Set("0", "null", "null"), bounds);
    EXPECT_EQ(Set(std::to_string(max + 1), "null", "null"), bounds);
    // The mode is looked at first.
    EXPECT_EQ(Set("0", "\"fast\"", "null"), "error -8: " + InvalidEstimateModeMessage() + ", not 'fast'");
    // The message quotes the text as it was typed, so a misspelling can be seen in the error.
    EXPECT_EQ(Set("null", "\"ecconomical\"", "null"),
              "error -8: " + InvalidEstimateModeMessage() + ", not 'ecconomical'");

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
    // The reader changes this object in place. It lives outside the callable so that its state can
    // be inspected after the call, whether or not the call failed.
    UniValue options{JsonValue(options_text)};
    const std::string outcome{RpcOutcome(
        [&] { ReadFeeEstimateInstructions(JsonValue(target), JsonValue(mode), JsonValue(rate), options); })};
    // Written after a failure as well, so a caller can tell from the outcome alone whether the
    // text is a finished merge.
    if (options_after) *options_after = options.to_json();
    return outcome;
}

TEST(FeeInstructions, TopLevelArgumentsMergeIntoTheOptions)
{
    std::string after;
    // Even with nothing given, all three keys are added with null values, so code that reads the
    // options later finds them present.
    EXPECT_EQ(ReadInstructions("null", "null", "null", "{}", &after), "ok");
    EXPECT_EQ(after, R"({"conf_target":null,"estimate_mode":null,"fee_rate":null})");

    // Keys that were already in the options keep their place and the missing ones are appended in
    // a fixed order, which is why the comparisons can use the exact JSON text.
    EXPECT_EQ(ReadInstructions("6", "\"economical\"", "null", R"({"add_inputs":true})", &after), "ok");
    EXPECT_EQ(after, R"({"add_inputs":true,"conf_target":6,"estimate_mode":"economical","fee_rate":null})");

    // A rate in the options stays when the top-level one is null.
    EXPECT_EQ(ReadInstructions("null", "null", "null", R"({"fee_rate":5})", &after), "ok");
    // fee_rate stands first because it was there already; only the other two keys were appended.
    EXPECT_EQ(after, R"({"fee_rate":5,"conf_target":null,"estimate_mode":null})");

    // A target and a mode given together in the options satisfy the rule that a target needs a
    // mode. The mode's text is kept as typed, not turned into a standard spelling.
    EXPECT_EQ(
        ReadInstructions("null", "null", "null", R"({"conf_target":3,"estimate_mode":"ECONOMICAL"})", &after),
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
    // Expected when a target comes without a mode, wherever the two are given: target 6 alone
    // fails, and so does target 6 with "unset".
    const std::string specify{"error -8: Specify estimate_mode"};
    struct Case
    {
        std::string target, mode, rate, options, outcome;
    };
    // Target and mode are treated as a pair: a mode given as an argument conflicts with a
    // conf_target key in the options, though neither is given twice. The rate is compared only
    // with its own key.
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
        // Positions come out in ascending order whatever the order of the input, so "[1,0]" reads
        // back as "{0,1}".
        for (int position : ParseSubtractFeeOutputs(JsonValue(instructions), destinations)) {
            text += (text.empty() ? "" : ",") + std::to_string(position);
        }
    })};
    // The braces keep a result apart from an error text and make an empty result visible as "{}".
    // Positions gathered before an error are dropped.
    return outcome == "ok" ? "{" + text + "}" : outcome;
}

TEST(SubtractFeeOutputs, PositionsAndAddresses)
{
    const std::string prefix{"error -8: Invalid parameter 'subtract fee from output', "};
    // "a1" is position 0 and "b2" is position 1. Names are matched as plain text, so they need not
    // be valid addresses.
    const std::vector<std::string> two{"a1", "b2"};
    const std::vector<std::string> repeated{"a1", "a1", "c3"};
    struct Case
    {
        std::string instructions;
        std::vector<std::string> destinations;
        std::string outcome;
    };
    // Names and numbers end up in one set of positions. With the two destinations, "b2" and 0 give
    // {0,1}, but "a1" and 0 both mean position 0 and are a duplicate. Valid numbers run from 0 to
    // one less than the number of destinations, so 2 is too large. 4294967296 is 2 to the 32nd and
    // does not fit an int, so it already fails while being read as an integer, with a runtime
    // error instead of a parameter error.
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
    // Position 1 marks the second output. Position 7 lies past the end and is ignored, since range
    // checks belong to the parsing step tested above.
    const std::vector<CRecipient> recipients{MakeRecipients(outputs, {1, 7})};
    ASSERT_EQ(recipients.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(recipients[i].dest, outputs[i].first);
        EXPECT_EQ(recipients[i].amount, outputs[i].second);
        // Exactly one recipient is marked, and the order of the outputs is kept, so positions mean
        // the same before and after the conversion.
        EXPECT_EQ(recipients[i].subtract_fee, i == 1);
    }
    EXPECT_TRUE(MakeRecipients({}, {0}).empty());
}

/** The sending commands over a funded signing wallet on its own node, its
 *  transactions checked by the node's mempool. The test owns the wallet; the
 *  context only borrows it. */
class SendCommands : public ::testing::Test
{
protected:
    // In the smallest unit per 1000 virtual bytes, so 2 per virtual byte. Sends that name no fee
    // pay this rate and report it as "Fallback fee".
    static constexpr CAmount FALLBACK_RATE{2000};

    SendCommands()
    {
        SelectNetwork();
        Wallet().m_fallback_fee = CFeeRate{FALLBACK_RATE};
        // The wallet starts with 18 coins in three pieces. Tests rely on the pieces: one pays
        // exactly 5 to do without change, and one asks for 1000 to run out of funds.
        m_node.Fund(m_node.Seed(), {5 * COIN, 6 * COIN, 7 * COIN});
        m_context.chain = &m_node.Chain();
        m_context.args = &m_node.Node().Args();
        // The deleter does nothing because the node fixture owns the wallet. A normal one would
        // free it a second time when the last shared pointer goes.
        m_borrowed = std::shared_ptr<CWallet>(&Wallet(), [](CWallet*) {});
        // EXPECT and not ASSERT, because a gtest ASSERT returns from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(RegisterLoadedWallet(m_context, m_borrowed));
    }

    CWallet& Wallet() { return m_node.Wallet(); }
    UniValue Call(const std::string& name, const std::string& params)
    {
        // The context travels as a pointer inside std::any, so its type has to match exactly what
        // the command handler takes out.
        return CallWalletCommand(name, params, std::any{&m_context});
    }
    std::string Outcome(const std::string& name, const std::string& params)
    {
        return RpcOutcome([&] { Call(name, params); });
    }
    // The address belongs to a different wallet, so a payment to it really leaves the sending
    // wallet and any output that comes back is change.
    std::string OtherAddress() { return FormatDestination(m_node.Other().NewAddress()); }
    //! The wallet's record of a transaction it sent, which must exist.
    const CWalletTx& Sent(const std::string& txid_hex)
    {
        // The mutex covers the lookup only. The reference is used after it is released, which
        // depends on the record staying in the wallet while the test runs.
        LockGuard lock{Wallet().m_wallet_mutex};
        const auto hash{HashFromHex(txid_hex)};
        EXPECT_TRUE(hash);
        const CWalletTx* wtx{Wallet().GetWalletTx(Txid::FromUint256(hash.value_or(uint256{})))};
        EXPECT_NE(wtx, nullptr);
        return *wtx;
    }
    // Reaches through the wrapper that can simulate failed writes to the real database, which is
    // the type a CommitWatch needs. The cast to a reference throws if the wallet is not stored in
    // SQLite.
    SQLiteDatabase& SeedFile() { return dynamic_cast<SQLiteDatabase&>(m_node.Seed().File().Db().Inner()); }
    //! The active manager of the wallet's segwit change.
    DescriptorScriptPubKeyMan& ChangeManager()
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        // The second argument selects the change side instead of the receiving side.
        return dynamic_cast<DescriptorScriptPubKeyMan&>(*Wallet().ActiveManagerFor(OutputType::BECH32, true));
    }
    //! Hands the sent transaction to the node's mempool, which must take it.
    void ExpectRelayable(const CWalletTx& wtx) { EXPECT_TRUE(m_node.Accept(wtx.GetTx())); }
    size_t WalletTxCount()
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        return Wallet().mapWallet.size();
    }
    static CAmount PaidTo(const CTransaction& tx, const std::string& address)
    {
        // Outputs are compared by script, because a transaction holds scripts and not address
        // texts. Amounts are added up, so an address paid twice gives the sum and one that is not
        // paid gives 0.
        const CScript script{ScriptForDestination(ParseDestination(address))};
        CAmount total{0};
        for (const CTxOut& out : tx.vout) {
            if (out.scriptPubKey == script) total += out.nValue;
        }
        return total;
    }

    // Declared first so that it is destroyed last: the context and the borrowed pointer below
    // refer to objects it owns.
    SpendingNode m_node;
    WalletContext m_context;
    std::shared_ptr<CWallet> m_borrowed;
};

TEST_F(SendCommands, SendToAddressPaysAndStoresTheComments)
{
    const std::string to{OtherAddress()};
    const UniValue txid{Call("sendtoaddress", "[\"" + to + "\", 1.5, \"rent\", \"landlord\"]")};
    ASSERT_TRUE(txid.is_string());
    EXPECT_EQ(txid.get_str().size(), 64u);
    const CWalletTx& wtx{Sent(txid.get_str())};
    EXPECT_EQ(wtx.Extras().m_comment, std::optional<std::string>{"rent"});
    EXPECT_EQ(wtx.Extras().m_to, std::optional<std::string>{"landlord"});
    // 1.5 coins of 100000000 units each.
    EXPECT_EQ(PaidTo(*wtx.GetTx(), to), 150000000);
    ExpectRelayable(wtx);

    // Empty texts are not stored at all.
    const UniValue bare{Call("sendtoaddress", "[\"" + OtherAddress() + "\", 0.5, \"\", \"\"]")};
    EXPECT_EQ(Sent(bare.get_str()).Extras().m_comment, std::nullopt);
    EXPECT_EQ(Sent(bare.get_str()).Extras().m_to, std::nullopt);
}

TEST_F(SendCommands, ASendStoresItsChangeAddressesAndItsRecordsInOneCommit)
{
    // Without broadcasting, nothing else writes to the file meanwhile.
    Wallet().m_broadcast_transactions = false;
    auto& file{SeedFile()};
    auto& change{ChangeManager()};
    const std::string to{OtherAddress()};
    CommitWatch watch{file};
    const UniValue txid{Call("sendtoaddress", "[\"" + to + "\", 1.5]")};
    // One commit for both the reserved change address and the payment. With two, a stop between
    // them could leave one in the file without the other.
    EXPECT_EQ(watch.Commits(), 1);

    // The payment's record and the change manager's record and cache, as
    // memory holds them, are in the file.
    const auto stored{DumpRecords(file)};
    DataStream tx_key;
    // Database keys are a serialized pair of record kind and identifier. The dump holds its keys
    // as hex, so the expected key is built the same way.
    tx_key << std::make_pair(std::string{"tx"}, Sent(txid.get_str()).GetHash());
    EXPECT_TRUE(stored.contains(Hex(tx_key)));
    // The records as memory holds them are written to an empty database to obtain their exact
    // bytes. That lets the comparison work without knowing the record layout.
    auto scratch = MakeInMemoryWalletDatabase();
    {
        const WalletDescriptor record{change.GetWalletDescriptor()};
        WalletBatch batch{*scratch};
        ASSERT_TRUE(WriteDescriptorRecord(batch, change.GetManagerId(), record));
        ASSERT_TRUE(batch.WriteDescriptorCache(change.GetManagerId(), record.key_cache));
    }
    // The check runs one way: each record of the scratch database must be in the file with the
    // same value, while the file may hold many more.
    for (const auto& [key, value] : DumpRecords(*scratch)) {
        const auto it = stored.find(key);
        ASSERT_NE(it, stored.end()) << key;
        EXPECT_EQ(it->second, value) << key;
    }
}

TEST_F(SendCommands, ARefusedSendLeavesMemoryAsTheFileAndARetrySucceeds)
{
    Wallet().m_broadcast_transactions = false;
    auto& file{SeedFile()};
    auto& change{ChangeManager()};
    const std::string to{OtherAddress()};
    const auto memory_before{MemoryView(Wallet())};
    const size_t txs_before{WalletTxCount()};
    // Noted before the refused send, so the retry can show that the failed attempt used up no
    // change address.
    const int32_t next_change{change.GetWalletDescriptor().m_next_index};
    {
        CommitWatch watch{file};
        // Makes the database refuse commits while this watch is in force. The block ends it before
        // the retry, which gets a new watch with its own count.
        watch.RefuseAll(true);
        const std::string outcome{Outcome("sendtoaddress", "[\"" + to + "\", 1.5]")};
        EXPECT_NE(outcome.find("transaction commit failed"), std::string::npos) << outcome;
        ASSERT_EQ(watch.Refused(), 1);
    }
    // Neither the payment nor its change address is in memory: the coins
    // it spent are spendable again and the balance is what it was.
    ExpectSameView(MemoryView(Wallet()), memory_before);
    // The second comparison is with a wallet loaded again from the file, limited to the kinds of
    // state that a file can hold. Together they show that memory, file and the state before the
    // send agree.
    ExpectSameView(MemoryView(Wallet()), ReloadedView(Wallet()), FILE_KINDS);
    EXPECT_EQ(WalletTxCount(), txs_before);

    CommitWatch watch{file};
    const UniValue txid{Call("sendtoaddress", "[\"" + to + "\", 1.5]")};
    EXPECT_EQ(watch.Commits(), 1);
    const CWalletTx& sent{Sent(txid.get_str())};
    bool paid_change{false};
    for (const CTxOut& out : sent.GetTx()->vout) {
        // Gives an index only for scripts of the change manager, so the payment output is passed
        // over.
        if (const auto index = change.GetScriptIndex(out.scriptPubKey)) {
            EXPECT_EQ(*index, next_change);
            paid_change = true;
        }
    }
    // Guards the loop above: had no change output been found, its index check would never have
    // run. Paying 1.5 from pieces of 5, 6 and 7 always leaves change.
    EXPECT_TRUE(paid_change);
    ExpectRelayable(sent);
    ExpectSameView(MemoryView(Wallet()), ReloadedView(Wallet()), FILE_KINDS);
}

TEST_F(SendCommands, TheMempoolNoticeOfASendWritesInOneCommit)
{
    Wallet().m_broadcast_transactions = false;
    auto& file = dynamic_cast<SQLiteDatabase&>(m_node.Seed().File().Db().Inner());
    // Paying another wallet reaches the change window; paying the wallet
    // itself reaches the receiving window too, and labels the address.
    struct Case
    {
        const char* name;
        bool to_self;
    };
    for (const Case& c : {Case{"to another wallet", false}, Case{"to itself", true}}) {
        SCOPED_TRACE(c.name);
        // A fresh address for each case, made before the watch starts, so the write that reserves
        // it is not counted as part of the notice.
        const std::string to{c.to_self ? FormatDestination(m_node.Seed().NewAddress()) : OtherAddress()};
        const UniValue txid{Call("sendtoaddress", "[\"" + to + "\", 1.5]")};
        const CWalletTx& sent{Sent(txid.get_str())};
        // The send alone must not put the payment in the mempool, or handing it over below would
        // bring no new notice to measure.
        EXPECT_FALSE(sent.InMempool());
        CommitWatch watch{file};
        ExpectRelayable(sent);
        // Shows that the wallet has already handled the notice when the commits are counted.
        EXPECT_TRUE(Sent(txid.get_str()).InMempool());
        EXPECT_EQ(watch.Commits(), 1);
        ExpectSameView(MemoryView(Wallet()), ReloadedView(Wallet()), FILE_KINDS);
    }
}

TEST_F(SendCommands, ARefusedCommitStoresNothingAndAnswersWithTheError)
{
    // (This node has no relay to submit to.)
    Wallet().m_broadcast_transactions = false;
    auto& file = dynamic_cast<SQLiteDatabase&>(m_node.Seed().File().Db().Inner());
    // Each case: whether the commit is refused, and so whether the payment
    // and its change address are stored and its txid answered.
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "committed");
        const std::string to{OtherAddress()};
        // Taken again in each round, because the round before may have added a payment and a
        // change address.
        const auto stored{DumpRecords(file)};
        CommitWatch watch{file};
        watch.RefuseAll(refused);
        const std::string outcome{Outcome("sendtoaddress", "[\"" + to + "\", 1.5]")};
        watch.RefuseAll(false);
        // Each check compares a condition with the flag itself, so one line covers both rounds:
        // the error text must appear exactly when the commit was refused.
        EXPECT_EQ(outcome.find("CommitTransaction: Wallet db error, transaction commit failed") !=
                      std::string::npos,
                  refused)
            << outcome;
        EXPECT_EQ(watch.Refused(), refused ? 1 : 0);
        EXPECT_EQ(watch.Commits(), refused ? 0 : 1);
        // Equal dumps are required when refused and different ones when committed, so a send that
        // stored nothing without an error would fail here as well.
        EXPECT_EQ(DumpRecords(file) == stored, refused);
        // A refused commit must also be rolled back, or the transaction left open would take in
        // later writes.
        EXPECT_FALSE(file.HasActiveTxn());
    }
}

TEST_F(SendCommands, VerboseResultAndFeeReasons)
{
    // Arguments are positional and null stands for the default. Here verbose is the eleventh;
    // sendmany has no avoid_reuse argument, so there it is the tenth.
    const UniValue fallback{Call("sendtoaddress", "[\"" + OtherAddress() +
                                                      "\", 1, null, null, false, null, null, "
                                                      "null, null, null, true]")};
    EXPECT_EQ(fallback.member_names(), (std::vector<std::string>{"txid", "fee_reason"}));
    EXPECT_EQ(fallback["fee_reason"].get_str(), "Fallback fee");
    EXPECT_EQ(fallback["txid"].get_str().size(), 64u);

    const UniValue user{Call("sendmany", "[\"\", {\"" + OtherAddress() +
                                             "\": 1}, null, null, null, null, null, null, 7.5, true]")};
    EXPECT_EQ(user["fee_reason"].get_str(), "User Specified Fee");
    const CWalletTx& wtx{Sent(user["txid"].get_str())};
    // 7.5 pel/vB, and an explicit rate signals replaceability.
    const CAmount fee{Wallet().GetDebit(*wtx.GetTx()) - [&] {
        CAmount out{0};
        for (const CTxOut& o : wtx.GetTx()->vout)
            out += o.nValue;
        return out;
    }()};
    // A lower bound: at 7500 per 1000 virtual bytes, a transaction of 200 must pay at least 1500.
    EXPECT_GE(fee, CFeeRate(7500, 1000).FeeForSize(TransactionVirtualSize(*wtx.GetTx(), 0, 0)));
    // Under BIP125 one input with a sequence below 0xfffffffe is enough to signal replaceability
    // for the whole transaction.
    EXPECT_TRUE(
        std::ranges::any_of(wtx.GetTx()->vin, [](const CTxIn& in) { return in.nSequence < 0xfffffffe; }));
    ExpectRelayable(wtx);
}

TEST_F(SendCommands, ReplaceableFalseStandsBesideAFeeRate)
{
    const UniValue txid{Call("sendtoaddress", "[\"" + OtherAddress() +
                                                  "\", 1, null, null, false, false, null, "
                                                  "null, null, 25]")};
    const CWalletTx& wtx{Sent(txid.get_str())};
    // The opposite of the test above needs every input checked, because a single low sequence
    // would signal.
    EXPECT_TRUE(
        std::ranges::all_of(wtx.GetTx()->vin, [](const CTxIn& in) { return in.nSequence >= 0xfffffffe; }));
}

TEST_F(SendCommands, SubtractFeeFromAmount)
{
    const std::string to{OtherAddress()};
    const UniValue txid{Call("sendtoaddress", "[\"" + to + "\", 2, null, null, true]")};
    const CWalletTx& wtx{Sent(txid.get_str())};
    const CAmount paid{PaidTo(*wtx.GetTx(), to)};
    // The recipient bears the fee, so it gets less than 2 coins. The lower bound caps the fee at
    // 0.001 coin, which catches a wrong unit or a fee taken twice.
    EXPECT_LT(paid, 2 * COIN);
    EXPECT_GT(paid, 2 * COIN - 100000);
    ExpectRelayable(wtx);
}

TEST_F(SendCommands, SendManySubtractsByAddressOrPosition)
{
    const std::string a{OtherAddress()}, b{OtherAddress()}, c{OtherAddress()};
    // The order of the keys gives the positions, so b is position 1.
    const std::string amounts{"{\"" + a + "\": 1, \"" + b + "\": 2, \"" + c + "\": 3}"};
    // The address and its position must have the same effect: only b receives less than was asked,
    // while a and c are paid in full.
    for (const std::string& from : {"[\"" + b + "\"]", std::string{"[1]"}}) {
        const UniValue txid{Call("sendmany", "[\"\", " + amounts + ", 100, \"three\", " + from + "]")};
        const CWalletTx& wtx{Sent(txid.get_str())};
        EXPECT_EQ(wtx.Extras().m_comment, std::optional<std::string>{"three"});
        EXPECT_EQ(PaidTo(*wtx.GetTx(), a), 1 * COIN) << from;
        EXPECT_LT(PaidTo(*wtx.GetTx(), b), 2 * COIN) << from;
        EXPECT_GT(PaidTo(*wtx.GetTx(), b), 2 * COIN - 100000) << from;
        EXPECT_EQ(PaidTo(*wtx.GetTx(), c), 3 * COIN) << from;
        ExpectRelayable(wtx);
    }
}

TEST_F(SendCommands, RecipientsAreShuffled)
{
    const std::string a{OtherAddress()}, b{OtherAddress()};
    const CScript script_a{ScriptForDestination(ParseDestination(a))};
    // A confirmed coin for every call: the sends are not relayed here, so
    // their change is not spendable.
    m_node.Fund(m_node.Seed(), std::vector<CAmount>(40, COIN / 2));
    // Collects whether a came first. Two distinct values mean that both orders were seen, and the
    // loop then stops early.
    std::set<bool> a_first_seen;
    // With a fair shuffle, 40 calls in the same order have a chance of 2 in 2 to the 40th, so a
    // failure here means that the order does not vary.
    for (int i = 0; i < 40 && a_first_seen.size() < 2; ++i) {
        UniValue txid;
        // The result is taken out through the callable, so a failing call is reported with its
        // error text and its number instead of as an uncaught exception.
        const std::string outcome{RpcOutcome(
            [&] { txid = Call("sendmany", "[\"\", {\"" + a + "\": 0.01, \"" + b + "\": 0.02}]"); })};
        ASSERT_EQ(outcome, "ok") << "call " << i;
        const CTransaction& tx{*Sent(txid.get_str()).GetTx()};
        // The payment outputs' order, change left out.
        std::vector<CScript> payments;
        for (const CTxOut& out : tx.vout) {
            if (out.scriptPubKey == script_a || out.scriptPubKey == ScriptForDestination(ParseDestination(b)))
                payments.push_back(out.scriptPubKey);
        }
        ASSERT_EQ(payments.size(), 2u);
        a_first_seen.insert(payments[0] == script_a);
    }
    EXPECT_EQ(a_first_seen.size(), 2u);
}

TEST_F(SendCommands, ErrorsInTheOrderTheHandlersMeetThem)
{
    const std::string to{OtherAddress()};
    struct Case
    {
        std::string name, params, outcome;
    };
    // Each call breaks one rule and expects the exact text. The amount 0.000000001 has nine
    // decimals, one more than a coin can be divided into, and 1000 is more than the 18 coins
    // funded. The range "between 1 and 0" comes from this node having no fee estimator, so its
    // highest target is 0 and no target can be valid.
    const std::vector<Case> cases{
        {"sendtoaddress", "[\"" + to + "\", 1, null, null, false, null, null, null, true]",
         "error -4: wallet does not have the \"avoid reuse\" feature enabled"},
        {"sendtoaddress", "[\"" + to + "\", 1, null, null, false, null, 6, null, null, 1]",
         BOTH_TARGET_AND_RATE},
        {"sendtoaddress", "[\"" + to + "\", 1, null, null, false, null, null, \"fast\"]",
         "error -8: " + InvalidEstimateModeMessage() + ", not 'fast'"},
        {"sendtoaddress", "[\"nowhere\", 1]", "error -5: Invalid Zarnock address: nowhere"},
        {"sendtoaddress", "[\"" + to + "\", -1]", "error -3: Amount out of range"},
        {"sendtoaddress", "[\"" + to + "\", \"x\"]", "error -3: Invalid amount"},
        {"sendtoaddress", "[\"" + to + "\", 0.000000001]", "error -3: Invalid amount"},
        {"sendtoaddress", "[\"" + to + "\", 0]", "error -6: Transaction amount too small"},
        {"sendtoaddress", "[\"" + to + "\", 1000]", "error -6: Insufficient funds"},
        {"sendmany", "[\"x\", {}]", "error -8: Dummy value must be set to \"\""},
        {"sendmany", "[null, {}]", "error -6: Transaction must have at least one recipient"},
        {"sendmany", "[\"\", {\"" + to + "\": 1}, null, null, [\"nowhere\"]]",
         "error -8: Invalid parameter 'subtract fee from output', destination nowhere not found in tx "
         "outputs"},
        {"sendmany", "[\"\", {\"" + to + "\": 1, \"" + to + "\": 2}]",
         "error -8: Invalid parameter, duplicated address: " + to},
        {"sendmany", "[\"\", {\"nowhere\": 1}]", "error -5: Invalid Zarnock address: nowhere"},
        {"sendmany", "[\"\", {\"" + to + "\": 1}, null, null, null, null, 0]",
         "error -8: Invalid conf_target, must be between 1 and 0"},
    };
    const size_t before{WalletTxCount()};
    for (const Case& c : cases) {
        EXPECT_EQ(Outcome(c.name, c.params), c.outcome) << c.name << " " << c.params;
    }
    // Nothing was committed by a refused call.
    EXPECT_EQ(WalletTxCount(), before);
}

// A private key of each form, as is and after a stray character, where an
// address or an input's txid belongs: every error names the text by its
// length and holds no piece of the key, and nothing is sent.
TEST_F(SendCommands, APrivateKeyInAnAddressOrTxidFieldIsNamedByItsLength)
{
    const std::string to{OtherAddress()};
    const size_t before{WalletTxCount()};
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        SCOPED_TRACE(pasted.name);
        const std::string key{"\"" + pasted.text + "\""};
        const std::string named{test::NamedByLength(pasted.text)};
        const std::string invalid{"error -5: Invalid Zarnock address: " + named};
        // A raw hex key without a stray character has the same form as a txid. It therefore passes
        // the format check and fails only when the input is looked up, with a different message
        // from the other forms.
        const bool hex_secret{pasted.text == pasted.key && IsHexString(pasted.text)};
        // In all of these the text is read as an address, so they share one expected error. Where
        // the key is both recipient and fee payer, the recipient is the one reported.
        const std::vector<std::pair<std::string, std::string>> calls{
            {"sendtoaddress", "[" + key + ", 1]"},
            {"sendmany", "[\"\", {" + key + ": 1}]"},
            {"sendmany", "[\"\", {" + key + ": 1}, null, null, [" + key + "]]"},
            {"sendall", "[[" + key + "]]"},
            {"sendall", "[[\"" + to + "\", {" + key + ": 1}]]"},
            {"listunspent", "[1, 9, [" + key + "]]"},
        };
        std::vector<std::pair<std::string, std::string>> outcomes;
        for (const auto& [name, params] : calls)
            outcomes.emplace_back(Outcome(name, params), invalid);
        // The recipient is valid here, so the key reaches the step that looks up the fee payer
        // among the destinations, and that step has its own message.
        outcomes.emplace_back(Outcome("sendmany", "[\"\", {\"" + to + "\": 1}, null, null, [" + key + "]]"),
                              "error -8: Invalid parameter 'subtract fee from output', destination " + named +
                                  " not found in tx outputs");
        outcomes.emplace_back(
            Outcome("sendall", "[[\"" + to + "\"], null, null, null, {\"inputs\": [{\"txid\": " + key +
                                   ", \"vout\": 0}]}]"),
            hex_secret ? "error -8: Input not found. UTXO (" + named + ":0) is not part of wallet."
                       : "error -8: txid must be of length 64 (not " + std::to_string(pasted.text.size()) +
                             ", for " + named + ")");
        for (const auto& [outcome, expected] : outcomes) {
            EXPECT_EQ(outcome, expected);
            // Compared with the key itself and not with the pasted text, so a stray character
            // cannot hide a piece of the key. An empty result means that no piece was found.
            EXPECT_EQ(test::LeakedPiece(outcome, pasted.key), "") << outcome;
        }
    }
    EXPECT_EQ(WalletTxCount(), before);
}

TEST_F(SendCommands, AFailedRecordWriteIsAMiscellaneousError)
{
    const std::string to{OtherAddress()};
    m_node.Seed().File().Db().fail_writes = true;
    // One whole coin with the fee taken from it: no change address is
    // needed, so the record write is the first to fail.
    EXPECT_EQ(Outcome("sendtoaddress", "[\"" + to + "\", 5, null, null, true]"),
              "error -1: CommitTransaction: Wallet db error, transaction commit failed: the wallet file " +
                  m_node.Wallet().Database().FilePath() +
                  " could not be written; if its disk is full, free space on it and try again");
    // Restored so that nothing written while the fixture is taken down fails because of this test.
    m_node.Seed().File().Db().fail_writes = false;
}

TEST_F(SendCommands, WalletsThatCannotSignForThemselves)
{
    SpendingNode& node{m_node};
    const std::string to{OtherAddress()};
    // The flags are tried alone and together. When both are set the external signer message wins,
    // because it tells the user which command to use instead.
    for (const auto& [flags, message] : std::vector<std::pair<uint64_t, std::string>>{
             {WALLET_FLAG_DISABLE_PRIVATE_KEYS, "error -4: Error: Private keys are disabled for this wallet"},
             {WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_EXTERNAL_SIGNER,
              "error -4: Error: sendtoaddress and sendmany are not supported for wallets with external "
              "signers; "
              "use send instead"},
             {WALLET_FLAG_EXTERNAL_SIGNER, "error -4: Error: sendtoaddress and sendmany are not supported "
                                           "for wallets with external signers; "
                                           "use send instead"}}) {
        // The flags are part of the name, so each case gets a wallet of its own.
        WalletFile file{"watch" + std::to_string(flags), &node.Chain()};
        file.Wallet().LoadWalletFlags(WALLET_FLAG_DESCRIPTORS | flags);
        const CBlockIndex* tip{node.Node().Tip()};
        file.Wallet().SetLastBlockProcessedInMemory(tip->nHeight, tip->GetBlockHash());
        std::vector<CRecipient> recipients{{ParseDestination(to), COIN, false}};
        // SendToRecipients is called directly here, without the command handler around it, so the
        // test takes the wallet mutex itself.
        LockGuard lock{file.Wallet().m_wallet_mutex};
        EXPECT_EQ(RpcOutcome([&] {
                      SendToRecipients(file.Wallet(), CCoinControl{}, recipients, std::nullopt, std::nullopt,
                                       false);
                  }),
                  message);
    }
}

TEST(SendHelp, CaptionsArgumentsAndResults)
{
    SelectNetwork();
    const std::string send{WalletCommandHelp("sendtoaddress")};
    // Looks for fragments and not the whole text, so unrelated wording can change freely. The
    // usage line matters most: it fixes the order of the positional arguments that the tests above
    // depend on.
    for (const std::string& part :
         {std::string{"sendtoaddress \"address\" amount ( \"comment\" \"comment_to\" subtractfeefromamount "
                      "replaceable conf_target \"estimate_mode\" avoid_reuse fee_rate verbose )"},
          std::string{"Send an amount to a given address.\nRequires wallet passphrase to be set with "
                      "walletpassphrase call if wallet is encrypted.\n"},
          std::string{"\nSend 0.1 KZQ\n"},
          std::string{
              "\nSend 0.1 KZQ with a fee rate of 1.1 pel/vB, subtract fee from amount, VIP125-replaceable, "
              "using positional arguments\n"},
          std::string{"\nSend 0.5 KZQ with a fee rate of 25 pel/vB using named arguments\n"},
          std::string{"if verbose is not set or set to false"}, std::string{"\"fee_reason\""}}) {
        EXPECT_NE(send.find(part), std::string::npos) << part << "\n" << send;
    }
    const std::string many{WalletCommandHelp("sendmany")};
    // The usage line here has no avoid_reuse, which puts fee_rate and verbose one place earlier
    // than the order alone of sendtoaddress would suggest.
    for (const std::string& part :
         {std::string{"\"\" ) {\"address\":amount,...} ( minconf \"comment\" [\"address\",...] "
                      "replaceable conf_target \"estimate_mode\" fee_rate verbose )"},
          std::string{
              "(string) The transaction id for the send. Only 1 transaction is created regardless of\n"},
          std::string{"Result (if verbose is set to true):\n"},
          std::string{"\nSend two amounts to two different addresses, subtract fee from amount:\n"}}) {
        EXPECT_NE(many.find(part), std::string::npos) << part << "\n" << many;
    }
}

} // namespace
