/*
 * Puts hand-made transactions straight into a wallet and checks the credit, debit, trust, balance
 * totals and address groups computed from them. Each transaction is given its state (confirmed at
 * a height, in the mempool, inactive or block-conflicted) when it is inserted, so these tests mine
 * nothing. Inputs from a foreign outpoint bring money in from outside, while inputs naming an
 * earlier entry's hash spend the wallet's own outputs, which is why parents are added before
 * children. Heights count from a tip at 20: a transaction confirmed there has depth 1, one at 18
 * has depth 3.
 */
#include <wallet/wallet/balances.h>

#include <test/fixtures/block_builders.h>
#include <test/fixtures/wallet_chain.h>

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <stdexcept>
#include <string>

using namespace wallet;
using namespace wallet_test;

namespace {

// Passes only if `f` throws a std::runtime_error whose text is exactly the function name plus the
// suffix below. The name matters because these calculations are nested: it shows which level
// rejected the amount. A normal return is recorded as a failure, and an exception of another type
// leaves this helper uncaught.
void ExpectOutOfRange(const std::function<void()>& f, const std::string& function)
{
    try {
        f();
        ADD_FAILURE() << "no exception from " << function;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, function + ": value out of range");
    }
}

class WalletBalances : public TipWalletTest
{
protected:
    // The tests keep the returned references while adding more transactions, so they need the
    // wallet's entries to stay where they are.
    CWalletTx& Add(const CTransactionRef& tx, const TxState& state) { return m_wallet.Insert(tx, state); }
};

TEST_F(WalletBalances, RangeChecks)
{
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    // MAX_MONEY itself is still in range; the first rejected amount is one above it.
    EXPECT_EQ(OutputGetCredit(w, CTxOut{MAX_MONEY, m_wallet.Script(0)}), MAX_MONEY);
    EXPECT_EQ(OutputGetCredit(w, CTxOut{MAX_MONEY, CScript{} << OP_1}), 0);
    // The script here is not the wallet's, yet the call throws instead of returning 0: the range
    // is checked whether or not the output is ours.
    ExpectOutOfRange(
        [&] {
            OutputGetCredit(w, CTxOut{MAX_MONEY + 1, CScript{} << OP_1});
        },
        "OutputGetCredit");
    ExpectOutOfRange([&] { OutputGetCredit(w, CTxOut{-1, m_wallet.Script(0)}); }, "OutputGetCredit");
    ExpectOutOfRange(
        [&] {
            OutputGetChange(w, CTxOut{MAX_MONEY + 1, CScript{} << OP_1});
        },
        "OutputGetChange");
    // One such amount is within MAX_MONEY but two are not, so each output passes its own check and
    // only the running sum of 4'000'000'000'000'000 is out of range.
    const CAmount big = 2'000'000'000'000'000;
    const CTransactionRef two =
        TxSpending({ForeignOutpoint(1)}, {{m_wallet.Script(0), big}, {m_wallet.Script(1), big}});
    ExpectOutOfRange([&] { TxGetCredit(w, *two); }, "TxGetCredit");
    const CTransactionRef two_change =
        TxSpending({ForeignOutpoint(1)}, {{m_wallet.ChangeScript(0), big}, {m_wallet.ChangeScript(1), big}});
    ExpectOutOfRange([&] { TxGetChange(w, *two_change); }, "TxGetChange");
    // Two wallet outputs that one transaction spends.
    const CWalletTx& a =
        Add(TxSpending({ForeignOutpoint(2)}, {{m_wallet.Script(0), big}}), TxStateInactive{});
    const CWalletTx& b =
        Add(TxSpending({ForeignOutpoint(3)}, {{m_wallet.Script(1), big}}), TxStateInactive{});
    // The single output of 1 is harmless; the excess is on the input side, where the debit adds up
    // the two wallet outputs being spent.
    const CTransactionRef both = TxSpending({{a.GetHash(), 0}, {b.GetHash(), 0}}, {{CScript{} << OP_1, 1}});
    ExpectOutOfRange([&] { w.GetDebit(*both); }, "GetDebit");
    // No cache is filled by a computation that threw.
    const CWalletTx& spender = Add(both, TxStateInactive{});
    // The error still carries the name GetDebit, because the cached variant lets the inner
    // exception through.
    ExpectOutOfRange([&] { CachedWalletTxDebit(w, spender, false); }, "GetDebit");
    EXPECT_TRUE(spender.m_cache_empty);
}

