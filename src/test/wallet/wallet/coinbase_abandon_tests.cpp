#include <wallet/wallet/wallet.h>

#include <node/blockstorage/blockmanager.h>
#include <test/fixtures/block_builders.h>
#include <test/fixtures/wallet_chain.h>
#include <test/fixtures/wallet_object.h>
#include <test/fixtures/wallet_tx_builders.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/walletdb/walletdb.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

const std::string MARK_RECORD{"cbabandoned"};

/** A coinbase paying 50,000 to each script; `tag` tells coinbases apart. */
CTransactionRef CoinbasePaying(Opcode tag, const std::vector<CScript>& scripts)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{});
    tx.vin[0].scriptSig = CScript{} << tag << OP_0;
    for (const CScript& script : scripts)
        tx.vout.emplace_back(50000, script);
    return MakeTransactionRef(std::move(tx));
}

//! The wallet file at `file` loaded again on `chain`.
std::unique_ptr<CWallet> Reloaded(interfaces::Chain& chain, const std::filesystem::path& file)
{
    auto loaded = std::make_unique<CWallet>(
        &chain, "", std::make_unique<SQLiteDatabase>(file.parent_path(), file, DatabaseOptions{}));
    EXPECT_EQ(WalletBatch{loaded->Database()}.LoadAllRecords(loaded.get()), DBErrors::Ok);
    return loaded;
}

class WalletCoinbaseAbandon : public TipWalletTest
{
protected:
    using TipWalletTest::TipWalletTest;
};

TEST_F(WalletCoinbaseAbandon, ReturningCoinbaseTakesBackOnlyWhatTheWalletAbandoned)
{
    CWallet& w = Wallet();
    const CTransactionRef coinbase = CoinbasePaying(
        OP_9, {m_wallet.Script(0), m_wallet.Script(1), m_wallet.Script(2), m_wallet.Script(3)});
    const auto out = [&](uint32_t n) { return COutPoint{coinbase->GetHash(), n}; };
    const auto spend = [&](const COutPoint& in, size_t change) {
        return TxSpending({in}, {{m_wallet.ChangeScript(change), 40000}});
    };
    const CTransactionRef pay = spend(out(0), 0);
    const CTransactionRef pay_child = spend({pay->GetHash(), 0}, 1);
    const CTransactionRef by_user = spend(out(1), 2);
    const CTransactionRef by_user_child = spend({by_user->GetHash(), 0}, 3);
    const CTransactionRef rival = spend(out(2), 4);
    const CTransactionRef conflicted = spend(out(3), 5);

    ASSERT_NE(w.AddToWallet(coinbase, ConfirmedAt(10, 0)), nullptr);
    const std::vector<std::pair<CTransactionRef, TxState>> spenders{
        {pay, TxStateInMempool{}},
        {pay_child, TxStateInactive{}},
        {by_user, TxStateInactive{}},
        {by_user_child, TxStateInactive{}},
        {rival, TxStateInactive{}},
        {conflicted, TxStateBlockConflicted{HashAt(15), 15}},
    };
    for (const auto& [tx, state] : spenders)
        ASSERT_NE(w.AddToWallet(tx, state), nullptr);
    ASSERT_TRUE(w.AbandonTransactionByTxid(by_user->GetHash()));

    // The coinbase's block is disconnected: everything below it is abandoned,
    // only what the wallet decided itself marked so.
    ASSERT_NE(w.AddToWallet(coinbase, TxStateInactive{true}), nullptr);
    {
        LockGuard lock{w.m_wallet_mutex};
        for (const auto& [tx, state] : spenders)
            EXPECT_TRUE(w.mapWallet.at(tx->GetHash()).isAbandoned());
        EXPECT_EQ(w.m_abandoned_with_coinbase,
                  (std::set<Txid>{coinbase->GetHash(), pay->GetHash(), pay_child->GetHash(), rival->GetHash()}));
        EXPECT_EQ(CountRecords(w.Database(), MARK_RECORD), 4);
        EXPECT_EQ(w.GetOutputSpendState(out(0), nullptr), OutputSpendState::Unspent);
    }
    // Meanwhile another transaction spending the rival's input entered the
    // mempool: the two can never both confirm.
    ASSERT_NE(w.AddToWallet(TxSpending({out(2)}, {{m_wallet.Script(6), 45000}}), TxStateInMempool{}), nullptr);

    // The block comes back.
    ASSERT_NE(w.AddToWallet(coinbase, ConfirmedAt(10, 0)), nullptr);
    LockGuard lock{w.m_wallet_mutex};
    const auto stored = StoredTxs(w.Database());
    struct Case
    {
        const char* name;
        CTransactionRef tx;
        bool abandoned;
    };
    for (const Case& c : {
             Case{"the payment", pay, false},
             Case{"what spends the payment", pay_child, false},
             Case{"abandoned by the user", by_user, true},
             Case{"below what the user abandoned", by_user_child, true},
             Case{"spent by another in the mempool", rival, true},
             Case{"conflicted by a block", conflicted, true},
         }) {
        SCOPED_TRACE(c.name);
        const CWalletTx& wtx = w.mapWallet.at(c.tx->GetHash());
        EXPECT_EQ(wtx.isAbandoned(), c.abandoned);
        EXPECT_TRUE(wtx.isInactive());
        EXPECT_EQ(stored.at(c.tx->GetHash()).isAbandoned(), c.abandoned);
    }
    EXPECT_TRUE(w.mapWallet.at(coinbase->GetHash()).isConfirmed());
    // The rival stays marked: its input may yet be freed again.
    EXPECT_EQ(w.m_abandoned_with_coinbase, std::set<Txid>{rival->GetHash()});
    EXPECT_EQ(CountRecords(w.Database(), MARK_RECORD), 1);
    EXPECT_EQ(w.GetOutputSpendState(out(0), nullptr), OutputSpendState::SpentUnconfirmed);
    EXPECT_EQ(w.GetOutputSpendState({pay->GetHash(), 0}, nullptr), OutputSpendState::SpentUnconfirmed);
}

