#include <node/validation/disconnected_transactions.h>

#include <node/mempool/mempool_entry.h>
#include <test/fixtures/mempool_builders.h>
#include <util/base/memusage.h>

#include <gtest/gtest.h>

#include <list>
#include <vector>

using namespace test_mempool;

namespace {

//! A block's transaction list: a coinbase-like first transaction and
//! `count - 1` others, all distinct through `salt`.
std::vector<CTransactionRef> Block(uint32_t salt, int count)
{
    std::vector<CTransactionRef> vtx;
    for (int i = 0; i < count; ++i)
        vtx.push_back(MakeTx({ConfirmedOutpoint(salt * 100 + static_cast<uint32_t>(i))}, 1, salt));
    return vtx;
}

std::vector<CTransactionRef> Reversed(std::vector<CTransactionRef> vtx) { return {vtx.rbegin(), vtx.rend()}; }

std::vector<CTransactionRef> AsVector(const std::list<CTransactionRef>& list)
{
    return {list.begin(), list.end()};
}

TEST(DisconnectedBlockTransactions, TipFirstGivesConfirmationOrderFromTheBack)
{
    const auto tip{Block(1, 3)}, parent{Block(2, 4)};
    DisconnectedBlockTransactions pool{MAX_DISCONNECTED_TX_POOL_BYTES};
    EXPECT_TRUE(pool.AddBlockTransactions(tip).empty());
    EXPECT_TRUE(pool.AddBlockTransactions(parent).empty());
    EXPECT_EQ(pool.size(), 7u);

    std::vector<CTransactionRef> expected{Reversed(tip)};
    for (const auto& tx : Reversed(parent))
        expected.push_back(tx);
    const auto taken{AsVector(pool.TakeAll())};
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(taken.back(), parent.front()); // the parent's coinbase, first confirmed
    EXPECT_EQ(pool.size(), 0u);
}

TEST(DisconnectedBlockTransactions, UsageCountsTransactionsNodesAndBuckets)
{
    const auto vtx{Block(3, 5)};
    DisconnectedBlockTransactions pool{MAX_DISCONNECTED_TX_POOL_BYTES};
    const auto before{pool.DynamicMemoryUsage()};
    (void)pool.AddBlockTransactions(vtx);
    size_t inner{0};
    for (const auto& tx : vtx)
        inner += TransactionMemoryUsage(*tx);
    // Everything but the bucket array is exact; the array is at least one
    // pointer per transaction (the map reserved for them).
    const size_t per_tx{64 + 48};
    EXPECT_GE(pool.DynamicMemoryUsage(), inner + per_tx * vtx.size() + memusage::MallocUsage(8 * vtx.size()));
    EXPECT_GT(pool.DynamicMemoryUsage(), before);
    pool.removeForBlock(vtx);
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_LT(pool.DynamicMemoryUsage(), inner);
}

TEST(DisconnectedBlockTransactions, LimitEvictsFromTheFrontKeepingTheCoinbase)
{
    const auto vtx{Block(4, 6)};
    // The usage of a pool that reserved room for the whole block but holds
    // only its first two transactions is the limit that keeps those two.
    size_t limit{0};
    {
        DisconnectedBlockTransactions sized{MAX_DISCONNECTED_TX_POOL_BYTES};
        (void)sized.AddBlockTransactions(vtx);
        sized.removeForBlock({vtx[2], vtx[3], vtx[4], vtx[5]});
        limit = sized.DynamicMemoryUsage();
        sized.Clear();
    }
    DisconnectedBlockTransactions pool{limit};
    const auto evicted{pool.AddBlockTransactions(vtx)};
    // Front first: the block's last transactions went first.
    EXPECT_EQ(evicted, (std::vector<CTransactionRef>{vtx[5], vtx[4], vtx[3], vtx[2]}));
    EXPECT_LE(pool.DynamicMemoryUsage(), limit);
    EXPECT_EQ(AsVector(pool.TakeAll()), (std::vector<CTransactionRef>{vtx[1], vtx[0]}));

    DisconnectedBlockTransactions tiny{1};
    EXPECT_EQ(tiny.AddBlockTransactions(vtx).size(), vtx.size());
    EXPECT_EQ(tiny.size(), 0u);
}

TEST(DisconnectedBlockTransactions, RemoveForBlockDropsOnlyHeldTransactions)
{
    const auto disconnected{Block(5, 4)}, unrelated{Block(6, 3)};
    DisconnectedBlockTransactions pool{MAX_DISCONNECTED_TX_POOL_BYTES};
    (void)pool.AddBlockTransactions(disconnected);
    const auto usage{pool.DynamicMemoryUsage()};
    pool.removeForBlock(unrelated);
    EXPECT_EQ(pool.size(), 4u);
    EXPECT_EQ(pool.DynamicMemoryUsage(), usage);

    // A reconnected block holding two of them, mixed with others.
    pool.removeForBlock({unrelated[0], disconnected[1], disconnected[3]});
    EXPECT_EQ(AsVector(pool.TakeAll()), (std::vector<CTransactionRef>{disconnected[2], disconnected[0]}));
}

TEST(DisconnectedBlockTransactionsDeathTest, NonEmptyPoolStopsTheProgram)
{
    EXPECT_DEATH(
        {
            DisconnectedBlockTransactions pool{MAX_DISCONNECTED_TX_POOL_BYTES};
            (void)pool.AddBlockTransactions(Block(7, 2));
        },
        "queuedTx.empty\\(\\)");
    EXPECT_DEATH(
        {
            DisconnectedBlockTransactions pool{MAX_DISCONNECTED_TX_POOL_BYTES};
            const auto tx{MakeTx({ConfirmedOutpoint(9)}, 1)};
            (void)pool.AddBlockTransactions({tx, tx});
        },
        "inserted");
}

} // namespace