TEST_F(WalletBalances, CreditDebitChangeAndTrust)
{
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    // An immature coinbase credits nothing; a transaction without inputs
    // debits nothing.
    const CWalletTx& coinbase =
        Add(MakeTransactionRef(test_block::MakeCoinbaseTx(20, 5000, m_wallet.Script(0))), ConfirmedAt(20));
    EXPECT_EQ(CachedWalletTxCredit(w, coinbase, false), 0);
    CMutableTransaction no_inputs;
    no_inputs.vout.emplace_back(700, m_wallet.Script(2));
    const CWalletTx& bare = Add(MakeTransactionRef(no_inputs), TxStateInMempool{});
    EXPECT_EQ(CachedWalletTxDebit(w, bare, false), 0);
    EXPECT_EQ(CachedWalletTxCredit(w, bare, false), 700);
    std::list<TxOutputEntry> received, sent;
    // Starts at a value no correct result has, so the 0 expected below must have been written by
    // the call.
    CAmount fee{-1};
    GetAmounts(w, bare, received, sent, fee, true);
    EXPECT_EQ(fee, 0);
    EXPECT_TRUE(sent.empty());
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received.front().amount, 700);

    // Confirmed parent, own mempool child paying change and someone else.
    const CWalletTx& parent =
        Add(TxSpending({ForeignOutpoint(4)}, {{m_wallet.Script(0), 10000}}), ConfirmedAt(19));
    // Spends all 10000 of the parent: 6000 returns as change and 3000 goes outside, which leaves
    // 1000 as the fee.
    const CWalletTx& own = Add(TxSpending({{parent.GetHash(), 0}}, {{m_wallet.ChangeScript(0), 6000},
                                                                    {CScript{} << OP_1 << OP_1, 3000}}),
                               TxStateInMempool{});
    EXPECT_EQ(w.GetDebit(*own.GetTx()), 10000);
    EXPECT_EQ(CachedWalletTxDebit(w, own, false), 10000);
    EXPECT_EQ(CachedWalletTxChange(w, own), 6000);
    EXPECT_TRUE(IsChangeOutput(w, own.GetTx()->vout[0]));
    EXPECT_FALSE(IsChangeOutput(w, own.GetTx()->vout[1]));
    EXPECT_TRUE(AllInputsSpendWalletOutputs(w, *own.GetTx()));
    EXPECT_TRUE(IsWalletTxTrusted(w, parent));
    EXPECT_TRUE(IsWalletTxTrusted(w, own));
    // The child is unconfirmed and trusted only as the wallet's own spend, so this switch turns
    // its trust off. The confirmed parent does not depend on it.
    w.m_spend_zero_conf_change = false;
    EXPECT_FALSE(IsWalletTxTrusted(w, own));
    EXPECT_TRUE(IsWalletTxTrusted(w, parent));
    // Restored before the cases below, as otherwise the mempool ones would be untrusted because of
    // this switch and not because of their inputs.
    w.m_spend_zero_conf_change = true;

    // The lists still hold the entries of the earlier call, so the counts below also require
    // GetAmounts to empty them first.
    GetAmounts(w, own, received, sent, fee, false);
    EXPECT_EQ(fee, 1000);
    // Without change, the change output is in neither list; with it, in both.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.front().vout, 1);
    EXPECT_TRUE(received.empty());
    GetAmounts(w, own, received, sent, fee, true);
    EXPECT_EQ(sent.size(), 2u);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received.front().vout, 0);
    EXPECT_EQ(received.front().amount, 6000);

    // Untrusted: block-conflicted; not in the mempool; a foreign input; an
    // input index beyond the parent's outputs.
    const CWalletTx& conflicted = Add(TxSpending({{parent.GetHash(), 0}}, {{m_wallet.Script(3), 1}}),
                                      TxStateBlockConflicted{s_node->Chain().getBlockHash(20), 20});
    EXPECT_FALSE(IsWalletTxTrusted(w, conflicted));
    const CWalletTx& inactive =
        Add(TxSpending({{parent.GetHash(), 0}}, {{m_wallet.Script(4), 2}}), TxStateInactive{});
    EXPECT_FALSE(IsWalletTxTrusted(w, inactive));
    const CWalletTx& mixed =
        Add(TxSpending({{parent.GetHash(), 0}, ForeignOutpoint(5)}, {{m_wallet.Script(5), 3}}),
            TxStateInMempool{});
    EXPECT_FALSE(IsWalletTxTrusted(w, mixed));
    const CWalletTx& beyond =
        Add(TxSpending({{parent.GetHash(), 0}, {parent.GetHash(), 7}}, {{m_wallet.Script(6), 4}}),
            TxStateInMempool{});
    EXPECT_FALSE(IsWalletTxTrusted(w, beyond));
    // The parent is in the wallet but has one output, so index 7 must be refused by a bounds check
    // and not by a failed lookup of the transaction.
    EXPECT_FALSE(InputSpendsWalletOutput(w, beyond.GetTx()->vin[1]));
}

