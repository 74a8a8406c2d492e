/*
 * Checks how `sendall` empties a wallet: which coins it takes, how it divides their value and
 * which requests it refuses. The fixture gives the wallet three coins in one transaction, and the
 * default options keep the sweep out of the wallet so that its hex comes back for decoding. Some
 * tests first lock or hold a coin under the wallet mutex, release the mutex, and then look at the
 * inputs chosen. Failures are compared as text with code and message.
 */
#include <wallet/rpc/wallet.h>

#include <common/policy/policy.h>
#include <test/fixtures/wallet_rpc_spend_node.h>
#include <util/threads/sync.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

class SendAllTest : public WalletRpcSpendTest
{
protected:
    SendAllTest() { m_funding = m_spend.Fund(m_spend.Seed(), {50000000, 30000000, 20000000}); }

    // Must equal the sum of the funded amounts, 50000000 + 30000000 + 20000000, because the sweep
    // test derives the fee from it.
    static constexpr CAmount TOTAL{100000000};
    // The two nulls leave the confirmation target and estimate mode unset, and 4 is the fee rate
    // in pel/vB. Options that replace the default must repeat `add_to_wallet` as false if the test
    // reads the hex.
    UniValue SendAll(const std::string& recipients, const std::string& options = "{\"add_to_wallet\":false}")
    {
        return Call("sendall", "[" + recipients + ",null,null,4," + options + "]");
    }
    std::string SendAllOutcome(const std::string& recipients, const std::string& options)
    {
        return RpcOutcome([&] { SendAll(recipients, options); });
    }
    std::string Address() { return NewAddressText(m_spend.Other()); }
    CTransactionRef m_funding;
};

TEST_F(SendAllTest, SweepsEveryCoinToOneAddress)
{
    const std::string address{Address()};
    const UniValue result{SendAll("[\"" + address + "\"]")};
    EXPECT_TRUE(result["complete"].read_bool());
    const CMutableTransaction tx{DecodeTx(result["hex"].get_str())};
    EXPECT_EQ(tx.vin.size(), 3u);
    ASSERT_EQ(tx.vout.size(), 1u);
    // All three coins go in and there is no change output, so whatever the single output lacks is
    // the fee.
    const CAmount fee{TOTAL - tx.vout[0].nValue};
    EXPECT_GT(fee, 0);
    // 4 pel/vB over the estimated signed size, which the signed transaction
    // does not exceed.
    EXPECT_GE(fee, TransactionVirtualSize(CTransaction{tx}, 0, 0) * 4);
    // The size is estimated before the signatures exist and may come out slightly high; up to 3
    // vbytes are tolerated. A signed size of 300 allows a fee from 1200 to 1212.
    EXPECT_LE(fee, (TransactionVirtualSize(CTransaction{tx}, 0, 0) + 3) * 4);
    EXPECT_TRUE(m_spend.Accept(MakeTransactionRef(tx)));
}

TEST_F(SendAllTest, RecipientsWithoutAmountShareTheRestAndTheFirstTakesTheLeftover)
{
    const std::string paid{Address()};
    const std::string b{Address()};
    const std::string c{Address()};
    const UniValue result{SendAll("[{\"" + paid + "\":0.1},\"" + b + "\",\"" + c + "\"]")};
    const CMutableTransaction tx{DecodeTx(result["hex"].get_str())};
    ASSERT_EQ(tx.vout.size(), 3u);
    // Outputs are read by index, which relies on their keeping the order of the recipients.
    EXPECT_EQ(tx.vout[0].nValue, 10000000);
    CAmount outputs{0};
    for (const CTxOut& out : tx.vout)
        outputs += out.nValue;
    const CAmount remainder{outputs - 10000000};
    // An odd remainder cannot be halved evenly: 89999001 gives 44999501 to the first address
    // without an amount and 44999500 to the second.
    EXPECT_EQ(tx.vout[1].nValue, remainder / 2 + remainder % 2);
    EXPECT_EQ(tx.vout[2].nValue, remainder / 2);
}

TEST_F(SendAllTest, LockedCoinsStayAndLockUnspentsLocksTheSpentOnes)
{
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        Wallet().AddLockedCoin(COutPoint{m_funding->GetHash(), 0}, /*persist=*/false);
    }
    // `lock_unspents` has to work without a commit too: the two swept coins end up locked although
    // the transaction stays out of the wallet.
    const UniValue result{SendAll("[\"" + Address() + "\"]", "{\"add_to_wallet\":false,\"lock_unspents\":true}")};
    const CMutableTransaction tx{DecodeTx(result["hex"].get_str())};
    ASSERT_EQ(tx.vin.size(), 2u);
    LockGuard lock{Wallet().m_wallet_mutex};
    for (const CTxIn& in : tx.vin) {
        EXPECT_NE(in.prevout, (COutPoint{m_funding->GetHash(), 0}));
        EXPECT_TRUE(Wallet().IsCoinLocked(in.prevout));
    }
}

TEST_F(SendAllTest, GivenInputsAreSpentExactly)
{
    const std::string input{"{\"txid\":\"" + m_funding->GetHash().HexText() + "\",\"vout\":1}"};
    const UniValue result{SendAll("[\"" + Address() + "\"]", "{\"add_to_wallet\":false,\"inputs\":[" + input + "]}")};
    const CMutableTransaction tx{DecodeTx(result["hex"].get_str())};
    // The wallet could add its other two coins, but a given list of inputs is final.
    ASSERT_EQ(tx.vin.size(), 1u);
    EXPECT_EQ(tx.vin[0].prevout, (COutPoint{m_funding->GetHash(), 1}));
}

