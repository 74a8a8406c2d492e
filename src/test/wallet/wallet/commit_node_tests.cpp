// Committing and resubmitting wallet transactions into a real in-process
// node's mempool, with a peer manager in its context to take them.
#include <wallet/wallet/wallet.h>

#include <node/kernel/removal_reason.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <test/fixtures/block_builders.h>
#include <test/fixtures/following_wallet.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_chain.h>
#include <util/threads/sync.h>
#include <util/time/time.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/spend/create.h>
#include <wallet/wallet/context.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_test;
using test_chainiface::InterfaceNode;

namespace {

/** Holds the node's notification queue while it lives: the scheduler thread
 *  that delivers the node's events to the wallet waits until it is
 *  destroyed, so that the wallet has not heard of what the node did
 *  meanwhile, as when a notification is still on its way. */
class NotificationHold
{
public:
    explicit NotificationHold(InterfaceNode& node)
    {
        auto running = std::make_shared<std::promise<void>>();
        std::shared_future<void> release{m_release.get_future().share()};
        node.Context().scheduler->scheduleAfter(
            [running, release] {
                running->set_value();
                release.wait();
            },
            std::chrono::milliseconds{0});
        running->get_future().wait();
    }
    ~NotificationHold() { m_release.set_value(); }

private:
    std::promise<void> m_release;
};

/** A node of 110 blocks with a peer manager, and a wallet following it. */
class WalletNodeCommit : public ::testing::Test, protected FollowingWallet
{
protected:
    WalletNodeCommit() : FollowingWallet{/*recycle=*/false} {}
    ~WalletNodeCommit() override { SetMockTime(std::chrono::seconds{0}); }

    CTxMemPool& Pool() { return m_node->Pool(); }

    /** Pays two wallet scripts from the anyone-can-spend output of block
     *  `height`'s spend, through the node's mempool; the wallet learns of it
     *  from the node. */
    CTransactionRef Fund(int height)
    {
        CMutableTransaction tx{*InterfaceNode::Spend({{m_node->ConfirmedSpend(height), 0}}, 2000)};
        tx.vout[0].scriptPubKey = m_wallet->Script(0);
        tx.vout[1].scriptPubKey = m_wallet->Script(1);
        const CTransactionRef ref = MakeTransactionRef(std::move(tx));
        std::string error;
        EXPECT_TRUE(m_node->Chain().submitTransaction(ref, 0, node::BroadcastMethod::MempoolOnly, error,
                                                      node::Evictable::Any()))
            << error;
        m_node->SyncQueue();
        return ref;
    }
    /** A signed wallet transaction spending output `n` of `parent` to the
     *  wallet's change script, leaving `fee`. */
    CTransactionRef SignedSpend(const CTransactionRef& parent, uint32_t n, CAmount fee, uint8_t change = 0)
    {
        CMutableTransaction tx;
        tx.version = 2;
        tx.vin.emplace_back(COutPoint{parent->GetHash(), n}, CScript{}, CTxIn::SEQUENCE_FINAL - 2);
        tx.vout.emplace_back(parent->vout[n].nValue - fee, m_wallet->ChangeScript(change));
        LockGuard lock{W().m_wallet_mutex};
        EXPECT_TRUE(W().SignWalletInputs(tx));
        return MakeTransactionRef(std::move(tx));
    }

    /** Takes the node out of initial download (its tip recent at the mock
     *  time) and gives `context` the wallet. */
    void CatchUp(WalletContext& context)
    {
        context.chain = &m_node->Chain();
        ASSERT_TRUE(RegisterLoadedWallet(context, std::shared_ptr<CWallet>{&W(), [](CWallet*) {}}));
        SetMockTime(std::chrono::seconds{int64_t{m_node->Tip()->nTime} + 60});
        MainLock lock{cs_main};
        m_node->Context().chainman->UpdateIBDStatus();
    }
    //! Commits while broadcasting is off: in the wallet, not in the mempool.
    void CommitUnbroadcast(const CTransactionRef& tx)
    {
        W().m_broadcast_transactions = false;
        W().CommitTransaction(tx, std::nullopt, std::nullopt, std::nullopt, {}, {});
        W().m_broadcast_transactions = true;
        EXPECT_FALSE(Pool().exists(tx->GetHash()));
    }
};

TEST_F(WalletNodeCommit, CommittedTransactionReachesTheMempool)
{
    LogCapture capture;
    const CTransactionRef funding = Fund(101);
    {
        LockGuard lock{W().m_wallet_mutex};
        ASSERT_NE(W().GetWalletTx(funding->GetHash()), nullptr);
        EXPECT_TRUE(W().GetWalletTx(funding->GetHash())->InMempool());
    }
    const CTransactionRef tx = SignedSpend(funding, 0, 1000);
    W().CommitTransaction(tx, std::nullopt, "rent", std::nullopt, {}, {});
    EXPECT_TRUE(Pool().exists(tx->GetHash()));
    EXPECT_TRUE(Pool().IsUnbroadcastTx(tx->GetHash()));
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "[default wallet] Submitting wtx " +
                                                       tx->GetHash().HexText() +
                                                       " to mempool and for broadcast to peers"));
    m_node->SyncQueue();
    LockGuard lock{W().m_wallet_mutex};
    EXPECT_TRUE(W().mapWallet.at(tx->GetHash()).InMempool());
    EXPECT_FALSE(HasLineContaining(capture.Lines(), "cannot be broadcast immediately"));
}

