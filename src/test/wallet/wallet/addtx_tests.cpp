/*
 * Tests how a wallet takes in transactions: new sightings and state changes through AddToWallet,
 * and stored ones through LoadWalletTx with the renumbering or later filing of their order
 * positions. The checks follow a transaction from mapWallet to the tables over it, to the
 * notifications and to the stored records, and use failing writes to see what stays in memory. The
 * order map holds plain pointers, so it has to be cleared before the transactions it points to are
 * gone. A last fixture runs the notify command and reads its output from a file.
 */
#include <wallet/wallet/wallet.h>

#include <test/fixtures/block_builders.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/sqlite_commits.h>
#include <test/fixtures/wallet_chain.h>
#include <test/fixtures/wallet_tx_builders.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

class WalletAddTx : public TipWalletTest
{
protected:
    using TipWalletTest::TipWalletTest;
    // Spends an outpoint that isn't the wallet's and pays one of its scripts. The seed decides the
    // outpoint, so tests must use different seeds to get different transactions.
    CTransactionRef Paying(uint8_t seed, size_t script = 0, CAmount value = 10000)
    {
        return TxSpending({ForeignOutpoint(seed)}, {{m_wallet.Script(script), value}});
    }
    //! Empties the wallet's transaction map and the tables over it.
    void ForgetTransactions()
    {
        // The caller holds the wallet mutex. The order map goes first because it holds pointers
        // into mapWallet, and the cached balances are marked stale because they may count the
        // removed transactions. Stored records and m_next_order_pos are not reset here.
        CWallet& w = Wallet();
        AssertLockHeld(w.m_wallet_mutex);
        w.m_tx_by_order.clear();
        w.m_wallet_outputs.clear();
        w.m_tx_spends.clear();
        w.mapWallet.clear();
        w.MarkBalancesDirty();
    }
    int64_t BlockTime(int height)
    {
        int64_t time{0};
        EXPECT_TRUE(s_node->Chain().findBlock(HashAt(height), interfaces::FoundBlock().time(time)));
        return time;
    }
};

TEST_F(WalletAddTx, LogWordsNotificationsAndRecords)
{
    LogCapture capture;
    CWallet& w = Wallet();
    const CTransactionRef tx = Paying(1);
    const std::string hex = tx->GetHash().HexText();

    CWalletTx* added = w.AddToWallet(tx, TxStateInMempool{});
    ASSERT_NE(added, nullptr);
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "[default wallet] AddToWallet " + hex + " new InMempool"));
    EXPECT_EQ(added->m_order_pos, 0);
    EXPECT_EQ(w.m_next_order_pos, 1);
    EXPECT_TRUE(w.m_wallet_outputs.contains(COutPoint{tx->GetHash(), 0}));

    // The same sighting again: nothing to write, still notified.
    capture.Clear();
    EXPECT_EQ(w.AddToWallet(tx, TxStateInMempool{}), added);
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "AddToWallet " + hex + " no-change InMempool"));

    // A block: the state changes and the log shows the state given.
    capture.Clear();
    w.AddToWallet(tx, ConfirmedAt(20, 3));
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "AddToWallet " + hex + " update Confirmed (block=" +
                                                       HashAt(20).HexText() + ", height=20, index=3)"));
    EXPECT_TRUE(added->isConfirmed());

    // An update function that changes something on a new transaction.
    capture.Clear();
    const CTransactionRef second = Paying(2);
    // The function returns true to say that it changed the transaction. The change is then part of
    // what is stored, as the check of the comment in the file shows, and the log says new and
    // update together.
    CWalletTx* annotated = w.AddToWallet(second, TxStateInactive{}, [](CWalletTx& wtx, bool new_tx) {
        EXPECT_TRUE(new_tx);
        wtx.EditExtras().m_comment = "lunch";
        return true;
    });
    ASSERT_NE(annotated, nullptr);
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "AddToWallet " + second->GetHash().HexText() +
                                                       " new, update Inactive (abandoned=0)"));
    EXPECT_EQ(annotated->m_order_pos, 1);

    // One notice per call: the repeat without a change counts as Updated, and the new transaction
    // with an update function gives New alone.
    EXPECT_EQ(m_notified, (std::vector<std::pair<Txid, ChangeType>>{{tx->GetHash(), ChangeType::New},
                                                                    {tx->GetHash(), ChangeType::Updated},
                                                                    {tx->GetHash(), ChangeType::Updated},
                                                                    {second->GetHash(), ChangeType::New}}));

    const auto stored = StoredTxs(w.Database());
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_TRUE(stored.at(tx->GetHash()).isConfirmed());
    EXPECT_EQ(stored.at(second->GetHash()).Extras().m_comment, std::optional<std::string>{"lunch"});
    EXPECT_EQ(CountRecords(w.Database(), "orderposnext"), 1);
    EXPECT_LE(w.GetBirthTime(), GetTimeSeconds());
}

