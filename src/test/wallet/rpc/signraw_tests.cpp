/*
 * Hands raw transactions to `signrawtransactionwithwallet` and inspects the witnesses and
 * per-input errors that come back. The fixture builds an unsigned transaction from a funding
 * output, encodes it as hex and appends further arguments as text; the reply's hex is decoded
 * again for the checks. Coins come from the node or, when it does not know them, from a `prevtxs`
 * element that describes them. The tests also cover partly signable transactions, the order of the
 * checks on a locked wallet, and the help text.
 */
#include <wallet/rpc/wallet.h>

#include <consensus/primitives/transaction.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/wallet_rpc_spend_node.h>
#include <util/strings/strencodings.h>
#include <consensus/amount/moneystr.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

class SignRawTransactionWithWallet : public WalletRpcSpendTest
{
protected:
    //! An unsigned transaction spending output `n` of `funding` to a fresh
    //! address of the other wallet, leaving 10000 pellions of fee.
    static CMutableTransaction Spend(const CTransactionRef& funding, uint32_t n, const CScript& to)
    {
        CMutableTransaction tx;
        // The sequence is 4294967293, which is below final, so the input signals replaceability
        // and leaves the lock time in force. Its high bit is set, so no relative lock time
        // applies.
        tx.vin.emplace_back(COutPoint{funding->GetHash(), n}, CScript{}, CTxIn::SEQUENCE_FINAL - 2);
        // A coin of 100000000 leaves an output of 99990000. The coin must be worth more than
        // 10000, and `n` must be an existing output, since the index is not checked.
        tx.vout.emplace_back(funding->vout[n].nValue - 10000, to);
        return tx;
    }
    CScript OtherScript() { return ScriptForDestination(m_spend.Other().NewAddress()); }
    // `rest` is pasted straight after the quoted hex and so must begin with a comma: `,null,"ALL"`
    // skips `prevtxs` and sets the sighash type.
    UniValue Sign(const CMutableTransaction& tx, const std::string& rest = "")
    {
        return Call("signrawtransactionwithwallet", "[\"" + TransactionToHex(CTransaction{tx}) + "\"" + rest + "]");
    }
    // For calls expected to fail: the reply is dropped and the outcome comes back as text with
    // code and message.
    std::string SignOutcome(const CMutableTransaction& tx, const std::string& rest = "")
    {
        return RpcOutcome([&] { Sign(tx, rest); });
    }
    //! The prevtxs element describing output `n` of `tx`, with its amount
    //! unless `with_amount` is false.
    static std::string PrevTx(const CTransaction& tx, uint32_t n, bool with_amount = true)
    {
        const CScript& script{tx.vout[n].scriptPubKey};
        // The script is written as the hex of its raw bytes and the amount as an unquoted decimal
        // number, not in pellions. Leaving the amount out lets a test provoke the error for a
        // witness input without one.
        std::string text{"{\"txid\":\"" + tx.GetHash().HexText() + "\",\"vout\":" + std::to_string(n) +
                         ",\"scriptPubKey\":\"" + BytesToHex(std::span<const uint8_t>{script.data(), script.size()}) + "\""};
        if (with_amount) text += ",\"amount\":" + FormatAmount(tx.vout[n].nValue);
        return text + "}";
    }
};

TEST_F(SignRawTransactionWithWallet, SignsAWalletCoinCompletelyAndTheNodeAcceptsIt)
{
    const CTransactionRef funding{m_spend.Fund(m_spend.Seed(), {100000000})};
    const UniValue result{Sign(Spend(funding, 0, OtherScript()))};
    EXPECT_EQ(result.member_names(), (std::vector<std::string>{"hex", "complete"}));
    EXPECT_TRUE(result["complete"].read_bool());
    const CMutableTransaction signed_tx{DecodeTx(result["hex"].get_str())};
    ASSERT_EQ(signed_tx.vin.size(), 1u);
    // The two witness items are the signature and the public key of a key-hash input.
    EXPECT_EQ(signed_tx.vin[0].scriptWitness.stack.size(), 2u);
    EXPECT_TRUE(m_spend.Accept(MakeTransactionRef(signed_tx)));
}

