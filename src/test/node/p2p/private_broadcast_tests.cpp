/*
 * Drives the private broadcast queue through its public calls, with invented node ids and
 * addresses in place of real connections. A scheduled transaction starts with three allowed
 * attempts, a pick for a connection uses one up, and confirmations and closed connections are then
 * reported by node id. Once a transaction goes stale, a further attempt can be allowed, up to a
 * total limit. The queue reads the mocked clock during these calls, so the tests set the time
 * before the call it should apply to.
 */
#include <node/p2p/private_broadcast.h>

#include <test/fixtures/mempool_builders.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Result = PrivateBroadcastQueue::ScheduleResult;

// Not zero, because a mock time of zero switches mocking off; second 0 of a test must still be a
// mocked time.
constexpr int64_t START{1'700'000'000};

CTransactionRef Tx(uint32_t n) { return test_mempool::MakeTx({test_mempool::ConfirmedOutpoint(n)}, 1, n); }

CService Addr(uint8_t n)
{
    // in_addr holds its bytes in network order, so copying them as written gives 10.0.0.n on any
    // host.
    const unsigned char bytes[4]{10, 0, 0, n};
    in_addr a{};
    std::memcpy(&a, bytes, sizeof(bytes));
    return CService{a, 18555};
}

class PrivateBroadcastTest : public ::testing::Test
{
protected:
    void SetUp() override { SetAt(0); }
    // Gives the real clock back, so that a frozen time does not leak into later tests of the same
    // program.
    void TearDown() override { SetMockTime(0s); }
    static void SetAt(int64_t seconds) { SetMockTime(std::chrono::seconds{START + seconds}); }
    static NodeClock::time_point At(int64_t seconds)
    {
        return NodeClock::time_point{std::chrono::seconds{START + seconds}};
    }

    // Room for 10000 transactions, with at most 1000 attempts for one transaction.
    PrivateBroadcastQueue m_queue{10000, 1000};
};

bool Contains(const std::vector<CTransactionRef>& txs, const CTransactionRef& tx)
{
    // Compares pointers, not contents: two calls of Tx with the same number would not match. The
    // tests therefore keep the reference they scheduled.
    return std::any_of(txs.begin(), txs.end(), [&](const auto& t) { return t == tx; });
}

TEST_F(PrivateBroadcastTest, AttemptsOfOneTransaction)
{
    const auto tx{Tx(1)};
    EXPECT_EQ(m_queue.Schedule(tx), Result::Scheduled);
    EXPECT_EQ(m_queue.Schedule(tx), Result::AlreadyScheduled);
    EXPECT_TRUE(m_queue.HasPendingAttempts());
    EXPECT_EQ(m_queue.GetPickedForPeer(1), std::nullopt);

    // Three connections take the three allowed attempts.
    for (NodeId node = 1; node <= 3; ++node) {
        SetAt(node);
        EXPECT_FALSE(m_queue.AllowReattempt(tx)) << "attempts are left";
        EXPECT_EQ(m_queue.PickForPeer(node, Addr(node)), tx);
    }
    // A connection carries one transaction at most, and a fourth gets none.
    EXPECT_EQ(m_queue.PickForPeer(3, Addr(3)), std::nullopt);
    EXPECT_EQ(m_queue.PickForPeer(4, Addr(4)), std::nullopt);
    EXPECT_FALSE(m_queue.HasPendingAttempts());
    EXPECT_EQ(m_queue.GetPickedForPeer(2), tx);
    EXPECT_EQ(m_queue.GetPickedForPeer(4), std::nullopt);

    // Confirmed by node 2 at 10s; stale a minute after that.
    SetAt(10);
    m_queue.MarkReceptionConfirmed(2);
    SetAt(70);
    // Exactly 60 seconds after the confirmation is not yet stale; the limit has to be exceeded, as
    // it is at 71.
    EXPECT_TRUE(m_queue.GetStale().empty());
    SetAt(71);
    ASSERT_EQ(m_queue.GetStale().size(), 1u);
    EXPECT_TRUE(m_queue.AllowReattempt(tx));
    EXPECT_FALSE(m_queue.AllowReattempt(tx)) << "the new attempt is not taken yet";
    EXPECT_EQ(m_queue.PickForPeer(4, Addr(4)), tx);

    const auto info{m_queue.GetInfo()};
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].tx, tx);
    EXPECT_EQ(info[0].time_added, At(0));
    // 1000 less the four picks made: three from the start and one reattempt.
    EXPECT_EQ(info[0].attempts_remaining, 996u);
    ASSERT_EQ(info[0].peers.size(), 4u);
    EXPECT_EQ(info[0].peers[1].address, Addr(2));
    EXPECT_EQ(info[0].peers[1].sent, At(2));
    EXPECT_EQ(info[0].peers[1].received, At(10));
    EXPECT_EQ(info[0].peers[0].received, std::nullopt);

    // Removing gives back what was allowed and not taken: nothing here.
    EXPECT_EQ(m_queue.Remove(tx), 0u);
    EXPECT_EQ(m_queue.Remove(tx), std::nullopt);
}