TEST_F(WalletNodeCommit, RefusedOwnConflictIsAnErrorAndGivenUp)
{
    const CTransactionRef funding = Fund(102);
    const CTransactionRef first = SignedSpend(funding, 0, 1000);
    W().CommitTransaction(first, std::nullopt, std::nullopt, std::nullopt, {}, {});
    ASSERT_TRUE(Pool().exists(first->GetHash()));

    // The same coin again at the same fee: the mempool keeps the first, and
    // the caller hears that this payment was not made.
    LogCapture capture;
    const CTransactionRef second = SignedSpend(funding, 0, 1000, 1);
    try {
        W().CommitTransaction(second, std::nullopt, std::nullopt, std::nullopt, {}, {});
        ADD_FAILURE() << "the refused commit was not reported";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}.find("Transaction rejected: it spends a coin that transaction " +
                                             first->GetHash().HexText() + " of this wallet spends ("),
                  0u)
            << e.what();
        EXPECT_NE(std::string{e.what()}.find("); it was abandoned"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(Pool().exists(second->GetHash()));
    EXPECT_TRUE(Pool().exists(first->GetHash()));
    EXPECT_TRUE(HasLineContaining(
        capture.Lines(),
        "[default wallet] CommitTransaction(): Transaction cannot be broadcast immediately, "));
    LockGuard lock{W().m_wallet_mutex};
    const CWalletTx& kept = W().mapWallet.at(second->GetHash());
    EXPECT_TRUE(kept.isAbandoned());
}

TEST_F(WalletNodeCommit, RefusedConflictTheWalletHasNotHeardOfYetIsAnErrorAndGivenUp)
{
    const CTransactionRef funding = Fund(104);
    const CTransactionRef second = SignedSpend(funding, 0, 1000, 1);
    {
        // Another client broadcast its own payment of the coin; its
        // notification has not reached the wallet when the wallet commits.
        NotificationHold hold{*m_node};
        const CTransactionRef rival = SignedSpend(funding, 0, 1000);
        std::string error;
        ASSERT_TRUE(m_node->Chain().submitTransaction(rival, 0, node::BroadcastMethod::MempoolOnly, error,
                                                      node::Evictable::Any()))
            << error;
        {
            LockGuard lock{W().m_wallet_mutex};
            ASSERT_EQ(W().GetWalletTx(rival->GetHash()), nullptr);
        }
        try {
            W().CommitTransaction(second, std::nullopt, std::nullopt, std::nullopt, {}, {});
            ADD_FAILURE() << "the refused commit was not reported";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}.find("Transaction rejected: it spends a coin that transaction " +
                                                 rival->GetHash().HexText() +
                                                 " spends (txn-mempool-conflict"),
                      0u)
                << e.what();
            EXPECT_NE(std::string{e.what()}.find("); it was abandoned"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(Pool().exists(rival->GetHash()));
        EXPECT_FALSE(Pool().exists(second->GetHash()));
        LockGuard lock{W().m_wallet_mutex};
        EXPECT_TRUE(W().mapWallet.at(second->GetHash()).isAbandoned());
    }
    m_node->SyncQueue();
}

TEST_F(WalletNodeCommit, CommitTakesThePlaceOfNoTransactionTheWalletHasNotHeardOf)
{
    // A transaction another client sent reached the mempool, its notice not
    // yet the wallet; the wallet's payment pays more than the replacement
    // rules ask, yet must not evict it: its sender was told it went out.
    struct Case
    {
        const char* name;
        //! Whether the payment replaces the wallet's own `first`, whose output
        //! the other transaction spends; else it spends the other's coin.
        bool replaces_first;
        const char* reason;
    };
    const Case cases[]{
        {"a payment spending the other's coin", false, "(txn-mempool-conflict, mempool transaction "},
        {"a bump of a payment the other spends", true, "(replacement-adds-evictions, mempool transaction "},
    };
    int height{106};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CTransactionRef funding = Fund(height++);
        CTransactionRef first;
        if (c.replaces_first) {
            first = SignedSpend(funding, 0, 1000);
            W().CommitTransaction(first, std::nullopt, std::nullopt, std::nullopt, {}, {});
            ASSERT_TRUE(Pool().exists(first->GetHash()));
        }
        NotificationHold hold{*m_node};
        const CTransactionRef other =
            c.replaces_first ? SignedSpend(first, 0, 1000, 2) : SignedSpend(funding, 0, 1000, 2);
        std::string error;
        ASSERT_TRUE(m_node->Chain().submitTransaction(other, 0, node::BroadcastMethod::MempoolOnly, error,
                                                      node::Evictable::Any()))
            << error;
        const CTransactionRef payment = SignedSpend(funding, 0, 20000, 1);
        const std::optional<Txid> replaces{c.replaces_first ? std::optional<Txid>{first->GetHash()}
                                                            : std::nullopt};
        try {
            W().CommitTransaction(payment, replaces, std::nullopt, std::nullopt, {}, {});
            ADD_FAILURE() << "the refused commit was not reported";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string{e.what()}.find(std::string{c.reason} + other->GetHash().HexText()),
                      std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(Pool().exists(other->GetHash()));
        if (first) {
            EXPECT_TRUE(Pool().exists(first->GetHash()));
        }
        EXPECT_FALSE(Pool().exists(payment->GetHash()));
    }
    m_node->SyncQueue();
}

TEST_F(WalletNodeCommit, ChoiceOfCoinsLeavesOutACoinTheMempoolSpendsUnheardOf)
{
    // Two coins of the wallet, either enough for the payment; another client
    // spent the first, and its notice has not reached the wallet.
    const CTransactionRef funding = Fund(106);
    const COutPoint taken{funding->GetHash(), 0};
    NotificationHold hold{*m_node};
    const CTransactionRef other = SignedSpend(funding, 0, 1000, 2);
    std::string error;
    ASSERT_TRUE(m_node->Chain().submitTransaction(other, 0, node::BroadcastMethod::MempoolOnly, error,
                                                  node::Evictable::Any()))
        << error;
    CCoinControl control;
    control.m_include_unsafe = true;
    control.m_fee_rate = CFeeRate{2000};
    // The choice among equal coins is random: every one of many leaves the
    // spent coin out.
    for (int i = 0; i < 24; ++i) {
        LockGuard lock{W().m_wallet_mutex};
        ASSERT_FALSE(W().IsOutputSpent(taken));
        auto created = CreateWalletTransaction(W(), {{WitnessV0KeyHash{uint160{}}, 10000, false}},
                                               std::nullopt, control, /*sign=*/false);
        ASSERT_TRUE(created) << ResultErrorMessage(created).untranslated;
        ASSERT_EQ(created->tx->vin.size(), 1u);
        EXPECT_EQ(created->tx->vin[0].prevout, (COutPoint{funding->GetHash(), 1})) << "choice " << i;
    }
}

/** Looks at whether the wallet counts one coin spent as each mempool notice
 *  reaches it: registered after the wallet, it hears of each notice once
 *  the wallet has handled it, and before the next is delivered. */
class SpentAtEachNotice : public CValidationInterface
{
public:
    SpentAtEachNotice(CWallet& wallet, const COutPoint& coin) : m_wallet{wallet}, m_coin{coin} {}
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& info, uint64_t) override
    {
        Record("added " + info.m_tx->GetHash().HexText());
    }
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason, uint64_t) override
    {
        Record("removed " + tx->GetHash().HexText());
    }
    //! Each notice seen, with whether the coin counted as spent after it.
    std::vector<std::pair<std::string, bool>> Seen()
    {
        LockGuard lock{m_mutex};
        return m_seen;
    }

private:
    void Record(std::string notice)
    {
        bool spent{false};
        {
            LockGuard lock{m_wallet.m_wallet_mutex};
            spent = m_wallet.IsOutputSpent(m_coin);
        }
        LockGuard lock{m_mutex};
        m_seen.emplace_back(std::move(notice), spent);
    }

    CWallet& m_wallet;
    const COutPoint m_coin;
    Mutex m_mutex;
    std::vector<std::pair<std::string, bool>> m_seen GUARDED_BY(m_mutex);
};

