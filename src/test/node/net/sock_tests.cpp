/*
 * Exercises the socket wrapper on connected loopback pairs: one end sends, closes or stays silent
 * while the other is tested. Failures arrive as exceptions, and ErrorOf turns them into text so
 * that the message, including its byte counts, can be compared. Tests of timeouts and interrupts
 * measure real time with the steady clock, and where an interrupt is needed a second thread
 * triggers it. Each test makes its own sockets, but the mock clock and the descriptor limit belong
 * to the process.
 */
#include <node/net/sock.h>

#include <test/fixtures/log_capture.h>
#include <test/fixtures/loopback_sockets.h>
#include <util/time/time.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

void SendText(const Sock& sock, const std::string& text)
{
    // Nobody triggers this interrupt, so just the five seconds limit the send. A failure throws
    // out of the helper.
    CThreadInterrupt interrupt;
    sock.SendAllTimed(text, 5s, interrupt);
}

/** The bytes waiting in the socket, read without waiting longer than needed. */
std::string ReadAvailable(const Sock& sock, size_t max)
{
    std::string out(max, '\0');
    sock.WaitOne(2s, Sock::EV_RECV);
    const ssize_t n = sock.Recv(out.data(), out.size(), 0);
    // Recv gives 0 at the end of the stream and -1 on an error. Both become an empty string; cast
    // directly, -1 would ask for an enormous size.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// An empty result means that nothing was thrown. Exceptions that are not runtime errors pass
// through and fail the test.
std::string ErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

/** Keeps the peer from reading and sends until the kernel buffers are full. */
std::vector<unsigned char> BufferFillingData() { return std::vector<unsigned char>(32 * 1024 * 1024, 'x'); }

} // namespace

TEST(SockTest, ReceiveUntilTerminatorLeavesTheRest)
{
    LoopbackPair pair;
    SendText(*pair.client, "abc\ndef");
    CThreadInterrupt interrupt;
    // The terminator is taken from the stream but not returned, and reading stops right behind it,
    // so the next reader starts at "def".
    EXPECT_EQ(pair.server->ReceiveUntilTerminator('\n', 5s, interrupt, 1000), "abc");
    EXPECT_EQ(ReadAvailable(*pair.server, 100), "def");
}

TEST(SockTest, ReceiveUntilTerminatorLimitsTheBytesTaken)
{
    LoopbackPair pair;
    SendText(*pair.client, "abcdef");
    // Let all six bytes arrive, so that an unbounded peek would see them.
    std::this_thread::sleep_for(50ms);
    CThreadInterrupt interrupt;
    // With a limit of 3 the call takes "abc", finds no terminator and throws. The other three
    // bytes must stay in the socket, as the read below shows.
    EXPECT_EQ(ErrorOf([&] { pair.server->ReceiveUntilTerminator('\n', 5s, interrupt, 3); }),
              "Received too many bytes without a terminator (3)");
    EXPECT_EQ(ReadAvailable(*pair.server, 100), "def");
}

TEST(SockTest, ReceiveUntilTerminatorFailures)
{
    {
        LoopbackPair pair;
        SendText(*pair.client, "ab");
        // The two bytes come first and the end of the stream after them, so the call has data but
        // can no longer get its terminator.
        pair.client->Close();
        CThreadInterrupt interrupt;
        EXPECT_EQ(ErrorOf([&] { pair.server->ReceiveUntilTerminator('\n', 5s, interrupt, 100); }),
                  "Connection unexpectedly closed by peer");
    }
    {
        LoopbackPair pair;
        SendText(*pair.client, "ab");
        CThreadInterrupt interrupt;
        // The peer stays connected and silent here, so the deadline ends the wait, and the message
        // counts the two bytes already taken.
        EXPECT_EQ(ErrorOf([&] { pair.server->ReceiveUntilTerminator('\n', 100ms, interrupt, 100); }),
                  "Receive timeout (received 2 bytes without terminator before that)");
    }
}

TEST(SockTest, ReceiveInterruptedWithinOneSliceAndFrozenClockNeverTimesOut)
{
    LoopbackPair pair;
    // Freezes the mockable clock at the present second, so a deadline computed from it is never
    // reached.
    SetMockTime(std::chrono::seconds{GetTimeSeconds()});
    CThreadInterrupt interrupt;
    std::thread trigger{[&] {
        std::this_thread::sleep_for(300ms);
        interrupt.trigger();
    }};
    const auto start = std::chrono::steady_clock::now();
    // A 10 ms timeout that the frozen clock never lets expire.
    const std::string error =
        ErrorOf([&] { pair.server->ReceiveUntilTerminator('\n', 10ms, interrupt, 100); });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    trigger.join();
    // Zero returns to the real clock. Left frozen, it would keep timeouts in later tests from
    // expiring.
    SetMockTime(0s);
    EXPECT_EQ(error, "Receive interrupted (received 0 bytes without terminator before that)");
    // Less than the 300 ms of the trigger, because its thread may have begun to sleep before the
    // start time was taken.
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 2s);
}

