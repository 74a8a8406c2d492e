/*
 * Checks what the mempool records beside its entries: fee deltas, the unbroadcast set, the update
 * counter and the flag for a finished initial load. Deltas are kept by txid and may exist before
 * their transaction arrives or after it expires. While the transaction is present, a delta moves
 * its modified fee and its place in the graph but not its base fee or the pool totals. Several
 * tests read the log too, as the message tells apart otherwise similar paths.
 */
#include <node/mempool/txmempool.h>

#include <test/fixtures/log_capture.h>
#include <test/fixtures/mempool_builders.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace test_mempool;

namespace {

bool Contains(const std::vector<std::string>& lines, const std::string& text)
{
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

class Bookkeeping : public testing::Test
{
protected:
    Bookkeeping() : pool{TestOptions(), error} {}
    // Declared before the pool because the pool's constructor is given a reference to it.
    bilingual_str error;
    CTxMemPool pool;
};

TEST_F(Bookkeeping, DeltaOfAnUnseenTransaction)
{
    LogCapture capture;
    const Txid txid{Txid::FromUint256(uint256::ONE)};
    pool.PrioritiseTransaction(txid, 1000);
    auto deltas{pool.ListDeltas()};
    ASSERT_EQ(deltas.size(), 1u);
    EXPECT_FALSE(deltas[0].in_mempool);
    EXPECT_EQ(deltas[0].delta, 1000);
    EXPECT_EQ(deltas[0].modified_fee, std::nullopt);
    // Amounts are printed in coins of 100000000 units, so 1000 units read as 0.00001.
    EXPECT_TRUE(Contains(capture.Lines(), "PrioritiseTransaction: " + txid.ToReversedHex() +
                                              " (not in mempool) fee += 0.00001, new delta=0.00001"));
    capture.Clear();
    // The sum is back to 0, and a zero delta is not stored: the record disappears from the list.
    pool.PrioritiseTransaction(txid, -1000);
    EXPECT_TRUE(pool.ListDeltas().empty());
    EXPECT_TRUE(Contains(capture.Lines(), "PrioritiseTransaction: " + txid.ToReversedHex() +
                                              " (not in mempool) delta cleared"));
}

// The low transaction starts with 100 against 5000 and ends with a modified fee of 100 + 10000 =
// 10100, which puts it first in mining order. The total fee stays 100 + 5000 = 5100, as it counts
// base fees only.
TEST_F(Bookkeeping, DeltaOfAMempoolTransactionMovesItsChunkNotItsFee)
{
    LockGuard lock{pool.m_mutex};
    const auto low{MakeTx({ConfirmedOutpoint(1)}, 1, 1)};
    const auto high{MakeTx({ConfirmedOutpoint(2)}, 1, 2)};
    AddToPool(pool, low, 100);
    AddToPool(pool, high, 5000);
    const uint64_t size_before{pool.GetTotalTxSize()};
    const uint32_t counter{pool.UpdateCounter()};
    EXPECT_EQ(pool.SortedByMainOrder().front()->GetTx().GetHash(), high->GetHash());

    LogCapture capture;
    pool.PrioritiseTransaction(low->GetHash(), 10000);
    const CTxMemPoolEntry& entry{*pool.GetEntry(low->GetHash())};
    EXPECT_EQ(entry.GetModifiedFee(), 10100);
    EXPECT_EQ(entry.GetFee(), 100);
    EXPECT_EQ(pool.GetTotalFee(), 5100);
    EXPECT_EQ(pool.GetTotalTxSize(), size_before);
    // A new priority counts as one change to the pool, just as an added transaction does.
    EXPECT_EQ(pool.UpdateCounter(), counter + 1);
    EXPECT_EQ(pool.Graph().GetChunkFeerate(entry).fee, 10100);
    EXPECT_EQ(pool.SortedByMainOrder().front()->GetTx().GetHash(), low->GetHash());
    EXPECT_TRUE(Contains(capture.Lines(), " (in mempool) fee += 0.0001, new delta=0.0001"));
    const auto deltas{pool.ListDeltas()};
    ASSERT_EQ(deltas.size(), 1u);
    EXPECT_TRUE(deltas[0].in_mempool);
    EXPECT_EQ(deltas[0].modified_fee, 10100);
}

TEST_F(Bookkeeping, DeltasSaturate)
{
    LockGuard lock{pool.m_mutex};
    const auto tx{MakeTx({ConfirmedOutpoint(1)}, 1)};
    AddToPool(pool, tx, 100);
    constexpr CAmount max{std::numeric_limits<CAmount>::max()};
    pool.PrioritiseTransaction(tx->GetHash(), 5);
    // The delta would be 5 + max and the modified fee 105 + max. Each sum stops at max instead of
    // overflowing.
    pool.PrioritiseTransaction(tx->GetHash(), max);
    EXPECT_EQ(pool.ListDeltas().at(0).delta, max);
    EXPECT_EQ(pool.GetEntry(tx->GetHash())->GetModifiedFee(), max);
    // Both sums stopped at the limit; going down again they part ways.
    pool.PrioritiseTransaction(tx->GetHash(), -max);
    EXPECT_EQ(pool.ListDeltas().empty(), true);
    // Not the base fee of 100: the part above max was dropped while saturating, and max - max
    // leaves 0. After saturation the modified fee is no longer base fee plus delta.
    EXPECT_EQ(pool.GetEntry(tx->GetHash())->GetModifiedFee(), 0);
}

TEST_F(Bookkeeping, StoredDeltaAppliesOnArrival)
{
    LockGuard lock{pool.m_mutex};
    const auto tx{MakeTx({ConfirmedOutpoint(1)}, 1)};
    pool.PrioritiseTransaction(tx->GetHash(), 300);
    CAmount value{10};
    // Adds the stored 300 to the caller's value, 10 + 300, without using up the delta; the entry
    // added below gets it as well.
    pool.ApplyStoredDelta(tx->GetHash(), value);
    EXPECT_EQ(value, 310);
    AddToPool(pool, tx, 1000);
    // Refers into the pool, so it must not be used after the entry is removed below.
    const CTxMemPoolEntry& entry{*pool.GetEntry(tx->GetHash())};
    EXPECT_EQ(entry.GetModifiedFee(), 1300);
    EXPECT_EQ(pool.Graph().GetChunkFeerate(entry).fee, 1300);
    // Expiry keeps the delta; a block clears it.
    pool.RemoveWithDescendants(*tx, MemPoolRemovalReason::EXPIRY);
    EXPECT_EQ(pool.ListDeltas().size(), 1u);
    // The transaction has already left the pool, but being in a block is enough to drop its delta.
    pool.removeForBlock({tx});
    EXPECT_TRUE(pool.ListDeltas().empty());
}

TEST_F(Bookkeeping, UnbroadcastSet)
{
    LockGuard lock{pool.m_mutex};
    const auto tx{MakeTx({ConfirmedOutpoint(1)}, 1)};
    const auto absent{MakeTx({ConfirmedOutpoint(2)}, 1)};
    // Only transactions in the pool can be marked, so this call has no effect.
    pool.AddUnbroadcastTx(absent->GetHash());
    EXPECT_TRUE(pool.GetUnbroadcastTxs().empty());
    AddToPool(pool, tx, 100);
    pool.AddUnbroadcastTx(tx->GetHash());
    EXPECT_TRUE(pool.IsUnbroadcastTx(tx->GetHash()));

    LogCapture capture;
    // The messages checked below belong to this category, so it is switched on first. The empty
    // log after the next call then really shows that removing an unmarked transaction is silent.
    GetGlobalLogger().EnableCategory(KzLog::MEMPOOL);
    pool.RemoveUnbroadcastTx(absent->GetHash());
    EXPECT_TRUE(capture.Lines().empty());
    pool.RemoveWithDescendants(*tx, MemPoolRemovalReason::EXPIRY);
    EXPECT_FALSE(pool.IsUnbroadcastTx(tx->GetHash()));
    EXPECT_TRUE(Contains(capture.Lines(),
                         "Removed " + tx->GetHash().ToReversedHex() +
                             " from set of unbroadcast txns before confirmation that txn was sent out"));
    AddToPool(pool, tx, 100);
    pool.AddUnbroadcastTx(tx->GetHash());
    // Drops lines written while adding, so that exactly one line remains to be counted.
    capture.Clear();
    pool.RemoveUnbroadcastTx(tx->GetHash());
    ASSERT_EQ(capture.Lines().size(), 1u);
    // The trailing newline matters: the longer message for a transaction that left the pool unsent
    // continues after "txns" and would otherwise match as well.
    EXPECT_TRUE(Contains(capture.Lines(),
                         "Removed " + tx->GetHash().ToReversedHex() + " from set of unbroadcast txns\n"));
}

TEST_F(Bookkeeping, CountersAndLoadFlag)
{
    LockGuard lock{pool.m_mutex};
    EXPECT_EQ(pool.UpdateCounter(), 0u);
    const auto tx{MakeTx({ConfirmedOutpoint(1)}, 1)};
    AddToPool(pool, tx, 100);
    EXPECT_EQ(pool.UpdateCounter(), 1u);
    // Adding made the counter 1, the bump makes it 1 + 5 = 6, and the removal below makes it 7.
    pool.BumpUpdateCounter(5);
    EXPECT_EQ(pool.UpdateCounter(), 6u);
    pool.RemoveWithDescendants(*tx, MemPoolRemovalReason::EXPIRY);
    EXPECT_EQ(pool.UpdateCounter(), 7u);
    EXPECT_FALSE(pool.InitialLoadFinished());
    pool.SetInitialLoadFinished(true);
    EXPECT_TRUE(pool.InitialLoadFinished());
}

} // namespace