TEST_F(WalletNodeCommit, ReplacedPaymentsLateMempoolNoticeLeavesItsCoinSpent)
{
    const CTransactionRef funding = Fund(103);
    const COutPoint coin{funding->GetHash(), 0};
    SpentAtEachNotice watcher{W(), coin};
    m_node->Context().validation_signals->RegisterValidationInterface(&watcher);
    const CTransactionRef first = SignedSpend(funding, 0, 1000);
    const CTransactionRef replacement = SignedSpend(funding, 0, 5000, 1);
    {
        // The payment and its replacement both reach the mempool before the
        // wallet hears that the first one entered it: the notice of a
        // payment the mempool no longer holds comes after its replacement.
        NotificationHold hold{*m_node};
        W().CommitTransaction(first, std::nullopt, std::nullopt, std::nullopt, {}, {});
        W().CommitTransaction(replacement, first->GetHash(), std::nullopt, std::nullopt, {}, {});
        ASSERT_TRUE(Pool().exists(replacement->GetHash()));
        ASSERT_FALSE(Pool().exists(first->GetHash()));
    }
    m_node->SyncQueue();
    m_node->Context().validation_signals->RemoveValidationInterface(&watcher);
    const std::vector<std::pair<std::string, bool>> seen{watcher.Seen()};
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, "added " + first->GetHash().HexText());
    // At no notice is the coin the wallet's standing replacement spends free
    // for another payment to choose.
    for (const auto& [notice, spent] : seen)
        EXPECT_TRUE(spent) << "after the notice " << notice;
    LockGuard lock{W().m_wallet_mutex};
    EXPECT_TRUE(W().mapWallet.at(replacement->GetHash()).Extras().m_mempool_conflicts.empty());
    EXPECT_TRUE(W().mapWallet.at(replacement->GetHash()).InMempool());
}

