/*
 * Checks how a transaction with missing inputs gets funded, both through the fundrawtransaction
 * command and by calling FundTransaction directly. The fixture gives the seed wallet three coins
 * and builds sketches that pay a second wallet. Command tests send a sketch as hex, decode the
 * answer and compare it with the sketch. Option tests instead pass an empty transaction to the
 * engine, so that reading the options ends at the missing-output error and leaves a CCoinControl
 * to inspect. Failures are compared as text made of an error code and message, which pins the
 * wording as well as the order of the checks.
 */
#include <wallet/rpc/fund.h>

#include <common/keys/key_io.h>
#include <common/policy/policy.h>
#include <consensus/amount/moneystr.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/private_key_texts.h>
#include <test/fixtures/wallet_rpc_spend_node.h>
#include <util/threads/sync.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/rpc/wallet.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

std::string Hex(const CScript& script) { return BytesToHex(std::span<const uint8_t>{script.data(), script.size()}); }

class FundingTest : public WalletRpcSpendTest
{
protected:
    // The order of the amounts matters: several tests name output 0 of this transaction as their
    // input and count on its 50000000 to cover what their sketch pays.
    FundingTest()
    {
        m_funding = m_spend.Fund(m_spend.Seed(), {50000000, 30000000, 20000000});
        m_to = m_spend.Other().NewAddress();
    }

    //! A transaction without inputs paying `amounts` to the other wallet.
    CMutableTransaction Sketch(const std::vector<CAmount>& amounts)
    {
        CMutableTransaction tx;
        // Each output gets a fresh address, so two outputs of one sketch differ in script even
        // when their amounts are equal, and a swapped order would show in a comparison.
        for (CAmount amount : amounts)
            tx.vout.emplace_back(amount, ScriptForDestination(m_spend.Other().NewAddress()));
        return tx;
    }
    static std::string HexOf(const CMutableTransaction& tx) { return TransactionToHex(CTransaction{tx}); }
    UniValue FundRaw(const CMutableTransaction& tx, const std::string& rest = "")
    {
        // `rest` is pasted as it stands behind the hex text and inside the array, so it must be
        // empty or begin with a comma. For example, ",null,false" leaves the options null and sets
        // iswitness to false.
        return Call("fundrawtransaction", "[\"" + HexOf(tx) + "\"" + rest + "]");
    }
    // Drops the funded transaction and keeps the outcome text: "ok" on success, otherwise "error",
    // the code and the message. Tests that need the result call FundRaw instead.
    std::string FundRawOutcome(const CMutableTransaction& tx, const std::string& rest = "")
    {
        return RpcOutcome([&] { FundRaw(tx, rest); });
    }
    //! The engine over `options` with no recipients: every option is read
    //! into `coin_control`, and the call ends at the recipient check.
    std::string ReadOptions(const std::string& options, CCoinControl& coin_control,
                            const CMutableTransaction& tx = {})
    {
        // With a transaction that has no outputs, an outcome equal to NO_OUTPUT means that the
        // options passed their checks. An error in an option shows up in place of it, because the
        // recipient check comes later.
        return RpcOutcome([&] {
            FundTransaction(Wallet(), tx, {}, JsonValue(options), coin_control, /*override_min_fee=*/true);
        });
    }
    //! The sum of the values of the coins `tx` spends (all the wallet's).
    CAmount InputValue(const CMutableTransaction& tx)
    {
        CAmount total{0};
        // The wallet's transactions are looked up under its mutex, which is held for the whole
        // loop because the pointers from GetWalletTx are read inside it.
        LockGuard lock{Wallet().m_wallet_mutex};
        for (const CTxIn& in : tx.vin) {
            const CWalletTx* wtx{Wallet().GetWalletTx(in.prevout.hash)};
            // EXPECT does not stop the function, so the test below it still has to guard the
            // dereference. An unknown input is reported as a failure and adds nothing to the sum.
            EXPECT_NE(wtx, nullptr);
            if (wtx) total += wtx->GetTx()->vout[in.prevout.n].nValue;
        }
        return total;
    }
    static CAmount OutputValue(const CMutableTransaction& tx)
    {
        CAmount total{0};
        for (const CTxOut& out : tx.vout)
            total += out.nValue;
        return total;
    }

