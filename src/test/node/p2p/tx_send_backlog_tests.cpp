// The send backlogs of transaction relay over a real mempool: the token
// bucket refill, the batch a drain takes (count floor, size floor, mempool
// order, duplicates and absent ids) and the storage reset of an emptied
// queue.
#include <node/p2p/tx_send_backlog.h>

#include <node/mempool/txmempool.h>
#include <test/fixtures/mempool_builders.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <vector>

namespace {

using namespace std::chrono_literals;

NodeClock::time_point At(std::chrono::nanoseconds since_epoch) { return NodeClock::time_point{since_epoch}; }

// Gives each test an empty mempool. The drain ranks queued ids by their place in that pool, so the
// transactions have to be added to it before Take is called.
class TxSendBacklogTest : public ::testing::Test
{
protected:
    // May be called again inside a test to swap in a fresh pool, since the assignment destroys the
    // previous one.
    void SetUp() override
    {
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(test_mempool::TestOptions(), error);
        ASSERT_TRUE(error.empty());
    }

    /** Adds `count` independent transactions; the i-th pays (i + 1) * 1000
     *  pellions, so later ones rank higher in the mempool. With `script_bytes`
     *  the single output carries a script of that length. */
    std::vector<CTransactionRef> AddTxs(uint32_t count, size_t script_bytes = 0)
    {
        std::vector<CTransactionRef> txs;
        for (uint32_t i = 0; i < count; ++i) {
            CMutableTransaction tx;
            tx.version = 2;
            // A new outpoint for each transaction keeps them free of conflicts and of parent
            // links, so fee alone decides their order.
            tx.vin.emplace_back(test_mempool::ConfirmedOutpoint(m_next_id++), CScript{} << OP_1);
            CScript script{CScript{} << OP_1};
            // The script already holds one byte, hence script_bytes - 1 more. The guard keeps 0
            // from wrapping around to a huge unsigned count.
            if (script_bytes > 1) script.insert(script.end(), script_bytes - 1, OP_1);
            tx.vout.emplace_back(1000, script);
            const CTransactionRef ref{MakeTransactionRef(std::move(tx))};
            test_mempool::AddToPool(*m_pool, ref, static_cast<CAmount>(i + 1) * 1000);
            txs.push_back(ref);
        }
        return txs;
    }

    // Holds the pool's mutex for the whole drain, because the ranking reads the mempool. The drain
    // changes the backlog in place: taken ids leave the queue and their cost leaves both buckets.
    std::vector<Wtxid> Take(TxSendBacklog& backlog)
    {
        LockGuard lock{m_pool->m_mutex};
        return TakeFromBacklog(backlog, *m_pool);
    }