TEST_F(WalletAddTx, FailedWritesGiveNull)
{
    LogCapture capture;
    CWallet& w = Wallet();
    const CTransactionRef tx = Paying(3);
    m_wallet.File().Db().fail_writes = true;
    // Null here tells of the failed write; it doesn't mean that the wallet lacks the transaction.
    EXPECT_EQ(w.AddToWallet(tx, TxStateInMempool{}), nullptr);
    // The entry stays in memory, with its spends.
    EXPECT_TRUE(w.mapWallet.contains(tx->GetHash()));
    EXPECT_EQ(w.m_tx_spends.count(tx->vin[0].prevout), 1u);
    EXPECT_EQ(w.AddToWallet(tx, ConfirmedAt(19)), nullptr);
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "Error: Unable to write tx update, "));
    m_wallet.File().Db().fail_writes = false;
    EXPECT_NE(w.AddToWallet(tx, ConfirmedAt(19)), nullptr);
}

TEST_F(WalletAddTx, InactiveCoinbaseAbandonsItsDescendants)
{
    CWallet& w = Wallet();
    const CTransactionRef coinbase =
        MakeTransactionRef(test_block::MakeCoinbaseTx(25, 50000, m_wallet.Script(0)));
    const CTransactionRef child = TxSpending({{coinbase->GetHash(), 0}}, {{m_wallet.Script(1), 40000}});
    const CTransactionRef grandchild = TxSpending({{child->GetHash(), 0}}, {{m_wallet.Script(2), 30000}});
    // The descendants are added first, child before grandchild, so that the wallet already knows
    // the whole chain when the coinbase arrives. It is given as inactive and not abandoned, yet
    // all three end up abandoned, in memory and in the file.
    ASSERT_NE(w.AddToWallet(child, TxStateInactive{}), nullptr);
    ASSERT_NE(w.AddToWallet(grandchild, TxStateInactive{}), nullptr);
    CWalletTx* cb = w.AddToWallet(coinbase, TxStateInactive{false});
    ASSERT_NE(cb, nullptr);
    LockGuard lock{w.m_wallet_mutex};
    const auto stored = StoredTxs(w.Database());
    for (const Txid& txid : {coinbase->GetHash(), child->GetHash(), grandchild->GetHash()}) {
        EXPECT_TRUE(w.mapWallet.at(txid).isAbandoned());
        EXPECT_TRUE(stored.at(txid).isAbandoned());
    }
    // A confirmed coinbase stays as it is.
    const CTransactionRef mined =
        MakeTransactionRef(test_block::MakeCoinbaseTx(26, 50000, m_wallet.Script(3)));
    EXPECT_TRUE(w.AddToWallet(mined, ConfirmedAt(20, 0))->isConfirmed());
}

TEST_F(WalletAddTx, AvoidReuseMarksSpentAddresses)
{
    CWallet& w = Wallet();
    w.SetWalletFlag(WALLET_FLAG_AVOID_REUSE);
    const CTransactionRef funding = Paying(4, 5);
    CWalletTx* parent = w.AddToWallet(funding, ConfirmedAt(18));
    ASSERT_NE(parent, nullptr);
    LockGuard lock{w.m_wallet_mutex};
    // Fills the credit cache by hand, so that the check after the spend can see it emptied.
    parent->m_cached_amounts[CWalletTx::Credit].Set(true, 10000);
    parent->m_cache_empty = false;
    CTxDestination dest;
    ASSERT_TRUE(DestinationFromScript(m_wallet.Script(5), dest));
    EXPECT_FALSE(w.IsAddressPreviouslySpent(dest));
    // The mark goes to the address of the output that is spent, script 5 of the wallet, and not to
    // the output of the spending transaction, whose script is no address.
    ASSERT_NE(
        w.AddToWallet(TxSpending({{funding->GetHash(), 0}}, {{CScript{} << OP_1, 9000}}), TxStateInMempool{}),
        nullptr);
    EXPECT_TRUE(w.IsAddressPreviouslySpent(dest));
    EXPECT_TRUE(w.IsScriptMarkedUsed(m_wallet.Script(5)));
    EXPECT_TRUE(parent->m_cache_empty);
    // An output of no wallet transaction marks nothing.
    std::set<CTxDestination> changed;
    WalletBatch batch{w.Database()};
    w.MarkSpentDestinationUsed(batch, Txid::FromUint256(uint256::ONE), 0, true, changed);
    // The address is marked already, so nothing is added: `changed` collects only addresses whose
    // mark is newly set. Clearing the mark below adds nothing either.
    w.MarkSpentDestinationUsed(batch, funding->GetHash(), 0, true, changed);
    EXPECT_TRUE(changed.empty());
    w.MarkSpentDestinationUsed(batch, funding->GetHash(), 0, false, changed);
    EXPECT_FALSE(w.IsAddressPreviouslySpent(dest));
    EXPECT_TRUE(changed.empty());
}