    // Its outputs are the coins the wallet can spend; tests refer to them by this hash and an
    // output index.
    CTransactionRef m_funding;
    CTxDestination m_to;
    // The outcome ReadOptions gives when the options were accepted, and also what the command
    // answers for a transaction without outputs.
    static constexpr const char* NO_OUTPUT{"error -8: TX must have at least one output"};
};

TEST_F(FundingTest, KeepsTheOutputsAndAddsInputsAndOneChangeOutputAtTheRate)
{
    // The two payments come to 15000000, less than the 50000000 coin alone, so a change output is
    // expected beside them.
    const CMutableTransaction sketch{Sketch({10000000, 5000000})};
    const UniValue result{FundRaw(sketch, ",{\"fee_rate\":10}")};
    EXPECT_EQ(result.member_names(), (std::vector<std::string>{"hex", "fee", "changepos"}));
    const CMutableTransaction funded{DecodeTx(result["hex"].get_str())};
    ASSERT_EQ(funded.vout.size(), 3u);
    const int changepos{result["changepos"].read_int<int>()};
    ASSERT_GE(changepos, 0);
    // Taking the change output out must leave the sketch's outputs with the same order, scripts
    // and amounts. This also shows that the fee came out of the change and not out of a payment.
    // The bound check on changepos has to come first, since -1 would make the erase invalid.
    std::vector<CTxOut> kept{funded.vout};
    kept.erase(kept.begin() + changepos);
    EXPECT_EQ(kept, sketch.vout);
    ASSERT_FALSE(funded.vin.empty());
    // Funding does not sign: the inputs come back with neither a script nor a witness.
    for (const CTxIn& in : funded.vin)
        EXPECT_TRUE(in.scriptSig.empty() && in.scriptWitness.IsNull());

    // The fee is worked out from the coins and outputs themselves, so the reported figure is
    // checked against an independent one.
    const CAmount fee{InputValue(funded) - OutputValue(funded)};
    EXPECT_EQ(ParseAmount(result["fee"].to_json()), std::optional<CAmount>{fee});
    const std::string fee_text{result["fee"].to_json()};
    // The fee is written with eight decimals: the point and the eight digits make 9 characters. In
    // "0.00001410" the size is 10 and the point is at 1, which gives 9.
    EXPECT_EQ(fee_text.size() - fee_text.find('.'), 9u) << fee_text;

    // The fee pays 10 pel/vB for the signed size, which the wallet estimates
    // with signatures of the largest size.
    const UniValue signed_result{Call("signrawtransactionwithwallet", "[\"" + result["hex"].get_str() + "\"]")};
    ASSERT_TRUE(signed_result["complete"].read_bool());
    const CTransaction signed_tx{DecodeTx(signed_result["hex"].get_str())};
    const int64_t vsize{TransactionVirtualSize(signed_tx, 0, 0)};
    EXPECT_GE(fee, vsize * 10);
    // The upper bound leaves one virtual byte per input for signatures that turn out smaller than
    // estimated. With a signed size of 200 and one input, the fee has to lie between 2000 and
    // 2010.
    EXPECT_LE(fee, (vsize + static_cast<int64_t>(funded.vin.size())) * 10) << vsize;
    // Handing the signed transaction to the node shows that the funded result is spendable as well
    // as well formed.
    EXPECT_TRUE(m_spend.Accept(MakeTransactionRef(signed_tx)));
}

TEST_F(FundingTest, ChangePositionAndItsBounds)
{
    // One payment leaves two places for the change, 0 before it and 1 after it. The values 2 and
    // -1 are the nearest ones outside that range.
    const CMutableTransaction sketch{Sketch({10000000})};
    for (const char* key : {"changePosition", "change_position"}) {
        const UniValue last{FundRaw(sketch, std::string{",{\""} + key + "\":1}")};
        EXPECT_EQ(last["changepos"].read_int<int>(), 1) << key;
        const UniValue first{FundRaw(sketch, std::string{",{\""} + key + "\":0}")};
        EXPECT_EQ(first["changepos"].read_int<int>(), 0);
        // Change at 0 pushes the payment to index 1 without altering it.
        EXPECT_EQ(DecodeTx(first["hex"].get_str()).vout[1], sketch.vout[0]);
        EXPECT_EQ(FundRawOutcome(sketch, std::string{",{\""} + key + "\":2}"),
                  "error -8: changePosition out of bounds");
        EXPECT_EQ(FundRawOutcome(sketch, std::string{",{\""} + key + "\":-1}"),
                  "error -8: changePosition out of bounds");
    }
    // The snake-case key wins over the camel-case one.
    EXPECT_EQ(FundRaw(sketch, ",{\"changePosition\":5,\"change_position\":1}")["changepos"].read_int<int>(), 1);
}

