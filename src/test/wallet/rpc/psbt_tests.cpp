/*
 * Tests walletcreatefundedpsbt and walletprocesspsbt on a spending node with two wallets. The
 * fixture funds the main wallet with two known coins; the tests build PSBTs that pay the other
 * wallet, then decode the returned text or hand it to the processing command. Parameters are
 * mostly JSON text put together by hand, so their positions count: inputs, outputs, locktime,
 * options, vip32derivs, version, psbt_version. Refusals are compared as text that starts with the
 * error code.
 */
#include <wallet/rpc/wallet.h>

#include <common/script/psbt.h>
#include <common/script/psbt_transaction.h>
#include <test/fixtures/wallet_rpc_spend_node.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

// A failed decode is recorded as a test failure and an empty PSBT is returned, so the failed
// result is not dereferenced. Callers that index into inputs or outputs must assert the size
// first, because the test goes on after such a failure.
PartiallySignedTransaction Decode(const UniValue& psbt_text)
{
    util::Result<PartiallySignedTransaction> psbt{DecodePSBTFromBase64(psbt_text.get_str())};
    EXPECT_TRUE(psbt) << psbt_text.get_str();
    return psbt ? *psbt : PartiallySignedTransaction{};
}

class WalletPsbtTest : public WalletRpcSpendTest
{
protected:
    // Output 0 holds 0.5 KZQ and output 1 holds 0.3 KZQ, with 100,000,000 units to one KZQ. The
    // sufficiency of inputs in the tests below depends on these two amounts.
    WalletPsbtTest() { m_funding = m_spend.Fund(m_spend.Seed(), {50000000, 30000000}); }

    //! An outputs array paying `amount` KZQ to a fresh address of the other wallet.
    std::string PayOther(const std::string& amount = "0.1")
    {
        // The amount is inserted without quotes, so it arrives as a JSON number.
        return "[{\"" + NewAddressText(m_spend.Other()) + "\":" + amount + "}]";
    }
    UniValue Create(const std::string& params) { return Call("walletcreatefundedpsbt", params); }
    std::string CreateOutcome(const std::string& params) { return Outcome("walletcreatefundedpsbt", params); }
    // The extra text is placed just before the closing brace, so it has to begin with a comma, as
    // in ,"weight":164.
    std::string Input(uint32_t n, const std::string& extra = "")
    {
        return "{\"txid\":\"" + m_funding->GetHash().HexText() + "\",\"vout\":" + std::to_string(n) + extra + "}";
    }

    // Set in the constructor, so Input can refer to its outputs from the first line of a test.
    CTransactionRef m_funding;
};

TEST_F(WalletPsbtTest, CreatesAnUnsignedVersionTwoPsbtWithTheWalletsKnowledge)
{
    const UniValue result{Create("[[]," + PayOther() + "]")};
    EXPECT_EQ(result.member_names(), (std::vector<std::string>{"psbt", "fee", "changepos"}));
    const PartiallySignedTransaction psbt{Decode(result["psbt"])};
    EXPECT_EQ(psbt.GetVersion(), 2u);
    ASSERT_FALSE(psbt.inputs.empty());
    EXPECT_EQ(psbt.outputs.size(), 2u);
    // An index of 0 or more agrees with the second output being change.
    EXPECT_GE(result["changepos"].read_int<int>(), 0);
    // The inputs are unsigned but already carry the spent output and the key paths, which a signer
    // needs to find its keys and check amounts.
    for (const PSBTInput& input : psbt.inputs) {
        EXPECT_FALSE(PSBTInputHasSignatures(input));
        EXPECT_FALSE(input.m_witness_utxo.IsNull());
        EXPECT_FALSE(input.Details().m_vip32_keypaths.empty());
    }

    // The trailing values are locktime 0, null options, vip32derivs false, version 2 and
    // psbt_version 0. Two things change at once: the older format is used and the key paths are
    // left out.
    const PartiallySignedTransaction v0{Decode(Create("[[]," + PayOther() + ",0,null,false,2,0]")["psbt"])};
    EXPECT_EQ(v0.GetVersion(), 0u);
    for (const PSBTInput& input : v0.inputs)
        EXPECT_TRUE(input.Details().m_vip32_keypaths.empty());
    // 1 is refused although it lies between the two valid versions, so this is not a range check.
    for (const char* version : {"1", "3", "-2"}) {
        EXPECT_EQ(CreateOutcome("[[]," + PayOther() + ",0,null,true,2," + version + "]"),
                  "error -8: The PSBT version can only be 2 or 0")
            << version;
    }
}