TEST_F(SignRawTransactionWithWallet, EachSighashNameEndsTheSignatureWithItsValue)
{
    const CTransactionRef funding{m_spend.Fund(m_spend.Seed(), {100000000})};
    const CMutableTransaction tx{Spend(funding, 0, OtherScript())};
    struct Case
    {
        std::string name;
        unsigned char last_byte;
    };
    // DEFAULT signs a segwit v0 input as ALL.
    const std::vector<Case> cases{
        {"", 0x01},     {"DEFAULT", 0x01},          {"ALL", 0x01},
        {"NONE", 0x02}, {"SINGLE", 0x03},           {"ALL|ANYONECANPAY", 0x81},
        {"NONE|ANYONECANPAY", 0x82}, {"SINGLE|ANYONECANPAY", 0x83},
    };
    for (const Case& c : cases) {
        // `tx` stays unsigned throughout, because the signed copy is returned as hex. Each case
        // therefore starts from the same input.
        const UniValue result{Sign(tx, c.name.empty() ? "" : ",null,\"" + c.name + "\"")};
        ASSERT_TRUE(result["complete"].read_bool()) << c.name;
        const CMutableTransaction signed_tx{DecodeTx(result["hex"].get_str())};
        ASSERT_EQ(signed_tx.vin[0].scriptWitness.stack.size(), 2u) << c.name;
        // The signature is the first witness item, and its last byte is the sighash type.
        EXPECT_EQ(signed_tx.vin[0].scriptWitness.stack[0].back(), c.last_byte) << c.name;
    }
    // Names are matched with their case, and a separator with nothing after it is refused instead
    // of being read as ALL.
    EXPECT_EQ(SignOutcome(tx, ",[],\"all\""), "error -8: 'all' is not a valid sighash parameter.");
    EXPECT_EQ(SignOutcome(tx, ",null,\"ALL|\""), "error -8: 'ALL|' is not a valid sighash parameter.");
}

TEST_F(SignRawTransactionWithWallet, UnsignableInputsAreReportedPerInput)
{
    const CTransactionRef mine{m_spend.Fund(m_spend.Seed(), {50000000})};
    const CTransactionRef theirs{m_spend.Fund(m_spend.Other(), {50000000})};
    // The three inputs are the wallet's own coin, a coin the node knows but another wallet owns,
    // and a coin that does not exist. The unusual output index 7 and sequence 12345 make the third
    // easy to recognise in the reply.
    CMutableTransaction tx{Spend(mine, 0, OtherScript())};
    tx.vin.emplace_back(COutPoint{theirs->GetHash(), 0}, CScript{}, CTxIn::SEQUENCE_FINAL - 2);
    // Nobody knows this coin.
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 7}, CScript{}, 12345);

    const UniValue result{Sign(tx)};
    EXPECT_EQ(result.member_names(), (std::vector<std::string>{"hex", "complete", "errors"}));
    EXPECT_FALSE(result["complete"].read_bool());
    const UniValue& errors{result["errors"]};
    // Errors follow the order of the inputs but skip the signed one, so `errors[0]` belongs to
    // input 1 and `errors[1]` to input 2.
    ASSERT_EQ(errors.size(), 2u) << errors.to_json();
    EXPECT_EQ(errors[0]["txid"].get_str(), theirs->GetHash().HexText());
    EXPECT_EQ(errors[0]["vout"].read_int<int>(), 0);
    EXPECT_EQ(errors[1]["txid"].get_str(), uint256::ONE.HexText());
    EXPECT_EQ(errors[1]["vout"].read_int<int>(), 7);
    EXPECT_EQ(errors[1]["sequence"].read_int<int64_t>(), 12345);
    EXPECT_EQ(errors[1]["scriptSig"].get_str(), "");
    EXPECT_EQ(errors[1]["witness"].to_json(), "[]");
    EXPECT_EQ(errors[1]["error"].get_str(), "Input not found or already spent");
    // The wallet's own input is signed all the same.
    const CMutableTransaction signed_tx{DecodeTx(result["hex"].get_str())};
    EXPECT_EQ(signed_tx.vin[0].scriptWitness.stack.size(), 2u);
    EXPECT_TRUE(signed_tx.vin[2].scriptWitness.stack.empty());
}

TEST_F(SignRawTransactionWithWallet, PrevtxsDescribeCoinsTheNodeDoesNotKnow)
{
    // A parent paying the wallet that the node has never seen.
    const CTransactionRef funding{m_spend.Fund(m_spend.Seed(), {100000000})};
    // Signed below but never handed to the node, so the node cannot look up its output. The
    // parent's output is worth 99990000 and the child's 99980000, as each step leaves 10000 as
    // fee.
    CMutableTransaction parent_tx{Spend(funding, 0, ScriptForDestination(m_spend.Seed().NewAddress()))};
    const UniValue parent_signed{Sign(parent_tx)};
    ASSERT_TRUE(parent_signed["complete"].read_bool());
    const CTransaction parent{DecodeTx(parent_signed["hex"].get_str())};
    const CMutableTransaction child{Spend(MakeTransactionRef(parent), 0, OtherScript())};

    // The wallet holds the key for this input, but without a description of the coin it has
    // nothing to sign against.
    const UniValue unknown{Sign(child)};
    EXPECT_FALSE(unknown["complete"].read_bool());
    EXPECT_EQ(unknown["errors"][0]["error"].get_str(), "Input not found or already spent");

    for (const std::string& prevtxs : {std::string{"null"}, std::string{"[]"}}) {
        // A null or empty list must act like an omitted argument, down to the same returned hex.
        EXPECT_EQ(Sign(child, "," + prevtxs)["hex"].get_str(), unknown["hex"].get_str()) << prevtxs;
    }

    const UniValue described{Sign(child, ",[" + PrevTx(parent, 0) + "]")};
    EXPECT_TRUE(described["complete"].read_bool()) << described.to_json();
    // A member that is absent reads as null, so this checks that a complete result carries no
    // `errors`.
    EXPECT_TRUE(described["errors"].is_null());

    // A witness input needs the amount it spends: the whole call fails.
    const std::string missing{SignOutcome(child, ",[" + PrevTx(parent, 0, /*with_amount=*/false) + "]")};
    EXPECT_EQ(missing.rfind("error -3: Missing amount for CTxOut(nValue=21000000.00000000, scriptPubKey=", 0), 0u)
        << missing;
}

