/*
 * Checks what committing a transaction does to a wallet: its state in memory, its stored copy, its
 * notifications, its log lines and whether the outputs it spends count as spent. Three tests go
 * through CommitTransaction with broadcasting off, so the effects of the commit can be seen
 * without a submission. They cover a normal commit and a repeat, a failed write and an unknown
 * input, and a commit after abandoning. The last test turns broadcasting on and inserts
 * transactions directly in chosen states, to show which ones submission and resubmission pass
 * over. Each test takes its wallet and chain from the shared fixture.
 */
#include <wallet/wallet/wallet.h>

#include <test/fixtures/block_builders.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_chain.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

using WalletCommit = TipWalletTest;

TEST_F(WalletCommit, CommitWithoutBroadcast)
{
    LogCapture capture;
    CWallet& w = Wallet();
    w.m_broadcast_transactions = false;
    // The spent output has to belong to a wallet transaction, because CommitTransaction looks up
    // the parent of an input and throws std::out_of_range when it is absent, as CommitFailures
    // shows.
    CWalletTx* parent = w.AddToWallet(TxSpending({ForeignOutpoint(1)}, {{m_wallet.Script(0), 9000}}),
                                      TxStateConfirmed{s_node->Chain().getBlockHash(19), 19, 1});
    ASSERT_NE(parent, nullptr);
    const Txid parent_txid = parent->GetHash();
    // Adding the parent may have notified too; clearing here lets the exact comparison below cover
    // the commit alone.
    m_notified.clear();
    const CTransactionRef tx = TxSpending({{parent_txid, 0}}, {{m_wallet.ChangeScript(0), 8000}});
    // This id matches no transaction in the wallet. The commit still succeeds and records it as
    // given.
    const Txid replaced = Txid::FromUint256(uint256::ONE);
    w.CommitTransaction(tx, replaced, "dinner", "alice", {"thanks"}, {});

    LockGuard lock{w.m_wallet_mutex};
    const CWalletTx& wtx = w.mapWallet.at(tx->GetHash());
    EXPECT_TRUE(wtx.isInactive());
    EXPECT_FALSE(wtx.isAbandoned());
    EXPECT_EQ(wtx.Extras().m_replaces_txid, replaced);
    EXPECT_EQ(wtx.Extras().m_comment, std::optional<std::string>{"dinner"});
    EXPECT_EQ(wtx.Extras().m_to, std::optional<std::string>{"alice"});
    EXPECT_EQ(wtx.Extras().m_messages, std::vector<std::string>{"thanks"});
    EXPECT_TRUE(wtx.Extras().m_payment_requests.empty());
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "CommitTransaction:\n  CTransaction(hash="));
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "AddToWallet " + tx->GetHash().HexText() +
                                                       " new, update Inactive (abandoned=0)"));
    // Order matters in this comparison: the new transaction is announced first, then the parent,
    // whose output 0 (9000) has just been spent by it.
    EXPECT_EQ(m_notified, (std::vector<std::pair<Txid, ChangeType>>{{tx->GetHash(), ChangeType::New},
                                                                    {parent_txid, ChangeType::Updated}}));
    // Read back from the database, so an annotation kept just in memory would fail here.
    EXPECT_EQ(StoredTxs(w.Database()).at(tx->GetHash()).Extras().m_comment,
              std::optional<std::string>{"dinner"});
    EXPECT_TRUE(w.IsOutputSpent({parent_txid, 0}));

    // Nothing is submitted, not even when forced, and no pass is due.
    capture.Clear();
    w.ResubmitWalletTransactions(node::BroadcastMethod::MempoolOnly, true);
    std::string error;
    EXPECT_FALSE(
        w.SubmitWalletTx(w.mapWallet.at(tx->GetHash()), error, node::BroadcastMethod::MempoolAndRelay));
    EXPECT_FALSE(HasLineContaining(capture.Lines(), "Submitting wtx"));
    EXPECT_FALSE(w.IsResubmitDue());

    // Committing it again updates the annotations it is given.
    w.CommitTransaction(tx, std::nullopt, std::nullopt, std::nullopt, {}, {"req"});
    EXPECT_EQ(w.mapWallet.at(tx->GetHash()).Extras().m_comment, std::optional<std::string>{"dinner"});
    EXPECT_EQ(w.mapWallet.at(tx->GetHash()).Extras().m_payment_requests, std::vector<std::string>{"req"});
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "AddToWallet " + tx->GetHash().HexText() + " update"));
}

// Two failures at different stages. A failed write stops the commit before any notification,
// whereas an unknown input is noticed after the transaction has entered mapWallet.
TEST_F(WalletCommit, CommitFailures)
{
    CWallet& w = Wallet();
    w.m_broadcast_transactions = false;
    m_wallet.File().Db().fail_writes = true;
    // This input is foreign as well, yet the write error is what surfaces, so the write comes
    // before the parent lookup. std::out_of_range is a logic_error and would escape the handler
    // below.
    const CTransactionRef tx = TxSpending({ForeignOutpoint(2)}, {{m_wallet.Script(0), 1}});
    try {
        w.CommitTransaction(tx, std::nullopt, std::nullopt, std::nullopt, {}, {});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()},
                  "CommitTransaction: Wallet db error, transaction commit failed: the wallet "
                  "file " +
                      w.Database().FilePath() +
                      " could not be written; if its disk "
                      "is full, free space on it and try again");
    }
    EXPECT_TRUE(m_notified.empty());
    // Writes must work again, or the next commit would stop at the database and never reach its
    // input.
    m_wallet.File().Db().fail_writes = false;
    // An input that is not a wallet transaction's fails after the add.
    const CTransactionRef foreign = TxSpending({ForeignOutpoint(3)}, {{m_wallet.Script(1), 1}});
    EXPECT_THROW(w.CommitTransaction(foreign, std::nullopt, std::nullopt, std::nullopt, {}, {}),
                 std::out_of_range);
    LockGuard lock{w.m_wallet_mutex};
    // The exception does not roll the add back: a caller that catches it still has the transaction
    // in its wallet.
    EXPECT_TRUE(w.mapWallet.contains(foreign->GetHash()));
}

