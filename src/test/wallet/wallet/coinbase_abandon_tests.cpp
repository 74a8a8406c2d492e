#include <wallet/wallet/wallet.h>

#include <consensus/primitives/block.h>
#include <node/blockstorage/blockmanager.h>
#include <node/interfaces/block_info.h>
#include <node/kernel/chainstate_role.h>
#include <test/fixtures/block_builders.h>
#include <test/fixtures/sqlite_commits.h>
#include <test/fixtures/wallet_chain.h>
#include <test/fixtures/wallet_object.h>
#include <test/fixtures/wallet_storage.h>
#include <test/fixtures/wallet_tx_builders.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/walletdb/walletdb.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

const std::string MARK_RECORD{"cbabandoned"};
const std::string KEPT_RECORD{"cfabandoned"};
const std::string REFUSED_RECORD{"cbrefused"};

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
    // The rival's refusal is final, whatever becomes of the other spender:
    // its mark becomes a refusal, still the wallet's abandonment.
    EXPECT_TRUE(w.m_abandoned_with_coinbase.empty());
    EXPECT_EQ(CountRecords(w.Database(), MARK_RECORD), 0);
    EXPECT_EQ(w.m_takeback_refused, std::set<Txid>{rival->GetHash()});
    EXPECT_EQ(CountRecords(w.Database(), REFUSED_RECORD), 1);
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

    // So does one the user abandoned before a block conflicted it.
    const CTransactionRef coin = TxSpending({ForeignOutpoint(2)}, {{m_wallet.Script(1), 90000}});
    const CTransactionRef held = TxSpending({{coin->GetHash(), 0}}, {{m_wallet.ChangeScript(1), 80000}});
    ASSERT_NE(w.AddToWallet(coin, ConfirmedAt(12, 1)), nullptr);
    ASSERT_NE(w.AddToWallet(held, TxStateInactive{}), nullptr);
    ASSERT_TRUE(w.AbandonTransactionByTxid(held->GetHash()));
    w.MarkConflicted(HashAt(20), 20, held->GetHash());
    ASSERT_EQ(w.m_abandoned_before_conflict, std::set<Txid>{held->GetHash()});
    ASSERT_EQ(CountRecords(w.Database(), KEPT_RECORD), 1);
    ASSERT_TRUE(w.RemoveTxs({held->GetHash()}));
    EXPECT_TRUE(w.m_abandoned_before_conflict.empty());
    EXPECT_EQ(CountRecords(w.Database(), KEPT_RECORD), 0);
}

/** Wallet transactions by name over two coinbases of the wallet, `cb` and
 *  `other_cb`, and a confirmed wallet coin `coin` that both branches hold:
 *  the steps of one story, in the order the wallet heard of them. */
class SpenderStory
{
public:
    SpenderStory(ScriptWallet& wallet, const std::function<TxStateConfirmed(int, int)>& confirmed_at)
        : m_wallet{wallet}, m_confirmed_at{confirmed_at}
    {
        m_txs["cb"] = CoinbasePaying(OP_9, {wallet.Script(0), wallet.Script(1)});
        m_txs["other_cb"] = CoinbasePaying(OP_10, {wallet.Script(2)});
        m_txs["coin"] = TxSpending({ForeignOutpoint(1)}, {{wallet.Script(3), 90000}});
        EXPECT_NE(W().AddToWallet(m_txs["cb"], m_confirmed_at(10, 0)), nullptr);
        EXPECT_NE(W().AddToWallet(m_txs["other_cb"], m_confirmed_at(11, 0)), nullptr);
        EXPECT_NE(W().AddToWallet(m_txs["coin"], m_confirmed_at(12, 1)), nullptr);
    }

    //! The wallet the story runs on: the first one, or the one loaded last.
    CWallet& W() { return m_loaded ? *m_loaded : m_wallet.Wallet(); }
    COutPoint Out(const std::string& name, uint32_t n = 0) { return {m_txs.at(name)->GetHash(), n}; }
    const CTransactionRef& Tx(const std::string& name) { return m_txs.at(name); }
    std::string NameOf(const Txid& txid) const
    {
        for (const auto& [name, tx] : m_txs)
            if (tx->GetHash() == txid) return name;
        return "?";
    }