TEST_F(FundingTest, WithoutChangeTheResultSaysMinusOne)
{
    // Everything but the fee goes to the one output, which pays the fee.
    const CMutableTransaction sketch{Sketch({50000000})};
    CMutableTransaction with_input{sketch};
    // The preset coin is worth exactly the one payment, and add_inputs is false, so no other coin
    // can join. Taking the fee from the output is what makes the sum work out with nothing left
    // over for change.
    with_input.vin.emplace_back(COutPoint{m_funding->GetHash(), 0});
    const UniValue result{FundRaw(with_input, ",{\"add_inputs\":false,\"subtractFeeFromOutputs\":[0]}")};
    EXPECT_EQ(result["changepos"].read_int<int>(), -1);
    const CMutableTransaction funded{DecodeTx(result["hex"].get_str())};
    ASSERT_EQ(funded.vout.size(), 1u);
    ASSERT_EQ(funded.vin.size(), 1u);
    // If the fee text failed to parse, value_or(-1) would make the expected amount 50000001, more
    // than the coin holds, and the comparison would fail.
    EXPECT_EQ(funded.vout[0].nValue, 50000000 - ParseAmount(result["fee"].to_json()).value_or(-1));
}

TEST_F(FundingTest, SubtractFeePositionsAreCheckedAgainstTheOutputs)
{
    const CMutableTransaction sketch{Sketch({10000000, 5000000})};
    struct Case
    {
        std::string options, outcome;
    };
    // The sketch has outputs 0 and 1, so 2 is the first position past the end. Entries may be
    // numbers or text, and text that matches no output is refused by name.
    const std::vector<Case> cases{
        {"{\"subtractFeeFromOutputs\":[0,0]}",
         "error -8: Invalid parameter 'subtract fee from output', duplicated position: 0"},
        {"{\"subtractFeeFromOutputs\":[2]}",
         "error -8: Invalid parameter 'subtract fee from output', position too large: 2"},
        {"{\"subtractFeeFromOutputs\":[\"dummy\"]}", "ok"},
        {"{\"subtractFeeFromOutputs\":[\"other\"]}",
         "error -8: Invalid parameter 'subtract fee from output', destination other not found in tx outputs"},
        // Read only by send.
        {"{\"subtract_fee_from_outputs\":[5]}", "ok"},
    };
    // Every case starts from the same sketch, as funding works on a decoded copy of its hex and
    // leaves the sketch alone.
    for (const Case& c : cases) {
        EXPECT_EQ(FundRawOutcome(sketch, "," + c.options), c.outcome) << c.options;
    }
    // "dummy" names the first output, which then pays the fee.
    const UniValue result{FundRaw(sketch, ",{\"subtractFeeFromOutputs\":[\"dummy\"],\"changePosition\":2}")};
    const CMutableTransaction funded{DecodeTx(result["hex"].get_str())};
    // The first output shrinks by the whole fee while the second keeps its amount, so the fee is
    // not shared between them.
    EXPECT_EQ(funded.vout[0].nValue, 10000000 - ParseAmount(result["fee"].to_json()).value_or(-1));
    EXPECT_EQ(funded.vout[1].nValue, 5000000);
}