TEST_F(WalletNodeCommit, RefusedSpendOfAReplacedParentIsAnErrorAndGivenUp)
{
    const CTransactionRef funding = Fund(105);
    const CTransactionRef parent = SignedSpend(funding, 0, 1000);
    W().CommitTransaction(parent, std::nullopt, std::nullopt, std::nullopt, {}, {});
    ASSERT_TRUE(Pool().exists(parent->GetHash()));
    // The parent is replaced (as a fee bump through the PSBT flow does):
    // its output can never be spent.
    const CTransactionRef replacement = SignedSpend(funding, 0, 5000, 1);
    std::string error;
    ASSERT_TRUE(m_node->Chain().submitTransaction(replacement, 0, node::BroadcastMethod::MempoolOnly, error,
                                                  node::Evictable::Any()))
        << error;
    m_node->SyncQueue();
    ASSERT_FALSE(Pool().exists(parent->GetHash()));

    const CTransactionRef child = SignedSpend(parent, 0, 1000, 2);
    try {
        W().CommitTransaction(child, std::nullopt, std::nullopt, std::nullopt, {}, {});
        ADD_FAILURE() << "the refused commit was not reported";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}.find(
                      "Transaction rejected: it spends a coin of transaction " + parent->GetHash().HexText() +
                      ", which spends a coin that transaction " + replacement->GetHash().HexText() +
                      " of this wallet spends (" + "bad-txns-inputs-missingorspent"),
                  0u)
            << e.what();
        EXPECT_NE(std::string{e.what()}.find("); it was abandoned"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(Pool().exists(child->GetHash()));
    LockGuard lock{W().m_wallet_mutex};
    EXPECT_TRUE(W().mapWallet.at(child->GetHash()).isAbandoned());
}

TEST_F(WalletNodeCommit, RefusedSpendOfACoinABlockSpendsIsAnErrorBeforeTheWalletSawTheBlock)
{
    const CTransactionRef funding = Fund(106);
    const CTransactionRef second = SignedSpend(funding, 0, 1000, 1);
    {
        NotificationHold hold{*m_node};
        const CTransactionRef rival = SignedSpend(funding, 0, 1000);
        MineWith(*m_node, *m_node->Tip(), {funding, rival}, test_chainstate::AnyoneScript());
        try {
            W().CommitTransaction(second, std::nullopt, std::nullopt, std::nullopt, {}, {});
            ADD_FAILURE() << "the refused commit was not reported";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(
                std::string{e.what()}.find("Transaction rejected: it spends a coin that a block spends ("),
                0u)
                << e.what();
        }
        LockGuard lock{W().m_wallet_mutex};
        EXPECT_TRUE(W().mapWallet.at(second->GetHash()).isAbandoned());
    }
    m_node->SyncQueue();
}

TEST_F(WalletNodeCommit, RefusalThatMayPassLaterLeavesThePaymentPending)
{
    // The parent waits in the wallet, not yet offered: the child's refusal
    // for its missing coin may pass once the parent is in the mempool.
    const CTransactionRef funding = Fund(107);
    const CTransactionRef parent = SignedSpend(funding, 0, 1000);
    CommitUnbroadcast(parent);
    const CTransactionRef child = SignedSpend(parent, 0, 1000, 1);
    LogCapture capture;
    EXPECT_NO_THROW(W().CommitTransaction(child, std::nullopt, std::nullopt, std::nullopt, {}, {}));
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "Transaction cannot be broadcast immediately, "
                                                   "bad-txns-inputs-missingorspent"));
    EXPECT_FALSE(Pool().exists(child->GetHash()));
    LockGuard lock{W().m_wallet_mutex};
    EXPECT_FALSE(W().mapWallet.at(child->GetHash()).isAbandoned());
}