    //! A wallet transaction `name` spending `inputs`, in `state`; `change`
    //! tells apart two spenders of the same inputs.
    void Pay(const std::string& name, const std::vector<COutPoint>& inputs, const TxState& state,
             size_t change = 0)
    {
        m_txs[name] = TxSpending(inputs, {{m_wallet.ChangeScript(change), 40000}});
        ASSERT_NE(W().AddToWallet(m_txs[name], state), nullptr);
    }
    //! The coinbase's block leaves the active chain, or comes back.
    void Leaves(const std::string& coinbase)
    {
        ASSERT_NE(W().AddToWallet(Tx(coinbase), TxStateInactive{true}), nullptr);
    }
    void Returns(const std::string& coinbase)
    {
        ASSERT_NE(W().AddToWallet(Tx(coinbase), m_confirmed_at(coinbase == "cb" ? 10 : 11, 0)), nullptr);
    }
    void UserAbandons(const std::string& name)
    {
        ASSERT_TRUE(W().AbandonTransactionByTxid(Tx(name)->GetHash()));
    }
    //! A transaction `name` spending `inputs` that is none of the wallet's.
    void Foreign(const std::string& name, const std::vector<COutPoint>& inputs)
    {
        m_txs[name] = TxSpending(inputs, {{CScript{} << OP_2, 1000}});
    }
    //! "pay" spends the coinbase and the coin; the coinbase's block leaves.
    void PaidThenAbandoned()
    {
        Pay("pay", {Out("cb"), Out("coin")}, TxStateInactive{});
        Leaves("cb");
    }
    /** Then "later" spends the coin and the output of "parent", which
     *  spends the other coinbase, whose block leaves too. */
    void LaterPaymentBelowTheOtherCoinbase()
    {
        PaidThenAbandoned();
        Pay("parent", {Out("other_cb")}, TxStateInactive{}, 1);
        Pay("later", {Out("parent"), Out("coin")}, TxStateInactive{}, 2);
        Leaves("other_cb");
    }

    /** The node connects a block holding the wallet transactions `names`
     *  (at `height` on `prev`, under `hash`: a block of the node's or one
     *  it never saw), and the wallet hears of it. */
    void Connects(const uint256& hash, int height, const uint256& prev, const std::vector<std::string>& names)
    {
        m_block = CBlock{};
        m_block.vtx.push_back(CoinbasePaying(OP_11, {CScript{} << OP_1}));
        for (const std::string& name : names)
            m_block.vtx.push_back(Tx(name));
        m_block_hash = hash;
        m_block_prev = prev;
        m_block_height = height;
        W().blockConnected(kernel::ChainstateRole{}, BlockInfo());
    }
    //! That block leaves the active chain while the wallet runs.
    void Disconnects() { W().blockDisconnected(BlockInfo()); }
    //! What a rescan of the active chain finds again: the confirmed coins.
    void Rescans()
    {
        for (const char* name : {"cb", "other_cb", "coin"}) {
            std::optional<TxState> state;
            {
                LockGuard lock{W().m_wallet_mutex};
                const CWalletTx& wtx = W().mapWallet.at(Tx(name)->GetHash());
                if (wtx.isConfirmed()) state = wtx.m_state;
            }
            if (state) {
                ASSERT_NE(W().AddToWallet(Tx(name), *state), nullptr);
            }
        }
    }
    /** The node starts again and loads the wallet file at its tip: the
     *  story goes on with the wallet loaded. */
    void Reloads(test_chainiface::InterfaceNode& node)
    {
        const std::filesystem::path file = m_wallet.File().File();
        m_loaded.reset();
        m_wallet.File().Release();
        m_loaded = Reloaded(node.Chain(), file);
        m_loaded->SetLastBlockProcessedInMemory(node.Tip()->nHeight, node.Tip()->GetBlockHash());
    }

private:
    interfaces::BlockInfo BlockInfo() const
    {
        interfaces::BlockInfo info;
        info.hash = m_block_hash;
        info.prev_hash = &m_block_prev;
        info.height = m_block_height;
        info.data = &m_block;
        info.chain_time_max = static_cast<uint32_t>(GetTimeSeconds());
        return info;
    }

    ScriptWallet& m_wallet;
    std::unique_ptr<CWallet> m_loaded;
    std::function<TxStateConfirmed(int, int)> m_confirmed_at;
    std::map<std::string, CTransactionRef> m_txs;
    CBlock m_block;
    uint256 m_block_hash;
    uint256 m_block_prev;
    int m_block_height{-1};
};

/** Expects exactly the named transactions of the story abandoned, in memory
 *  and in the file, exactly the named ones marked as the wallet's own
 *  abandonment, with their records, and, when `refused` is given, exactly
 *  those kept as the wallet's abandonment for good, with theirs. */
void ExpectAbandonments(SpenderStory& s, const std::set<std::string>& abandoned,
                        const std::set<std::string>& marked,
                        const std::optional<std::set<std::string>>& refused = std::nullopt)
{
    CWallet& w = s.W();
    LockGuard lock{w.m_wallet_mutex};
    const auto stored = StoredTxs(w.Database());
    const auto txids = [&](const std::set<std::string>& names) {
        std::set<Txid> result;
        for (const std::string& name : names)
            result.insert(s.Tx(name)->GetHash());
        return result;
    };
    const std::set<Txid> marked_txids{txids(marked)};
    EXPECT_EQ(w.m_abandoned_with_coinbase, marked_txids);
    EXPECT_EQ(CountRecords(w.Database(), MARK_RECORD), static_cast<int>(marked_txids.size()));
    if (refused) {
        EXPECT_EQ(w.m_takeback_refused, txids(*refused));
        EXPECT_EQ(CountRecords(w.Database(), REFUSED_RECORD), static_cast<int>(refused->size()));
    }
    for (const auto& [txid, wtx] : w.mapWallet) {
        const std::string name = s.NameOf(txid);
        SCOPED_TRACE(name);
        EXPECT_EQ(wtx.isAbandoned(), abandoned.contains(name));
        EXPECT_EQ(stored.at(txid).isAbandoned(), abandoned.contains(name));
    }
}

