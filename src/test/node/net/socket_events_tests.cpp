#include <node/net/socket_events.h>

#include <node/net/proxy.h>

#include <test/fixtures/loopback_sockets.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr uint64_t TAG_A{8 * 100};
constexpr uint64_t TAG_B{8 * 200};

std::vector<SocketEventSet::Ready> WaitOnce(const SocketEventSet& set, std::chrono::milliseconds timeout,
                                            size_t capacity = 64)
{
    std::vector<SocketEventSet::Ready> ready;
    EXPECT_TRUE(set.Wait(timeout, ready, capacity));
    return ready;
}

Sock::Event EventsOf(const std::vector<SocketEventSet::Ready>& ready, uint64_t tag)
{
    const auto it{std::ranges::find(ready, tag, &SocketEventSet::Ready::tag)};
    return it == ready.end() ? Sock::Event{0} : it->events;
}

/** Loopback pairs connect through the direct-connection code, which gives
 *  up while a stopped connection manager's proxy interrupt is still set. */
class SocketEventSetTest : public ::testing::Test
{
protected:
    void SetUp() override { g_proxy_interrupt.clear(); }
};

void SendByte(const Sock& sock)
{
    const char c{'x'};
    ASSERT_EQ(sock.Send(&c, 1, 0), 1);
}

TEST_F(SocketEventSetTest, ReportsOnlyWhatEachMemberWaitsFor)
{
    SocketEventSet set;
    ASSERT_TRUE(set.IsValid());
    LoopbackPair a;
    LoopbackPair b;
    Sock::Event a_current{0};
    Sock::Event b_current{0};
    // a waits to read, b to write: an idle connection can always be written.
    ASSERT_TRUE(set.Update(*a.server, TAG_A, Sock::EV_RECV, a_current));
    ASSERT_TRUE(set.Update(*b.server, TAG_B, Sock::EV_SEND, b_current));
    EXPECT_EQ(a_current, Sock::EV_RECV);
    EXPECT_EQ(b_current, Sock::EV_SEND);
    auto ready{WaitOnce(set, 0ms)};
    EXPECT_EQ(EventsOf(ready, TAG_A), 0);
    EXPECT_EQ(EventsOf(ready, TAG_B), Sock::EV_SEND);

    SendByte(*a.client);
    SendByte(*b.client);
    ready = WaitOnce(set, 1000ms);
    EXPECT_EQ(EventsOf(ready, TAG_A), Sock::EV_RECV);
    // b holds a byte too but does not wait to read.
    EXPECT_EQ(EventsOf(ready, TAG_B), Sock::EV_SEND);

    // Changing what a member waits for takes effect in the next wait.
    ASSERT_TRUE(set.Update(*a.server, TAG_A, Sock::EV_RECV | Sock::EV_SEND, a_current));
    ASSERT_TRUE(set.Update(*b.server, TAG_B, Sock::EV_RECV, b_current));
    ready = WaitOnce(set, 1000ms);
    EXPECT_EQ(EventsOf(ready, TAG_A), Sock::EV_RECV | Sock::EV_SEND);
    EXPECT_EQ(EventsOf(ready, TAG_B), Sock::EV_RECV);
}

TEST_F(SocketEventSetTest, LevelTriggeredUntilDrainedAndTimesOutWhenIdle)
{
    SocketEventSet set;
    LoopbackPair p;
    Sock::Event current{0};
    ASSERT_TRUE(set.Update(*p.server, TAG_A, Sock::EV_RECV, current));
    EXPECT_TRUE(WaitOnce(set, 20ms).empty());
    SendByte(*p.client);
    SendByte(*p.client);
    EXPECT_EQ(EventsOf(WaitOnce(set, 1000ms), TAG_A), Sock::EV_RECV);
    char buf[2];
    // One byte read, one left: still ready.
    ASSERT_EQ(p.server->Recv(buf, 1, 0), 1);
    EXPECT_EQ(EventsOf(WaitOnce(set, 0ms), TAG_A), Sock::EV_RECV);
    ASSERT_EQ(p.server->Recv(buf, 1, 0), 1);
    EXPECT_TRUE(WaitOnce(set, 20ms).empty());
}