TEST_F(WalletPsbtTest, GivenInputsAreNotToppedUpUnlessAsked)
{
    // Output 1 covers 0.2 KZQ and the fee by itself, so it must stay the only input although the
    // wallet also owns the 0.5 coin.
    const PartiallySignedTransaction only_given{Decode(Create("[[" + Input(1) + "]," + PayOther("0.2") + "]")["psbt"])};
    ASSERT_EQ(only_given.inputs.size(), 1u);
    EXPECT_EQ(only_given.inputs[0].GetOutPoint(), (COutPoint{m_funding->GetHash(), 1}));

    // 0.3 KZQ is not enough for 0.4: refused without add_inputs, topped up with it.
    const std::string outcome{CreateOutcome("[[" + Input(1) + "]," + PayOther("0.4") + "]")};
    EXPECT_EQ(outcome.rfind("error -4: ", 0), 0u) << outcome;
    // Adding the 0.5 coin brings the total to 0.8 KZQ, which covers 0.4 with both inputs.
    const PartiallySignedTransaction topped{
        Decode(Create("[[" + Input(1) + "]," + PayOther("0.4") + ",0,{\"add_inputs\":true}]")["psbt"])};
    EXPECT_EQ(topped.inputs.size(), 2u);
}

TEST_F(WalletPsbtTest, ArgumentChecks)
{
    struct Case
    {
        std::string params, outcome;
    };
    // Several rows sit right at a limit. Versions 0 and 4 lie just outside 1 to 3, and the last
    // row accepts 3. Weight 164 is 41 * 4, one short of the 165 that includes the empty witness.
    // Sequence 4294967295 is the final value and cannot signal replacement. Output positions count
    // from zero, so with one output position 1 is already too large. Even an empty input_weights
    // is refused, with or without given inputs.
    const std::vector<Case> cases{
        {"[[]," + PayOther() + ",0,null,true,0]", "error -8: Invalid parameter, version out of range(1~3)"},
        {"[[]," + PayOther() + ",0,null,true,4]", "error -8: Invalid parameter, version out of range(1~3)"},
        {"[[]," + PayOther() + ",-1]", "error -8: Invalid parameter, locktime out of range"},
        {"[[" + Input(0) + "]," + PayOther() + ",0,{\"input_weights\":[]}]",
         "error -8: Input weights should be specified in inputs rather than in options."},
        {"[[]," + PayOther() + ",0,{\"input_weights\":[]}]",
         "error -8: Input weights should be specified in inputs rather than in options."},
        {"[[" + Input(0, ",\"weight\":164") + "]," + PayOther() + "]",
         "error -8: Invalid parameter, weight cannot be less than 165 (41 bytes (size of outpoint + sequence + "
         "empty scriptSig) * 4 (witness scaling factor)) + 1 (empty witness)"},
        {"[[" + Input(0, ",\"sequence\":4294967295") + "]," + PayOther() + ",0,{\"replaceable\":true}]",
         "error -8: Invalid parameter combination: Sequence number(s) contradict replaceable option"},
        {"[[]," + PayOther() + ",0,{\"replaceable\":1}]", "error -3: JSON value of type number is not of expected type bool"},
        {"[[]," + PayOther() + ",0,{\"subtractFeeFromOutputs\":[1]}]",
         "error -8: Invalid parameter 'subtract fee from output', position too large: 1"},
        {"[[]," + PayOther() + ",0,{\"bogus\":1}]", "error -3: Unexpected key bogus"},
        {"[[],[]]", "error -8: TX must have at least one output"},
        {"[[]," + PayOther() + ",0,null,true,3]", "ok"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CreateOutcome(c.params), c.outcome) << c.params;
    }
}