TEST(SockTest, SendTimeoutAndInterruptReportTheBytesSent)
{
    {
        LoopbackPair pair;
        // 32 MiB is the 33554432 in the expected message. The server end reads nothing, so the
        // send has to stall once the kernel's buffers are full.
        const auto data = BufferFillingData();
        CThreadInterrupt interrupt;
        const std::string error = ErrorOf([&] { pair.client->SendAllTimed(data, 200ms, interrupt); });
        // How much fits depends on the kernel's buffers, so the count in the middle of the message
        // is left unchecked.
        EXPECT_TRUE(error.starts_with("Send timeout (sent only ")) << error;
        EXPECT_TRUE(error.ends_with(" of 33554432 bytes before that)")) << error;
    }
    {
        LoopbackPair pair;
        const auto data = BufferFillingData();
        CThreadInterrupt interrupt;
        std::thread trigger{[&] {
            std::this_thread::sleep_for(200ms);
            interrupt.trigger();
        }};
        const auto start = std::chrono::steady_clock::now();
        // With a timeout of 60 seconds, an end within two seconds can only come from the
        // interrupt.
        const std::string error = ErrorOf([&] { pair.client->SendAllTimed(data, 60s, interrupt); });
        const auto elapsed = std::chrono::steady_clock::now() - start;
        trigger.join();
        EXPECT_TRUE(error.starts_with("Send interrupted (sent only ")) << error;
        EXPECT_LT(elapsed, 2s);
    }
}

namespace {

/** A socket whose kernel accepts only the first `m_room` bytes. */
class FullSock : public Sock
{
public:
    FullSock(SOCKET s, size_t room) : Sock{s}, m_room{room} {}
    ssize_t Send(const void*, size_t len, int) const override
    {
        if (m_room == 0) {
            // The same answer a non-blocking socket gives when its buffer is full, so the caller
            // waits and tries again.
            errno = EAGAIN;
            return -1;
        }
        // A partial send: asked for 1000 bytes with room for 600 it takes 600, and the call for
        // the other 400 finds no room.
        const size_t n = std::min(len, m_room);
        m_room -= n;
        return static_cast<ssize_t>(n);
    }

private:
    // Mutable because Send is const in the base class, yet has to use up the room.
    mutable size_t m_room;
};

} // namespace

TEST(SockTest, PartialSendBeforeTheDeadline)
{
    LoopbackPair pair;
    // A real handle (so the waits work) whose sends stall after 600 bytes.
    FullSock sock{dup(SocketHandle(*pair.client)), 600};
    CThreadInterrupt interrupt;
    const std::vector<unsigned char> data(1000, 'p');
    EXPECT_EQ(ErrorOf([&] { sock.SendAllTimed(data, 200ms, interrupt); }),
              "Send timeout (sent only 600 of 1000 bytes before that)");
}

// Writing to a connection that was reset raises SIGPIPE, whose default action kills the process.
// Reaching the last check at all shows that the send reports an error instead.
TEST(SockTest, SendToClosedPeerThrowsInsteadOfEndingTheProcess)
{
    LoopbackPair pair;
    pair.server->Close();
    std::this_thread::sleep_for(50ms);
    CThreadInterrupt interrupt;
    const std::vector<unsigned char> data(1024, 'y');
    std::string error;
    // The first send may still be accepted; a later one meets the reset.
    for (int i = 0; i < 50 && error.empty(); ++i) {
        error = ErrorOf([&] { pair.client->SendAllTimed(data, 1s, interrupt); });
        std::this_thread::sleep_for(10ms);
    }
    // The text after the prefix is the system's own and depends on which error the send meets.
    EXPECT_TRUE(error.starts_with("send(): ")) << error;
}