TEST_F(WalletCoinbaseAbandon, MarksOutliveAReload)
{
    CWallet& w = Wallet();
    // `out_of_chain` stays out until after the reload; `confirmed_by_older`
    // was confirmed again by a program that kept the mark but knew nothing
    // of it, leaving its spender abandoned in the file.
    const CTransactionRef out_of_chain = CoinbasePaying(OP_9, {m_wallet.Script(0), m_wallet.Script(1)});
    const CTransactionRef confirmed_by_older = CoinbasePaying(OP_10, {m_wallet.Script(2)});
    const CTransactionRef pay = TxSpending({{out_of_chain->GetHash(), 0}}, {{m_wallet.ChangeScript(0), 40000}});
    const CTransactionRef by_user = TxSpending({{out_of_chain->GetHash(), 1}}, {{m_wallet.ChangeScript(1), 40000}});
    const CTransactionRef older_pay =
        TxSpending({{confirmed_by_older->GetHash(), 0}}, {{m_wallet.ChangeScript(2), 40000}});
    ASSERT_NE(w.AddToWallet(out_of_chain, ConfirmedAt(10, 0)), nullptr);
    ASSERT_NE(w.AddToWallet(confirmed_by_older, ConfirmedAt(11, 0)), nullptr);
    for (const CTransactionRef& tx : {pay, by_user, older_pay})
        ASSERT_NE(w.AddToWallet(tx, TxStateInactive{}), nullptr);
    ASSERT_TRUE(w.AbandonTransactionByTxid(by_user->GetHash()));
    ASSERT_NE(w.AddToWallet(out_of_chain, TxStateInactive{true}), nullptr);
    ASSERT_NE(w.AddToWallet(confirmed_by_older, TxStateInactive{true}), nullptr);
    {
        LockGuard lock{w.m_wallet_mutex};
        CWalletTx& older = w.mapWallet.at(confirmed_by_older->GetHash());
        older.m_state = ConfirmedAt(11, 0);
        ASSERT_TRUE(WalletBatch{w.Database()}.WriteTx(older));
        ASSERT_TRUE(StoredTxs(w.Database()).at(older_pay->GetHash()).isAbandoned());
    }
    const std::filesystem::path file = m_wallet.File().File();
    m_wallet.File().Release();

    std::unique_ptr<CWallet> loaded = Reloaded(s_node->Chain(), file);
    {
        LockGuard lock{loaded->m_wallet_mutex};
        EXPECT_TRUE(loaded->mapWallet.at(pay->GetHash()).isAbandoned());
        EXPECT_TRUE(loaded->mapWallet.at(by_user->GetHash()).isAbandoned());
        // The load takes back what was abandoned with a coinbase it finds
        // confirmed, in memory and in the file.
        EXPECT_FALSE(loaded->mapWallet.at(older_pay->GetHash()).isAbandoned());
        EXPECT_FALSE(StoredTxs(loaded->Database()).at(older_pay->GetHash()).isAbandoned());
        EXPECT_EQ(loaded->m_abandoned_with_coinbase, (std::set<Txid>{out_of_chain->GetHash(), pay->GetHash()}));
        EXPECT_EQ(CountRecords(loaded->Database(), MARK_RECORD), 2);
    }

    ASSERT_NE(loaded->AddToWallet(out_of_chain, ConfirmedAt(10, 0)), nullptr);
    loaded.reset();
    // What the return changed is what the next load finds.
    loaded = Reloaded(s_node->Chain(), file);
    LockGuard lock{loaded->m_wallet_mutex};
    EXPECT_TRUE(loaded->mapWallet.at(out_of_chain->GetHash()).isConfirmed());
    EXPECT_FALSE(loaded->mapWallet.at(pay->GetHash()).isAbandoned());
    EXPECT_TRUE(loaded->mapWallet.at(by_user->GetHash()).isAbandoned());
    EXPECT_TRUE(loaded->m_abandoned_with_coinbase.empty());
    EXPECT_EQ(CountRecords(loaded->Database(), MARK_RECORD), 0);
}