// The rows agree with one rule for a confirmed transaction: take the earlier of block time and
// receipt, or the last entry of the order map if that is later, where entries more than 300
// seconds after the receipt are passed over. With a receipt 1000 seconds after the block and an
// entry at receipt plus 200, the entry wins; at plus 301 it is ignored and the block time remains.
TEST_F(WalletAddTx, ComputeTimeSmartTable)
{
    LogCapture capture;
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    const int64_t block_time = BlockTime(15);
    int64_t max_time{0};
    ASSERT_TRUE(s_node->Chain().findBlock(HashAt(15), interfaces::FoundBlock().maxTime(max_time)));

    // Earlier entries of the order map with the given times.
    std::vector<std::unique_ptr<CWalletTx>> others;
    // The order map holds plain pointers to the objects in `others`, so it is emptied before they
    // are freed. Only their receipt times are set, and the position is the index, which makes the
    // last time of the list the newest entry.
    const auto earlier = [&](std::vector<uint32_t> times) {
        w.m_tx_by_order.clear();
        others.clear();
        for (size_t i = 0; i < times.size(); ++i) {
            others.push_back(
                std::make_unique<CWalletTx>(Paying(static_cast<uint8_t>(100 + i)), TxStateInactive{}));
            others.back()->m_time_received = times[i];
            w.m_tx_by_order.emplace(static_cast<int64_t>(i), others.back().get());
        }
    };
    CWalletTx wtx{Paying(5), ConfirmedAt(15)};
    const uint32_t received = static_cast<uint32_t>(block_time + 1000);
    wtx.m_time_received = received;

    earlier({});
    EXPECT_EQ(w.ComputeTimeSmart(wtx, false), block_time) << "the block is older than the receipt";
    EXPECT_EQ(w.ComputeTimeSmart(wtx, true), max_time) << "rescan";
    earlier({received - 50, received + 200});
    EXPECT_EQ(w.ComputeTimeSmart(wtx, false), received + 200) << "the latest entry within 300 s after";
    earlier({received + 400, received + 301});
    EXPECT_EQ(w.ComputeTimeSmart(wtx, false), block_time) << "all entries more than 300 s ahead";
    earlier({static_cast<uint32_t>(block_time + 10)});
    EXPECT_EQ(w.ComputeTimeSmart(wtx, false), block_time + 10) << "an entry between block and receipt";
    wtx.m_time_received = static_cast<uint32_t>(block_time - 100);
    earlier({});
    EXPECT_EQ(w.ComputeTimeSmart(wtx, false), block_time - 100) << "received before the block time";

    CWalletTx unconfirmed{Paying(6), TxStateInMempool{}};
    unconfirmed.m_time_received = 77;
    // Without a block there is no block time, so the receipt is used even with the rescan flag
    // set.
    EXPECT_EQ(w.ComputeTimeSmart(unconfirmed, true), 77u);
    CWalletTx unknown{Paying(7), TxStateBlockConflicted{uint256::ONE, 3}};
    unknown.m_time_received = 88;
    EXPECT_EQ(w.ComputeTimeSmart(unknown, false), 88u);
    EXPECT_TRUE(HasLineContaining(capture.Lines(), "ComputeTimeSmart: found " + unknown.GetHash().HexText() +
                                                       " in block " + uint256::ONE.HexText() +
                                                       " not in index"));
    // The map lives in the wallet and outlasts `others`, so the pointers must go before this test
    // ends.
    w.m_tx_by_order.clear();
}