TEST_F(SendAllTest, AGivenCoinHeldForAnotherPaymentIsRefusedAsSpent)
{
    const COutPoint coin{m_funding->GetHash(), 1};
    const std::string input{"{\"txid\":\"" + m_funding->GetHash().HexText() + "\",\"vout\":1}"};
    CWallet& w{m_spend.Wallet()};
    {
        LockGuard lock{w.m_wallet_mutex};
        // The hold marks the coin as taken although no transaction spends it, and the refusal
        // words that as already spent.
        w.HoldCoinsForPayment({coin});
    }
    EXPECT_EQ(
        SendAllOutcome("[\"" + Address() + "\"]", "{\"add_to_wallet\":false,\"inputs\":[" + input + "]}"),
        "error -8: Input not available. UTXO (" + m_funding->GetHash().HexText() + ":1) was already spent.");
    {
        LockGuard lock{w.m_wallet_mutex};
        w.ReleaseCoinsHeldForPayment({coin});
    }
    // The same request now succeeds, which shows that the hold alone caused the refusal and that
    // releasing it restores the coin.
    const UniValue result{
        SendAll("[\"" + Address() + "\"]", "{\"add_to_wallet\":false,\"inputs\":[" + input + "]}")};
    EXPECT_EQ(DecodeTx(result["hex"].get_str()).vin.at(0).prevout, coin);
}

TEST_F(SendAllTest, Errors)
{
    const std::string a{Address()};
    const std::string input{"{\"txid\":\"" + m_funding->GetHash().HexText() + "\",\"vout\":1}"};
    const std::string foreign{"{\"txid\":\"" + std::string(64, '1') + "\",\"vout\":0}"};
    struct Case
    {
        std::string recipients, options, outcome;
    };
    // `send_max` and `minconf` clash with given inputs even at false and 0, so presence counts and
    // not the value. An empty `inputs` list also counts as given: nothing is selected and the
    // total is too low. The -1 < 0 case shows a default `minconf` of 0. Cases with empty options
    // would commit a sweep if they succeeded and so spoil the later ones; each must fail.
    const std::vector<Case> cases{
        {"[{\"" + a + "\":0.1}]", "{}", "error -8: Must provide at least one address without a specified amount"},
        {"[\"" + a + "\"]", "{\"maxconf\":-1}", "error -8: maxconf can't be lower than minconf: -1 < 0"},
        {"[\"" + a + "\"]", "{\"minconf\":-2}", "error -8: Invalid minconf (minconf cannot be negative): -2"},
        {"[\"" + a + "\"]", "{\"inputs\":[" + input + "],\"send_max\":false}",
         "error -8: Cannot combine send_max with specific inputs."},
        {"[\"" + a + "\"]", "{\"inputs\":[" + input + "],\"minconf\":0}",
         "error -8: Cannot combine minconf or maxconf with specific inputs."},
        {"[\"" + a + "\"]", "{\"inputs\":[]}",
         "error -6: Total value of UTXO pool too low to pay for transaction. Try using lower feerate or excluding "
         "uneconomic UTXOs with 'send_max' option."},
        {"[\"" + a + "\"]", "{\"inputs\":[" + foreign + "]}",
         "error -8: Input not found. UTXO (<64 characters>:0) is not part of wallet."},
        {"[\"" + a + "\"]", "{\"version\":4}", "error -8: Invalid parameter, version out of range(1~3)"},
        {"[\"" + a + "\",\"" + a + "\"]", "{}", "error -8: Invalid parameter, duplicated address: " + a},
        {"[{\"" + Address() + "\":0.00000001},\"" + a + "\"]", "{}", ""},
        {"[{\"" + Address() + "\":2},\"" + a + "\"]", "{}",
         "error -6: Assigned more value to outputs than available funds."},
        {"[\"" + a + "\"]", "{\"changeAddress\":1}", "error -8: Use change_address instead of changeAddress"},
    };
    for (const Case& c : cases) {
        const std::string outcome{SendAllOutcome(c.recipients, c.options)};
        // An empty expectation stands for the dust case, whose message has a varying middle.
        // `rfind` with position 0 can match only at the start, so it tests the prefix.
        if (c.outcome.empty()) {
            EXPECT_EQ(outcome.rfind("error -8: Specified output amount to ", 0), 0u) << outcome;
            EXPECT_NE(outcome.find(" is below dust threshold."), std::string::npos) << outcome;
        } else {
            EXPECT_EQ(outcome, c.outcome) << c.recipients << " " << c.options;
        }
    }
    // Calls the command directly because `SendAll` fixes the rate at 4. The rate 0.5 lies above
    // the relay minimum of 0.100 but below the wallet's 1.000, so the wallet's setting is what
    // refuses it.
    EXPECT_EQ(Outcome("sendall", "[[\"" + a + "\"],null,null,0.5]"),
              "error -8: Fee rate (0.500 pel/vB) is lower than the minimum fee rate setting (1.000 pel/vB).\n"
              "Consider modifying -mintxfee (1.000 pel/vB) or -minrelaytxfee (0.100 pel/vB).");
}

} // namespace