TEST_F(WalletNodeCommit, ResubmissionWaitsFiveMinutesBeforeTheTip)
{
    const CTransactionRef funding = Fund(103);
    const CTransactionRef tx = SignedSpend(funding, 1, 1000);
    CommitUnbroadcast(tx);

    W().updatedBlockTip();
    const int64_t tip_time = W().GetLastTipTime();
    LogCapture capture;
    {
        LockGuard lock{W().m_wallet_mutex};
        W().mapWallet.at(tx->GetHash()).m_time_received = static_cast<uint32_t>(tip_time - 299);
    }
    W().ResubmitWalletTransactions(node::BroadcastMethod::MempoolOnly, /*force=*/false);
    EXPECT_FALSE(Pool().exists(tx->GetHash()));
    EXPECT_FALSE(HasLineContaining(capture.Lines(), "resubmit"));

    {
        LockGuard lock{W().m_wallet_mutex};
        W().mapWallet.at(tx->GetHash()).m_time_received = static_cast<uint32_t>(tip_time - 300);
    }
    W().ResubmitWalletTransactions(node::BroadcastMethod::MempoolOnly, /*force=*/false);
    EXPECT_TRUE(Pool().exists(tx->GetHash()));
    EXPECT_FALSE(Pool().IsUnbroadcastTx(tx->GetHash()));
    EXPECT_TRUE(HasLineContaining(
        capture.Lines(), "[default wallet] ResubmitWalletTransactions: resubmit 1 unconfirmed transactions"));
}

TEST_F(WalletNodeCommit, PostLoadTasksOfferAndReplay)
{
    const CTransactionRef funding = Fund(104);
    // A wallet transaction the mempool does not hold.
    const CTransactionRef waiting = SignedSpend(funding, 0, 1000);
    CommitUnbroadcast(waiting);

    // A mempool transaction paying the wallet that the wallet missed: it was
    // not following the node when it came.
    m_subscription.reset();
    CMutableTransaction missed_tx{*InterfaceNode::Spend({{m_node->ConfirmedSpend(105), 1}}, 2000)};
    missed_tx.vout[0].scriptPubKey = m_wallet->Script(2);
    const CTransactionRef missed = MakeTransactionRef(std::move(missed_tx));
    std::string error;
    ASSERT_TRUE(m_node->Chain().submitTransaction(missed, 0, node::BroadcastMethod::MempoolOnly, error,
                                                  node::Evictable::Any()))
        << error;
    m_node->SyncQueue();
    {
        LockGuard lock{W().m_wallet_mutex};
        ASSERT_EQ(W().GetWalletTx(missed->GetHash()), nullptr);
    }

    W().RunPostLoadTasks();
    EXPECT_TRUE(Pool().exists(waiting->GetHash()));
    EXPECT_FALSE(Pool().IsUnbroadcastTx(waiting->GetHash()));
    LockGuard lock{W().m_wallet_mutex};
    const CWalletTx* replayed = W().GetWalletTx(missed->GetHash());
    ASSERT_NE(replayed, nullptr);
    EXPECT_TRUE(replayed->InMempool());
    EXPECT_TRUE(W().mapWallet.at(waiting->GetHash()).InMempool());
}