TEST(SockTest, CheckConnected)
{
    LoopbackPair pair;
    std::string errmsg;
    EXPECT_TRUE(pair.server->CheckConnected(errmsg));
    SendText(*pair.client, "z");
    // The byte must have arrived before the next check, which is about a connection with unread
    // data.
    pair.server->WaitOne(2s, Sock::EV_RECV);
    EXPECT_TRUE(pair.server->CheckConnected(errmsg));
    EXPECT_EQ(ReadAvailable(*pair.server, 10), "z"); // the probe took nothing

    pair.client->Close();
    // The end of the stream makes the socket readable, so this waits until the close has arrived.
    pair.server->WaitOne(2s, Sock::EV_RECV);
    EXPECT_FALSE(pair.server->CheckConnected(errmsg));
    EXPECT_EQ(errmsg, "closed");

    // Moves the Sock and not the pointer to it, so pair.server still points to an object that can
    // be asked, now without a handle.
    Sock moved{std::move(*pair.server)};
    EXPECT_FALSE(pair.server->CheckConnected(errmsg));
    EXPECT_EQ(errmsg, "not connected");
    EXPECT_TRUE(*pair.server == INVALID_SOCKET);
}

TEST(SockTest, WaitReadyReportsPerEntry)
{
    LoopbackPair a, b;
    SendText(*a.client, "x");
    a.server->WaitOne(2s, Sock::EV_RECV);
    // The pairs keep ownership, so the deleter does nothing; a normal one would delete the sockets
    // twice.
    const std::shared_ptr<const Sock> reader{a.server.get(), [](const Sock*) {}};
    const std::shared_ptr<const Sock> idle{b.server.get(), [](const Sock*) {}};
    const std::shared_ptr<const Sock> writer{b.client.get(), [](const Sock*) {}};
    Sock::EventsPerSock events{
        {reader, Sock::Events{Sock::EV_RECV}},
        {idle, Sock::Events{0}},
        {writer, Sock::Events{Sock::EV_SEND}},
    };
    events.at(idle).ready = Sock::EV_ERR; // overwritten by the wait
    ASSERT_TRUE(a.server->WaitReady(1s, events));
    EXPECT_EQ(events.at(reader).ready, Sock::EV_RECV);
    EXPECT_EQ(events.at(idle).ready, 0);
    EXPECT_EQ(events.at(writer).ready, Sock::EV_SEND);

    // A peer that failed: only an entry that wants to read sees the error.
    b.server->Close();
    std::this_thread::sleep_for(50ms);
    const char c = 'q';
    // The peer is gone, so its system answers this byte with a reset, which puts the socket into
    // an error state. The sleep that follows lets the reset arrive.
    b.client->Send(&c, 1, 0); // answered by a reset
    std::this_thread::sleep_for(50ms);
    Sock::EventsPerSock send_only{{writer, Sock::Events{Sock::EV_SEND}}};
    ASSERT_TRUE(b.client->WaitReady(1s, send_only));
    // The error bit is masked out because other bits may be set as well.
    EXPECT_EQ(send_only.at(writer).ready & Sock::EV_ERR, 0);
    Sock::EventsPerSock both{{writer, Sock::Events{Sock::EV_RECV | Sock::EV_SEND}}};
    ASSERT_TRUE(b.client->WaitReady(1s, both));
    EXPECT_NE(both.at(writer).ready & Sock::EV_ERR, 0);
}

TEST(SockTest, HandlesAboveTheSelectLimit)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Descriptor numbers must lie below the limit, and the test uses 4000 and 4001. The hard limit
    // cannot be raised without privileges, so a lower one skips the test.
    if (limit.rlim_max < 4100) GTEST_SKIP() << "descriptor limit too low";
    if (limit.rlim_cur < 4100) {
        limit.rlim_cur = 4100;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    LoopbackPair pair;
    // Move both ends above 4000, far past the 1024 entries of a select set.
    const auto renumber = [](std::unique_ptr<Sock>& sock, int target) {
        const int fd = SocketHandle(*sock);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(dup2(fd, target), target);
        // The assignment destroys the old Sock and closes the low descriptor. The connection stays
        // open through its duplicate, which the new Sock owns.
        sock = std::make_unique<Sock>(target);
    };
    renumber(pair.client, 4000);
    renumber(pair.server, 4001);
    EXPECT_TRUE(pair.client->IsSelectable());
    SendText(*pair.client, "high\n");
    CThreadInterrupt interrupt;
    EXPECT_EQ(pair.server->ReceiveUntilTerminator('\n', 5s, interrupt, 100), "high");
}

TEST(SockTest, CloseTwiceIsQuiet)
{
    LogCapture log;
    LoopbackPair pair;
    pair.client->Close();
    // The first close has to forget the handle. Closing the same number again would fail, or hit a
    // descriptor opened in the meantime.
    pair.client->Close();
    EXPECT_TRUE(*pair.client == INVALID_SOCKET);
    EXPECT_TRUE(log.Lines().empty());
}
