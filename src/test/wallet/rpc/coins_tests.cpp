/*
 * Checks the wallet commands that report received amounts and balances, list, lock and abandon
 * coins, and rescan the chain. The fixture holds a funding node and a wallet context that points
 * at the node's wallet; each command gets its parameters as JSON text and finds the wallet through
 * that context. Tests first shape the chain with payments, mined blocks or wallet-only
 * transactions, then compare the JSON reply or the error text. Depth decides most results, so the
 * order and number of mined blocks is part of each expectation. Where a test changes wallet state
 * directly, it takes the wallet mutex for that step and releases it before the next command.
 */
#include <wallet/rpc/wallet.h>

#include <common/keys/key_io.h>
#include <common/textforms/core_io.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <node/rpc/arg_parsers.h>
#include <test/fixtures/chainstate_node.h>
#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/spend_node.h>
#include <test/fixtures/wallet_chain.h>
#include <test/fixtures/wallet_rpc_calls.h>
#include <util/threads/sync.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/rescan.h>
#include <wallet/walletdb/walletdb.h>
#include <wallet/walletutil/walletflags.h>

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

//! The JSON text of an amount, as the commands write it.
std::string Kzq(CAmount amount) { return AmountToUniValue(amount).to_json(); }

/** The wallet of a funding node, registered in a wallet context as the only
 *  loaded wallet, and its commands called as the RPC server calls them. */
class CoinsRpcTest : public ::testing::Test
{
protected:
    // With recycle set, the node runs with coins that expire; the default leaves expiry off, and
    // then listunspent entries carry no expiry members.
    explicit CoinsRpcTest(bool recycle = false) : m_node{recycle}
    {
        // The commands reach the chain and the arguments through the context, so both are filled
        // in before the wallet is registered in it.
        m_context.chain = &m_node.Chain();
        m_context.args = &m_node.Node().Args();
        // The node fixture owns the wallet; the context only points at it.
        EXPECT_TRUE(RegisterLoadedWallet(m_context, std::shared_ptr<CWallet>{&Wallet(), [](CWallet*) {}}));
    }

    CWallet& Wallet() { return m_node.Wallet(); }
    UniValue Call(const std::string& name, const std::string& params)
    {
        // The commands receive a pointer to the context, not a copy, so what they change in it is
        // seen by the next call of the same test.
        return CallWalletCommand(name, params, std::any{&m_context});
    }
    std::string Outcome(const std::string& name, const std::string& params)
    {
        // Gives "ok" when the command returns and "error <code>: <message>" when it throws. The
        // reply itself is dropped, so tests that need it use Call.
        return RpcOutcome([&] { Call(name, params); });
    }
    //! A new receiving address of the wallet under `label`.
    CTxDestination NewAddress(const std::string& label = "")
    {
        auto dest{Wallet().NewReceiveDestination(OutputType::BECH32, label)};
        EXPECT_TRUE(dest);
        return *dest;
    }
    // A JSON string literal, quotes included, ready to be spliced into a parameter list.
    static std::string Quoted(const CTxDestination& dest) { return "\"" + FormatDestination(dest) + "\""; }
    //! Pays `amount` to `dest` from outside the wallet; mined when `confirm`.
    CTransactionRef Pay(const CTxDestination& dest, CAmount amount, bool confirm = true)
    {
        // The destination is the only one passed, and the tests rely on its output having index 0
        // when they spend or lock the payment.
        return m_node.FundScripts({ScriptForDestination(dest)}, {amount}, confirm);
    }
    //! Mines a block whose coinbase pays its subsidy to `dest`.
    CAmount MineCoinbaseTo(const CTxDestination& dest)
    {
        // The transaction list is empty, so payments waiting in the mempool stay unconfirmed.
        // Tests use this to deepen confirmed coins while keeping a pending one at depth 0.
        const CBlockIndex* index{
            MineWith(m_node.Node(), *m_node.Node().Tip(), {}, ScriptForDestination(dest))};
        // Works off the node's queue first, so that the wallet knows the new block before the
        // caller asks for a balance.
        m_node.Node().SyncQueue();
        return test_chainstate::Subsidy(index->nHeight);
    }
    //! Adds a wallet transaction spending `inputs` that never reached the
    //! mempool, as a broadcast that failed leaves one.
    CTransactionRef AddInactiveSpend(const std::vector<COutPoint>& inputs, CAmount value)
    {
        // The single output pays a bare OP_1 script, which the wallet does not count as its own.
        // Spending a coin of COIN therefore takes the full COIN away, with no change coming back.
        const CTransactionRef tx{TxSpending(inputs, {{CScript{} << OP_1, value}})};
        LockGuard lock{Wallet().m_wallet_mutex};
        // The inactive state without the abandoned mark still holds on to the inputs: the wallet
        // treats them as spent until the transaction is abandoned.
        EXPECT_NE(Wallet().AddToWallet(tx, TxStateInactive{}), nullptr);
        return tx;
    }
    std::string OutpointJson(const Txid& txid, int vout)
    {
        // Members are written in the order and spacing listlockunspent uses, so its reply can be
        // compared with this text directly.
        return "{\"txid\":\"" + txid.HexText() + "\",\"vout\":" + std::to_string(vout) + "}";
    }
    //! The "lockedutxo" records of the wallet file.
    std::set<COutPoint> LockRecords()
    {
        std::set<COutPoint> records;
        auto batch{Wallet().Database().NewBatch()};
        // A record key starts with its type as a serialized string, so the prefix is serialized
        // the same way instead of using the bare letters.
        DataStream prefix;
        prefix << std::string{"lockedutxo"};
        auto cursor{batch->GetNewPrefixCursor({prefix.data(), prefix.size()})};
        DataStream key, value;
        // A missing cursor gives an empty set, and any status other than Record ends the loop, so
        // a read error looks the same as the end of the records.
        while (cursor && cursor->Next(key, value) == DatabaseCursor::Status::Record) {
            std::string type;
            uint256 txid;
            uint32_t n;
            // The key must be read in the order it is laid out: type, transaction id, output
            // index. The type is read only to get past it.
            key >> type >> txid >> n;
            records.emplace(Txid::FromUint256(txid), n);
        }
        return records;
    }
    // Shows the locks held in memory, while LockRecords() shows those in the file. Comparing the
    // two tells a memory-only lock from a persistent one.
    std::vector<COutPoint> Locked()
    {
        std::vector<COutPoint> out;
        LockGuard lock{Wallet().m_wallet_mutex};
        Wallet().CollectLockedCoins(out);
        return out;
    }

    // Declared before the context and therefore destroyed after it: the context holds pointers to
    // the node's chain, arguments and wallet.
    SpendingNode m_node;
    WalletContext m_context;
};

// The same fixture on a node whose coins expire: a coin can be spent up to depth 200 and is gone
// at 201.
class CoinsRpcRecycleTest : public CoinsRpcTest
{
protected:
    CoinsRpcRecycleTest() : CoinsRpcTest(/*recycle=*/true) {}
};