TEST_F(WalletNodeCommit, DueWalletsResubmitAtMostOncePerWindow)
{
    const CTransactionRef funding = Fund(106);
    const CTransactionRef tx = SignedSpend(funding, 0, 1000);
    CommitUnbroadcast(tx);
    W().updatedBlockTip();
    {
        LockGuard lock{W().m_wallet_mutex};
        W().mapWallet.at(tx->GetHash()).m_time_received =
            static_cast<uint32_t>(W().GetLastTipTime() - 300);
    }

    WalletContext context;
    context.chain = &m_node->Chain();
    ASSERT_TRUE(RegisterLoadedWallet(context, std::shared_ptr<CWallet>{&W(), [](CWallet*) {}}));
    const std::string submitting{"Submitting wtx " + tx->GetHash().HexText()};
    LogCapture capture;
    const auto submissions = [&] {
        const auto lines = capture.Lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(submitting) != std::string::npos;
        });
    };

    // The node leaves initial download once its tip is recent.
    const int64_t start{int64_t{m_node->Tip()->nTime} + 60};
    SetMockTime(std::chrono::seconds{start});
    {
        MainLock lock{cs_main};
        m_node->Context().chainman->UpdateIBDStatus();
    }
    ASSERT_TRUE(m_node->Chain().canBroadcastTransactions());
    // Once caught up, the wallet offers its transactions once, outside the
    // periodic schedule: a new wallet's first window still opens 12 hours
    // after it was made.
    const NodeClock::time_point first_window{W().m_next_resubmit_time};
    ASSERT_GT(first_window, NodeClock::now());
    ResubmitDueWallets(context);
    EXPECT_EQ(submissions(), 1);
    EXPECT_EQ(W().m_next_resubmit_time, first_window);
    ResubmitDueWallets(context);
    EXPECT_EQ(submissions(), 1);

    W().m_next_resubmit_time = NodeClock::now();
    ResubmitDueWallets(context);
    EXPECT_EQ(submissions(), 2);
    EXPECT_TRUE(Pool().exists(tx->GetHash()));
    EXPECT_TRUE(HasLineContaining(capture.Lines(), submitting + " to mempool and for broadcast to peers"));
    const NodeClock::time_point next{W().m_next_resubmit_time};
    EXPECT_GE(next, NodeClock::now() + std::chrono::hours{12});
    EXPECT_LT(next, NodeClock::now() + std::chrono::hours{36});

    // A minute later the wallet waits for its next window.
    SetMockTime(std::chrono::seconds{start + 60});
    ResubmitDueWallets(context);
    EXPECT_EQ(submissions(), 2);
    EXPECT_EQ(W().m_next_resubmit_time, next);

    // Once the next window opens, the transaction is offered again.
    SetMockTime(std::chrono::ceil<std::chrono::seconds>(next.time_since_epoch()));
    ResubmitDueWallets(context);
    EXPECT_EQ(submissions(), 3);
    EXPECT_GT(W().m_next_resubmit_time, next);
}

TEST_F(WalletNodeCommit, CatchUpOfferWaitsForTheBlocksOfTheBestHeader)
{
    const CTransactionRef funding = Fund(108);
    const CTransactionRef tx = SignedSpend(funding, 0, 1000);
    CommitUnbroadcast(tx);
    WalletContext context;
    CatchUp(context);
    ASSERT_TRUE(m_node->Chain().canBroadcastTransactions());

    // The node has the header of the next block, not yet the block: out of
    // initial download, the wallet at the node's tip, and still syncing.
    const CBlockIndex& prev{*m_node->Tip()};
    const int height{prev.nHeight + 1};
    const auto block = std::make_shared<const CBlock>(test_block::MakeBlock(
        m_node->Context().chainman->GetConsensus(), prev.GetBlockHash(), prev.nTime + 600, prev.nBits,
        test_block::MakeCoinbaseTx(height, test_chainstate::Subsidy(height), test_chainstate::AnyoneScript()),
        {}, true));
    BlockValidationState state;
    const std::vector<CBlockHeader> headers{block->GetBlockHeader()};
    ASSERT_TRUE(m_node->Context().chainman->ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state));
    ASSERT_FALSE(m_node->Chain().tipReachedBestHeader());
    LogCapture capture;
    const std::string submitting{"Submitting wtx " + tx->GetHash().HexText()};
    ResubmitDueWallets(context);
    EXPECT_FALSE(HasLineContaining(capture.Lines(), submitting));
    EXPECT_FALSE(Pool().exists(tx->GetHash()));

    bool stored{false};
    ASSERT_TRUE(m_node->Context().chainman->ProcessNewBlock(block, /*force_accept=*/true,
                                                            /*work_checked=*/true, &stored));
    m_node->SyncQueue();
    ASSERT_TRUE(m_node->Chain().tipReachedBestHeader());
    ResubmitDueWallets(context);
    EXPECT_TRUE(HasLineContaining(capture.Lines(), submitting + " to mempool and for broadcast to peers"));
    EXPECT_TRUE(Pool().exists(tx->GetHash()));
}