TEST_F(WalletPsbtTest, ReplaceabilityFollowsTheWalletDefaultUnlessGiven)
{
    struct Case
    {
        bool wallet_rbf;
        std::string options;
        uint32_t sequence;
    };
    // 0xfffffffd is the highest sequence that signals replacement; 0xfffffffe does not signal it
    // but still lets the lock time take effect. The first two rows follow the wallet's setting,
    // and the last two set the option against it to show that the option wins.
    const std::vector<Case> cases{
        {true, "{}", 0xfffffffd},
        {false, "{}", 0xfffffffe},
        {false, "{\"replaceable\":true}", 0xfffffffd},
        {true, "{\"replaceable\":false}", 0xfffffffe},
    };
    for (const Case& c : cases) {
        // All cases share one wallet, so the setting is written anew on each turn.
        Wallet().m_wallet_rbf = c.wallet_rbf;
        const std::string params{"[[" + Input(0) + "]," + PayOther() + ",1," + c.options + "]"};
        const PartiallySignedTransaction psbt{Decode(Create(params)["psbt"])};
        ASSERT_EQ(psbt.inputs.size(), 1u);
        EXPECT_EQ(psbt.inputs[0].m_sequence, std::optional<uint32_t>{c.sequence}) << params;
    }
}

TEST_F(WalletPsbtTest, OutputsAsAnObjectAndOptionsAsNamedArguments)
{
    const std::string address{NewAddressText(m_spend.Other())};
    // Fixing the change at position 1 puts the payment at position 0, where 0.1 KZQ reads back as
    // 10,000,000 units.
    const PartiallySignedTransaction from_object{
        Decode(Create("[[],{\"" + address + "\":0.1},0,{\"changePosition\":1}]")["psbt"])};
    ASSERT_EQ(from_object.outputs.size(), 2u);
    EXPECT_EQ(from_object.outputs[0].m_amount, 10000000);

    // add_inputs as a top-level named argument acts as inside the options.
    UniValue named{UniValue::JOBJ};
    named.append_pair("inputs", JsonValue("[" + Input(1) + "]"));
    named.append_pair("outputs", JsonValue("[{\"" + address + "\":0.4}]"));
    named.append_pair("add_inputs", true);
    // Output 1 holds only 0.3 KZQ, so paying 0.4 with two inputs shows that the named argument
    // took effect.
    const PartiallySignedTransaction topped{Decode(CallWithParams("walletcreatefundedpsbt", named)["psbt"])};
    EXPECT_EQ(topped.inputs.size(), 2u);
}

TEST_F(WalletPsbtTest, ProcessingSignsFinalizesAndExtracts)
{
    // The test wallet has no minimum fee of its own: the rate is explicit.
    const UniValue created{Create("[[]," + PayOther() + ",0,{\"fee_rate\":2}]")};
    const UniValue processed{Call("walletprocesspsbt", "[\"" + created["psbt"].get_str() + "\"]")};
    EXPECT_EQ(processed.member_names(), (std::vector<std::string>{"psbt", "complete", "hex"}));
    EXPECT_TRUE(processed["complete"].read_bool());
    const PartiallySignedTransaction finished{Decode(processed["psbt"])};
    for (const PSBTInput& input : finished.inputs)
        EXPECT_TRUE(PSBTInputHasFinalData(input));
    const CMutableTransaction tx{DecodeTx(processed["hex"].get_str())};
    // Encoding the decoded transaction must give the same text, so nothing was lost in reading it.
    EXPECT_EQ(TransactionToHex(CTransaction{tx}), processed["hex"].get_str());
    // Acceptance by the node goes further than the complete flag: the signatures have to hold
    // there too.
    EXPECT_TRUE(m_spend.Accept(MakeTransactionRef(tx)));

    // Without signing or without finalizing nothing is complete.
    for (const std::string rest : {",false", ",true,null,true,false"}) {
        // The first variant turns signing off; the second signs but sets the last argument,
        // finalize, to false. Both start from the same unsigned text in created. An incomplete
        // result has no hex member, which reads as null.
        const UniValue partial{Call("walletprocesspsbt", "[\"" + created["psbt"].get_str() + "\"" + rest + "]")};
        EXPECT_FALSE(partial["complete"].read_bool()) << rest;
        EXPECT_TRUE(partial["hex"].is_null()) << rest;
        for (const PSBTInput& input : Decode(partial["psbt"]).inputs)
            EXPECT_FALSE(PSBTInputHasFinalData(input)) << rest;
    }
}