TEST_F(WalletAddTx, LoadAndRenumberOrderPositions)
{
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    // Received at 10, 20, 30 and 40; the second and fourth without a position.
    const std::vector<std::pair<uint32_t, int64_t>> loaded{{10, 0}, {20, -1}, {30, 1}, {40, -1}};
    std::vector<Txid> txids;
    for (size_t i = 0; i < loaded.size(); ++i) {
        CWalletTx wtx{Paying(static_cast<uint8_t>(10 + i)), TxStateInactive{}};
        wtx.m_time_received = loaded[i].first;
        wtx.m_order_pos = loaded[i].second;
        txids.push_back(wtx.GetHash());
        // The copy is needed because the first load moves from the object. Loading the same id a
        // second time returns false.
        CWalletTx copy = wtx;
        EXPECT_TRUE(w.LoadWalletTx(std::move(wtx)));
        EXPECT_FALSE(w.LoadWalletTx(std::move(copy)));
    }
    EXPECT_EQ(w.GetBirthTime(), 10);
    EXPECT_EQ(w.m_wallet_outputs.size(), 4u);
    // Positions follow the order of receipt: 0 stays, the entry received at 20 takes 1, the one
    // that had 1 moves to 2 and the last gets 3. So three transactions change and only those are
    // written, since loading writes nothing.
    EXPECT_EQ(w.RenumberOrderPositions(), DBErrors::Ok);
    const std::vector<int64_t> expected{0, 1, 2, 3};
    for (size_t i = 0; i < txids.size(); ++i)
        EXPECT_EQ(w.mapWallet.at(txids[i]).m_order_pos, expected[i]) << i;
    EXPECT_EQ(w.m_next_order_pos, 4);
    // Only the moved and the new positions were written.
    EXPECT_EQ(StoredTxs(w.Database()).size(), 3u);

    m_wallet.File().Db().fail_writes = true;
    // Without a position the first transaction needs a write again, which is what makes the
    // renumbering run into the failure. The failed write is reported as ReadFailed.
    w.mapWallet.at(txids[0]).m_order_pos = -1;
    EXPECT_EQ(w.RenumberOrderPositions(), DBErrors::ReadFailed);
    m_wallet.File().Db().fail_writes = false;
}

// Positions given to many stored transactions at load go to the file in one
// database transaction: one commit (and one sync) however many there are,
// and a write that fails leaves none of them in the file.
TEST_F(WalletAddTx, RenumberingWritesEveryTransactionInOneCommit)
{
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    constexpr size_t COUNT{40};
    std::vector<Txid> txids;
    for (size_t i = 0; i < COUNT; ++i) {
        CWalletTx wtx{Paying(static_cast<uint8_t>(100 + i)), TxStateInactive{}};
        wtx.m_time_received = static_cast<uint32_t>(1000 + i);
        wtx.m_order_pos = -1;
        txids.push_back(wtx.GetHash());
        ASSERT_TRUE(w.LoadWalletTx(std::move(wtx)));
    }
    // CommitWatch needs the SQLite database itself, which lies beneath the wrapper that injects
    // the failures. The cast requires that inner database to be a SQLiteDatabase.
    auto& file = static_cast<SQLiteDatabase&>(m_wallet.File().Db().Inner());
    const auto unordered = [&] {
        AssertLockHeld(w.m_wallet_mutex);
        for (const Txid& txid : txids)
            w.mapWallet.at(txid).m_order_pos = -1;
    };
    {
        // The eleventh write fails: the ten before it are rolled back.
        CommitWatch watch{file};
        m_wallet.File().Db().writes_left = 10;
        EXPECT_EQ(w.RenumberOrderPositions(), DBErrors::ReadFailed);
        m_wallet.File().Db().writes_left = -1;
        EXPECT_EQ(watch.Commits(), 0);
        EXPECT_TRUE(StoredTxs(w.Database()).empty());
    }
    // The rollback concerns the file; positions given in memory before the failure may remain, so
    // all are set back to -1 for the second run.
    unordered();
    CommitWatch watch{file};
    EXPECT_EQ(w.RenumberOrderPositions(), DBErrors::Ok);
    EXPECT_EQ(watch.Commits(), 1);
    EXPECT_EQ(StoredTxs(w.Database()).size(), COUNT);
    for (size_t i = 0; i < COUNT; ++i)
        EXPECT_EQ(w.mapWallet.at(txids[i]).m_order_pos, static_cast<int64_t>(i)) << i;
    EXPECT_EQ(w.m_next_order_pos, static_cast<int64_t>(COUNT));
    w.m_tx_by_order.clear();
}