TEST_F(FundingTest, DecodingAndOutputChecks)
{
    EXPECT_EQ(Outcome("fundrawtransaction", "[\"zz\"]"), "error -22: TX decode failed");
    // No outputs at all: decoded, then refused after the options.
    CMutableTransaction no_outputs;
    // The input gives the transaction something to encode, so that the refusal comes from the lack
    // of outputs and not from the decoding.
    no_outputs.vin.emplace_back(COutPoint{m_funding->GetHash(), 0});
    EXPECT_EQ(FundRawOutcome(no_outputs), NO_OUTPUT);

    // An input with a witness forces the witness encoding.
    CMutableTransaction witness{Sketch({10000000})};
    witness.vin.emplace_back(COutPoint{m_funding->GetHash(), 0});
    // The content of the witness does not matter; a non-empty stack is enough to change how the
    // transaction is serialized.
    witness.vin[0].scriptWitness.stack.push_back({1, 2, 3});
    // With iswitness set to false, the bytes are read in the form without witnesses and do not
    // parse. Setting it to true works, and so does leaving it out. The 50000000 input covers the
    // 10000000 payment, so add_inputs can stay false in the two calls that succeed.
    EXPECT_EQ(FundRawOutcome(witness, ",null,false"), "error -22: TX decode failed");
    EXPECT_EQ(FundRawOutcome(witness, ",{\"add_inputs\":false},true"), "ok");
    EXPECT_EQ(FundRawOutcome(witness, ",{\"add_inputs\":false}"), "ok");

    // A data carrier output travels unchanged.
    CMutableTransaction data{Sketch({10000000})};
    data.vout.emplace_back(0, CScript{} << OP_RETURN << std::vector<unsigned char>{0xde, 0xad});
    // The change goes to index 2 so that the data output can be found at index 1, where the sketch
    // had it.
    const CMutableTransaction funded{DecodeTx(FundRaw(data, ",{\"changePosition\":2}")["hex"].get_str())};
    ASSERT_EQ(funded.vout.size(), 3u);
    EXPECT_EQ(funded.vout[1], data.vout[1]);
}

TEST_F(FundingTest, AddInputsFalseWithoutInputsFailsInTheWallet)
{
    // The options are valid here; what fails is the funding, since the sketch brings no coin and
    // none may be added. The code -4 marks that, while the rest of the message is left open by
    // comparing the prefix alone.
    const std::string outcome{FundRawOutcome(Sketch({10000000}), ",{\"add_inputs\":false}")};
    EXPECT_EQ(outcome.rfind("error -4: ", 0), 0u) << outcome;
}

TEST_F(FundingTest, LockUnspentsLocksTheChosenCoinsInMemory)
{
    for (const char* key : {"lockUnspents", "lock_unspents"}) {
        const UniValue result{FundRaw(Sketch({10000000}), std::string{",{\""} + key + "\":true}")};
        const CMutableTransaction funded{DecodeTx(result["hex"].get_str())};
        // The mutex is taken after the funding call and released at the end of the pass, so the
        // next call starts without this thread holding it.
        LockGuard lock{Wallet().m_wallet_mutex};
        for (const CTxIn& in : funded.vin) {
            EXPECT_TRUE(Wallet().IsCoinLocked(in.prevout)) << key;
        }
        // The locks are cleared so that the second spelling and the final check start from
        // unlocked coins. A lock seen later then comes from the call being checked.
        Wallet().ReleaseAllLockedCoins();
    }
    // Without the option the chosen coins stay unlocked, so a later call may pick them again.
    const CMutableTransaction funded{DecodeTx(FundRaw(Sketch({10000000}))["hex"].get_str())};
    LockGuard lock{Wallet().m_wallet_mutex};
    EXPECT_FALSE(Wallet().IsCoinLocked(funded.vin[0].prevout));
}