TEST_F(WalletNodeCommit, CatchUpOfferIsMadeAgainAtLaterTipsWhileCoinsAreMissing)
{
    // The parent cannot enter the mempool before the next block (its lock
    // time), so its child's coin is missing at the first offer.
    CMutableTransaction locked{*InterfaceNode::Spend({{m_node->ConfirmedSpend(109), 0}}, 2000)};
    locked.vout[0].scriptPubKey = m_wallet->Script(0);
    locked.vout[1].scriptPubKey = m_wallet->Script(1);
    locked.nLockTime = static_cast<uint32_t>(m_node->Tip()->nHeight + 1);
    const CTransactionRef parent = MakeTransactionRef(std::move(locked));
    ASSERT_NE(W().AddToWallet(parent, TxStateInactive{}), nullptr);
    const CTransactionRef child = SignedSpend(parent, 0, 1000);
    CommitUnbroadcast(child);
    WalletContext context;
    CatchUp(context);

    LogCapture capture;
    const std::string submitting{"Submitting wtx " + child->GetHash().HexText()};
    const auto submissions = [&] {
        const auto lines = capture.Lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(submitting) != std::string::npos;
        });
    };
    ResubmitDueWallets(context);
    EXPECT_EQ(submissions(), 1);
    EXPECT_FALSE(Pool().exists(child->GetHash()));
    EXPECT_TRUE(HasLineContaining(
        capture.Lines(), "ResubmitOnceCaughtUp: 1 transactions miss inputs; offered again at a later tip"));
    // Not again at the same tip.
    ResubmitDueWallets(context);
    EXPECT_EQ(submissions(), 1);

    m_node->Extend(1);
    m_node->SyncQueue();
    ResubmitDueWallets(context);
    EXPECT_EQ(submissions(), 2);
    EXPECT_TRUE(Pool().exists(parent->GetHash()));
    EXPECT_TRUE(Pool().exists(child->GetHash()));

    // A pass in which nothing missed its coins ends the offers.
    m_node->Extend(1);
    m_node->SyncQueue();
    ResubmitDueWallets(context);
    EXPECT_EQ(submissions(), 2);
}

TEST_F(WalletNodeCommit, ResubmissionOffersTheLatestSpenderOfACoin)
{
    // Two wallet transactions spend one coin: the later one is what the user
    // did last, over a payment the wallet took back from abandonment or one
    // it replaced. Only the later one is offered, whether or not the mempool
    // holds the earlier one; the earlier one is offered only once the user
    // abandoned the later one.
    struct Case
    {
        const char* name;
        //! Stores the two in the wallet and puts them where the case has them.
        std::function<void(const CTransactionRef& earlier, const CTransactionRef& later)> setup;
        bool earlier_offered, later_offered, earlier_in_pool, later_in_pool;
    };
    const auto store_both = [this](const CTransactionRef& earlier, const CTransactionRef& later) {
        CommitUnbroadcast(earlier);
        CommitUnbroadcast(later);
    };
    const std::vector<Case> cases{
        {"both wait", store_both, false, true, false, true},
        {"the user abandoned the later one",
         [&](const CTransactionRef& earlier, const CTransactionRef& later) {
             store_both(earlier, later);
             ASSERT_TRUE(W().AbandonTransactionByTxid(later->GetHash()));
         },
         true, false, true, false},
        // The later one replaced the earlier one, which the mempool holds
        // all the same: the earlier one is not relayed again, and the later
        // one is offered over it (at the same fee the mempool keeps the
        // earlier one).
        {"the mempool holds the earlier one, the later one came after",
         [this](const CTransactionRef& earlier, const CTransactionRef& later) {
             W().CommitTransaction(earlier, std::nullopt, std::nullopt, std::nullopt, {}, {});
             ASSERT_TRUE(Pool().exists(earlier->GetHash()));
             m_node->SyncQueue();
             CommitUnbroadcast(later);
         },
         false, true, true, false},
        // A block conflict may leave: the later one still has the coin.
        {"a block conflicts the later one",
         [&](const CTransactionRef& earlier, const CTransactionRef& later) {
             store_both(earlier, later);
             W().MarkConflicted(m_node->Tip()->GetBlockHash(), m_node->Tip()->nHeight, later->GetHash());
         },
         false, false, false, false},
        {"the user abandoned the later one, then a block conflicts it",
         [&](const CTransactionRef& earlier, const CTransactionRef& later) {
             store_both(earlier, later);
             ASSERT_TRUE(W().AbandonTransactionByTxid(later->GetHash()));
             W().MarkConflicted(m_node->Tip()->GetBlockHash(), m_node->Tip()->nHeight, later->GetHash());
         },
         true, false, true, false},
        // The later one replaced the earlier, then left with its coinbase and
        // was refused its take-back (for a third payment of the coin, which
        // the user abandoned since): the refusal is final, and the earlier
        // one is still the payment the user replaced. Neither is offered;
        // the coin is listed instead.
        {"the later one's take-back was refused for good",
         [&](const CTransactionRef& earlier, const CTransactionRef& later) {
             store_both(earlier, later);
             ASSERT_TRUE(W().AbandonTransactionByTxid(later->GetHash()));
             LockGuard lock{W().m_wallet_mutex};
             W().LoadTakeBackRefused(later->GetHash());
         },
         false, false, false, false},
    };
    std::vector<std::pair<CTransactionRef, CTransactionRef>> spenders;
    for (size_t i = 0; i < cases.size(); ++i) {
        const CTransactionRef funding = Fund(105 + static_cast<int>(i));
        spenders.emplace_back(SignedSpend(funding, 0, 1000, 0), SignedSpend(funding, 0, 1000, 1));
        cases[i].setup(spenders[i].first, spenders[i].second);
    }
    m_node->SyncQueue();

    LogCapture capture;
    W().ResubmitWalletTransactions(node::BroadcastMethod::MempoolOnly, /*force=*/true);
    const auto offered = [&](const CTransactionRef& tx) {
        return HasLineContaining(capture.Lines(), "Submitting wtx " + tx->GetHash().HexText());
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto& [earlier, later] = spenders[i];
        EXPECT_EQ(offered(earlier), cases[i].earlier_offered);
        EXPECT_EQ(offered(later), cases[i].later_offered);
        EXPECT_EQ(Pool().exists(earlier->GetHash()), cases[i].earlier_in_pool);
        EXPECT_EQ(Pool().exists(later->GetHash()), cases[i].later_in_pool);
    }
}