TEST_F(PrivateBroadcastTest, StaleTimesTable)
{
    struct Row
    {
        int64_t confirm_at; //!< seconds after scheduling; -1: never
        int64_t check_at;
        bool stale;
    };
    // Without a confirmation the limit is 300 seconds, and with one it is 60 seconds counted from
    // the confirmation, both to be exceeded. The confirmation replaces the longer limit: confirmed
    // at 290, the entry is not stale at 349 (59 seconds) although 300 have passed, but it is at
    // 351 (61 seconds).
    const Row rows[]{
        {-1, 299, false}, {-1, 300, false}, {-1, 301, true},   {100, 160, false},
        {100, 161, true}, {5, 301, true},   {290, 349, false}, {290, 351, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.confirm_at << " " << row.check_at);
        SetAt(0);
        PrivateBroadcastQueue queue{10, 1000};
        const auto tx{Tx(2)};
        ASSERT_EQ(queue.Schedule(tx), Result::Scheduled);
        ASSERT_EQ(queue.PickForPeer(1, Addr(1)), tx);
        if (row.confirm_at >= 0) {
            SetAt(row.confirm_at);
            queue.MarkReceptionConfirmed(1);
        }
        SetAt(row.check_at);
        EXPECT_EQ(Contains(queue.GetStale(), tx), row.stale);
    }
}

TEST_F(PrivateBroadcastTest, PickOrder)
{
    const auto a{Tx(10)};
    const auto b{Tx(11)};
    m_queue.Schedule(a);
    m_queue.Schedule(b);
    // Fewer picks first: the two take turns.
    auto pick = [&](NodeId node) {
        SetAt(node);
        return *m_queue.PickForPeer(node, Addr(static_cast<uint8_t>(node)));
    };
    // Nothing distinguishes the two transactions yet, so the test does not assume which goes first
    // and names them by the order seen.
    const auto first{pick(1)};
    const auto second{pick(2)};
    EXPECT_NE(first, second);
    // Equal picks: fewer confirmations first.
    m_queue.MarkReceptionConfirmed(1);
    // The older pick belongs to the other transaction, so this result shows that confirmations
    // count before pick time.
    EXPECT_EQ(pick(3), second);
    EXPECT_EQ(pick(4), first);
    // Equal picks and confirmations: the one picked longest ago (second, at
    // 3s, against first at 4s).
    m_queue.MarkReceptionConfirmed(3);
    EXPECT_EQ(pick(5), second);
    // Transactions that differ only in witness are separate entries.
    CMutableTransaction with_witness{*a};
    // The witness is not part of the hash that GetHash returns, so both transactions share it.
    with_witness.vin[0].scriptWitness.stack = {{1, 2, 3}};
    const auto a_witness{MakeTransactionRef(std::move(with_witness))};
    ASSERT_EQ(a_witness->GetHash(), a->GetHash());
    EXPECT_EQ(m_queue.Schedule(a_witness), Result::Scheduled);
    EXPECT_EQ(m_queue.GetInfo().size(), 3u);
}