TEST_F(CoinsRpcTest, ReceivedAmountsByDepthLabelAndCoinbase)
{
    const CTxDestination plain{NewAddress()};
    // Two addresses share the label, so that the label command has to add up more than one address
    // while the address command sees only its own.
    const CTxDestination tabby{NewAddress("tabby")};
    const CTxDestination tabby2{NewAddress("tabby")};
    // Two outputs of one transaction to one address both count.
    m_node.FundScripts({ScriptForDestination(plain), ScriptForDestination(plain)}, {COIN, COIN / 2});
    Pay(tabby, 2 * COIN);
    Pay(tabby2, COIN / 4, /*confirm=*/false);
    // This block leaves the COIN / 4 payment in the mempool and puts one more block on top of the
    // earlier payments.
    const CAmount subsidy{MineCoinbaseTo(plain)};

    // One command call and the amount it must report. The optional parameters are the minimum
    // depth, 1 when left out, and whether immature coinbase outputs count.
    struct Case
    {
        std::string command;
        std::string params;
        CAmount expected;
    };
    // The rows for this address differ only in depth and coinbase flag. At minimum depth 3 the
    // coinbase, at depth 1, drops out even with the flag set; at 4 the payment of COIN + COIN / 2
    // goes too and the result is 0.
    const std::string p{Quoted(plain)};
    // Heights: the payment to `plain` at depth 3, `tabby` at 2, the coinbase
    // at 1, the unconfirmed payment at 0.
    const std::vector<Case> before{
        {"getreceivedbyaddress", "[" + p + "]", COIN + COIN / 2},
        {"getreceivedbyaddress", "[" + p + ", 0]", COIN + COIN / 2},
        {"getreceivedbyaddress", "[" + p + ", 1, true]", COIN + COIN / 2 + subsidy},
        {"getreceivedbyaddress", "[" + p + ", 3, true]", COIN + COIN / 2},
        {"getreceivedbyaddress", "[" + p + ", 4]", 0},
        {"getreceivedbyaddress", "[" + Quoted(tabby2) + ", 0]", COIN / 4},
        {"getreceivedbyaddress", "[" + Quoted(tabby2) + "]", 0},
        {"getreceivedbylabel", "[\"tabby\"]", 2 * COIN},
        {"getreceivedbylabel", "[\"tabby\", 0]", 2 * COIN + COIN / 4},
        {"getreceivedbylabel", "[\"\", 0, true]", COIN + COIN / 2 + subsidy},
        {"getreceivedbylabel", "[\"\", 0]", COIN + COIN / 2},
    };
    for (const Case& c : before) {
        EXPECT_EQ(Call(c.command, c.params).to_json(), Kzq(c.expected)) << c.command << " " << c.params;
    }

    // At depth 100 the coinbase is still immature; at 101 it counts either way.
    m_node.MineEmpty(99);
    // The coinbase was at depth 1, so 99 more blocks bring it to 100. The flag is left out in this
    // call and the next, so the change comes from maturity alone.
    EXPECT_EQ(Call("getreceivedbyaddress", "[" + p + "]").to_json(), Kzq(COIN + COIN / 2));
    m_node.MineEmpty(1);
    EXPECT_EQ(Call("getreceivedbyaddress", "[" + p + "]").to_json(), Kzq(COIN + COIN / 2 + subsidy));
}

TEST_F(CoinsRpcTest, ReceivedAmountsCountSpentAndAbandonedTransactions)
{
    const CTxDestination dest{NewAddress()};
    const CTransactionRef payment{Pay(dest, COIN)};
    // A wallet transaction spending the payment, then a second payment that
    // never confirms and is abandoned: the tally is gross.
    AddInactiveSpend({{payment->GetHash(), 0}}, COIN / 2);
    // Pays the wallet itself from the same outpoint as the spend above. The two conflict, which
    // does no harm because neither is ever mined.
    const CTransactionRef self_pay{
        TxSpending({{payment->GetHash(), 0}}, {{ScriptForDestination(dest), COIN / 3}})};
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        ASSERT_NE(Wallet().AddToWallet(self_pay, TxStateInactive{/*abandoned=*/true}), nullptr);
    }
    // The default depth of 1 leaves only the confirmed payment, and that one still counts in full
    // although a wallet transaction spends it.
    EXPECT_EQ(Call("getreceivedbyaddress", "[" + Quoted(dest) + "]").to_json(), Kzq(COIN));
    // Minimum depth 0 also takes in the abandoned transaction's output, giving COIN + COIN / 3;
    // nothing is subtracted for the spent coin.
    EXPECT_EQ(Call("getreceivedbyaddress", "[" + Quoted(dest) + ", 0]").to_json(), Kzq(COIN + COIN / 3));
}

TEST_F(CoinsRpcTest, ReceivedAmountErrors)
{
    // An address of the other wallet, entered under a label for sending. The label then exists
    // without any own address behind it, which gives a different error from a label nobody has
    // used.
    const CTxDestination foreign{m_node.Other().NewAddress()};
    ASSERT_TRUE(Wallet().StoreAddressBookEntry(foreign, "sendonly", AddressPurpose::SEND));
    const CTxDestination mine{NewAddress("kept")};
    struct Case
    {
        std::string command;
        std::string params;
        std::string outcome;
    };
    // The depth must fit a signed 32-bit integer: 2147483648 is one too many, while -2147483648 is
    // the lowest value and is accepted. A negative depth is no error.
    const std::vector<Case> cases{
        {"getreceivedbylabel", "[\"*\"]", "error -11: Invalid label name"},
        {"getreceivedbylabel", "[\"none\"]", "error -4: Label not found in wallet"},
        {"getreceivedbylabel", "[\"sendonly\"]", "error -4: Address not found in wallet"},
        {"getreceivedbylabel", "[1]",
         "error -3: Wrong type passed:\n{\n    \"Position 1 (label)\": \"JSON value of type number is not of "
         "expected type string\"\n}"},
        {"getreceivedbyaddress", "[\"nonsense\"]", "error -5: Invalid Zarnock address"},
        {"getreceivedbyaddress", "[" + Quoted(foreign) + "]", "error -4: Address not found in wallet"},
        {"getreceivedbyaddress", "[" + Quoted(mine) + ", 1.5]", "error -1: JSON integer out of range"},
        {"getreceivedbyaddress", "[" + Quoted(mine) + ", 2147483648]", "error -1: JSON integer out of range"},
        {"getreceivedbyaddress", "[" + Quoted(mine) + ", -2147483648]", "ok"},
        {"getreceivedbylabel", "[\"kept\", 0, false]", "ok"},
    };
    // These calls change nothing in the wallet, so the rows do not depend on their order.
    for (const Case& c : cases) {
        EXPECT_EQ(Outcome(c.command, c.params), c.outcome) << c.command << " " << c.params;
    }
    // An address of another network.
    EXPECT_EQ(Outcome("getreceivedbyaddress", "[\"" + HELP_EXAMPLE_ADDRESSES[0] + "\"]"),
              "error -5: Invalid Zarnock address");
}

TEST_F(CoinsRpcTest, BalancesByDepthTrustAndMaturity)
{
    // After the setup this payment is at depth 2: its own block plus the one mined for the
    // coinbase.
    const CTxDestination dest{NewAddress()};
    Pay(dest, COIN);
    // Comes from outside the wallet and is unconfirmed, so it counts as untrusted_pending and
    // stays out of getbalance even at minimum depth 0.
    const CTransactionRef outside{Pay(NewAddress(), COIN / 2, /*confirm=*/false)};
    const CAmount subsidy{MineCoinbaseTo(NewAddress())};
    // The payment at depth 2, the coinbase at 1, an outside payment in the mempool.
    EXPECT_EQ(Call("getbalance", "[]").to_json(), Kzq(COIN));
    EXPECT_EQ(Call("getbalance", "[\"*\", 2]").to_json(), Kzq(COIN));
    // A minimum depth of 3 is one more than the payment has, so nothing is left.
    EXPECT_EQ(Call("getbalance", "[\"*\", 3]").to_json(), Kzq(0));
    EXPECT_EQ(Call("getbalance", "[null, 0, true]").to_json(), Kzq(COIN));
    const UniValue balances{Call("getbalances", "[]")};
    // Comparing the whole text also fixes the order of the members and shows that no "used" member
    // appears while the avoid-reuse flag is off.
    EXPECT_EQ(balances["mine"].to_json(),
              "{\"trusted\":" + Kzq(COIN) + ",\"untrusted_pending\":" + Kzq(COIN / 2) +
                  ",\"immature\":" + Kzq(subsidy) + ",\"nonmempool\":" + Kzq(0) + "}");
    // Ties the balances to the block they were computed at, which must be the node's tip once the
    // wallet has caught up.
    EXPECT_EQ(balances["lastprocessedblock"].to_json(),
              "{\"hash\":\"" + m_node.Node().Tip()->GetBlockHash().HexText() +
                  "\",\"height\":" + std::to_string(m_node.Node().Tip()->nHeight) + "}");

    // At depth 100 the coinbase is immature, at 101 trusted; the outside
    // payment confirmed with the first of those blocks.
    m_node.Mine({outside});
    // The coinbase was at depth 1; the block with the outside payment makes it 2 and these 98 make
    // it 100, one short of maturity.
    m_node.MineEmpty(98);
    EXPECT_EQ(Call("getbalances", "[]")["mine"]["immature"].to_json(), Kzq(subsidy));
    EXPECT_EQ(Call("getbalance", "[]").to_json(), Kzq(COIN + COIN / 2));
    m_node.MineEmpty(1);
    const UniValue mature{Call("getbalances", "[]")["mine"]};
    EXPECT_EQ(mature["immature"].to_json(), Kzq(0));
    // All three parts are trusted now: the first payment, the outside payment, and the coinbase at
    // depth 101.
    EXPECT_EQ(mature["trusted"].to_json(), Kzq(COIN + COIN / 2 + subsidy));
    EXPECT_EQ(mature["untrusted_pending"].to_json(), Kzq(0));
}