    std::unique_ptr<CTxMemPool> m_pool;
    // Runs on across AddTxs calls, so a second call on the same pool does not spend the same
    // outpoints again.
    uint32_t m_next_id{1};
};

// A refill adds rate times elapsed seconds: 5 + 4 * 2.5 = 15, and -20 + 4 * 3 = -8. The capacity
// limits what is earned, so 90 + 40 ends at 100, but a balance already at 130 is left as it is.
TEST(TokenBucketTest, RefillEarnsAtTheRateUpToTheCapacity)
{
    const auto t0{At(1000s)};
    struct Case
    {
        const char* name;
        NodeClock::time_point refill_time;
        double tokens;
        NodeClock::time_point now;
        double expected;
    };
    const std::vector<Case> cases{
        {"never refilled earns nothing", NodeClock::time_point::min(), 5, t0, 5},
        {"two and a half seconds at 4 per second", t0, 5, t0 + 2500ms, 15},
        {"negative tokens climb back", t0, -20, t0 + 3s, -8},
        {"capped at the capacity", t0, 90, t0 + 10s, 100},
        {"a full bucket stays full", t0, 100, t0 + 10s, 100},
        {"over the capacity is not cut", t0, 130, t0 + 10s, 130},
        {"a refill time in the future earns nothing", t0 + 5s, 5, t0, 5},
        {"the same instant earns nothing", t0, 5, t0, 5},
    };
    for (const Case& c : cases) {
        TokenBucket bucket{.m_rate = 4, .m_capacity = 100, .m_refill_time = c.refill_time, .m_tokens = c.tokens};
        RefillBucket(bucket, c.now);
        EXPECT_DOUBLE_EQ(bucket.m_tokens, c.expected) << c.name;
        // The refill time moves to now even when nothing was earned. This holds for a time in the
        // future too, which is thus set back.
        EXPECT_EQ(bucket.m_refill_time, c.now) << c.name;
    }
}

// For a rate of 14 the count floor is -70, the count bucket starts full at 420, and it earns 14
// per second inbound or 35 outbound. The size bucket does not depend on the rate; it differs by
// direction in its earnings alone.
TEST(TxSendBacklogInitTest, InitialValuesFollowTheRate)
{
    for (const int32_t n : {1, 14, 1000}) {
        const double rate{static_cast<double>(n)};
        const TxSendBacklog in{MakeSendBacklog(n, /*inbound=*/true)};
        const TxSendBacklog out{MakeSendBacklog(n, /*inbound=*/false)};
        EXPECT_EQ(in.m_count_floor, -5 * rate);
        EXPECT_EQ(out.m_count_floor, -5 * rate);
        EXPECT_EQ(in.m_count_bucket.m_rate, rate);
        EXPECT_EQ(out.m_count_bucket.m_rate, 2.5 * rate);
        for (const TxSendBacklog* b : {&in, &out}) {
            EXPECT_TRUE(b->m_queue.empty());
            EXPECT_EQ(b->m_count_bucket.m_capacity, 30 * rate);
            EXPECT_EQ(b->m_count_bucket.m_tokens, 30 * rate);
            EXPECT_EQ(b->m_size_bucket.m_capacity, 50000000.0);
            EXPECT_EQ(b->m_size_bucket.m_tokens, 12000000.0);
            // The minimum time marks a bucket that was never refilled, so the first refill just
            // starts the clock and earns nothing.
            EXPECT_EQ(b->m_size_bucket.m_refill_time, NodeClock::time_point::min());
            EXPECT_EQ(b->m_count_bucket.m_refill_time, NodeClock::time_point::min());
        }
        EXPECT_EQ(in.m_size_bucket.m_rate, 20000.0);
        EXPECT_EQ(out.m_size_bucket.m_rate, 50000.0);
    }
}

// Both budgets must be strictly above zero to start a drain: 0.25 is enough and 0 is not. The
// negative floors matter later, for how far a drain may then run.
TEST(TxSendBacklogInitTest, DrainableNeedsEntriesAndBothBudgets)
{
    struct Case
    {
        bool entries;
        double size_tokens;
        double count_tokens;
        bool drainable;
    };
    const std::vector<Case> cases{
        {true, 1, 1, true},   {false, 1, 1, false}, {true, 0, 1, false},
        {true, 1, 0, false},  {true, -5, 3, false}, {true, 3, -0.5, false},
        {true, 0.25, 0.25, true},
    };
    for (const Case& c : cases) {
        TxSendBacklog b{MakeSendBacklog(14, true)};
        if (c.entries) b.m_queue.push_back(Wtxid{});
        b.m_size_bucket.m_tokens = c.size_tokens;
        b.m_count_bucket.m_tokens = c.count_tokens;
        EXPECT_EQ(BacklogDrainable(b), c.drainable)
            << c.entries << " " << c.size_tokens << " " << c.count_tokens;
    }
}

TEST_F(TxSendBacklogTest, FirstDrainStopsAtTheCountFloorBestFirst)
{
    struct Case
    {
        int32_t rate;
        uint32_t txs;
    };
    // The first drain of a large backlog takes 30 N + 5 N transactions.
    for (const Case& c : std::vector<Case>{{14, 600}, {1, 100}, {3, 105}}) {
        // Each rate needs its own pool, as the transactions of the previous case would otherwise
        // still be there. With a new pool the outpoint ids can start at 1 again.
        SetUp();
        m_next_id = 1;
        const std::vector<CTransactionRef> txs{AddTxs(c.txs)};
        TxSendBacklog backlog{MakeSendBacklog(c.rate, /*inbound=*/true)};
        for (const CTransactionRef& tx : txs)
            backlog.m_queue.push_back(tx->GetWitnessHash());

        const std::vector<Wtxid> batch{Take(backlog)};
        // For a rate of 14 this is 490 of 600, leaving 110 queued and the tokens at 420 - 490 =
        // -70. The case of rate 3 has exactly 105 transactions, so its queue runs empty.
        const size_t expected{std::min<size_t>(35 * static_cast<size_t>(c.rate), c.txs)};
        ASSERT_EQ(batch.size(), expected) << c.rate;
        EXPECT_DOUBLE_EQ(backlog.m_count_bucket.m_tokens, 30.0 * c.rate - static_cast<double>(expected));
        EXPECT_EQ(backlog.m_queue.size(), c.txs - expected);
        // Higher fees come first: the batch is the newest transactions,
        // newest first.
        for (size_t i = 0; i < batch.size(); ++i)
            EXPECT_EQ(batch[i], txs[txs.size() - 1 - i]->GetWitnessHash()) << c.rate << " at " << i;
        // What stays are exactly the cheapest ones.
        const std::set<Wtxid> left(backlog.m_queue.begin(), backlog.m_queue.end());
        for (size_t i = 0; i < c.txs - expected; ++i)
            EXPECT_TRUE(left.contains(txs[i]->GetWitnessHash())) << i;

        // Nothing more until the tokens are back above the floor.
        EXPECT_TRUE(Take(backlog).empty());
        EXPECT_EQ(backlog.m_queue.size(), c.txs - expected);
    }
}

// The size budget is tested before a transaction is taken and charged afterwards, so the last one
// may push the balance below the floor.
TEST_F(TxSendBacklogTest, SizeTokensEndTheBatchAfterTheCrossingTransaction)
{
    const std::vector<CTransactionRef> txs{AddTxs(300, 60000)};
    const double size{static_cast<double>(txs[0]->ComputeTotalSize())};
    ASSERT_GT(size, 60000);
    TxSendBacklog backlog{MakeSendBacklog(14, /*inbound=*/false)};
    for (const CTransactionRef& tx : txs)
        backlog.m_queue.push_back(tx->GetWitnessHash());

    // The batch goes on while the size tokens stay above -50000 bytes.
    size_t expected{0};
    // Mirrors that order of test and charge. At a round 60000 bytes each, 200 transactions bring
    // 12000000 down to 0, which is still above -50000, so a 201st is taken and ends the batch at
    // -60000.
    for (double tokens{12000000}; tokens > -50000; tokens -= size)
        ++expected;
    // Makes sure that size, not count, ends this batch: the 420 count tokens are not used up.
    ASSERT_LT(expected, 420u);
    const std::vector<Wtxid> batch{Take(backlog)};
    EXPECT_EQ(batch.size(), expected);
    EXPECT_DOUBLE_EQ(backlog.m_size_bucket.m_tokens, 12000000 - size * static_cast<double>(expected));
    EXPECT_LE(backlog.m_size_bucket.m_tokens, -50000);
    EXPECT_EQ(backlog.m_queue.size(), txs.size() - expected);
    // Entries and count tokens are both left over, so the negative size balance is what blocks the
    // next drain.
    EXPECT_FALSE(BacklogDrainable(backlog));
}

// Seven entries hold four distinct ids, of which three are in the pool. Just those three are sent
// and charged, so 417 count tokens remain, while repeats and the unknown id are dropped at no
// cost.
TEST_F(TxSendBacklogTest, DuplicatesAndAbsentIdsLeaveTheQueue)
{
    const std::vector<CTransactionRef> txs{AddTxs(3)};
    TxSendBacklog backlog{MakeSendBacklog(14, true)};
    const std::vector<uint8_t> bytes(32, 0xab);
    const Wtxid absent{Wtxid::FromUint256(uint256{std::span<const uint8_t>{bytes}})};
    backlog.m_queue = {txs[0]->GetWitnessHash(), absent, txs[1]->GetWitnessHash(), txs[0]->GetWitnessHash(),
                       txs[2]->GetWitnessHash(), txs[1]->GetWitnessHash(), absent};
    const std::vector<Wtxid> batch{Take(backlog)};
    EXPECT_EQ(batch, (std::vector<Wtxid>{txs[2]->GetWitnessHash(), txs[1]->GetWitnessHash(),
                                         txs[0]->GetWitnessHash()}));
    EXPECT_TRUE(backlog.m_queue.empty());
    EXPECT_DOUBLE_EQ(backlog.m_count_bucket.m_tokens, 420 - 3);
}

// The limit is the distance from the balance to the floor, cut down to a whole number. At 0 the
// drain must leave before it sorts or removes repeats, so the queue keeps its order and its
// duplicate.
TEST_F(TxSendBacklogTest, NoRoomAboveTheFloorLeavesTheQueueAlone)
{
    const std::vector<CTransactionRef> txs{AddTxs(2)};
    TxSendBacklog backlog{MakeSendBacklog(14, true)};
    backlog.m_count_bucket.m_tokens = backlog.m_count_floor + 0.75; // truncates to a limit of 0
    backlog.m_queue = {txs[1]->GetWitnessHash(), txs[0]->GetWitnessHash(), txs[1]->GetWitnessHash()};
    const std::vector<Wtxid> before{backlog.m_queue};
    EXPECT_TRUE(Take(backlog).empty());
    EXPECT_EQ(backlog.m_queue, before);

    // The balance is -68.5 here, so BacklogDrainable would refuse. TakeFromBacklog looks at the
    // floor alone, and testing for a positive balance is up to its caller.
    backlog.m_count_bucket.m_tokens = backlog.m_count_floor + 1.5; // a limit of 1
    const std::vector<Wtxid> batch{Take(backlog)};
    EXPECT_EQ(batch, std::vector<Wtxid>{txs[1]->GetWitnessHash()});
    // The repeat of the id just sent is gone as well, or the same transaction would go out twice.
    EXPECT_EQ(backlog.m_queue, std::vector<Wtxid>{txs[0]->GetWitnessHash()});
}

// A queue that runs empty gives back storage beyond 300 entries, so one burst does not hold memory
// for good. Smaller storage is kept: 100 stays 100.
TEST_F(TxSendBacklogTest, EmptiedQueueGetsSmallStorageAgain)
{
    const std::vector<CTransactionRef> txs{AddTxs(5)};
    struct Case
    {
        size_t reserved;
        size_t expected_capacity;
    };
    // The same five transactions serve each case, because a drain takes ids from the queue but
    // leaves the mempool as it was.
    for (const Case& c : std::vector<Case>{{5000, 300}, {301, 300}, {300, 300}, {100, 100}}) {
        TxSendBacklog backlog{MakeSendBacklog(14, true)};
        backlog.m_queue.reserve(c.reserved);
        for (const CTransactionRef& tx : txs)
            backlog.m_queue.push_back(tx->GetWitnessHash());
        // The standard lets reserve allocate more than asked for, which would make the expected
        // capacities meaningless, so the case stops here if that happens.
        ASSERT_EQ(backlog.m_queue.capacity(), c.reserved);
        EXPECT_EQ(Take(backlog).size(), txs.size());
        EXPECT_TRUE(backlog.m_queue.empty());
        EXPECT_EQ(backlog.m_queue.capacity(), c.expected_capacity) << c.reserved;
    }
    // A queue that keeps entries keeps its storage.
    TxSendBacklog backlog{MakeSendBacklog(1, true)};
    // For a rate of 1 the floor is -5, so -4 leaves a limit of 1, and four of the five entries
    // stay.
    backlog.m_count_bucket.m_tokens = -4; // room for one
    backlog.m_queue.reserve(5000);
    for (const CTransactionRef& tx : txs)
        backlog.m_queue.push_back(tx->GetWitnessHash());
    EXPECT_EQ(Take(backlog).size(), 1u);
    EXPECT_EQ(backlog.m_queue.size(), 4u);
    EXPECT_EQ(backlog.m_queue.capacity(), 5000u);
}

} // namespace