TEST_F(SocketEventSetTest, AMemberThatWaitsForNothingLeavesAndHangUpsWakeReaders)
{
    SocketEventSet set;
    LoopbackPair quiet;
    LoopbackPair reader;
    Sock::Event quiet_current{0};
    Sock::Event reader_current{0};
    ASSERT_TRUE(set.Update(*quiet.server, TAG_A, Sock::EV_RECV, quiet_current));
    ASSERT_TRUE(set.Update(*reader.server, TAG_B, Sock::EV_RECV, reader_current));
    // Waiting for nothing leaves the set: a hang-up of its peer, which the
    // system reports whatever a member waits for, is not seen.
    ASSERT_TRUE(set.Update(*quiet.server, TAG_A, 0, quiet_current));
    EXPECT_EQ(quiet_current, 0);
    quiet.client.reset();
    reader.client.reset();
    const auto ready{WaitOnce(set, 1000ms)};
    EXPECT_EQ(EventsOf(ready, TAG_A), 0);
    // The reader learns of the close as readable (a read then gives 0).
    EXPECT_TRUE(EventsOf(ready, TAG_B) & Sock::EV_RECV);
    char c;
    EXPECT_EQ(reader.server->Recv(&c, 1, 0), 0);
    // Joining again works.
    ASSERT_TRUE(set.Update(*quiet.server, TAG_A, Sock::EV_RECV, quiet_current));
    EXPECT_TRUE(EventsOf(WaitOnce(set, 1000ms), TAG_A) & Sock::EV_RECV);
}

TEST_F(SocketEventSetTest, ReadyBeyondTheCapacityWaitsForTheNextWait)
{
    SocketEventSet set;
    std::vector<LoopbackPair> pairs(5);
    std::vector<Sock::Event> current(pairs.size(), 0);
    for (size_t i = 0; i < pairs.size(); ++i) {
        ASSERT_TRUE(set.Update(*pairs[i].server, 8 * (i + 1), Sock::EV_RECV, current[i]));
        SendByte(*pairs[i].client);
    }
    // Loopback data is at the far end when the send returns: all five are
    // ready, two are reported per wait and the rest in later waits.
    std::vector<uint64_t> seen;
    for (int round = 0; round < 10 && seen.size() < pairs.size(); ++round) {
        const auto ready{WaitOnce(set, 1000ms, /*capacity=*/2)};
        EXPECT_EQ(ready.size(), std::min<size_t>(2, pairs.size() - seen.size()));
        for (const auto& r : ready) {
            seen.push_back(r.tag);
            // Drained, so that it is not reported again.
            char c;
            EXPECT_EQ(pairs[r.tag / 8 - 1].server->Recv(&c, 1, 0), 1);
        }
    }
    std::ranges::sort(seen);
    EXPECT_EQ(seen, (std::vector<uint64_t>{8, 16, 24, 32, 40}));
}

TEST_F(SocketEventSetTest, FailedChangesAreRefusedAndMarkTheSet)
{
    SocketEventSet set;
    LoopbackPair p;
    Sock::Event current{0};
    ASSERT_TRUE(set.Update(*p.server, TAG_A, Sock::EV_RECV, current));
    EXPECT_FALSE(set.Failed());
    // A closed handle cannot join.
    Sock closed{INVALID_SOCKET};
    Sock::Event closed_current{0};
    EXPECT_FALSE(set.Update(closed, TAG_B, Sock::EV_RECV, closed_current));
    EXPECT_EQ(closed_current, 0);
    EXPECT_TRUE(set.Failed());
    // An unchanged wish asks nothing of the system.
    EXPECT_TRUE(set.Update(*p.server, TAG_A, Sock::EV_RECV, current));
}

TEST_F(SocketEventSetTest, OnlyPlainSocketsCanBeWatched)
{
    struct Derived : Sock
    {
        using Sock::Sock;
    };
    Sock plain{INVALID_SOCKET};
    Derived derived{INVALID_SOCKET};
    EXPECT_TRUE(SocketEventSet::CanWatch(plain));
    EXPECT_FALSE(SocketEventSet::CanWatch(derived));
}

} // namespace