TEST_F(CoinsRpcTest, CoinsSpentOutsideTheMempoolAndAbandoning)
{
    const CTransactionRef payment{Pay(NewAddress(), COIN)};
    // Only the wallet knows this spend. Half of the coin goes to the script and the other half
    // would be the fee, so nothing returns to the wallet.
    const CTransactionRef spend{AddInactiveSpend({{payment->GetHash(), 0}}, COIN / 2)};
    // The coin stays in "trusted" and is taken off again by "nonmempool";
    // getbalance treats it as spent.
    UniValue mine{Call("getbalances", "[]")["mine"]};
    EXPECT_EQ(mine["trusted"].to_json(), Kzq(COIN));
    // The entry is negative so that the parts add up: COIN trusted and -COIN nonmempool make the 0
    // that getbalance reports below.
    EXPECT_EQ(mine["nonmempool"].to_json(), Kzq(-COIN));
    EXPECT_EQ(Call("getbalance", "[]").to_json(), Kzq(0));

    const std::string txid{"[\"" + spend->GetHash().HexText() + "\"]"};
    // The command answers null on success. Abandoning lets go of the input, so the correction
    // returns to 0 and the coin is spendable again.
    EXPECT_TRUE(Call("abandontransaction", txid).is_null());
    mine = Call("getbalances", "[]")["mine"];
    EXPECT_EQ(mine["trusted"].to_json(), Kzq(COIN));
    EXPECT_EQ(mine["nonmempool"].to_json(), Kzq(0));
    EXPECT_EQ(Call("getbalance", "[]").to_json(), Kzq(COIN));
    // Abandoning again changes nothing and succeeds.
    EXPECT_TRUE(Call("abandontransaction", txid).is_null());
    EXPECT_EQ(Call("getbalance", "[]").to_json(), Kzq(COIN));
}

TEST_F(CoinsRpcTest, AbandonmentErrors)
{
    // Neither a mined transaction nor one still in the mempool may be abandoned, and both give the
    // same error.
    const CTransactionRef confirmed{Pay(NewAddress(), COIN)};
    const CTransactionRef pending{Pay(NewAddress(), COIN, /*confirm=*/false)};
    const std::string short_id{std::string(63, 'a')};
    struct Case
    {
        std::string params;
        std::string outcome;
    };
    // Rows follow the order of the checks: length, then hex digits, then the lookup in the wallet,
    // then whether the transaction qualifies. Ids of 63 or 64 characters are replaced by their
    // length in the message.
    const std::vector<Case> cases{
        {"[\"" + short_id + "\"]", "error -8: txid must be of length 64 (not 63, for <63 characters>)"},
        {"[\"" + std::string(64, 'g') + "\"]",
         "error -8: txid must be hexadecimal string (not <64 characters>)"},
        {"[\"" + std::string(64, 'a') + "\"]", "error -5: Invalid or non-wallet transaction id"},
        {"[\"" + confirmed->GetHash().HexText() + "\"]",
         "error -5: Transaction not eligible for abandonment"},
        {"[\"" + pending->GetHash().HexText() + "\"]", "error -5: Transaction not eligible for abandonment"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Outcome("abandontransaction", c.params), c.outcome) << c.params;
    }
}

TEST_F(CoinsRpcTest, AvoidReuseBalances)
{
    const CTxDestination reused{NewAddress()};
    Pay(reused, COIN);
    Pay(NewAddress(), 2 * COIN);
    // Asking for avoid_reuse outright is an error while the wallet lacks the flag; an explicit
    // false is accepted and changes nothing.
    EXPECT_EQ(Outcome("getbalance", "[\"*\", 0, false, true]"),
              "error -4: wallet does not have the \"avoid reuse\" feature enabled");
    EXPECT_EQ(Call("getbalance", "[\"*\", 0, false, false]").to_json(), Kzq(3 * COIN));
    size_t index;
    // Looks for the key itself, because reading a missing member gives null and would not tell
    // absence from a null value. The index is not used.
    EXPECT_FALSE(Call("getbalances", "[]")["mine"].find_key_index("used", index));

    // From here the "used" member is present, at 0 as long as no address is marked.
    Wallet().SetWalletFlag(WALLET_FLAG_AVOID_REUSE);
    EXPECT_EQ(Call("getbalances", "[]")["mine"]["used"].to_json(), Kzq(0));
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        WalletBatch batch{Wallet().Database()};
        // The mark belongs to the address, not to a coin, so the COIN already paid to it moves
        // from trusted to used. The braces release the mutex before the next command runs.
        ASSERT_TRUE(Wallet().SetAddressPreviouslySpent(batch, reused, true));
    }
    // With the flag set, leaving the argument out means avoiding reuse: 2 * COIN. Only an explicit
    // false brings the marked address back in, for 3 * COIN.
    EXPECT_EQ(Call("getbalance", "[]").to_json(), Kzq(2 * COIN));
    EXPECT_EQ(Call("getbalance", "[\"*\", 0, false, true]").to_json(), Kzq(2 * COIN));
    EXPECT_EQ(Call("getbalance", "[\"*\", 0, false, false]").to_json(), Kzq(3 * COIN));
    const UniValue mine{Call("getbalances", "[]")["mine"]};
    EXPECT_EQ(mine["trusted"].to_json(), Kzq(2 * COIN));
    EXPECT_EQ(mine["used"].to_json(), Kzq(COIN));
}

TEST_F(CoinsRpcTest, BalanceArgumentErrors)
{
    struct Case
    {
        std::string params;
        std::string outcome;
    };
    // The first argument is a leftover that may be null or "*" and nothing else; even an empty
    // string is refused. A negative depth passes, a fraction does not.
    const std::vector<Case> cases{
        {"[null]", "ok"},
        {"[\"*\"]", "ok"},
        {"[\"\"]", "error -32: dummy first argument must be excluded or set to \"*\"."},
        {"[\"**\"]", "error -32: dummy first argument must be excluded or set to \"*\"."},
        {"[\"*\", 1.5]", "error -1: JSON integer out of range"},
        {"[\"*\", -5]", "ok"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Outcome("getbalance", c.params), c.outcome) << c.params;
    }
    // Any argument is one too many: the answer is the help text.
    EXPECT_EQ(Outcome("getbalances", "[1]").rfind("error -1: getbalances\n", 0), 0u);
}