TEST_F(FundingTest, OptionErrorsInTheOrderTheChecksRun)
{
    const std::string address{FormatDestination(m_to)};
    struct Case
    {
        std::string options, outcome;
    };
    // Where a case holds two faults, the expected text shows which check runs first. With a text
    // minconf and a numeric changeAddress, the error names changeAddress. The weight limits are
    // tried one step outside: 41 * 4 + 1 = 165 is the lowest weight allowed, so 164 fails, and
    // 400001 fails against the maximum of 400000.
    const std::vector<Case> cases{
        {"{\"add_inputs\":1}", "error -3: JSON value of type number for field add_inputs is not of expected type bool"},
        // Checked in byte order: "changeAddress" before "minconf".
        {"{\"minconf\":\"x\",\"changeAddress\":5}",
         "error -3: JSON value of type number for field changeAddress is not of expected type string"},
        {"{\"bogus\":1,\"minconf\":1}", "error -3: Unexpected key bogus"},
        {"{\"add_inputs\":null}", "error -3: JSON value of type null is not of expected type bool"},
        {"{\"changeAddress\":\"nonsense\"}", "error -5: Change address must be a valid zarnock address"},
        {"{\"change_type\":\"bech32\",\"changeAddress\":\"" + address + "\"}",
         "error -8: Cannot specify both change address and address type options"},
        {"{\"change_type\":\"bech32\",\"change_address\":\"" + address + "\"}",
         "error -8: Cannot specify both change address and address type options"},
        {"{\"change_type\":\"segwit\"}", "error -5: Unknown change type 'segwit'"},
        {"{\"feeRate\":0.0001,\"fee_rate\":1}", "error -8: Cannot specify both fee_rate (pel/vB) and feeRate (KZQ/kvB)"},
        {"{\"feeRate\":0.0001,\"conf_target\":2}",
         "error -8: Cannot specify both conf_target and feeRate. Please provide either a confirmation target in "
         "blocks for automatic fee estimation, or an explicit fee rate."},
        {"{\"feeRate\":0.0001,\"estimate_mode\":\"unset\"}", "error -8: Cannot specify both estimate_mode and feeRate"},
        {"{\"feeRate\":\"x\"}", "error -3: Invalid amount"},
        {"{\"minconf\":-1}", "error -8: Negative minconf"},
        {"{\"minconf\":6,\"maxconf\":3}", "error -8: maxconf can't be lower than minconf: 3 < 6"},
        {"{\"fee_rate\":1,\"conf_target\":2}",
         "error -8: Cannot specify both conf_target and fee_rate. Please provide either a confirmation target in "
         "blocks for automatic fee estimation, or an explicit fee rate."},
        {"{\"solving_data\":{\"pubkeys\":[\"02\"]}}", "error -5: Pubkey '02' must have a length of either 33 or 65 bytes"},
        {"{\"solving_data\":{\"scripts\":[\"0q\"]}}", "error -5: '0q' is not hex"},
        {"{\"solving_data\":{\"scripts\":[\"\"]}}", "error -5: '' is not hex"},
        {"{\"solving_data\":{\"descriptors\":[\"raw(51)\"]}}",
         "error -8: Unable to parse descriptor 'raw(51)': Missing checksum"},
        {"{\"input_weights\":[{\"txid\":\"" + m_funding->GetHash().HexText() + "\",\"weight\":200}]}",
         "error -8: Invalid parameter, missing vout key"},
        {"{\"input_weights\":[{\"txid\":\"" + m_funding->GetHash().HexText() + "\",\"vout\":-1,\"weight\":200}]}",
         "error -8: Invalid parameter, vout cannot be negative"},
        {"{\"input_weights\":[{\"txid\":\"" + m_funding->GetHash().HexText() + "\",\"vout\":0}]}",
         "error -8: Invalid parameter, missing weight key"},
        {"{\"input_weights\":[{\"txid\":\"" + m_funding->GetHash().HexText() + "\",\"vout\":0,\"weight\":164}]}",
         "error -8: Invalid parameter, weight cannot be less than 165 (41 bytes (size of outpoint + sequence + empty "
         "scriptSig) * 4 (witness scaling factor)) + 1 (empty witness)"},
        {"{\"input_weights\":[{\"txid\":\"" + m_funding->GetHash().HexText() + "\",\"vout\":0,\"weight\":400001}]}",
         "error -8: Invalid parameter, weight cannot be greater than the maximum standard tx weight of 400000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FundRawOutcome(Sketch({10000000}), "," + c.options), c.outcome) << c.options;
    }
}

// A private key of each form, as is and after a stray character, given as
// the change type or as the name of an option: the error names it by its
// length and holds no piece of it.
TEST_F(FundingTest, APrivateKeyAsAChangeTypeOrOptionNameIsNamedByItsLength)
{
    // Two places could echo pasted text: the message about an unknown change type and the one
    // about an unexpected key. Both have to use the form that gives the length.
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        SCOPED_TRACE(pasted.name);
        // Writing the text through UniValue adds the quotes and escapes it, so the same string can
        // serve as a JSON value in one call and as a key in the other.
        const std::string text{UniValue{pasted.text}.to_json()};
        const std::string named{test::NamedByLength(pasted.text)};
        const std::vector<std::pair<std::string, std::string>> outcomes{
            {FundRawOutcome(Sketch({10000000}), ",{\"change_type\":" + text + "}"),
             "error -5: Unknown change type " + named},
            {FundRawOutcome(Sketch({10000000}), ",{" + text + ":1}"), "error -3: Unexpected key " + named},
        };
        // The helper returns a description of what went wrong, so an empty string is a pass.
        EXPECT_EQ(test::UnexpectedOutcomes(outcomes, pasted.key), "");
    }
    // Short near misses of 8 and 10 characters are still quoted, which keeps the message useful
    // for a typing error. The last text, of 33 characters, is named by its length although it
    // holds no key.
    EXPECT_EQ(FundRawOutcome(Sketch({10000000}), ",{\"change_type\":\"bech32m2\"}"),
              "error -5: Unknown change type 'bech32m2'");
    EXPECT_EQ(FundRawOutcome(Sketch({10000000}), ",{\"change_type\":\"p2sh-segwi\"}"),
              "error -5: Unknown change type 'p2sh-segwi'");
    EXPECT_EQ(FundRawOutcome(Sketch({10000000}), ",{\"change_type\":\"p2sh-segwit-bech32-bech32m-legacy\"}"),
              "error -5: Unknown change type <33 characters>");
}