TEST_F(WalletPsbtTest, AnotherWalletsInputsStayIncomplete)
{
    const UniValue created{Create("[[]," + PayOther() + "]")};
    // The inputs belong to the main wallet and the other one has no keys for them. That is no
    // error: the PSBT comes back incomplete and without a transaction.
    const UniValue processed{Call("walletprocesspsbt", "[\"" + created["psbt"].get_str() + "\"]", OTHER_URI)};
    EXPECT_FALSE(processed["complete"].read_bool());
    EXPECT_TRUE(processed["hex"].is_null());
}

TEST_F(WalletPsbtTest, ProcessingErrors)
{
    const UniValue created{Create("[[]," + PayOther() + "]")};
    const std::string psbt{created["psbt"].get_str()};
    EXPECT_EQ(Outcome("walletprocesspsbt", "[\"not base64!\"]"), "error -22: TX decode failed invalid base64");
    // Signing is off in this call, yet the sighash name is still checked.
    EXPECT_EQ(Outcome("walletprocesspsbt", "[\"" + psbt + "\",false,\"BOGUS\"]"),
              "error -8: 'BOGUS' is not a valid sighash parameter.");

    const std::string text{"pass phrase"};
    // Encryption leaves the wallet locked. Signing then fails with -13, while the call with
    // signing off still answers, only without completing the PSBT.
    ASSERT_TRUE(Wallet().EncryptWallet(SecureString(text.begin(), text.end())));
    EXPECT_EQ(Outcome("walletprocesspsbt", "[\"" + psbt + "\"]"),
              "error -13: Error: Please enter the wallet passphrase with walletpassphrase first.");
    const UniValue public_only{Call("walletprocesspsbt", "[\"" + psbt + "\",false]")};
    EXPECT_FALSE(public_only["complete"].read_bool());
}

TEST_F(WalletPsbtTest, HelpOfBothCommands)
{
    const std::string create{WalletCommandHelp("walletcreatefundedpsbt")};
    EXPECT_EQ(create.rfind("walletcreatefundedpsbt ( [{\"txid\":\"hex\",\"vout\":n,\"sequence\":n,\"weight\":n},...] ) "
                           "[{\"address\":amount,...},{\"data\":\"hex\"},...] ( locktime options vip32derivs version "
                           "psbt_version )\n",
                           0),
              0u)
        << create;
    // Each search starts at the previous match, so the options must follow the heading in this
    // order. The line break before a key and the space after it keep it from matching inside other
    // words, and the assertion stops the loop before a failed search becomes the next start.
    size_t at{create.find("Named Arguments:")};
    for (const char* key : {"\nadd_inputs ", "\nmax_tx_weight ", "\nconf_target ", "\nestimate_mode ",
                            "\nreplaceable ", "\nsolving_data "}) {
        const size_t next{create.find(key, at)};
        ASSERT_NE(next, std::string::npos) << key << create;
        at = next;
    }
    EXPECT_NE(create.find("zarnock-cli -named walletcreatefundedpsbt outputs="), std::string::npos) << create;

    const std::string process{WalletCommandHelp("walletprocesspsbt")};
    // The fragment crosses a line break, so it also checks that argument 4 comes directly after
    // the last sighash type.
    EXPECT_NE(process.find("\"SINGLE|ANYONECANPAY\"\n4. vip32derivs"), std::string::npos) << process;
    EXPECT_NE(process.find("that we can sign for.\nRequires wallet passphrase"), std::string::npos);
}

} // namespace