TEST_F(CoinsRpcTest, LockingChecksEveryElementBeforeChangingAnything)
{
    // One transaction with three outputs, so indexes 0 to 2 exist and index 9 below is out of
    // bounds.
    const CTransactionRef funds{m_node.Fund(m_node.Seed(), {COIN, 2 * COIN, 3 * COIN})};
    const Txid txid{funds->GetHash()};
    const CTransactionRef spent_funds{Pay(NewAddress(), COIN)};
    // The output is confirmed but spent by a wallet transaction, which is enough for it to be
    // refused as not unspent.
    AddInactiveSpend({{spent_funds->GetHash(), 0}}, COIN / 2);
    // Placed ahead of each bad element: if elements were locked as they are read, this one would
    // be left locked when the bad one fails.
    const std::string good{OutpointJson(txid, 0)};
    const std::string short_id{"abc"};
    struct Case
    {
        std::string bad;
        std::string outcome;
    };
    // Covers the element's type, missing members, the form of the txid, the range of vout, and
    // last the checks against the wallet. A vout of 3000000000 exceeds 2147483647 and fails as an
    // integer, before any lookup.
    const std::vector<Case> cases{
        {"1", "error -3: JSON value of type number is not of expected type object"},
        {"{\"vout\":1}", "error -3: Missing txid"},
        {"{\"txid\":1,\"vout\":1}",
         "error -3: JSON value of type number for field txid is not of expected type string"},
        {"{\"txid\":\"" + txid.HexText() + "\"}", "error -3: Missing vout"},
        {"{\"txid\":\"" + short_id + "\",\"vout\":1}",
         "error -8: txid must be of length 64 (not 3, for 'abc')"},
        {"{\"txid\":\"" + std::string(64, 'z') + "\",\"vout\":1}",
         "error -8: txid must be hexadecimal string (not <64 characters>)"},
        {"{\"txid\":\"" + txid.HexText() + "\",\"vout\":-1}",
         "error -8: Invalid parameter, vout cannot be negative"},
        {"{\"txid\":\"" + txid.HexText() + "\",\"vout\":1.5}", "error -1: JSON integer out of range"},
        {"{\"txid\":\"" + txid.HexText() + "\",\"vout\":3000000000}", "error -1: JSON integer out of range"},
        {OutpointJson(Txid::FromUint256(uint256::ONE), 0),
         "error -8: Invalid parameter, unknown transaction"},
        {OutpointJson(txid, 9), "error -8: Invalid parameter, vout index out of bounds"},
        {OutpointJson(spent_funds->GetHash(), 0), "error -8: Invalid parameter, expected unspent output"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Outcome("lockunspent", "[false, [" + good + "," + c.bad + "]]"), c.outcome) << c.bad;
        // Checked after each row, so a lock left behind is reported with the row that caused it.
        EXPECT_TRUE(Locked().empty()) << c.bad;
    }

    // Locking, the same outpoint twice in one call, then again.
    EXPECT_TRUE(Call("lockunspent", "[false, [" + good + "," + good + "]]").read_bool());
    // A repeated outpoint passes because both elements are checked before either is locked, and it
    // ends up as one lock.
    EXPECT_EQ(Locked(), std::vector<COutPoint>{COutPoint(txid, 0)});
    EXPECT_EQ(Outcome("lockunspent", "[false, [" + good + "]]"),
              "error -8: Invalid parameter, output already locked");
    // Unlocking is as strict as locking: output 1 exists and is unspent, but it is not locked.
    EXPECT_EQ(Outcome("lockunspent", "[true, [" + OutpointJson(txid, 1) + "]]"),
              "error -8: Invalid parameter, expected locked output");
    // A bad element in an unlocking call leaves the lock in place.
    EXPECT_EQ(Outcome("lockunspent", "[true, [" + good + "," + OutpointJson(txid, 1) + "]]"),
              "error -8: Invalid parameter, expected locked output");
    EXPECT_EQ(Locked().size(), 1u);
    EXPECT_EQ(Call("listlockunspent", "[]").to_json(), "[" + good + "]");

    // An empty list means no outputs and unlocks nothing. That differs from leaving the list out
    // or passing null, which unlock everything.
    EXPECT_TRUE(Call("lockunspent", "[true, []]").read_bool());
    EXPECT_EQ(Locked().size(), 1u);
    // Locking without a list is accepted and does nothing; it does not lock all coins.
    EXPECT_TRUE(Call("lockunspent", "[false]").read_bool());
    EXPECT_EQ(Locked().size(), 1u);
    // The repeated outpoint is fine for unlocking too, since both elements are checked while the
    // lock is still there.
    EXPECT_TRUE(Call("lockunspent", "[true, [" + good + "," + good + "]]").read_bool());
    EXPECT_TRUE(Locked().empty());
    EXPECT_EQ(Call("listlockunspent", "[]").to_json(), "[]");

    // Sets two locks, so that the null list in the next call has more than one to clear.
    EXPECT_TRUE(Call("lockunspent", "[false, [" + good + "," + OutpointJson(txid, 2) + "]]").read_bool());
    EXPECT_TRUE(Call("lockunspent", "[true, null]").read_bool());
    EXPECT_TRUE(Locked().empty());
}

TEST_F(CoinsRpcTest, PersistentLocksHaveRecords)
{
    const CTransactionRef funds{m_node.Fund(m_node.Seed(), {COIN, 2 * COIN, 3 * COIN})};
    const Txid txid{funds->GetHash()};
    // The third argument asks for a persistent lock, so output 0 gets a record. Output 1 is locked
    // without it and exists only in memory.
    EXPECT_TRUE(Call("lockunspent", "[false, [" + OutpointJson(txid, 0) + "], true]").read_bool());
    EXPECT_TRUE(Call("lockunspent", "[false, [" + OutpointJson(txid, 1) + "]]").read_bool());
    EXPECT_EQ(LockRecords(), (std::set<COutPoint>{{txid, 0}}));
    // A memory-only lock locked again persistently gets a record and becomes
    // persistent: unlocking it erases the record too.
    EXPECT_TRUE(Call("lockunspent", "[false, [" + OutpointJson(txid, 1) + "], true]").read_bool());
    EXPECT_EQ(LockRecords(), (std::set<COutPoint>{{txid, 0}, {txid, 1}}));
    // One call removes both locks and both records, without being told which of them are
    // persistent.
    EXPECT_TRUE(Call("lockunspent", "[true, [" + OutpointJson(txid, 0) + "," + OutpointJson(txid, 1) + "]]")
                    .read_bool());
    EXPECT_EQ(LockRecords(), (std::set<COutPoint>{}));
    EXPECT_TRUE(Locked().empty());

    EXPECT_TRUE(Call("lockunspent", "[false, [" + OutpointJson(txid, 2) + "], true]").read_bool());
    EXPECT_EQ(LockRecords(), (std::set<COutPoint>{{txid, 2}}));
    // Unlocking everything has to erase records as well; otherwise this lock would remain in the
    // file after it is gone from memory.
    EXPECT_TRUE(Call("lockunspent", "[true]").read_bool());
    EXPECT_EQ(LockRecords(), (std::set<COutPoint>{}));
}

TEST_F(CoinsRpcTest, AFailedLockWriteUndoesOnlyThatLock)
{
    const CTransactionRef funds{m_node.Fund(m_node.Seed(), {COIN, 2 * COIN, 3 * COIN})};
    const Txid txid{funds->GetHash()};
    // A memory-only lock made before any write fails. Both halves of the test check that later
    // failures leave it alone.
    EXPECT_TRUE(Call("lockunspent", "[false, [" + OutpointJson(txid, 2) + "]]").read_bool());
    // The first record is written, the second write fails.
    m_node.Seed().File().Db().writes_left = 1;
    // Output 0 is locked and recorded with the one write allowed. The write for output 1 fails,
    // and its lock in memory is taken back; output 0 stays locked although the call reports an
    // error.
    EXPECT_EQ(Outcome("lockunspent",
                      "[false, [" + OutpointJson(txid, 0) + "," + OutpointJson(txid, 1) + "], true]"),
              "error -4: Locking coin failed");
    // Put back before the second half, which makes writes fail through a separate switch.
    m_node.Seed().File().Db().writes_left = -1;
    EXPECT_EQ(LockRecords(), (std::set<COutPoint>{{txid, 0}}));
    EXPECT_EQ(Locked(), (std::vector<COutPoint>{{txid, 0}, {txid, 2}}));

    // A lock that was there before the failing write stays.
    m_node.Seed().File().Db().fail_writes = true;
    EXPECT_EQ(Outcome("lockunspent", "[false, [" + OutpointJson(txid, 2) + "], true]"),
              "error -4: Locking coin failed");
    // The call fails because the record of output 0 cannot be erased, yet the locks in memory are
    // all released. Afterwards the file still names output 0 while no coin is locked.
    EXPECT_EQ(Outcome("lockunspent", "[true]"), "error -4: Unlocking coins failed");
    m_node.Seed().File().Db().fail_writes = false;
    EXPECT_TRUE(Locked().empty());
    EXPECT_EQ(LockRecords(), (std::set<COutPoint>{{txid, 0}}));
}

//! A listed coin's entry was made at the size it fills: a confirmed coin's
//! exactly, an unconfirmed one's with at most the three ancestry members
//! left unused when it has no ancestors.
void ExpectEntrySizedToItsMembers(const UniValue& coin)
{
    // The capacity of the name list shows how much room was reserved. An entry that grew while
    // being filled would usually end with more capacity than members.
    const size_t capacity{coin.member_names().capacity()};
    // The three ancestry members are ancestorcount, ancestorsize and ancestorfees. A confirmed
    // coin has none of them, so its size is known exactly.
    if (coin["confirmations"].to_json() == "0") {
        EXPECT_GE(capacity, coin.size()) << coin.to_json();
        EXPECT_LE(capacity, coin.size() + 3) << coin.to_json();
    } else {
        EXPECT_EQ(capacity, coin.size()) << coin.to_json();
    }
}