TEST_F(FundingTest, OptionsLandInTheCoinControl)
{
    const std::string address{FormatDestination(m_to)};
    CCoinControl cc;
    // Both spellings of the change address are given with different addresses, and the snake-case
    // one has to win. The keys without a check below, such as psbt and locktime, are there to show
    // that they are accepted: an unexpected key would have ended the read with its own error.
    EXPECT_EQ(ReadOptions("{\"changeAddress\":\"" + FormatDestination(m_spend.Seed().NewAddress()) +
                              "\",\"change_address\":\"" + address +
                              "\",\"add_inputs\":false,\"include_unsafe\":true,\"feeRate\":0.0001,"
                              "\"replaceable\":false,\"minconf\":2,\"maxconf\":5,\"max_tx_weight\":100000,"
                              "\"includeWatching\":true,\"psbt\":true,\"locktime\":3}",
                          cc),
              NO_OUTPUT);
    EXPECT_EQ(cc.m_change_dest, m_to);
    EXPECT_FALSE(cc.m_add_inputs);
    EXPECT_TRUE(cc.m_include_unsafe);
    // ASSERT ends the test when no rate was set, since the next line dereferences the optional.
    ASSERT_TRUE(cc.m_fee_rate);
    // A feeRate of 0.0001 per 1000 virtual bytes is 10000 of the smallest units per 1000, the same
    // rate as a fee_rate of 10.
    EXPECT_EQ(*cc.m_fee_rate, CFeeRate(10000, 1000));
    EXPECT_TRUE(cc.m_fee_rate_forced);
    EXPECT_EQ(cc.m_replaceable, std::optional<bool>{false});
    EXPECT_EQ(cc.m_min_conf, 2);
    EXPECT_EQ(cc.m_max_conf, 5);
    EXPECT_EQ(cc.m_max_weight, std::optional<int32_t>{100000});

    CCoinControl typed;
    EXPECT_EQ(ReadOptions("{\"change_type\":\"bech32m\",\"maxconf\":0}", typed), NO_OUTPUT);
    EXPECT_EQ(typed.m_change_output_type, std::optional<OutputType>{OutputType::BECH32M});
    // Zero counts as a given maximum and is stored as such; it is not treated as a missing option.
    EXPECT_EQ(typed.m_max_conf, 0);

    // Null options: nothing is read and the coin control keeps its values.
    CCoinControl untouched;
    untouched.m_add_inputs = false;
    EXPECT_EQ(ReadOptions("null", untouched), NO_OUTPUT);
    EXPECT_FALSE(untouched.m_add_inputs);
    EXPECT_FALSE(untouched.m_fee_rate);
    EXPECT_FALSE(untouched.m_max_weight);
}

TEST_F(FundingTest, VersionThreeTransactionsAreCappedAtTheirWeight)
{
    CMutableTransaction v3;
    v3.version = 3;
    struct Case
    {
        std::string options;
        int32_t weight;
    };
    // The smaller of the two limits applies to version 3. A request for 100000 is cut down to
    // 40000, a request for 30000 stays, and with null options the cap of 40000 is still set.
    for (const Case& c : std::vector<Case>{{"null", 40000}, {"{\"max_tx_weight\":100000}", 40000},
                                           {"{\"max_tx_weight\":30000}", 30000}}) {
        CCoinControl cc;
        EXPECT_EQ(ReadOptions(c.options, cc, v3), NO_OUTPUT);
        EXPECT_EQ(cc.m_max_weight, std::optional<int32_t>{c.weight}) << c.options;
    }
    // A transaction of the default version gets no limit when the options name none, which shows
    // that the cap above comes from the version.
    CCoinControl v2;
    EXPECT_EQ(ReadOptions("{}", v2), NO_OUTPUT);
    EXPECT_FALSE(v2.m_max_weight);
}