TEST_F(WalletCoinbaseAbandon, ATakenBackPaymentNeverTakesTheCoinOfALaterOne)
{
    // `abandoned` lists what is abandoned at the story's end, in memory and
    // in the file; every other transaction is not. `marked` lists what the
    // wallet keeps marked as its own abandonment, which a coinbase's return
    // may still take back: a take-back refused because another spender of
    // the coin keeps it abandoned is final, one that waits for a parent is
    // not. `refused`, where given, lists those refused for good, which stay
    // the wallet's abandonment. Each row ends the same whatever the order of
    // the returns and of the blocks.
    struct Case
    {
        const char* name;
        std::function<void(SpenderStory&)> steps;
        std::set<std::string> abandoned, marked;
        bool coin_spent;
        std::optional<std::set<std::string>> refused{};
        //! Where given, whether the other coinbase's output is spent.
        std::optional<bool> other_cb_spent{};
    };
    // "later" spends the coin and a coin of another's, which a block holding
    // "double_spend" spends too: that block conflicts "later".
    const auto later_beside_another_coin = [](SpenderStory& s, const std::vector<COutPoint>& inputs,
                                              const TxState& state) {
        s.Foreign("double_spend", {ForeignOutpoint(5)});
        std::vector<COutPoint> spent{inputs};
        spent.push_back(s.Out("coin"));
        spent.push_back(ForeignOutpoint(5));
        s.Pay("later", spent, state, 2);
    };
    const auto block_conflicts_later = [this](SpenderStory& s) {
        s.Connects(HashAt(20), 20, HashAt(19), {"double_spend"});
    };
    // "later" spends the output of "parent", which spends the other
    // coinbase, whose block leaves; then a block conflicts "later".
    const auto later_abandoned_with_other_cb_then_conflicted = [&](SpenderStory& s) {
        s.PaidThenAbandoned();
        s.Pay("parent", {s.Out("other_cb")}, TxStateInactive{}, 1);
        later_beside_another_coin(s, {s.Out("parent")}, TxStateInactive{});
        s.Leaves("other_cb");
        block_conflicts_later(s);
    };
    // "later" spends the coin and the other coinbase, whose block leaves:
    // the wallet abandons it. "latest" spends the coin after it.
    const auto later_refused_for_latest = [](SpenderStory& s) {
        s.PaidThenAbandoned();
        s.Pay("later", {s.Out("coin"), s.Out("other_cb")}, TxStateInactive{}, 1);
        s.Leaves("other_cb");
        s.Pay("latest", {s.Out("coin")}, TxStateInactive{}, 2);
        s.Returns("other_cb");
    };
    const std::vector<Case> cases{
        {"a later payment from the coin, out of the mempool after a restart",
         [](SpenderStory& s) {
             s.PaidThenAbandoned();
             s.Pay("later", {s.Out("coin")}, TxStateInactive{}, 1);
             s.Returns("cb");
         },
         {"pay"},
         {},
         true},
        {"a later payment from the coin, in the mempool",
         [](SpenderStory& s) {
             s.PaidThenAbandoned();
             s.Pay("later", {s.Out("coin")}, TxStateInMempool{}, 1);
             s.Returns("cb");
         },
         {"pay"},
         {},
         true},
        {"a later payment the user abandoned",
         [](SpenderStory& s) {
             s.PaidThenAbandoned();
             s.Pay("later", {s.Out("coin")}, TxStateInactive{}, 1);
             s.UserAbandons("later");
             s.Returns("cb");
         },
         {"later"},
         {},
         true},
        {"a replacement abandoned with it: the replacement returns",
         [](SpenderStory& s) {
             s.Pay("pay", {s.Out("cb"), s.Out("coin")}, TxStateInactive{});
             s.Pay("replacement", {s.Out("cb"), s.Out("coin")}, TxStateInMempool{}, 1);
             s.Leaves("cb");
             s.Returns("cb");
         },
         {"pay"},
         {},
         true},
        // A later payment of the coin replaced the earlier one, or was made
        // over it: the user's choice over it, taken back.
        {"an earlier payment that still waits does not keep the later one abandoned",
         [](SpenderStory& s) {
             s.Pay("earlier", {s.Out("coin")}, TxStateInactive{}, 1);
             s.PaidThenAbandoned();
             s.Returns("cb");
         },
         {},
         {},
         true,
         {{}}},
        {"an earlier payment in the mempool does not keep the later one abandoned",
         [](SpenderStory& s) {
             s.Pay("earlier", {s.Out("coin")}, TxStateInMempool{}, 1);
             s.PaidThenAbandoned();
             s.Returns("cb");
         },
         {},
         {},
         true,
         {{}}},
        // While the later one is out with its coinbase, neither can go
        // ahead: the coin is listed.
        {"an earlier payment that waits, the later one out with its coinbase",
         [](SpenderStory& s) {
             s.Pay("earlier", {s.Out("coin")}, TxStateInactive{}, 1);
             s.PaidThenAbandoned();
         },
         {"pay", "cb"},
         {"pay", "cb"},
         false},
        {"an earlier payment that waits, the later one out with its coinbase and then abandoned by the user",
         [](SpenderStory& s) {
             s.Pay("earlier", {s.Out("coin")}, TxStateInactive{}, 1);
             s.PaidThenAbandoned();
             s.UserAbandons("pay");
         },
         {"pay", "cb"},
         {"cb"},
         true},
        {"an earlier payment that waits, the later one out with its coinbase, the coin spent anew",
         [](SpenderStory& s) {
             s.Pay("earlier", {s.Out("coin")}, TxStateInactive{}, 1);
             s.PaidThenAbandoned();
             s.Pay("latest", {s.Out("coin")}, TxStateInactive{}, 2);
             s.Returns("cb");
         },
         {"pay"},
         {},
         true,
         {{"pay"}}},
        {"the child of a restored payment, whose other coin a later payment took",
         [](SpenderStory& s) {
             s.Pay("pay", {s.Out("cb")}, TxStateInactive{});
             s.Pay("child", {s.Out("pay"), s.Out("coin")}, TxStateInactive{}, 1);
             s.Leaves("cb");
             s.Pay("later", {s.Out("coin")}, TxStateInactive{}, 2);
             s.Returns("cb");
         },
         {"child"},
         {},
         true},
        {"a later payment below another coinbase, that coinbase back last",
         [](SpenderStory& s) {
             s.LaterPaymentBelowTheOtherCoinbase();
             s.Returns("cb");
             s.Returns("other_cb");
         },
         {"pay"},
         {},
         true},
        {"a later payment below another coinbase, that coinbase back first",
         [](SpenderStory& s) {
             s.LaterPaymentBelowTheOtherCoinbase();
             s.Returns("other_cb");
             s.Returns("cb");
         },
         {"pay"},
         {},
         true},
        {"a later payment below another coinbase that stays out",
         [](SpenderStory& s) {
             s.LaterPaymentBelowTheOtherCoinbase();
             s.Returns("cb");
         },
         {"pay", "parent", "later", "other_cb"},
         {"parent", "later", "other_cb"},
         false},
        {"a refused take-back stays refused once the user abandons the later payment: a rescan confirms the "
         "coinbase again",
         [](SpenderStory& s) {
             s.PaidThenAbandoned();
             s.Pay("later", {s.Out("coin")}, TxStateInactive{}, 1);
             s.Returns("cb");
             s.UserAbandons("later");
             s.Returns("cb");
         },
         {"pay", "later"},
         {},
         false},
        {"a refused take-back stays refused when the coinbase leaves and comes back",
         [](SpenderStory& s) {
             s.PaidThenAbandoned();
             s.Pay("later", {s.Out("coin")}, TxStateInactive{}, 1);
             s.Returns("cb");
             s.UserAbandons("later");
             s.Leaves("cb");
             s.Returns("cb");
         },
         {"pay", "later"},
         {},
         false},
        {"two coinbases that both left come back one after the other, a rescan between",
         [](SpenderStory& s) {
             s.Pay("pay", {s.Out("cb"), s.Out("other_cb")}, TxStateInactive{});
             s.Leaves("cb");
             s.Leaves("other_cb");
             s.Returns("cb");
             s.Returns("cb");
             s.Returns("other_cb");
         },
         {},
         {},
         false},
        {"a rival over one input outweighs a parent still out over another",
         [](SpenderStory& s) {
             s.Pay("pay", {s.Out("cb"), s.Out("other_cb"), s.Out("coin")}, TxStateInactive{});
             s.Leaves("cb");
             s.Leaves("other_cb");
             s.Pay("later", {s.Out("coin")}, TxStateInactive{}, 1);
             s.Returns("cb");
             s.UserAbandons("later");
             s.Returns("other_cb");
         },
         {"pay", "later"},
         {},
         false},
        {"what spends a refused payment goes with it",
         [](SpenderStory& s) {
             s.PaidThenAbandoned();
             s.Pay("child", {s.Out("pay"), s.Out("other_cb")}, TxStateInactive{}, 1);
             s.Leaves("other_cb");
             s.Pay("later", {s.Out("coin")}, TxStateInactive{}, 2);
             s.Returns("other_cb");
             s.Returns("cb");
             s.UserAbandons("later");
             s.Returns("cb");
         },
         {"pay", "child", "later"},
         {},
         false},
        {"a later payment conflicted by a block before the coinbase returns",
         [&](SpenderStory& s) {
             s.PaidThenAbandoned();
             later_beside_another_coin(s, {}, TxStateInMempool{});
             block_conflicts_later(s);
             s.Returns("cb");
         },
         {"pay"},
         {},
         false,
         {{"pay"}}},
        {"a later payment conflicted by a block after the coinbase returns",
         [&](SpenderStory& s) {
             s.PaidThenAbandoned();
             later_beside_another_coin(s, {}, TxStateInMempool{});
             s.Returns("cb");
             block_conflicts_later(s);
         },
         {"pay"},
         {},
         false,
         {{"pay"}}},
        {"a later payment the wallet abandoned too, then conflicted by a block",
         [&](SpenderStory& s) {
             later_abandoned_with_other_cb_then_conflicted(s);
             s.Returns("cb");
         },
         {"pay", "parent", "other_cb"},
         {"parent", "later", "other_cb"},
         false,
         {{"pay"}}},
        {"a later payment the wallet abandoned too, then conflicted by a block, a load before the returns",
         [&](SpenderStory& s) {
             later_abandoned_with_other_cb_then_conflicted(s);
             s.Reloads(*s_node);
             s.Returns("other_cb");
             s.Returns("cb");
         },
         {"pay"},
         {},
         false,
         {{"pay"}}},
        {"a later payment the user abandoned, then conflicted by a block: the coin is taken back",
         [&](SpenderStory& s) {
             s.PaidThenAbandoned();
             later_beside_another_coin(s, {}, TxStateInactive{});
             s.UserAbandons("later");
             block_conflicts_later(s);
             s.Reloads(*s_node);
             s.Returns("cb");
         },
         {},
         {},
         true,
         {{}}},
        {"an earlier payment conflicted by a block: the coin is taken back",
         [&](SpenderStory& s) {
             s.Foreign("double_spend", {ForeignOutpoint(5)});
             s.Pay("earlier", {s.Out("coin"), ForeignOutpoint(5)}, TxStateInactive{}, 1);
             s.PaidThenAbandoned();
             s.Connects(HashAt(20), 20, HashAt(19), {"double_spend"});
             s.Returns("cb");
         },
         {},
         {},
         true,
         {{}}},
        {"a later payment refused for good still keeps an earlier one abandoned",
         [&](SpenderStory& s) {
             later_refused_for_latest(s);
             s.UserAbandons("latest");
             s.Returns("cb");
         },
         {"pay", "later", "latest"},
         {},
         false,
         {{"pay", "later"}}},
        {"a later payment refused for good still keeps an earlier one abandoned, a load between each step",
         [&](SpenderStory& s) {
             later_refused_for_latest(s);
             s.Reloads(*s_node);
             s.UserAbandons("latest");
             s.Reloads(*s_node);
             s.Returns("cb");
             s.Reloads(*s_node);
         },
         {"pay", "later", "latest"},
         {},
         false,
         {{"pay", "later"}}},
        // The user replaced "earlier" by "pay", then "pay" by a fee bump;
        // the coinbase left and came back: "pay" was refused for the bump,
        // which the user then abandoned. The refusal stands, and "earlier"
        // is still a payment the user replaced: it spends nothing, and the
        // coin is listed.
        {"a replaced payment behind its replacement refused for a fee bump the user abandoned",
         [](SpenderStory& s) {
             s.Pay("earlier", {s.Out("coin")}, TxStateInactive{}, 1);
             s.Pay("pay", {s.Out("cb"), s.Out("coin")}, TxStateInactive{});
             s.Pay("bump", {s.Out("cb"), s.Out("coin")}, TxStateInactive{}, 2);
             s.Leaves("cb");
             s.Returns("cb");
             s.UserAbandons("bump");
         },
         {"pay", "bump"},
         {},
         false,
         {{"pay"}}},
        {"a replaced payment behind its replacement refused for a payment anew the user abandoned",
         [](SpenderStory& s) {
             s.Pay("earlier", {s.Out("coin")}, TxStateInactive{}, 1);
             s.PaidThenAbandoned();
             s.Pay("anew", {s.Out("coin")}, TxStateInactive{}, 2);
             s.Returns("cb");
             s.UserAbandons("anew");
         },
         {"pay", "anew"},
         {},
         false,
         {{"pay"}}},
        // "later" replaced "earlier" and adds the coinbase; "latest"
        // replaced "later" from the coinbase and the other coinbase, and
        // leaves the coin out: no standing payment spends the coin.
        {"a replaced payment behind a replacement that a block conflicts with its own replacement",
         [this](SpenderStory& s) {
             s.Pay("earlier", {s.Out("coin")}, TxStateInactive{}, 1);
             s.Pay("later", {s.Out("coin"), s.Out("cb")}, TxStateInactive{});
             s.Pay("latest", {s.Out("cb"), s.Out("other_cb")}, TxStateInactive{}, 2);
             s.Connects(HashAt(20), 20, HashAt(19), {"latest"});
         },
         {},
         {},
         false,
         {{}}},
        {"a replaced payment behind a replacement refused for its own replacement when the coinbase returns",
         [](SpenderStory& s) {
             s.Pay("earlier", {s.Out("coin")}, TxStateInactive{}, 1);
             s.Pay("later", {s.Out("coin"), s.Out("cb")}, TxStateInactive{});
             s.Pay("latest", {s.Out("cb"), s.Out("other_cb")}, TxStateInactive{}, 2);
             s.Leaves("cb");
             s.Returns("cb");
         },
         {"later"},
         {},
         false,
         {{"later"}}},
        // "child" spends the output of "pay", which "replacement" replaced:
        // it can only go ahead through "pay", so its other coin is listed
        // too.
        {"what spends a replaced payment held back spends nothing either",
         [](SpenderStory& s) {
             s.Pay("pay", {s.Out("coin")}, TxStateInactive{});
             s.Pay("child", {s.Out("pay"), s.Out("other_cb")}, TxStateInactive{}, 1);
             s.Pay("replacement", {s.Out("coin"), s.Out("cb")}, TxStateInactive{}, 2);
             s.Leaves("cb");
         },
         {"replacement", "cb"},
         {"replacement", "cb"},
         false,
         std::nullopt,
         false},
        {"a later payment refused for good, then abandoned by the user: the coin is taken back",
         [&](SpenderStory& s) {
             later_refused_for_latest(s);
             s.UserAbandons("latest");
             s.UserAbandons("later");
             s.Returns("cb");
         },
         {"later", "latest"},
         {},
         true,
         {{}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptWallet wallet{&s_node->Chain()};
        const CBlockIndex* tip = s_node->Tip();
        wallet.Wallet().SetLastBlockProcessedInMemory(tip->nHeight, tip->GetBlockHash());
        SpenderStory story{wallet, [this](int height, int index) { return ConfirmedAt(height, index); }};
        c.steps(story);
        ExpectAbandonments(story, c.abandoned, c.marked, c.refused);
        CWallet& w = story.W();
        LockGuard lock{w.m_wallet_mutex};
        EXPECT_EQ(w.GetOutputSpendState(story.Out("coin"), nullptr) != OutputSpendState::Unspent,
                  c.coin_spent);
        EXPECT_EQ(w.IsOutputSpent(story.Out("coin")), c.coin_spent);
        if (c.other_cb_spent) {
            EXPECT_EQ(w.GetOutputSpendState(story.Out("other_cb"), nullptr) != OutputSpendState::Unspent,
                      *c.other_cb_spent);
            EXPECT_EQ(w.IsOutputSpent(story.Out("other_cb")), *c.other_cb_spent);
        }
    }
}

TEST_F(WalletCoinbaseAbandon, UsersAbandonmentOfWhatTheWalletAbandonedIsNeverTakenBack)
{
    // The wallet abandoned a payment and its child with their coinbase; the
    // user then abandons the payment. From then on both are the user's
    // abandonment (the marks go, in one commit), and the coinbase's return
    // takes back neither, now or after a reload.
    SpenderStory story{m_wallet, [this](int height, int index) { return ConfirmedAt(height, index); }};
    CWallet& w = Wallet();
    story.Pay("pay", {story.Out("cb")}, TxStateInactive{});
    story.Pay("child", {story.Out("pay")}, TxStateInactive{}, 1);
    story.Pay("by_user", {story.Out("cb", 1)}, TxStateInactive{}, 2);
    story.UserAbandons("by_user");
    story.Leaves("cb");
    const Txid cb = story.Tx("cb")->GetHash();
    const Txid pay = story.Tx("pay")->GetHash();
    const Txid child = story.Tx("child")->GetHash();
    {
        LockGuard lock{w.m_wallet_mutex};
        ASSERT_EQ(w.m_abandoned_with_coinbase, (std::set<Txid>{cb, pay, child}));
    }

    // A commit that fails writes none of it, says so, and leaves memory as
    // the file is: a second try does it all.
    story.Pay("pending", {story.Out("coin")}, TxStateInactive{}, 3);
    WriteFailingDatabase& db = m_wallet.File().Db();
    db.fail_commit = true;
    EXPECT_THROW(w.AbandonTransactionByTxid(pay), std::runtime_error);
    EXPECT_THROW(w.AbandonTransactionByTxid(story.Tx("pending")->GetHash()), std::runtime_error);
    db.fail_commit = false;
    {
        LockGuard lock{w.m_wallet_mutex};
        EXPECT_EQ(w.m_abandoned_with_coinbase, (std::set<Txid>{cb, pay, child}));
        EXPECT_EQ(CountRecords(w.Database(), MARK_RECORD), 3);
        EXPECT_FALSE(w.mapWallet.at(story.Tx("pending")->GetHash()).isAbandoned());
        EXPECT_FALSE(StoredTxs(w.Database()).at(story.Tx("pending")->GetHash()).isAbandoned());
        EXPECT_EQ(w.GetOutputSpendState(story.Out("coin"), nullptr), OutputSpendState::SpentUnconfirmed);
    }

    {
        CommitWatch watch{dynamic_cast<SQLiteDatabase&>(db.Inner())};
        // The answer of an abandonment of an abandoned transaction.
        EXPECT_TRUE(w.AbandonTransactionByTxid(pay));
        EXPECT_EQ(watch.Commits(), 1);
    }
    {
        LockGuard lock{w.m_wallet_mutex};
        EXPECT_EQ(w.m_abandoned_with_coinbase, std::set<Txid>{cb});
        EXPECT_EQ(CountRecords(w.Database(), MARK_RECORD), 1);
    }
    story.Returns("cb");
    const auto expect_abandoned = [&](CWallet& wallet) {
        LockGuard lock{wallet.m_wallet_mutex};
        const auto stored = StoredTxs(wallet.Database());
        for (const char* name : {"pay", "child", "by_user"}) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(wallet.mapWallet.at(story.Tx(name)->GetHash()).isAbandoned());
            EXPECT_TRUE(stored.at(story.Tx(name)->GetHash()).isAbandoned());
        }
        EXPECT_TRUE(wallet.mapWallet.at(cb).isConfirmed());
        EXPECT_TRUE(wallet.m_abandoned_with_coinbase.empty());
        EXPECT_EQ(CountRecords(wallet.Database(), MARK_RECORD), 0);
        EXPECT_EQ(wallet.GetOutputSpendState(story.Out("cb"), nullptr), OutputSpendState::Unspent);
    };
    expect_abandoned(w);
    const std::filesystem::path file = m_wallet.File().File();
    m_wallet.File().Release();
    expect_abandoned(*Reloaded(s_node->Chain(), file));
}

/** The suite's chain, and a block on a side branch at its tip's height. */
class WalletAbandonConflict : public TipWalletTest
{
protected:
    static void SetUpTestSuite()
    {
        TipWalletTest::SetUpTestSuite();
        s_side = MineWith(*s_node, *s_node->Tip()->pprev, {}, CScript{} << OP_2)->GetBlockHash();
        ASSERT_NE(s_node->Tip()->GetBlockHash(), s_side);
    }

    static inline uint256 s_side;
};

TEST_F(WalletAbandonConflict, AnAbandonmentOutlastsABlockConflict)
{
    // "pay" spends the wallet's coinbase and a coin both branches hold, and
    // is abandoned (by the user, by the wallet as its coinbase left, or by
    // both); then "later" spends the coin too and a block confirms it, which
    // conflicts "pay". The block leaves the active chain: disconnected while
    // the wallet runs, or found outside it by a load (on another branch that
    // went past its height, or on a node behind it). However it leaves,
    // "pay" is abandoned again, not waiting to be offered: the take-back
    // rules of the wallet's own abandonment apply from there. `abandoned`,
    // `conflicted`, `marked` (the wallet's own abandonments), `kept`
    // (abandonments a standing block conflict hides) and, where given,
    // `refused` (the wallet's abandonments kept for good) hold after the
    // steps, after a rescan and again after a load.
    enum class Leave { WhileRunning, AtLoadOnAnotherBranch, AtLoadBehind };
    using Steps = std::function<void(SpenderStory&)>;
    struct Case
    {
        std::string name;
        Steps abandon;
        bool later_spends_other_cb;
        Steps while_the_block_stands, then;
        std::set<std::string> abandoned, conflicted, marked, kept;
        std::optional<std::set<std::string>> refused{};
    };
    const Steps by_user = [](SpenderStory& s) {
        s.Pay("pay", {s.Out("cb"), s.Out("coin")}, TxStateInactive{});
        s.UserAbandons("pay");
    };
    const Steps by_wallet = [](SpenderStory& s) { s.PaidThenAbandoned(); };
    const Steps by_user_over_wallet = [](SpenderStory& s) {
        s.PaidThenAbandoned();
        s.UserAbandons("pay");
    };
    const Steps nothing = [](SpenderStory&) {};
    const Steps cb_returns = [](SpenderStory& s) { s.Returns("cb"); };
    const Steps other_cb_leaves_then_cb_returns = [](SpenderStory& s) {
        s.Leaves("other_cb");
        s.Returns("cb");
    };
    std::vector<std::pair<Leave, Case>> cases;
    for (const auto& [leave, how] : std::vector<std::pair<Leave, std::string>>{
             {Leave::WhileRunning, "disconnected"},
             {Leave::AtLoadOnAnotherBranch, "outside at load, on another branch"},
             {Leave::AtLoadBehind, "outside at load, on a node behind it"},
         }) {
        for (Case& c : std::vector<Case>{
                 {"the user's abandonment", by_user, false, nothing, nothing, {"pay"}, {}, {}, {}},
                 {"the wallet's, its coinbase back after: the later payment keeps the coin",
                  by_wallet,
                  false,
                  nothing,
                  cb_returns,
                  {"pay"},
                  {},
                  {},
                  {}},
                 {"the wallet's, its coinbase back while the block stands",
                  by_wallet,
                  false,
                  cb_returns,
                  nothing,
                  {"pay"},
                  {},
                  {},
                  {}},
                 {"the wallet's, the later payment's other coinbase leaves too",
                  by_wallet,
                  true,
                  nothing,
                  other_cb_leaves_then_cb_returns,
                  {"pay", "later", "other_cb"},
                  {},
                  {"later", "other_cb"},
                  {}},
                 {"the user's over the wallet's, the later payment's other coinbase leaves too",
                  by_user_over_wallet,
                  true,
                  nothing,
                  other_cb_leaves_then_cb_returns,
                  {"pay", "later", "other_cb"},
                  {},
                  {"later", "other_cb"},
                  {}},
                 {"the wallet's, taken back once the user abandons the later payment",
                  by_wallet,
                  false,
                  nothing,
                  [](SpenderStory& s) {
                      s.UserAbandons("later");
                      s.Returns("cb");
                  },
                  {"later"},
                  {},
                  {},
                  {}},
                 {"the wallet's, refused while the block stands, the user abandons the later payment after",
                  by_wallet,
                  false,
                  cb_returns,
                  [](SpenderStory& s) { s.UserAbandons("later"); },
                  {"pay", "later"},
                  {},
                  {},
                  {},
                  {{"pay"}}},
                 {"the user's, its coinbase leaving while the block stands",
                  by_user,
                  false,
                  [](SpenderStory& s) { s.Leaves("cb"); },
                  cb_returns,
                  {"pay"},
                  {},
                  {},
                  {}},
             }) {
            c.name += ", the block " + how;
            cases.emplace_back(leave, std::move(c));
        }
    }
    // A node behind the block connects it once more after the load.
    cases.emplace_back(Leave::AtLoadBehind,
                       Case{"the user's, the block found outside at load comes back",
                            by_user,
                            false,
                            nothing,
                            [this](SpenderStory& s) { s.Connects(HashAt(20), 20, HashAt(19), {"later"}); },
                            {},
                            {"pay"},
                            {},
                            {"pay"}});

    for (const auto& [leave, c] : cases) {
        SCOPED_TRACE(c.name);
        ScriptWallet wallet{&s_node->Chain()};
        const CBlockIndex* tip = s_node->Tip();
        wallet.Wallet().SetLastBlockProcessedInMemory(tip->nHeight, tip->GetBlockHash());
        SpenderStory s{wallet, [this](int height, int index) { return ConfirmedAt(height, index); }};
        c.abandon(s);
        std::vector<COutPoint> later_inputs{s.Out("coin")};
        if (c.later_spends_other_cb) later_inputs.push_back(s.Out("other_cb"));
        s.Pay("later", later_inputs, TxStateInMempool{}, 1);
        if (leave == Leave::AtLoadOnAnotherBranch) {
            s.Connects(s_side, 20, HashAt(19), {"later"});
        } else {
            // A block above the tip, which the node never saw.
            s.Connects(Filled(0xab), 21, tip->GetBlockHash(), {"later"});
        }
        {
            LockGuard lock{s.W().m_wallet_mutex};
            ASSERT_TRUE(s.W().mapWallet.at(s.Tx("pay")->GetHash()).isBlockConflicted());
        }
        c.while_the_block_stands(s);
        if (leave == Leave::WhileRunning) {
            s.Disconnects();
        } else {
            s.Reloads(*s_node);
        }
        c.then(s);
        s.Rescans();
        for (const char* when : {"at the end", "after a load"}) {
            SCOPED_TRACE(when);
            if (std::string{when} == "after a load") s.Reloads(*s_node);
            ExpectAbandonments(s, c.abandoned, c.marked, c.refused);
            CWallet& w = s.W();
            LockGuard lock{w.m_wallet_mutex};
            const auto stored = StoredTxs(w.Database());
            std::set<Txid> kept;
            for (const std::string& name : c.kept)
                kept.insert(s.Tx(name)->GetHash());
            EXPECT_EQ(w.m_abandoned_before_conflict, kept);
            EXPECT_EQ(CountRecords(w.Database(), KEPT_RECORD), static_cast<int>(kept.size()));
            for (const auto& [txid, wtx] : w.mapWallet) {
                SCOPED_TRACE(s.NameOf(txid));
                EXPECT_EQ(wtx.isBlockConflicted(), c.conflicted.contains(s.NameOf(txid)));
            }
        }
    }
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
