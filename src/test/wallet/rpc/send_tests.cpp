/*
 * Drives the wallet's `send` call through JSON text and checks the reply, the wallet's state and
 * the node's verdict. The fixture pays the tested wallet two coins in one transaction, and its
 * helpers splice a payment to another wallet into the positional arguments. Successful replies are
 * decoded back into transactions, while failures are compared as one line of text holding the
 * error code and message. Wallet lookups take the wallet mutex after the call has returned.
 */
#include <wallet/rpc/wallet.h>

#include <common/script/psbt_transaction.h>
#include <test/fixtures/wallet_rpc_spend_node.h>
#include <util/threads/sync.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

class SendTest : public WalletRpcSpendTest
{
protected:
    // Both coins, 0.5 and 0.3, come from a single transaction, so the wallet starts with one entry
    // in `mapWallet` and a test can name an input by this hash and an output index.
    SendTest() { m_funding = m_spend.Fund(m_spend.Seed(), {50000000, 30000000}); }

    // The amount is pasted unquoted and so becomes a JSON number, as in {"<address>":0.1}. Each
    // call asks the other wallet for a new address, so two results are not interchangeable.
    std::string PayOther(const std::string& amount = "0.1")
    {
        return "{\"" + NewAddressText(m_spend.Other()) + "\":" + amount + "}";
    }
    //! send with the outputs, null fee arguments but a rate of 2 pel/vB
    //! (the test wallet has no minimum fee), and `options`.
    UniValue Send(const std::string& options = "{}") { return Call("send", "[" + PayOther() + ",null,null,2," + options + "]"); }
    std::string SendOutcome(const std::string& params) { return Outcome("send", params); }
    // Tells a committed transaction from one that was merely returned. `value()` throws on text
    // that is not a hash, so a malformed txid ends the test instead of counting as absent.
    bool InWallet(const std::string& txid)
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        return Wallet().GetWalletTx(Txid::FromUint256(HashFromHex(txid).value())) != nullptr;
    }
    CTransactionRef m_funding;
};

TEST_F(SendTest, ACompleteTransactionIsCommittedByDefault)
{
    const UniValue result{Send()};
    EXPECT_EQ(result.member_names(), (std::vector<std::string>{"txid", "complete"}));
    EXPECT_TRUE(result["complete"].read_bool());
    EXPECT_TRUE(InWallet(result["txid"].get_str()));
}

TEST_F(SendTest, AddToWalletFalseAndPsbtReturnTheTransactionInstead)
{
    // Either option alone must switch the reply from the short form to the one carrying the PSBT
    // and the hex.
    for (const std::string options : {"{\"add_to_wallet\":false}", "{\"psbt\":true}"}) {
        const UniValue result{Send(options)};
        EXPECT_EQ(result.member_names(), (std::vector<std::string>{"psbt", "txid", "hex", "complete"})) << options;
        EXPECT_TRUE(result["complete"].read_bool());
        const CMutableTransaction tx{DecodeTx(result["hex"].get_str())};
        EXPECT_EQ(CTransaction{tx}.GetHash().HexText(), result["txid"].get_str());
        // Checked before the node is given the transaction, so the answer depends on `send` alone.
        EXPECT_FALSE(InWallet(result["txid"].get_str())) << options;
        const auto psbt{DecodePSBTFromBase64(result["psbt"].get_str())};
        ASSERT_TRUE(psbt);
        EXPECT_EQ(psbt->GetVersion(), 2u);
        EXPECT_TRUE(m_spend.Accept(MakeTransactionRef(tx)));
    }
}

TEST_F(SendTest, TheLockTimeIsTheTipUnlessTheOptionsSetOne)
{
    const int tip{m_spend.Node().Tip()->nHeight};
    const CMutableTransaction sniping{DecodeTx(Send("{\"add_to_wallet\":false}")["hex"].get_str())};
    EXPECT_LE(sniping.nLockTime, static_cast<uint32_t>(tip));
    // The lock time may lie up to 99 blocks behind the tip: at height 150 the accepted range is 51
    // to 150. The tip must be at least 99 high, or the unsigned bound would wrap to a huge number.
    EXPECT_GE(sniping.nLockTime, static_cast<uint32_t>(tip - 99));
    const CMutableTransaction fixed{DecodeTx(Send("{\"add_to_wallet\":false,\"locktime\":0}")["hex"].get_str())};
    EXPECT_EQ(fixed.nLockTime, 0u);
    // A final sequence skips the lock time too.
    const CMutableTransaction final{DecodeTx(
        Send("{\"add_to_wallet\":false,\"replaceable\":false,\"inputs\":[{\"txid\":\"" +
             m_funding->GetHash().HexText() + "\",\"vout\":0,\"sequence\":4294967295}]}")["hex"]
            .get_str())};
    // Either funded coin covers 0.1 and the fee, so the preset input needs no second one beside
    // it. An added input could carry a sequence that is not final.
    ASSERT_EQ(final.vin.size(), 1u);
    EXPECT_EQ(final.vin[0].nSequence, 4294967295u);
    EXPECT_EQ(final.nLockTime, 0u);
}