TEST_F(FundingTest, InputWeightsAtTheBoundsBecomePresetInputs)
{
    const COutPoint spent{m_funding->GetHash(), 0};
    // This outpoint does not belong to a wallet transaction, and the transaction passed to the
    // engine has no inputs. The weight is stored by outpoint alone, so neither is needed for it to
    // become a preset input.
    const COutPoint unspent{Txid::FromUint256(uint256::ONE), 3};
    CCoinControl cc;
    EXPECT_EQ(ReadOptions("{\"input_weights\":[{\"txid\":\"" + spent.hash.HexText() +
                              "\",\"vout\":0,\"weight\":165},{\"txid\":\"" + unspent.hash.HexText() +
                              "\",\"vout\":3,\"weight\":400000}]}",
                          cc),
              NO_OUTPUT);
    // Both limits are inclusive: 165 and 400000 are stored unchanged, while 164 and 400001 are
    // refused in the option error cases.
    EXPECT_EQ(cc.GetPresetWeight(spent), std::optional<int64_t>{165});
    EXPECT_EQ(cc.GetPresetWeight(unspent), std::optional<int64_t>{400000});
    EXPECT_TRUE(cc.IsPreset(unspent));
}

TEST_F(FundingTest, SolvingDataFillsTheExternalProvider)
{
    const CKey key{CKey::GenerateRandom(true)};
    const CPubKey pubkey{key.DerivePubKey()};
    // This script is not sent to the engine. It is looked up later to show that giving a public
    // key also registers the witness script that pays to it.
    const CScript p2wpkh{ScriptForDestination(WitnessV0KeyHash{pubkey})};
    const CScript script{CScript{} << OP_2 << OP_EQUAL};
    // A second key, used in the descriptor alone, so that finding it proves that the descriptor
    // was expanded and not that the pubkeys list was read.
    const CPubKey desc_key{CKey::GenerateRandom(true).DerivePubKey()};
    // A checksummed descriptor, made by the parser itself.
    FlatSigningProvider unused;
    std::string error;
    // The checksum is not required here because the text is still bare. ToString then writes the
    // form with a checksum, which the option insists on.
    const auto parsed{ParseDescriptorString("pkh(" + BytesToHex(std::span{desc_key.begin(), desc_key.size()}) + ")",
                                            unused, error, /*require_checksum=*/false)};
    ASSERT_EQ(parsed.size(), 1u) << error;

    CCoinControl cc;
    EXPECT_EQ(ReadOptions("{\"solving_data\":{\"pubkeys\":[\"" + BytesToHex(std::span{pubkey.begin(), pubkey.size()}) +
                              "\"],\"scripts\":[\"" + Hex(script) + "\"],\"descriptors\":[\"" + parsed[0]->ToString() +
                              "\"]}}",
                          cc),
              NO_OUTPUT);
    // These lookups fill their second argument, so `looked` is overwritten by the second script
    // lookup and has to be compared after each one.
    CPubKey found;
    EXPECT_TRUE(cc.m_solving_data.LookupPubKey(pubkey.ComputeKeyID(), found));
    EXPECT_EQ(found, pubkey);
    CScript looked;
    EXPECT_TRUE(cc.m_solving_data.LookupScript(ScriptIdFromScript(p2wpkh), looked));
    EXPECT_EQ(looked, p2wpkh);
    EXPECT_TRUE(cc.m_solving_data.LookupScript(ScriptIdFromScript(script), looked));
    EXPECT_EQ(looked, script);
    EXPECT_TRUE(cc.m_solving_data.LookupPubKey(desc_key.ComputeKeyID(), found));
}