TEST_F(WalletNodeCommit, ResubmissionNeverOffersAPaymentTheUserReplaced)
{
    // "earlier" pays from coin 0 of a funding transaction; "later" replaced
    // it from coins 0 and 1; "latest" replaced "later" from coin 1 alone,
    // and the mempool holds it. Coin 0 is left to no standing payment:
    // "earlier" is not offered, and the coin is listed. "child" spends the
    // output of "earlier" and coin 1 of a second funding transaction: it
    // waits with "earlier", and that coin is listed too.
    const auto spend = [this](const std::vector<COutPoint>& inputs, CAmount value, uint8_t change) {
        CMutableTransaction tx;
        tx.version = 2;
        for (const COutPoint& input : inputs)
            tx.vin.emplace_back(input, CScript{}, CTxIn::SEQUENCE_FINAL - 2);
        tx.vout.emplace_back(value, m_wallet->ChangeScript(change));
        LockGuard lock{W().m_wallet_mutex};
        EXPECT_TRUE(W().SignWalletInputs(tx));
        return MakeTransactionRef(std::move(tx));
    };
    const CTransactionRef funding = Fund(108);
    const CTransactionRef other = Fund(109);
    const COutPoint coin{funding->GetHash(), 0};
    const COutPoint second{funding->GetHash(), 1};
    const COutPoint other_coin{other->GetHash(), 1};
    const CTransactionRef earlier = spend({coin}, funding->vout[0].nValue - 1000, 0);
    CommitUnbroadcast(earlier);
    const CTransactionRef child = spend({{earlier->GetHash(), 0}, other_coin},
                                        earlier->vout[0].nValue + other->vout[1].nValue - 1000, 1);
    const CTransactionRef later =
        spend({coin, second}, funding->vout[0].nValue + funding->vout[1].nValue - 3000, 2);
    const CTransactionRef latest = spend({second}, funding->vout[1].nValue - 5000, 3);
    CommitUnbroadcast(child);
    CommitUnbroadcast(later);
    W().CommitTransaction(latest, std::nullopt, std::nullopt, std::nullopt, {}, {});
    ASSERT_TRUE(Pool().exists(latest->GetHash()));
    m_node->SyncQueue();
    {
        LockGuard lock{W().m_wallet_mutex};
        ASSERT_FALSE(W().mapWallet.at(later->GetHash()).Extras().m_mempool_conflicts.empty());
        EXPECT_FALSE(W().IsOutputSpent(coin));
        EXPECT_EQ(W().GetOutputSpendState(coin, nullptr), OutputSpendState::Unspent);
        EXPECT_FALSE(W().IsOutputSpent(other_coin));
        EXPECT_EQ(W().GetOutputSpendState(other_coin, nullptr), OutputSpendState::Unspent);
        EXPECT_EQ(W().GetOutputSpendState(second, nullptr), OutputSpendState::SpentInMempool);
    }

    LogCapture capture;
    W().ResubmitWalletTransactions(node::BroadcastMethod::MempoolOnly, /*force=*/true);
    for (const CTransactionRef& tx : {earlier, child, later}) {
        EXPECT_FALSE(HasLineContaining(capture.Lines(), "Submitting wtx " + tx->GetHash().HexText()));
        EXPECT_FALSE(Pool().exists(tx->GetHash()));
    }
    EXPECT_TRUE(Pool().exists(latest->GetHash()));
}

} // namespace