TEST_F(WalletCoinbaseAbandon, UsersAbandonmentOverridesAMarkLeftBehind)
{
    // A mark whose abandonment never reached the file (the write was cut
    // off after the mark's): the payment is not abandoned, and once the
    // user abandons it, the coinbase's next confirmation keeps it so.
    CWallet& w = Wallet();
    const CTransactionRef coinbase = CoinbasePaying(OP_9, {m_wallet.Script(0)});
    const CTransactionRef pay = TxSpending({{coinbase->GetHash(), 0}}, {{m_wallet.ChangeScript(0), 40000}});
    ASSERT_NE(w.AddToWallet(coinbase, ConfirmedAt(10, 0)), nullptr);
    ASSERT_NE(w.AddToWallet(pay, TxStateInactive{}), nullptr);
    {
        LockGuard lock{w.m_wallet_mutex};
        ASSERT_TRUE(WalletBatch{w.Database()}.WriteCoinbaseAbandoned(pay->GetHash()));
        w.LoadAbandonedWithCoinbase(pay->GetHash());
    }
    ASSERT_TRUE(w.AbandonTransactionByTxid(pay->GetHash()));
    ASSERT_NE(w.AddToWallet(coinbase, ConfirmedAt(10, 0)), nullptr);
    LockGuard lock{w.m_wallet_mutex};
    EXPECT_TRUE(w.mapWallet.at(pay->GetHash()).isAbandoned());
    EXPECT_TRUE(StoredTxs(w.Database()).at(pay->GetHash()).isAbandoned());
    EXPECT_TRUE(w.m_abandoned_with_coinbase.empty());
    EXPECT_EQ(CountRecords(w.Database(), MARK_RECORD), 0);
}

TEST_F(WalletCoinbaseAbandon, RemovedTransactionTakesItsMarkAlong)
{
    CWallet& w = Wallet();
    const CTransactionRef coinbase = CoinbasePaying(OP_9, {m_wallet.Script(0)});
    const CTransactionRef pay = TxSpending({{coinbase->GetHash(), 0}}, {{m_wallet.ChangeScript(0), 40000}});
    ASSERT_NE(w.AddToWallet(coinbase, ConfirmedAt(10, 0)), nullptr);
    ASSERT_NE(w.AddToWallet(pay, TxStateInactive{}), nullptr);
    ASSERT_NE(w.AddToWallet(coinbase, TxStateInactive{true}), nullptr);
    LockGuard lock{w.m_wallet_mutex};
    ASSERT_TRUE(w.RemoveTxs({pay->GetHash()}));
    EXPECT_EQ(w.m_abandoned_with_coinbase, std::set<Txid>{coinbase->GetHash()});
    EXPECT_EQ(CountRecords(w.Database(), MARK_RECORD), 1);
}