TEST_F(WalletAddTx, LoadMarksChildrenOfConflictedParents)
{
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    CWalletTx parent{Paying(20), TxStateBlockConflicted{HashAt(19), 19}};
    parent.m_order_pos = 0;
    // The child is loaded as inactive, yet takes over the conflict of its parent, with the height
    // 19, because loading looks up the transactions whose outputs it spends.
    CWalletTx child{TxSpending({{parent.GetHash(), 0}}, {{m_wallet.Script(1), 5000}}), TxStateInactive{}};
    child.m_order_pos = 1;
    const Txid child_txid = child.GetHash();
    ASSERT_TRUE(w.LoadWalletTx(std::move(parent)));
    ASSERT_TRUE(w.LoadWalletTx(std::move(child)));
    const CWalletTx& loaded = w.mapWallet.at(child_txid);
    ASSERT_TRUE(loaded.isBlockConflicted());
    EXPECT_EQ(loaded.state<TxStateBlockConflicted>()->conflicting_block_height, 19);
}

TEST_F(WalletAddTx, DeferredLoadStillMarksChildrenOfConflictedParents)
{
    // While a load defers its order entries, the parent lookups are skipped
    // only as long as no transaction of the map is block-conflicted: a
    // conflicted parent loaded before the load began, or earlier in it,
    // still marks its child, as without deferring.
    struct Case
    {
        const char* name;
        bool defer;
        bool parent_before_load;
        bool parent_first;
        bool child_conflicted;
    };
    // The outcome depends on the order of arrival and not on deferring: a child looks for its
    // parents when it is loaded, while a parent loaded later doesn't go back to its children.
    const std::vector<Case> cases{
        {"one by one", false, false, true, true},
        {"deferred, parent in the load", true, false, true, true},
        {"deferred, parent in the map before the load", true, true, true, true},
        {"one by one, child first", false, false, false, false},
        {"deferred, child first", true, false, false, false},
    };
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    uint8_t seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetTransactions();
        CWalletTx parent{Paying(seed++), TxStateBlockConflicted{HashAt(19), 19}};
        parent.m_order_pos = 0;
        const Txid parent_txid = parent.GetHash();
        // An unrelated transaction first, which makes the load see one that
        // is not conflicted before the parent.
        CWalletTx other{Paying(seed++), TxStateInactive{}};
        other.m_order_pos = 1;
        CWalletTx child{TxSpending({{parent_txid, 0}}, {{m_wallet.Script(1), 5000}}), TxStateInactive{}};
        child.m_order_pos = 2;
        const Txid child_txid = child.GetHash();
        if (c.parent_before_load) {
            ASSERT_TRUE(w.LoadWalletTx(std::move(parent)));
        }
        if (c.defer) w.DeferOrderEntries();
        ASSERT_TRUE(w.LoadWalletTx(std::move(other)));
        if (c.parent_first && !c.parent_before_load) {
            ASSERT_TRUE(w.LoadWalletTx(std::move(parent)));
        }
        ASSERT_TRUE(w.LoadWalletTx(std::move(child)));
        if (!c.parent_first) {
            ASSERT_TRUE(w.LoadWalletTx(std::move(parent)));
        }
        if (c.defer) w.FileDeferredOrderEntries();
        const CWalletTx& loaded = w.mapWallet.at(child_txid);
        EXPECT_EQ(loaded.isBlockConflicted(), c.child_conflicted);
        if (const auto* conflict = loaded.state<TxStateBlockConflicted>()) {
            EXPECT_EQ(conflict->conflicting_block_height, 19);
        }
        EXPECT_TRUE(w.mapWallet.at(parent_txid).isBlockConflicted());
        ASSERT_TRUE(loaded.m_order_entry);
        EXPECT_EQ((*loaded.m_order_entry)->second, &loaded);
    }
    ForgetTransactions();
}