TEST_F(CoinsRpcTest, UnspentEntries)
{
    const CTxDestination labelled{NewAddress("tabby")};
    const CTransactionRef confirmed{Pay(labelled, COIN)};
    const CTransactionRef pending{Pay(NewAddress(), 2 * COIN, /*confirm=*/false)};

    // The default minimum depth is 1, which leaves the pending payment out and only the labelled
    // coin in.
    const UniValue listed{Call("listunspent", "[]")};
    ASSERT_EQ(listed.size(), 1u);
    const UniValue& entry{listed[0]};
    // The list is exact, in order: a plain witness key output has no redeemScript or
    // witnessScript, and "reused" and the expiry members appear only with their wallet flag or
    // node setting.
    EXPECT_EQ(
        entry.member_names(),
        (std::vector<std::string>{"txid", "vout", "address", "label", "scriptPubKey", "amount",
                                  "confirmations", "spendable", "solvable", "desc", "parent_descs", "safe"}));
    EXPECT_EQ(entry["txid"].get_str(), confirmed->GetHash().HexText());
    EXPECT_EQ(entry["vout"].to_json(), "0");
    EXPECT_EQ(entry["address"].get_str(), FormatDestination(labelled));
    EXPECT_EQ(entry["label"].get_str(), "tabby");
    const CScript script{ScriptForDestination(labelled)};
    EXPECT_EQ(entry["scriptPubKey"].get_str(), BytesToHex(std::span{script.data(), script.size()}));
    EXPECT_EQ(entry["amount"].to_json(), Kzq(COIN));
    EXPECT_EQ(entry["confirmations"].to_json(), "1");
    EXPECT_TRUE(entry["spendable"].read_bool());
    EXPECT_TRUE(entry["solvable"].read_bool());
    // rfind with position 0 can match only at the start, so it tests for a prefix. The coin's own
    // descriptor opens with a bracketed key origin, which the check on the parent descriptor does
    // not ask for.
    EXPECT_EQ(entry["desc"].get_str().rfind("wpkh([", 0), 0u) << entry["desc"].get_str();
    EXPECT_EQ(entry["parent_descs"].size(), 1u);
    EXPECT_EQ(entry["parent_descs"][0].get_str().rfind("wpkh(", 0), 0u);
    EXPECT_TRUE(entry["safe"].read_bool());
    ExpectEntrySizedToItsMembers(entry);

    // Unconfirmed coins from outside are unsafe and carry their ancestry.
    const UniValue all{Call("listunspent", "[0]")};
    // Minimum depth 0 adds the pending coin to the confirmed one.
    ASSERT_EQ(all.size(), 2u);
    for (const UniValue& coin : all.element_values())
        ExpectEntrySizedToItsMembers(coin);
    // The order of the listing is not relied on, so the pending coin is picked by its
    // confirmations.
    const UniValue& unconfirmed{all[0]["confirmations"].to_json() == "0" ? all[0] : all[1]};
    EXPECT_EQ(unconfirmed["txid"].get_str(), pending->GetHash().HexText());
    EXPECT_FALSE(unconfirmed["safe"].read_bool());
    // The count includes the transaction itself, so 1 means there are no unconfirmed parents.
    EXPECT_EQ(unconfirmed["ancestorcount"].to_json(), "1");
    // Virtual size is the weight divided by 4 and rounded up: a weight of 561 gives (561 + 3) / 4
    // = 141, a weight of 560 gives 140.
    EXPECT_EQ(unconfirmed["ancestorsize"].read_int<int64_t>(), (TransactionWeight(*pending) + 3) / 4);
    EXPECT_EQ(unconfirmed["ancestorfees"].to_json(), "100000");
    EXPECT_TRUE(unconfirmed["label"].get_str().empty());
    // With include_unsafe false the pending coin is dropped despite minimum depth 0. The range [0,
    // 0] in the next call keeps just that coin, and a minimum above the maximum gives an empty
    // list, not an error.
    EXPECT_EQ(Call("listunspent", "[0, 9999999, [], false]").size(), 1u);
    EXPECT_EQ(Call("listunspent", "[0, 0]").size(), 1u);
    EXPECT_EQ(Call("listunspent", "[2, 1]").size(), 0u);

    // Locked coins are left out; a wallet with the avoid-reuse flag says
    // whether each coin is reused.
    EXPECT_TRUE(Call("lockunspent", "[false, [" + OutpointJson(confirmed->GetHash(), 0) + "]]").read_bool());
    EXPECT_EQ(Call("listunspent", "[]").size(), 0u);
    EXPECT_TRUE(Call("lockunspent", "[true]").read_bool());
    Wallet().SetWalletFlag(WALLET_FLAG_AVOID_REUSE);
    // The flag adds a "reused" member to each entry, so the size check is repeated to show that
    // room was reserved for it.
    const UniValue reuse_marked{Call("listunspent", "[0]")};
    ASSERT_EQ(reuse_marked.size(), 2u);
    for (const UniValue& coin : reuse_marked.element_values()) {
        // The type is checked first because a missing member would read as null.
        EXPECT_TRUE(coin["reused"].is_bool());
        EXPECT_FALSE(coin["reused"].read_bool());
        ExpectEntrySizedToItsMembers(coin);
    }
}

TEST_F(CoinsRpcTest, CoinsOfOneScriptShareItsPartsWithinOneListingOnly)
{
    const CTxDestination shared{NewAddress("first")};
    const CTxDestination other{NewAddress("elsewhere")};
    // Two coins of one script and one of another, with different amounts so that the amount can
    // identify each coin.
    const CTransactionRef one{Pay(shared, COIN)};
    const CTransactionRef three{Pay(shared, 3 * COIN)};
    Pay(other, 2 * COIN);

    // Keyed by the amount's text, as the listing order is not relied on. Two coins of equal amount
    // would collapse into one entry, which the size check after each call would reveal.
    const auto by_amount = [](const UniValue& coins) {
        std::map<std::string, UniValue> entries;
        for (const UniValue& coin : coins.element_values())
            entries.emplace(coin["amount"].to_json(), coin);
        return entries;
    };
    const std::vector<std::string> names{"txid",         "vout",   "address",       "label",
                                         "scriptPubKey", "amount", "confirmations", "spendable",
                                         "solvable",     "desc",   "parent_descs",  "safe"};
    std::map<std::string, UniValue> coins{by_amount(Call("listunspent", "[]"))};
    ASSERT_EQ(coins.size(), 3u);
    // These references point into the map, so they must not be used once it is assigned again
    // further down.
    const UniValue& a{coins.at(Kzq(COIN))};
    const UniValue& b{coins.at(Kzq(3 * COIN))};
    const UniValue& c{coins.at(Kzq(2 * COIN))};
    for (const UniValue* coin : {&a, &b, &c})
        EXPECT_EQ(coin->member_names(), names);
    // The script's parts are the same for both of its coins; each coin keeps
    // its own outpoint and amount.
    for (const char* key : {"address", "label", "scriptPubKey", "desc", "parent_descs"})
        EXPECT_EQ(a[key].to_json(), b[key].to_json()) << key;
    EXPECT_EQ(a["address"].get_str(), FormatDestination(shared));
    EXPECT_EQ(a["label"].get_str(), "first");
    EXPECT_EQ(a["txid"].get_str(), one->GetHash().HexText());
    EXPECT_EQ(b["txid"].get_str(), three->GetHash().HexText());
    // Another script of the same descriptor has its own address and
    // descriptor, under the same parent.
    EXPECT_EQ(c["address"].get_str(), FormatDestination(other));
    EXPECT_EQ(c["label"].get_str(), "elsewhere");
    // The two scripts come from different indexes of one ranged descriptor: their own descriptors
    // differ, the parent is the same.
    EXPECT_NE(c["desc"].get_str(), a["desc"].get_str());
    EXPECT_EQ(c["parent_descs"].to_json(), a["parent_descs"].to_json());

    // Nothing carries over to the next listing: a new label and the reuse
    // mark of a flag set since then show in both coins.
    Call("setlabel", "[" + Quoted(shared) + ", \"second\"]");
    Wallet().SetWalletFlag(WALLET_FLAG_AVOID_REUSE);
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        WalletBatch batch{Wallet().Database()};
        ASSERT_TRUE(Wallet().SetAddressPreviouslySpent(batch, shared, true));
    }
    // A fresh listing after the label and the reuse mark have changed; parts kept from the first
    // one would show "first" and no "reused" member.
    coins = by_amount(Call("listunspent", "[]"));
    ASSERT_EQ(coins.size(), 3u);
    // Both coins of the script must show the change, not only the one whose entry was built first.
    for (const std::string& amount : {Kzq(COIN), Kzq(3 * COIN)}) {
        EXPECT_EQ(coins.at(amount)["label"].get_str(), "second");
        EXPECT_TRUE(coins.at(amount)["reused"].read_bool());
    }
    // The coin of the other script keeps its label and is not marked, so the changes follow the
    // script and not the descriptor.
    EXPECT_EQ(coins.at(Kzq(2 * COIN))["label"].get_str(), "elsewhere");
    EXPECT_FALSE(coins.at(Kzq(2 * COIN))["reused"].read_bool());
}