TEST_F(PrivateBroadcastTest, DoneTransactionsRunOutAndLeave)
{
    PrivateBroadcastQueue queue{2, 1000};
    const auto a{Tx(20)};
    const auto b{Tx(21)};
    ASSERT_EQ(queue.Schedule(a), Result::Scheduled);
    ASSERT_EQ(queue.PickForPeer(1, Addr(1)), a);
    ASSERT_EQ(queue.Schedule(b), Result::Scheduled);
    EXPECT_EQ(queue.Schedule(Tx(22)), Result::QueueFull);

    // a came back from the network.
    EXPECT_TRUE(queue.MarkDone(a));
    EXPECT_FALSE(queue.MarkDone(Tx(99)));
    // Far beyond 300 seconds, so both would be stale by time and only being done keeps a out.
    SetAt(1000);
    // Done: not stale, not shown, no reattempt; but its remaining attempts
    // are still used.
    const auto stale{queue.GetStale()};
    EXPECT_FALSE(Contains(stale, a));
    EXPECT_TRUE(Contains(stale, b));
    ASSERT_EQ(queue.GetInfo().size(), 1u);
    EXPECT_EQ(queue.GetInfo()[0].tx, b);
    EXPECT_FALSE(queue.AllowReattempt(a));
    // b has fewer picks, then the one picked longer ago goes.
    const std::vector<CTransactionRef> expected{b, a, b, a, b};
    for (NodeId node = 2; node <= 6; ++node) {
        SetAt(1000 + node);
        EXPECT_EQ(queue.PickForPeer(node, Addr(static_cast<uint8_t>(node))), expected[node - 2]) << node;
    }
    EXPECT_FALSE(queue.HasPendingAttempts());

    // a leaves at a Schedule once its last connection (node 5) is closed.
    for (NodeId node : {1, 2, 3, 4, 6})
        queue.MarkConnectionClosed(node);
    EXPECT_EQ(queue.Schedule(Tx(22)), Result::QueueFull);
    queue.MarkConnectionClosed(5);
    EXPECT_EQ(queue.Schedule(Tx(22)), Result::Scheduled);
    EXPECT_EQ(queue.Remove(a), std::nullopt);
    // b is not done: it stays although its attempts are used.
    EXPECT_EQ(queue.Remove(b), 0u);
}

TEST_F(PrivateBroadcastTest, AttemptLimit)
{
    const auto tx{Tx(30)};
    ASSERT_EQ(m_queue.Schedule(tx), Result::Scheduled);
    NodeId node{0};
    // Takes new connections until no attempt is left. The id advances only after a successful
    // pick, so it also counts the picks made.
    auto use_allowance = [&] {
        while (m_queue.PickForPeer(node, Addr(1)))
            ++node;
    };
    use_allowance();
    ASSERT_EQ(node, 3);
    EXPECT_EQ(m_queue.GetInfo()[0].attempts_remaining, 997u);
    // One more attempt is granted per round, so 997 rounds lead from 3 picks to the limit of 1000.
    while (m_queue.AllowReattempt(tx))
        use_allowance();
    EXPECT_EQ(node, 1000);
    EXPECT_EQ(m_queue.GetInfo()[0].attempts_remaining, 0u);
    EXPECT_TRUE(m_queue.GetStale().empty()) << "at the limit nothing is reattempted";

    // Scheduling again starts over.
    SetAt(50);
    // Not AlreadyScheduled, since the attempts are exhausted. The entry starts afresh and forgets
    // its old connections, so node 5, which carried it before, can pick it again.
    EXPECT_EQ(m_queue.Schedule(tx), Result::Scheduled);
    const auto info{m_queue.GetInfo()};
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].time_added, At(50));
    EXPECT_TRUE(info[0].peers.empty());
    EXPECT_EQ(m_queue.GetPickedForPeer(5), std::nullopt);
    EXPECT_EQ(m_queue.PickForPeer(5, Addr(5)), tx);
    // Three attempts allowed anew, one taken, two given back.
    EXPECT_EQ(m_queue.Remove(tx), 2u);
}

} // namespace