TEST_F(WalletBalances, BalanceFields)
{
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    // The amounts in this test double from 1000 to 32000, so any total shows exactly which outputs
    // were counted.
    const CWalletTx& deep =
        Add(TxSpending({ForeignOutpoint(6)}, {{m_wallet.Script(0), 1000}}), ConfirmedAt(18));
    const CWalletTx& at_tip =
        Add(TxSpending({ForeignOutpoint(7)}, {{m_wallet.Script(1), 2000}}), ConfirmedAt(20));
    Add(TxSpending({ForeignOutpoint(8)}, {{m_wallet.Script(2), 4000}}), TxStateInMempool{});
    Add(MakeTransactionRef(test_block::MakeCoinbaseTx(21, 8000, m_wallet.Script(3))), ConfirmedAt(20));
    // Spent only by a wallet transaction outside the mempool.
    const CWalletTx& pending =
        Add(TxSpending({ForeignOutpoint(9)}, {{m_wallet.Script(4), 16000}}), ConfirmedAt(17));
    Add(TxSpending({{pending.GetHash(), 0}}, {{CScript{} << OP_1, 15000}}), TxStateInactive{});
    // Spent in the mempool: counted nowhere.
    const CWalletTx& gone =
        Add(TxSpending({ForeignOutpoint(10)}, {{m_wallet.Script(5), 32000}}), ConfirmedAt(17));
    Add(TxSpending({{gone.GetHash(), 0}}, {{CScript{} << OP_1, 31000}}), TxStateInMempool{});
    (void)deep;
    (void)at_tip;

    WalletBalance b = ComputeWalletBalance(w, 0, true, false);
    // 1000 at depth 3 plus 2000 at depth 1. The 16000 is left out because its spender, though
    // outside the mempool, still counts as a spend here.
    EXPECT_EQ(b.m_trusted, 3000);
    EXPECT_EQ(b.m_untrusted_pending, 4000);
    EXPECT_EQ(b.m_immature, 8000);
    EXPECT_EQ(b.m_used, 0);
    EXPECT_EQ(b.m_nonmempool, 0);
    b = ComputeWalletBalance(w, 2, true, false);
    EXPECT_EQ(b.m_trusted, 1000) << "the transaction at depth 1 is below min_depth";
    // The minimum depth does not filter the pending amount, which has no confirmations at all.
    EXPECT_EQ(b.m_untrusted_pending, 4000);
    b = ComputeWalletBalance(w, 0, true, true);
    // With the last argument set, the 16000 counts as trusted again and the same amount is entered
    // as negative in m_nonmempool, so the two fields still add up to 3000.
    EXPECT_EQ(b.m_trusted, 3000 + 16000);
    EXPECT_EQ(b.m_nonmempool, -16000);

    // Avoid-reuse: an output to a used address moves to m_used, only with
    // both the argument and the flag.
    CTxDestination dest;
    ASSERT_TRUE(DestinationFromScript(m_wallet.Script(0), dest));
    {
        WalletBatch batch{w.Database()};
        ASSERT_TRUE(w.SetAddressPreviouslySpent(batch, dest, true));
    }
    // The address is already marked as used, but the wallet flag is not set yet, so nothing moves.
    EXPECT_EQ(ComputeWalletBalance(w, 0, true, false).m_used, 0);
    w.SetWalletFlag(WALLET_FLAG_AVOID_REUSE);
    b = ComputeWalletBalance(w, 0, true, false);
    // The 1000 paid to the used address leaves m_trusted, which drops from 3000 to 2000.
    EXPECT_EQ(b.m_used, 1000);
    EXPECT_EQ(b.m_trusted, 2000);
    EXPECT_EQ(ComputeWalletBalance(w, 0, false, false).m_trusted, 3000);

    // Address balances: spent outputs leave entries of 0.
    const auto by_address = ComputeAddressBalances(w);
    CTxDestination gone_dest;
    ASSERT_TRUE(DestinationFromScript(m_wallet.Script(5), gone_dest));
    EXPECT_EQ(by_address.at(dest), 1000);
    // `at` throws on a missing key, so this also proves that the entry exists.
    EXPECT_EQ(by_address.at(gone_dest), 0);
    EXPECT_FALSE(by_address.contains([&] {
        CTxDestination d;
        DestinationFromScript(m_wallet.Script(2), d);
        return d;
    }()))
        << "the untrusted mempool payment";
}