TEST_F(CoinsRpcTest, UnspentScriptsOfScriptHashOutputs)
{
    // Outputs of a witness script hash and of one wrapped in a script hash.
    std::map<std::string, CScript> outputs;
    for (const std::string& text : {"wsh(pk(" + WalletFile::SeedKeyText(7) + "/5/*))",
                                    "sh(wsh(pk(" + WalletFile::SeedKeyText(7) + "/6/*)))"}) {
        // Gives the wallet a descriptor manager for the text. This happens before the mutex is
        // taken for reading its scripts.
        DescriptorScriptPubKeyMan* manager{m_node.Seed().File().AddManager(text, 2)};
        ASSERT_NE(manager, nullptr);
        LockGuard lock{Wallet().m_wallet_mutex};
        std::vector<CScript> scripts;
        for (const CScript& script : manager->ListScriptPubKeys())
            scripts.push_back(script);
        ASSERT_FALSE(scripts.empty());
        // The first three characters tell the two descriptors apart: "wsh(pk(" gives "wsh" and
        // "sh(wsh(" gives "sh(". Any script of the manager will do, since the test recomputes the
        // hashes.
        outputs[text.substr(0, 3)] = scripts[0];
    }
    m_node.FundScripts({outputs["wsh"], outputs["sh("]}, {COIN, 2 * COIN});
    const UniValue listed{Call("listunspent", "[]")};
    ASSERT_EQ(listed.size(), 2u);
    for (const UniValue& coin : listed.element_values()) {
        const std::vector<unsigned char> spk{ParseHexParam(coin["scriptPubKey"], "spk")};
        const CScript script(spk.begin(), spk.end());
        const std::vector<unsigned char> witness{ParseHexParam(coin["witnessScript"], "witness")};
        const CScript witness_script(witness.begin(), witness.end());
        // The output script of a witness script hash, rebuilt from the listed witnessScript. Both
        // kinds of coin must lead back to it.
        const CScript witness_program{ScriptForDestination(WitnessV0ScriptHash{witness_script})};
        // Paid directly to the witness program, so there is no redeemScript and the output script
        // is the program itself.
        if (script == outputs["wsh"]) {
            EXPECT_TRUE(coin["redeemScript"].is_null());
            EXPECT_EQ(script, witness_program);
        } else {
            // Wrapped form, followed from the inside out: the redeemScript is the witness program,
            // and the output script commits to the hash of that redeemScript.
            ASSERT_EQ(script, outputs["sh("]);
            const std::vector<unsigned char> redeem{ParseHexParam(coin["redeemScript"], "redeem")};
            const CScript redeem_script(redeem.begin(), redeem.end());
            EXPECT_EQ(redeem_script, witness_program);
            EXPECT_EQ(script, ScriptForDestination(ScriptHash{redeem_script}));
        }
        // The script for a single key is one push byte, a 33-byte compressed public key and one
        // OP_CHECKSIG byte: 35 in all.
        EXPECT_EQ(witness_script.size(), 35u) << coin.to_json();
        EXPECT_TRUE(coin["solvable"].read_bool());
        ExpectEntrySizedToItsMembers(coin);
    }
}

TEST_F(CoinsRpcTest, UnspentFilters)
{
    const CTxDestination a{NewAddress()};
    const CTxDestination b{NewAddress()};
    // One transaction, two outputs to the first address and one to the second. The amounts 1, 2
    // and 4 give a different sum for each selection, so a sum identifies the coins.
    m_node.FundScripts({ScriptForDestination(a), ScriptForDestination(a), ScriptForDestination(b)},
                       {COIN, 2 * COIN, 4 * COIN});
    const CAmount subsidy{MineCoinbaseTo(NewAddress())};
    // Parses the amounts back to integers with 8 decimals, so that sums are compared exactly.
    const auto total{[](const UniValue& coins) {
        CAmount sum{0};
        for (const UniValue& coin : coins.element_values())
            sum += ParseRPCAmount(coin["amount"], 8);
        return sum;
    }};
    // Parameters, the number of coins expected, and their sum. A sum of -1 means it is not
    // checked.
    struct Case
    {
        std::string params;
        size_t count;
        CAmount sum;
    };
    // With maximumCount 1 the listing order decides which coin is returned, so only the count is
    // fixed. A maximumCount of 0 or -1 sets no limit. Amount bounds are inclusive: minimum and
    // maximum 1 together find the coin of exactly COIN. A minimum sum that cannot be reached is no
    // error and returns all three coins.
    const std::vector<Case> cases{
        {"[]", 3, 7 * COIN},
        {"[1, 9999999, []]", 3, 7 * COIN},
        {"[1, 9999999, [" + Quoted(a) + "]]", 2, 3 * COIN},
        {"[1, 9999999, [" + Quoted(b) + "," + Quoted(a) + "]]", 3, 7 * COIN},
        {"[1, 9999999, [], true, {\"include_immature_coinbase\": true}]", 4, 7 * COIN + subsidy},
        {"[1, 9999999, [], true, {\"maximumCount\": 1}]", 1, -1},
        {"[1, 9999999, [], true, {\"maximumCount\": 0}]", 3, 7 * COIN},
        {"[1, 9999999, [], true, {\"maximumCount\": -1}]", 3, 7 * COIN},
        {"[1, 9999999, [], true, {\"minimumAmount\": 1.5}]", 2, 6 * COIN},
        {"[1, 9999999, [], true, {\"maximumAmount\": \"2\"}]", 2, 3 * COIN},
        {"[1, 9999999, [], true, {\"minimumAmount\": 1, \"maximumAmount\": 1}]", 1, COIN},
        {"[1, 9999999, [], true, {\"minimumSumAmount\": 21000000}]", 3, 7 * COIN},
    };
    for (const Case& c : cases) {
        const UniValue coins{Call("listunspent", c.params)};
        EXPECT_EQ(coins.size(), c.count) << c.params;
        if (c.sum >= 0) {
            EXPECT_EQ(total(coins), c.sum) << c.params;
        }
    }
    // Every entry's parent descriptors, rendered once per listing, are
    // those the wallet gives for its script alone.
    const UniValue everything{Call("listunspent", "[0]")};
    // Minimum depth 0 adds nothing here: there is no pending payment, and the immature coinbase
    // stays out unless its option is set.
    ASSERT_EQ(everything.size(), 3u);
    for (const UniValue& coin : everything.element_values()) {
        UniValue alone{UniValue::JOBJ};
        LockGuard lock{Wallet().m_wallet_mutex};
        const std::vector<unsigned char> bytes{ParseHexParam(coin["scriptPubKey"], "script")};
        // Asks the wallet about this script alone, into an empty object, to have something
        // independent of the listing to compare with.
        PushParentDescriptors(Wallet(), CScript(bytes.begin(), bytes.end()), alone);
        EXPECT_EQ(coin["parent_descs"].to_json(), alone["parent_descs"].to_json());
        EXPECT_EQ(coin["parent_descs"].size(), 1u);
    }
    // The search stops at the coin that reaches the minimum sum.
    const UniValue some{Call("listunspent", "[1, 9999999, [], true, {\"minimumSumAmount\": 0.5}]")};
    // Even the smallest coin is worth 1, more than the 0.5 asked for, so one coin is enough
    // whichever comes first.
    EXPECT_EQ(some.size(), 1u);
}

TEST_F(CoinsRpcTest, UnspentArgumentErrors)
{
    const CTxDestination a{NewAddress()};
    // The same destination spelled in upper case is the same address.
    std::string upper{FormatDestination(a)};
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case
    {
        std::string params;
        std::string outcome;
    };
    // Addresses are taken in order, so "nope" is reported before the duplicate behind it. A
    // duplicate is found by destination, not by spelling, and is quoted as it was typed. In the
    // options, the wrong type of include_immature_coinbase is reported ahead of that of
    // maximumCount, although it comes second. "0.123456789" has nine decimals where eight are
    // allowed, and 21000000.00000001 is one unit above the largest amount.
    const std::vector<Case> cases{
        {"[1.5]", "error -1: JSON integer out of range"},
        {"[1, 1e20]", "error -1: JSON integer out of range"},
        {"[1, 9, [1]]", "error -3: JSON value of type number is not of expected type string"},
        {"[1, 9, [\"nope\"," + Quoted(a) + "," + Quoted(a) + "]]", "error -5: Invalid Zarnock address: nope"},
        {"[1, 9, [" + Quoted(a) + "," + Quoted(a) + "]]",
         "error -8: Invalid parameter, duplicated address: " + FormatDestination(a)},
        {"[1, 9, [" + Quoted(a) + ",\"" + upper + "\"]]",
         "error -8: Invalid parameter, duplicated address: " + upper},
        {"[1, 9, [], true, {\"foo\": 1}]", "error -3: Unexpected key foo"},
        {"[1, 9, [], true, {\"maximumCount\": \"x\", \"include_immature_coinbase\": 1}]",
         "error -3: JSON value of type number for field include_immature_coinbase is not of expected type "
         "bool"},
        {"[1, 9, [], true, {\"maximumCount\": \"x\"}]",
         "error -3: JSON value of type string for field maximumCount is not of expected type number"},
        {"[1, 9, [], true, {\"minimumAmount\": null}]", "error -3: Amount is not a number or string"},
        {"[1, 9, [], true, {\"minimumAmount\": \"0.123456789\"}]", "error -3: Invalid amount"},
        {"[1, 9, [], true, {\"maximumAmount\": -1}]", "error -3: Amount out of range"},
        {"[1, 9, [], true, {\"maximumAmount\": 21000000.00000001}]", "error -3: Amount out of range"},
        {"[1, 9, [], true, {\"maximumCount\": null}]",
         "error -3: JSON value of type null is not of expected type number"},
        {"[1, 9, [], true, {\"maximumCount\": 1e30}]", "error -1: JSON integer out of range"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Outcome("listunspent", c.params), c.outcome) << c.params;
    }
}