TEST(WalletCoinbaseAbandonChain, LoadOnAnOlderBranchAbandonsUntilTheBranchReturns)
{
    // The node restarts on an older branch that went past the block of a
    // wallet coinbase on another: the load abandons the coinbase and its
    // spenders, and the branch's return confirms the coinbase and takes that
    // back, except for what the user abandoned.
    auto node = MakeWalletNode(false);
    node->Extend(3);
    ScriptWallet writer;
    const CBlockIndex* const active = MineWith(*node, *node->Tip(), {}, writer.Script(0));
    const CBlockIndex* const passed = MineWith(*node, *active->pprev, {}, writer.Script(1));
    ASSERT_EQ(node->Tip(), active);
    CBlock block;
    ASSERT_TRUE(node->BlockMan().ReadBlock(block, *passed));
    const CTransactionRef coinbase = block.vtx.at(0);
    ASSERT_TRUE(node->BlockMan().ReadBlock(block, *active));
    const Txid active_coinbase = block.vtx.at(0)->GetHash();
    const CTransactionRef pay = TxSpending({{coinbase->GetHash(), 0}}, {{writer.ChangeScript(0), 40000}});
    const CTransactionRef by_user = TxSpending({{coinbase->GetHash(), 0}}, {{writer.ChangeScript(1), 39000}});
    {
        CWallet& w = writer.Wallet();
        LockGuard lock{w.m_wallet_mutex};
        WalletBatch batch{w.Database()};
        int64_t position = 0;
        for (const auto& [tx, state] : std::vector<std::pair<CTransactionRef, TxState>>{
                 {coinbase, TxStateConfirmed{passed->GetBlockHash(), -1, 0}},
                 {pay, TxStateInactive{}},
                 {by_user, TxStateInactive{true}},
             }) {
            CWalletTx wtx{tx, state};
            wtx.m_order_pos = position++;
            ASSERT_TRUE(batch.WriteTxWithVariants(wtx));
        }
        ASSERT_TRUE(batch.WriteOrderPosNext(position));
    }
    const std::filesystem::path file = writer.File().File();
    writer.File().Release();

    std::unique_ptr<CWallet> loaded = Reloaded(node->Chain(), file);
    loaded->SetLastBlockProcessedInMemory(active->nHeight, active->GetBlockHash());
    {
        LockGuard lock{loaded->m_wallet_mutex};
        EXPECT_TRUE(loaded->mapWallet.at(coinbase->GetHash()).isAbandoned());
        EXPECT_TRUE(loaded->mapWallet.at(pay->GetHash()).isAbandoned());
        EXPECT_EQ(loaded->GetOutputSpendState({coinbase->GetHash(), 0}, nullptr), OutputSpendState::Unspent);
    }
    // The branch of the coinbase's block grows past the active one.
    {
        WalletSubscription subscription{*node, *loaded};
        MineWith(*node, *passed, {}, CScript{} << OP_1);
    }
    ASSERT_EQ(node->Tip()->pprev, passed);
    loaded.reset();
    loaded = Reloaded(node->Chain(), file);
    LockGuard lock{loaded->m_wallet_mutex};
    EXPECT_TRUE(loaded->mapWallet.at(coinbase->GetHash()).isConfirmed());
    EXPECT_TRUE(loaded->mapWallet.at(pay->GetHash()).isInactive());
    EXPECT_FALSE(loaded->mapWallet.at(pay->GetHash()).isAbandoned());
    EXPECT_TRUE(loaded->mapWallet.at(by_user->GetHash()).isAbandoned());
    EXPECT_EQ(loaded->GetOutputSpendState({coinbase->GetHash(), 0}, nullptr), OutputSpendState::SpentUnconfirmed);
    // Only the coinbase of the block the branch took out is marked now.
    EXPECT_EQ(loaded->m_abandoned_with_coinbase, std::set<Txid>{active_coinbase});
    EXPECT_EQ(CountRecords(loaded->Database(), MARK_RECORD), 1);
}

} // namespace