TEST_F(WalletBalances, AddressGroupings)
{
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    const auto dest = [&](const CScript& script) {
        CTxDestination d;
        EXPECT_TRUE(DestinationFromScript(script, d));
        return d;
    };
    const CWalletTx& pa =
        Add(TxSpending({ForeignOutpoint(11)}, {{m_wallet.Script(0), 1000}}), ConfirmedAt(15));
    // Two outputs to one address, each spent by a different transaction below, make this address
    // the link between two groups.
    const CWalletTx& pb =
        Add(TxSpending({ForeignOutpoint(12)}, {{m_wallet.Script(1), 1000}, {m_wallet.Script(1), 5}}),
            ConfirmedAt(15));
    const CWalletTx& pc =
        Add(TxSpending({ForeignOutpoint(13)}, {{m_wallet.Script(2), 1000}}), ConfirmedAt(15));
    Add(TxSpending({ForeignOutpoint(14)}, {{m_wallet.Script(3), 1000}}), ConfirmedAt(15));
    Add(TxSpending({{pa.GetHash(), 0}, {pb.GetHash(), 0}}, {{m_wallet.ChangeScript(0), 1500}}),
        ConfirmedAt(16));
    // Shares no outpoint with the spend above, but both have an input paying script 1. The first
    // joins scripts 0 and 1 with its change, this one joins 1 and 2, and the common address merges
    // them into one group of four.
    Add(TxSpending({{pb.GetHash(), 1}, {pc.GetHash(), 0}}, {{CScript{} << OP_1, 900}}), ConfirmedAt(16));
    const auto groups = ComputeAddressGroupings(w);
    const std::set<CTxDestination> abc{dest(m_wallet.Script(0)), dest(m_wallet.Script(1)),
                                       dest(m_wallet.Script(2)), dest(m_wallet.ChangeScript(0))};
    // Script 3 was never spent together with another address, so it forms a group of its own.
    EXPECT_EQ(groups, (std::set<std::set<CTxDestination>>{abc, {dest(m_wallet.Script(3))}}));
}

} // namespace