TEST_F(FundingTest, AnUnparsableDescriptorNeverEchoesItsPrivateKey)
{
    const CKey key{CKey::GenerateRandom(true)};
    const std::string wif{FormatSecret(key)};
    const std::string xprv{WalletFile::SeedKeyText(3)};
    // The descriptor is named by its length, whatever comes before the key
    // (a no-break space, a zero-width space) and whatever the parser says.
    const std::string nbsp{"\xc2\xa0"};
    const std::string zwsp{"\xe2\x80\x8b"};
    // The missing checksum is reported before bad characters: the text with a no-break space fails
    // for its checksum when it has no '#', and for its characters once one is added.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"wpkh(" + wif + ")", "Missing checksum"},
        {"wpkh(" + xprv + "/0/*)", "Missing checksum"},
        {"wpkh(" + nbsp + wif + ")", "Missing checksum"},
        {"wpkh(" + zwsp + xprv + "/0/*)#abcdefgh", "Invalid characters in payload"},
        {nbsp + wif + "#abcdefgh", "Invalid characters in payload"},
        // The parser's own message names what it quotes the same way.
        {"foo(" + wif + ")#abcdefgh", "Provided checksum 'abcdefgh' does not match computed checksum"},
        {"wpkh(" + wif + "x)", "Missing checksum"},
        {"combo(" + wif + xprv + ")", "Missing checksum"},
        {"wsh(pk(" + xprv + "," + wif + "))", "Missing checksum"},
    };
    for (const auto& [descriptor, parser_error] : cases) {
        CCoinControl cc;
        const std::string outcome{
            ReadOptions("{\"solving_data\":{\"descriptors\":[\"" + descriptor + "\"]}}", cc)};
        // The number is size(), which counts bytes. The no-break space takes two, so "wpkh(", the
        // space, the key and ")" come to the key's length plus 8. Only the start of the outcome is
        // compared, as the parser may add more.
        const std::string expected{"error -8: Unable to parse descriptor <" +
                                   std::to_string(descriptor.size()) + " characters>: " + parser_error};
        EXPECT_EQ(outcome.rfind(expected, 0), 0u) << outcome;
        for (const std::string& secret : {wif, xprv}) {
            // A window of 12 characters slides over both keys, so even a fragment of that length
            // in the message fails the test. Writing the bound as i + 12 avoids an unsigned
            // subtraction that would wrap for a short text.
            for (size_t i = 0; i + 12 <= secret.size(); ++i)
                EXPECT_EQ(outcome.find(secret.substr(i, 12)), std::string::npos) << outcome;
        }
    }
    // A script entry that is not hex is named the same way.
    CCoinControl cc;
    EXPECT_EQ(ReadOptions("{\"solving_data\":{\"scripts\":[\"" + wif + "\"]}}", cc),
              "error -5: <" + std::to_string(wif.size()) + " characters> is not hex");
}

TEST_F(FundingTest, TheEngineRefusesASketchWithOutputs)
{
    CCoinControl cc;
    // FundTransaction takes the payments as a separate recipient list and requires a transaction
    // without outputs. Breaking that rule is a caller's mistake, so it trips an internal check,
    // which is reported with "check:" and not as an RPC error.
    const std::string outcome{ReadOptions("null", cc, Sketch({1000}))};
    EXPECT_EQ(outcome.rfind("check: Internal bug detected: tx.vout.empty()", 0), 0u) << outcome;
}

TEST_F(FundingTest, HelpShowsTheOwnKeysThenTheSharedOnes)
{
    const std::string help{WalletCommandHelp("fundrawtransaction")};
    EXPECT_EQ(help.rfind("fundrawtransaction \"hexstring\" ( options iswitness )\n", 0), 0u) << help;
    // The search starts at this heading so that names in the usage line or in the description
    // before it cannot match.
    size_t at{help.find("Named Arguments:")};
    ASSERT_NE(at, std::string::npos);
    for (const char* key : {"\nadd_inputs ", "\ninclude_unsafe ", "\nminconf ", "\nmaxconf ", "\nchangeAddress ",
                            "\nchangePosition ", "\nchange_type ", "\nincludeWatching ", "\nlockUnspents ",
                            "\nfee_rate ", "\nfeeRate ", "\nsubtractFeeFromOutputs ", "\ninput_weights ",
                            "\nmax_tx_weight ", "\nconf_target ", "\nestimate_mode ", "\nreplaceable ",
                            "\nsolving_data "}) {
        // Each search starts where the previous key was found, which makes this a test of order as
        // well as presence. The newline before the key and the space after it keep a longer name
        // or a mention inside a sentence from matching.
        const size_t next{help.find(key, at)};
        ASSERT_NE(next, std::string::npos) << key << help;
        at = next;
    }
    EXPECT_NE(help.find("Options are \"legacy\", \"p2sh-segwit\", \"bech32\", \"bech32m\"."), std::string::npos) << help;
    EXPECT_NE(help.find("\nCreate a transaction with no inputs\n> zarnock-cli createrawtransaction \"[]\" "
                        "\"{\\\"myaddress\\\":0.01}\"\n\nAdd sufficient unsigned inputs"),
              std::string::npos)
        << help;
}

} // namespace