TEST_F(CoinsRpcRecycleTest, ExpiryFieldsAndExpiredCoins)
{
    // Mined in a block of its own, whose height is noted next. After 150 empty blocks the second
    // payment's block lies 151 above it.
    const CTransactionRef old_funds{Pay(NewAddress(), COIN)};
    const int old_height{m_node.Node().Tip()->nHeight};
    m_node.MineEmpty(150);
    const CTransactionRef new_funds{Pay(NewAddress(), 2 * COIN)};
    const int new_height{m_node.Node().Tip()->nHeight};
    // Sent last and not mined, so the tip remains the block of the second payment.
    Pay(NewAddress(), COIN / 2, /*confirm=*/false);
    const int tip{m_node.Node().Tip()->nHeight};

    const UniValue coins{Call("listunspent", "[0]")};
    ASSERT_EQ(coins.size(), 3u);
    for (const UniValue& coin : coins.element_values()) {
        ExpectEntrySizedToItsMembers(coin);
        if (coin["confirmations"].to_json() == "0") {
            // The expiry height counts from the block holding the coin, so an unmined coin has
            // neither member.
            EXPECT_TRUE(coin["expiry_height"].is_null());
            EXPECT_TRUE(coin["blocks_until_expiry"].is_null());
            continue;
        }
        const int height{coin["txid"].get_str() == old_funds->GetHash().HexText() ? old_height : new_height};
        // A coin expires 200 blocks above its own. At this tip the old coin has 200 - 151 = 49
        // blocks left and the new one the full 200.
        EXPECT_EQ(coin["expiry_height"].read_int<int>(), height + 200);
        EXPECT_EQ(coin["blocks_until_expiry"].read_int<int>(), height + 200 - tip);
    }

    // The old coin reaches depth 200, its last block; one block later it has
    // expired: it leaves the listing and the balance, and cannot be locked.
    m_node.MineEmpty(200 - (tip - old_height) - 1);
    // Depth counts the coin's own block: 151 blocks from before, 48 just mined and 1 for its own
    // make 200.
    ASSERT_EQ(m_node.Node().Tip()->nHeight - old_height + 1, 200);
    // The old and the new coin. The third payment is still unconfirmed, as the added blocks are
    // empty, and the default depth leaves it out.
    EXPECT_EQ(Call("listunspent", "[]").size(), 2u);
    const std::string old_coin{"[" + OutpointJson(old_funds->GetHash(), 0) + "]"};
    // Taken on the last block where the coin still counts as unspent, to see what becomes of a
    // lock when its coin expires.
    EXPECT_TRUE(Call("lockunspent", "[false, " + old_coin + "]").read_bool());
    m_node.MineEmpty(1);
    EXPECT_EQ(Call("listunspent", "[]").size(), 1u);
    EXPECT_EQ(Call("getbalance", "[]").to_json(), Kzq(2 * COIN));
    // Still locked from before: it can be unlocked, not locked again.
    EXPECT_TRUE(Call("lockunspent", "[true, " + old_coin + "]").read_bool());
    EXPECT_EQ(Outcome("lockunspent", "[false, " + old_coin + "]"),
              "error -8: Invalid parameter, expected unspent output");
}

TEST_F(CoinsRpcTest, RescanRangesAndErrors)
{
    // The heights below are built from the tip, so the test does not depend on how many blocks the
    // fixture mines.
    const int tip{m_node.Node().Tip()->nHeight};
    EXPECT_EQ(Call("rescanblockchain", "[]").to_json(),
              "{\"start_height\":0,\"stop_height\":" + std::to_string(tip) + "}");
    // Both ends are included, so equal heights scan a single block and are accepted. Leaving out
    // the stop height means scanning to the tip.
    EXPECT_EQ(Call("rescanblockchain", "[5, 5]").to_json(), "{\"start_height\":5,\"stop_height\":5}");
    EXPECT_EQ(Call("rescanblockchain", "[" + std::to_string(tip) + "]").to_json(),
              "{\"start_height\":" + std::to_string(tip) + ",\"stop_height\":" + std::to_string(tip) + "}");
    struct Case
    {
        std::string params;
        std::string outcome;
    };
    // One above the tip is the first height without a block, and it is refused both as a start and
    // as a stop.
    const std::string above{std::to_string(tip + 1)};
    const std::vector<Case> cases{
        {"[-1]", "error -8: Invalid start_height"},
        {"[" + above + "]", "error -8: Invalid start_height"},
        {"[0, " + above + "]", "error -8: Invalid stop_height"},
        {"[0, -1]", "error -8: Invalid stop_height"},
        {"[6, 5]", "error -8: stop_height must be greater than start_height"},
        {"[2147483648]", "error -1: JSON integer out of range"},
        {"[\"1\"]", "error -3: Wrong type passed:\n{\n    \"Position 1 (start_height)\": \"JSON value of "
                    "type string is not of "
                    "expected type number\"\n}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Outcome("rescanblockchain", c.params), c.outcome) << c.params;
    }
    // A refused call must not leave the wallet marked as scanning, which would block later
    // rescans.
    EXPECT_FALSE(Wallet().m_scanning);
}

TEST_F(CoinsRpcTest, RescanFindsFundsOfAddedScripts)
{
    // Outputs to a descriptor the wallet does not have yet.
    const std::string text{"wpkh(" + WalletFile::SeedKeyText(11) + "/0/*)"};
    // Serves as input and output below: parsing puts the keys in, and expanding reads them to
    // derive the scripts.
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptorString(text, keys, error, /*require_checksum=*/false)};
    ASSERT_EQ(parsed.size(), 1u) << error;
    std::vector<CScript> scripts;
    // Derives the script at index 0 of the range, the one paid next.
    ASSERT_TRUE(parsed[0]->Expand(0, keys, scripts, keys));
    // Paid while the wallet has no descriptor for the script, so the payment passes unnoticed.
    m_node.FundScripts({scripts[0]}, {3 * COIN});
    m_node.MineEmpty(3);
    // Adding the descriptor does not look at past blocks, which is why the balance is still 0 on
    // the next line.
    ASSERT_NE(m_node.Seed().File().AddManager(text, 5), nullptr);
    EXPECT_EQ(Call("getbalance", "[]").to_json(), Kzq(0));
    const int tip{m_node.Node().Tip()->nHeight};
    // Scans the tip block alone. The payment lies three blocks below, so the balance does not
    // change.
    EXPECT_EQ(Call("rescanblockchain", "[" + std::to_string(tip) + "]").to_json(),
              "{\"start_height\":" + std::to_string(tip) + ",\"stop_height\":" + std::to_string(tip) + "}");
    EXPECT_EQ(Call("getbalance", "[]").to_json(), Kzq(0));
    // Starting ten blocks back covers the payment's block, and the coin is found. The omitted stop
    // height is reported as the tip.
    EXPECT_EQ(Call("rescanblockchain", "[" + std::to_string(tip - 10) + "]")["stop_height"].read_int<int>(),
              tip);
    EXPECT_EQ(Call("getbalance", "[]").to_json(), Kzq(3 * COIN));
}

TEST_F(CoinsRpcTest, ARunningScanRefusesASecondAndIsAskedToStopOnce)
{
    // With no scan running there is nothing to stop, and the answer is false, not an error.
    EXPECT_FALSE(Call("abortrescan", "[]").read_bool());
    {
        // Holding the reservation is what counts as a running scan; no block has to be read. It
        // ends with the enclosing braces.
        WalletRescanReserver reserver{Wallet()};
        ASSERT_TRUE(reserver.reserve());
        EXPECT_EQ(Outcome("rescanblockchain", "[]"),
                  "error -4: Wallet is currently rescanning. Abort existing rescan or wait.");
        // True only for the call that makes the request. The repeated call finds it already made
        // and returns false.
        EXPECT_TRUE(Call("abortrescan", "[]").read_bool());
        EXPECT_TRUE(Wallet().m_abort_rescan);
        EXPECT_FALSE(Call("abortrescan", "[]").read_bool());
    }
    EXPECT_FALSE(Call("abortrescan", "[]").read_bool());
    // A new reservation clears the request; the refused call left no mark.
    EXPECT_EQ(Call("rescanblockchain", "[1, 1]").to_json(), "{\"start_height\":1,\"stop_height\":1}");
    EXPECT_FALSE(Wallet().m_abort_rescan);
    EXPECT_FALSE(Wallet().m_unlocked_for_scan);
}