TEST_F(SendTest, OptionAndFeeArgumentErrors)
{
    const std::string out{PayOther()};
    struct Case
    {
        std::string params, outcome;
    };
    // An old option name is refused by its presence, even with a null value, and `feeRate` is
    // reported before `changeAddress` when both appear. A null `conf_target` in the options still
    // clashes with the argument 6. Fee positions count from zero, so with one output position 1 is
    // already too large, and that is found before the output's address is parsed. All cases but
    // the last fail, and the last sets `add_to_wallet` to false, so none leaves a payment for the
    // next.
    const std::vector<Case> cases{
        {"[" + out + ",null,null,null,{\"feeRate\":null}]", "error -8: Use fee_rate (pel/vB) instead of feeRate"},
        {"[" + out + ",null,null,null,{\"changeAddress\":1}]",
         "error -8: Use change_address instead of changeAddress"},
        {"[" + out + ",null,null,null,{\"changePosition\":1}]",
         "error -8: Use change_position instead of changePosition"},
        {"[" + out + ",null,null,null,{\"lockUnspents\":true}]", "error -8: Use lock_unspents instead of lockUnspents"},
        {"[" + out + ",null,null,null,{\"subtractFeeFromOutputs\":[]}]",
         "error -8: Use subtract_fee_from_outputs instead of subtractFeeFromOutputs"},
        {"[" + out + ",null,null,null,{\"feeRate\":1,\"changeAddress\":1}]",
         "error -8: Use fee_rate (pel/vB) instead of feeRate"},
        {"[" + out + ",6,null,null,{\"conf_target\":null}]",
         "error -8: Pass conf_target and estimate_mode either as arguments or in the options object, but not both"},
        {"[" + out + ",null,null,3,{\"fee_rate\":5}]",
         "error -8: Pass the fee_rate either as an argument, or in the options object, but not both"},
        {"[" + out + ",6]", "error -8: Specify estimate_mode"},
        {"[" + out + ",6,\"unset\"]", "error -8: Specify estimate_mode"},
        {"[" + out + ",null,null,2,{\"replaceable\":null}]",
         "error -3: JSON value of type null is not of expected type bool"},
        {"[" + out + ",null,null,2,{\"subtract_fee_from_outputs\":[1]}]",
         "error -8: Invalid parameter 'subtract fee from output', position too large: 1"},
        {"[{\"nonsense\":1},null,null,2,{\"subtract_fee_from_outputs\":[1]}]",
         "error -8: Invalid parameter 'subtract fee from output', position too large: 1"},
        {"[" + out + ",null,null,2,{\"input_weights\":[]}]",
         "error -8: Input weights should be specified in inputs rather than in options."},
        {"[" + out + ",null,null,2,null,0]", "error -8: Invalid parameter, version out of range(1~3)"},
        {"[" + out + ",null,null,2,{\"max_tx_weight\":\"x\"}]",
         "error -3: JSON value of type string is not of expected type number"},
        {"[" + out + ",null,null,2,{\"psbt\":null}]", "error -3: JSON value of type null is not of expected type bool"},
        // The options key of the funding table: accepted and ignored.
        {"[" + out + ",null,null,2,{\"includeWatching\":true,\"add_to_wallet\":false}]", "ok"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SendOutcome(c.params), c.outcome) << c.params;
    }
}

TEST_F(SendTest, AFailedOptionReadAfterSigningCommitsNothing)
{
    std::vector<COutPoint> before;
    {
        // The one entry is the funding transaction. The inner scope releases the mutex before the
        // call below runs.
        LockGuard lock{Wallet().m_wallet_mutex};
        EXPECT_EQ(Wallet().mapWallet.size(), 1u);
    }
    EXPECT_EQ(SendOutcome("[" + PayOther() + ",null,null,2,{\"add_to_wallet\":null}]"),
              "error -3: JSON value of type null is not of expected type bool");
    LockGuard lock{Wallet().m_wallet_mutex};
    EXPECT_EQ(Wallet().mapWallet.size(), 1u);
}

TEST_F(SendTest, NamedOptionsAndOutputsAsAnArray)
{
    UniValue named{UniValue::JOBJ};
    // Here the outputs are an array holding one object, where the other tests pass the bare
    // object. `add_to_wallet` stands beside `fee_rate` at the top level, so a named call takes
    // options without an `options` object around them.
    named.append_pair("outputs", JsonValue("[" + PayOther() + "]"));
    named.append_pair("fee_rate", 3);
    named.append_pair("add_to_wallet", false);
    const UniValue result{CallWithParams("send", named)};
    EXPECT_TRUE(result["complete"].read_bool());
    EXPECT_FALSE(result["hex"].is_null());
    EXPECT_FALSE(InWallet(result["txid"].get_str()));
}

} // namespace