// The same payment made again after its transaction was abandoned (an
// identical transaction, as a fixed-input send to one recipient gives) is
// committed: the transaction is no longer abandoned, in memory and in the
// file, and nothing stops.
TEST_F(WalletCommit, CommittingAnAbandonedTransactionAgainTakesItBack)
{
    CWallet& w = Wallet();
    w.m_broadcast_transactions = false;
    CWalletTx* parent = w.AddToWallet(TxSpending({ForeignOutpoint(8)}, {{m_wallet.Script(0), 9000}}),
                                      TxStateConfirmed{s_node->Chain().getBlockHash(19), 19, 1});
    ASSERT_NE(parent, nullptr);
    const CTransactionRef tx = TxSpending({{parent->GetHash(), 0}}, {{m_wallet.ChangeScript(0), 8000}});
    w.CommitTransaction(tx, std::nullopt, std::nullopt, std::nullopt, {}, {});
    ASSERT_TRUE(w.AbandonTransactionByTxid(tx->GetHash()));
    {
        LockGuard lock{w.m_wallet_mutex};
        ASSERT_TRUE(w.mapWallet.at(tx->GetHash()).isAbandoned());
        ASSERT_TRUE(StoredTxs(w.Database()).at(tx->GetHash()).isAbandoned());
        EXPECT_FALSE(w.IsOutputSpent({parent->GetHash(), 0}));
    }

    // The same transaction has the same txid, so this updates the abandoned entry instead of
    // adding a second. The first commit gave no comment, so finding "again" in the file proves
    // that this one was written.
    w.CommitTransaction(tx, std::nullopt, "again", std::nullopt, {}, {});
    LockGuard lock{w.m_wallet_mutex};
    const CWalletTx& wtx = w.mapWallet.at(tx->GetHash());
    EXPECT_TRUE(wtx.isInactive());
    EXPECT_FALSE(wtx.isAbandoned());
    EXPECT_TRUE(w.IsOutputSpent({parent->GetHash(), 0}));
    const CWalletTx stored = StoredTxs(w.Database()).at(tx->GetHash());
    EXPECT_FALSE(stored.isAbandoned());
    EXPECT_EQ(stored.Extras().m_comment, std::optional<std::string>{"again"});
}

// Broadcasting is on here, so each refusal comes from the transaction itself and not from the
// wallet setting that blocks submission in CommitWithoutBroadcast.
TEST_F(WalletCommit, TransactionsNeverSubmitted)
{
    LogCapture capture;
    CWallet& w = Wallet();
    w.m_broadcast_transactions = true;
    LockGuard lock{w.m_wallet_mutex};
    // Inserting through the fixture sets the state directly, without the steps of a commit.
    const auto add = [&](const CTransactionRef& tx, const TxState& state) -> CWalletTx& {
        return m_wallet.Insert(tx, state);
    };
    CWalletTx& abandoned =
        add(TxSpending({ForeignOutpoint(4)}, {{m_wallet.Script(0), 1}}), TxStateInactive{true});
    CWalletTx& conflicted = add(TxSpending({ForeignOutpoint(5)}, {{m_wallet.Script(0), 1}}),
                                TxStateBlockConflicted{s_node->Chain().getBlockHash(20), 20});
    CWalletTx& confirmed = add(TxSpending({ForeignOutpoint(6)}, {{m_wallet.Script(0), 1}}),
                               TxStateConfirmed{s_node->Chain().getBlockHash(20), 20, 1});
    // Its state is plain inactive, the same as a transaction waiting to be sent, so being a
    // coinbase is what rules it out.
    CWalletTx& coinbase =
        add(MakeTransactionRef(test_block::MakeCoinbaseTx(30, 5000, m_wallet.Script(0))), TxStateInactive{});
    for (CWalletTx* wtx : {&abandoned, &conflicted, &confirmed, &coinbase}) {
        std::string error;
        EXPECT_FALSE(w.SubmitWalletTx(*wtx, error, node::BroadcastMethod::MempoolAndRelay));
    }
    // A resubmission pass finds none of them (and a transaction with a
    // mempool conflict is skipped too).
    CWalletTx& waiting = add(TxSpending({ForeignOutpoint(7)}, {{m_wallet.Script(0), 1}}), TxStateInactive{});
    waiting.EditExtras().m_mempool_conflicts.insert(Txid::FromUint256(uint256::ONE));
    w.ResubmitWalletTransactions(node::BroadcastMethod::MempoolAndRelay, true);
    EXPECT_FALSE(HasLineContaining(capture.Lines(), "Submitting wtx"));
    EXPECT_FALSE(HasLineContaining(capture.Lines(), "resubmit"));
}

} // namespace