// A scan the node started itself (catching up) is not stopped by abortrescan,
// and the refusals during it say to wait rather than to abort it.
TEST_F(CoinsRpcTest, AScanTheNodeStartedIsNotAbortedAndIsWaitedFor)
{
    // The wallet's name is empty, hence the empty quotes. The text sends the user to wait, since
    // abortrescan has no effect on such a scan.
    const std::string wait{
        "error -4: Wallet \"\" is currently catching up on blocks it has not scanned yet, a scan the node "
        "started itself that abortrescan does not stop. Wait until it has finished (getwalletinfo shows "
        "\"scanning\": false)."};
    {
        // Same reservation as a command takes, except that it is marked as started by the node.
        // That mark changes the answer of abortrescan and the wording of the refusals.
        WalletRescanReserver reserver{Wallet(), ScanStarter::NODE};
        ASSERT_TRUE(reserver.reserve());
        EXPECT_FALSE(Call("abortrescan", "[]").read_bool());
        EXPECT_FALSE(Wallet().m_abort_rescan);
        EXPECT_EQ(Outcome("rescanblockchain", "[]"), wait);
        // Even an empty import list is refused while the scan holds the wallet.
        EXPECT_EQ(Outcome("importdescriptors", "[[]]"), wait);
        // The member is an object while a scan runs and not one afterwards, so its type tells the
        // two states apart.
        EXPECT_TRUE(Call("getwalletinfo", "[]")["scanning"].is_object());
    }
    EXPECT_FALSE(Call("getwalletinfo", "[]")["scanning"].is_object());
    EXPECT_EQ(Call("rescanblockchain", "[1, 1]").to_json(), "{\"start_height\":1,\"stop_height\":1}");
}

// A catch-up of the node's own that is queued, or waits for a command's
// scan to end, is part of the catch-up: the wallet is not unloaded before
// it has run (the unload would end the hold on the blocks it is to read).
TEST_F(CoinsRpcTest, UnloadWaitsForTheNodesCatchUpQueuedOrPending)
{
    const std::string wait{
        "error -4: Wallet \"\" is waiting for the node to catch it up on blocks it has not scanned yet "
        "(after "
        "the scans before it), a scan that abortrescan does not stop. Wait until that scan has run: "
        "getwalletinfo shows \"scanning\" while it runs and \"scanning\": false once it has finished."};
    int runs{0};
    // The runner only counts its calls and does not do the catch-up, so the catch-up stays due
    // until the test runs it.
    Wallet().SetCatchUpRunner([&runs] { ++runs; });
    // Two ways for a catch-up to be due: put in the queue, or asked for while another scan holds
    // the wallet. Both must hold back the unload.
    for (const bool queued : {true, false}) {
        SCOPED_TRACE(queued ? "queued" : "pending");
        if (queued) {
            Wallet().QueueNodeCatchUp();
        } else {
            WalletRescanReserver command{Wallet()};
            ASSERT_TRUE(command.reserve());
            // Returns false because the command's reservation is in the way; the catch-up is
            // remembered as pending.
            EXPECT_FALSE(Wallet().CatchUpToTip());
            // While the command's scan is still running, the refusal names that scan first and
            // announces the catch-up that will follow it.
            EXPECT_EQ(Outcome("unloadwallet", "[\"\"]"),
                      "error -4: Wallet is currently rescanning. Abort existing rescan or wait. Once it has "
                      "ended, the node catches wallet \"\" up on blocks it has not scanned yet, a scan that "
                      "abortrescan does not stop.");
        }
        // In the pending case the command's reservation has ended by now, so both cases get the
        // same answer: the catch-up has yet to run.
        EXPECT_EQ(Outcome("unloadwallet", "[\"\"]"), wait);
        // There is no scan here that a user could stop, so the request is turned down and the
        // catch-up remains due.
        EXPECT_FALSE(Call("abortrescan", "[]").read_bool());
        // Once it has run, nothing is due.
        Wallet().CatchUpToTip();
        EXPECT_FALSE(Wallet().NodeCatchUpDue());
    }
    // Handed to the runner by each reservation that ended while it was
    // pending: the command's and the refused unload's.
    EXPECT_EQ(runs, 2);
    // The runner refers to a local counter, so it is removed before that goes out of scope.
    Wallet().SetCatchUpRunner(nullptr);
}

TEST_F(CoinsRpcTest, RescanOfALockedWalletNeedsThePassphrase)
{
    const std::string text{"a passphrase"};
    ASSERT_TRUE(Wallet().EncryptWallet(SecureString(text.begin(), text.end())));
    ASSERT_TRUE(Wallet().IsWalletLocked());
    // The start height is invalid on purpose: the passphrase error shows that the lock is checked
    // before the heights.
    EXPECT_EQ(Outcome("rescanblockchain", "[-1]"),
              "error -13: Error: Please enter the wallet passphrase with walletpassphrase first.");
    {
        WalletRescanReserver reserver{Wallet()};
        ASSERT_TRUE(reserver.reserve());
        // With a scan running this answer comes before the passphrase error, so the order of
        // checks is running scan, locked wallet, heights.
        EXPECT_EQ(Outcome("rescanblockchain", "[-1]"),
                  "error -4: Wallet is currently rescanning. Abort existing rescan or wait.");
    }
    // Neither stopping a scan nor abandoning needs the passphrase.
    EXPECT_FALSE(Call("abortrescan", "[]").read_bool());
    // The request gets as far as the lookup of the transaction, which shows that the locked wallet
    // did not stop it.
    EXPECT_EQ(Outcome("abandontransaction", "[\"" + std::string(64, 'a') + "\"]"),
              "error -5: Invalid or non-wallet transaction id");
}

TEST(CoinsRpcHelp, DescriptionsArgumentsAndExamples)
{
    // There is no fixture here, so the test selects the network itself before it asks for help
    // texts.
    SelectNetwork();
    const std::string lock_help{WalletCommandHelp("lockunspent")};
    // The JSON argument stands inside double quotes on the command line, so its own quotes appear
    // escaped with backslashes in the help text.
    EXPECT_NE(lock_help.find(
                  "> zarnock-cli lockunspent false \"[{\\\"txid\\\":\\\"a08e6907dbbd3d809776dbfc5d82e371b764"
                  "ed838b5655e72f463568df1aadf0\\\",\\\"vout\\\":1}]\" true\n"),
              std::string::npos)
        << lock_help;
    const std::string balance_help{WalletCommandHelp("getbalance")};
    // A prefix test: the usage line must come first, with the optional arguments in parentheses,
    // followed by the description.
    EXPECT_EQ(balance_help.rfind(
                  "getbalance ( \"dummy\" minconf include_watchonly avoid_reuse )\n\nReturns the total "
                  "available balance.\n",
                  0),
              0u)
        << balance_help;
    const std::string unspent_help{WalletCommandHelp("listunspent")};
    EXPECT_NE(
        unspent_help.find("listunspent ( minconf maxconf [\"address\",...] include_unsafe query_options )"),
        std::string::npos)
        << unspent_help;
    // Here the JSON arguments are wrapped in single quotes, so the double quotes inside need no
    // escaping, unlike in the lockunspent example.
    EXPECT_NE(
        unspent_help.find("> zarnock-cli listunspent 6 9999999 '[]' true '{ \"minimumAmount\": 0.005 }'\n"),
        std::string::npos);
    const std::string abandon_help{WalletCommandHelp("abandontransaction")};
    EXPECT_NE(abandon_help.find("for their inputs to be respent.  It can be used"), std::string::npos);
    const std::string label_help{WalletCommandHelp("getreceivedbylabel")};
    // The help shows the call in a second form, as a JSON-RPC request, with the parameters as a
    // JSON array.
    EXPECT_NE(label_help.find("\nAs a JSON-RPC call\n> curl"), std::string::npos);
    EXPECT_NE(label_help.find("\"params\": [\"tabby\", 6, true]"), std::string::npos) << label_help;
}

} // namespace