TEST_F(SignRawTransactionWithWallet, PrevtxsErrors)
{
    const CTransactionRef funding{m_spend.Fund(m_spend.Seed(), {100000000})};
    const CMutableTransaction tx{Spend(funding, 0, OtherScript())};
    const std::string txid{funding->GetHash().HexText()};
    struct Case
    {
        std::string prevtxs, outcome;
    };
    // The script "51" is wrong in the second case too, yet the negative `vout` is what gets
    // reported, so the index is checked first. In the third case the node knows the coin and its
    // script disagrees with the given one; byte 51 is the opcode printed as "1" at the end of the
    // message.
    const std::vector<Case> cases{
        {"[1]", "error -22: expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}"},
        {"[{\"txid\":\"" + txid + "\",\"vout\":-1,\"scriptPubKey\":\"51\"}]", "error -22: vout cannot be negative"},
        {"[{\"txid\":\"" + txid + "\",\"vout\":0,\"scriptPubKey\":\"51\"}]",
         "error -22: Previous output scriptPubKey mismatch:\n" + ScriptToAsmText(funding->vout[0].scriptPubKey, false) +
             "\nvs:\n1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SignOutcome(tx, "," + c.prevtxs), c.outcome) << c.prevtxs;
    }
}

TEST_F(SignRawTransactionWithWallet, DecodingComesBeforeTheLockedWalletCheck)
{
    const CTransactionRef funding{m_spend.Fund(m_spend.Seed(), {100000000})};
    const CMutableTransaction tx{Spend(funding, 0, OtherScript())};
    const std::string decode_failure{"error -22: TX decode failed. Make sure the tx has at least one input."};
    // Run once before encryption and once after. The same answer both times shows that a
    // transaction that cannot be decoded is reported whatever the state of the wallet.
    EXPECT_EQ(Outcome("signrawtransactionwithwallet", "[\"00zz\"]"), decode_failure);

    const std::string text{"pass phrase"};
    // Encryption leaves the wallet locked, which the last check relies on: a transaction that
    // decodes gets past the first step and then stops at the missing passphrase.
    ASSERT_TRUE(Wallet().EncryptWallet(SecureString(text.begin(), text.end())));
    EXPECT_EQ(Outcome("signrawtransactionwithwallet", "[\"00zz\"]"), decode_failure);
    EXPECT_EQ(SignOutcome(tx), "error -13: Error: Please enter the wallet passphrase with walletpassphrase first.");
}

TEST_F(SignRawTransactionWithWallet, HelpListsTheSighashNamesWithoutATrailingBreak)
{
    const std::string help{WalletCommandHelp("signrawtransactionwithwallet")};
    // Position 0 ties the match to the start of the help, so the usage line must come first and be
    // followed by one blank line and the description.
    EXPECT_EQ(help.rfind("signrawtransactionwithwallet \"hexstring\" ( [{\"txid\":\"hex\",\"vout\":n,"
                         "\"scriptPubKey\":\"hex\",\"redeemScript\":\"hex\",\"witnessScript\":\"hex\","
                         "\"amount\":amount},...] \"sighashtype\" )\n\nSign inputs for raw transaction",
                         0),
              0u)
        << help;
    EXPECT_NE(help.find("this transaction depends on but may not yet be in the block chain.\nRequires wallet "
                        "passphrase to be set with walletpassphrase call if wallet is encrypted.\n"),
              std::string::npos);
    EXPECT_NE(help.find("The signature hash type. Must be one of\n"), std::string::npos);
    // The last sighash name must be followed by exactly one blank line before the result section;
    // an extra break after the list would make this search fail.
    EXPECT_NE(help.find("\"SINGLE|ANYONECANPAY\"\n\nResult:"), std::string::npos) << help;
}

} // namespace