TEST_F(WalletAddTx, DeferredOrderEntriesEndAsFiledOnArrival)
{
    // Positions of many shapes, filed once all are loaded: the order map
    // holds them by position and those of one position in arrival order,
    // as filing each on arrival leaves it, with each handle on its entry.
    struct Case
    {
        const char* name;
        std::vector<int64_t> positions;
    };
    // The factor 17 shares no divisor with 40, so i * 17 % 40 meets each value once: 0, 17, 34, 11
    // and so on. In `shared` every fifth transaction has -1 and the others fall into 0 to 8. In
    // `wide` the positions lie near both ends of int64_t, so the difference between the largest
    // and smallest doesn't fit the type.
    std::vector<int64_t> dense, shared, wide;
    for (int64_t i = 0; i < 40; ++i) {
        dense.push_back((i * 17) % 40);
        shared.push_back(i % 5 == 0 ? -1 : (i * 7) % 9);
        wide.push_back(i % 2 == 0 ? std::numeric_limits<int64_t>::max() - i * 3
                                  : std::numeric_limits<int64_t>::min() + (i % 3));
    }
    const std::vector<Case> cases{
        {"one", {5}},
        {"a permutation of 0 to n - 1", dense},
        {"shared positions and none", shared},
        {"positions spread wider than the count", wide},
    };
    CWallet& w = Wallet();
    LockGuard lock{w.m_wallet_mutex};
    // The four cases use 121 seeds, from 60 to 180, which still fits uint8_t, so no seed repeats.
    uint8_t seed = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetTransactions();
        std::vector<std::pair<int64_t, Txid>> arrived;
        w.DeferOrderEntries();
        for (const int64_t pos : c.positions) {
            CWalletTx wtx{Paying(seed++), TxStateInactive{}};
            wtx.m_order_pos = pos;
            arrived.emplace_back(pos, wtx.GetHash());
            ASSERT_TRUE(w.LoadWalletTx(std::move(wtx)));
        }
        EXPECT_TRUE(w.m_tx_by_order.empty()) << "nothing filed before the end";
        w.FileDeferredOrderEntries();
        // A stable sort is required: it leaves transactions of one position in the order they
        // arrived, which is the order the map must show.
        std::stable_sort(arrived.begin(), arrived.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::pair<int64_t, Txid>> filed;
        for (const auto& [pos, wtx] : w.m_tx_by_order) {
            filed.emplace_back(pos, wtx->GetHash());
            ASSERT_TRUE(wtx->m_order_entry);
            EXPECT_EQ((*wtx->m_order_entry)->second, wtx);
        }
        EXPECT_EQ(filed, arrived);
    }
    ForgetTransactions();
}

/** Reads the lines of `file` once it has at least `count` of them. */
std::vector<std::string> WaitForLines(const std::filesystem::path& file, size_t count)
{
    // The notify command's output is polled, for up to 3000 rounds with 10 ms between them, about
    // 30 seconds. Each round reads the file from the start, and a file that doesn't exist yet
    // counts as empty. When time runs out the lines found so far are returned, so callers must
    // check the number.
    std::vector<std::string> lines;
    for (int i = 0; i < 3000; ++i) {
        lines.clear();
        std::ifstream in{file};
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        if (lines.size() >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return lines;
}

class WalletNotifyCommand : public WalletAddTx
{
protected:
    // The wallet's name closes a single quote and holds a command of its own. Put into a shell
    // line without proper quoting, it would create the file pwned.
    WalletNotifyCommand() : WalletAddTx{"x'; touch pwned; '"} {}
    TempLogDir m_dir;
};

TEST_F(WalletNotifyCommand, SubstitutionsAndAQuotedName)
{
    CWallet& w = Wallet();
    const std::filesystem::path out = m_dir.Path() / "notified";
    // The cd makes the test directory the current one, which is where a touch from the wallet's
    // name would leave its file and where the last check looks. The placeholders stand for
    // transaction id, block hash, height and wallet name.
    w.m_wallet_notify_command = "cd '" + m_dir.Path().string() + "' && echo %s %b %h %w >> " + out.string();
    const CTransactionRef tx = Paying(30);
    ASSERT_NE(w.AddToWallet(tx, TxStateInMempool{}), nullptr);
    // Waiting for the first line before the next change keeps the two commands from writing in the
    // other order.
    ASSERT_EQ(WaitForLines(out, 1).size(), 1u);
    ASSERT_NE(w.AddToWallet(tx, ConfirmedAt(17)), nullptr);
    const auto lines = WaitForLines(out, 2);
    ASSERT_EQ(lines.size(), 2u);
    const std::string hex = tx->GetHash().HexText();
    EXPECT_EQ(lines[0], hex + " unconfirmed -1 x'; touch pwned; '");
    EXPECT_EQ(lines[1], hex + " " + HashAt(17).HexText() + " 17 x'; touch pwned; '");
    EXPECT_FALSE(std::filesystem::exists(m_dir.Path() / "pwned"));
}

} // namespace
