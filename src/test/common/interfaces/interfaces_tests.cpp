/*
 * Tests the handlers that wrap a cleanup function or a signal connection, and the echo interface.
 * Both kinds of handler are taken through an explicit disconnect, a repeated one and destruction,
 * with a counter showing whether the callback still runs. A further test disconnects while a
 * second thread keeps emitting.
 */
#include <common/interfaces/echo.h>
#include <common/interfaces/handler.h>

#include <util/threads/kzqsignals.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace {

TEST(HandlerTest, CleanupRunsOnce)
{
    int calls{0};
    std::function<void()> cleanup{[&] { ++calls; }};
    auto handler{WrapCleanupFunction(std::move(cleanup))};
    // The callable was moved into the handler, which leaves the named one empty.
    EXPECT_FALSE(cleanup);
    EXPECT_EQ(calls, 0);
    handler->disconnect();
    EXPECT_EQ(calls, 1);
    handler->disconnect();
    // Destruction after an explicit disconnect must not run the cleanup again.
    handler.reset();
    EXPECT_EQ(calls, 1);

    // Destroyed without a disconnect: once, at destruction.
    auto dropped{WrapCleanupFunction([&] { ++calls; })};
    EXPECT_EQ(calls, 1);
    dropped.reset();
    EXPECT_EQ(calls, 2);

    // An empty function runs nothing, ever.
    auto empty{WrapCleanupFunction(std::function<void()>{})};
    empty->disconnect();
    empty.reset();
    EXPECT_EQ(calls, 2);
}

TEST(HandlerTest, SignalConnection)
{
    kzqsignals::signal<void()> signal;
    int calls{0};
    kzqsignals::connection connection{signal.attach_slot([&] { ++calls; })};
    auto handler{WrapSignalConnection(std::move(connection))};
    signal();
    EXPECT_EQ(calls, 1);
    // Disconnected while the handler still lives.
    handler->disconnect();
    signal();
    EXPECT_EQ(calls, 1);
    handler->disconnect();
    handler.reset();

    // Destruction alone disconnects.
    auto second{WrapSignalConnection(signal.attach_slot([&] { ++calls; }))};
    signal();
    EXPECT_EQ(calls, 2);
    second.reset();
    signal();
    EXPECT_EQ(calls, 2);

    // An empty connection: nothing to do.
    auto empty{WrapSignalConnection(kzqsignals::connection{})};
    empty->disconnect();
    empty.reset();
}

TEST(HandlerTest, DisconnectWhileEmitting)
{
    kzqsignals::signal<void()> signal;
    // Atomic because the slot runs on the emitter thread and, in the loop below, on this one as
    // well.
    std::atomic<int> calls{0};
    auto handler{WrapSignalConnection(signal.attach_slot([&] { ++calls; }))};
    std::atomic<bool> stop{false};
    std::thread emitter{[&] {
        while (!stop) signal();
    }};
    while (calls == 0) std::this_thread::yield();
    // The slot has run at least once by now, so the emitter is known to be active when the handler
    // goes away.
    handler.reset();
    const int after{calls.load()};
    // At most a call already under way completes after the disconnect.
    for (int i = 0; i < 1000; ++i) signal();
    // A nonfatal check matters here: returning early would destroy a joinable std::thread, which
    // terminates the process.
    EXPECT_LE(calls.load(), after + 1);
    // Must precede join(), or the emitter would loop forever.
    stop = true;
    emitter.join();
}

TEST(EchoTest, ReturnsEveryByte)
{
    const auto echo{CreateEchoInterface()};
    EXPECT_EQ(echo->echo(""), "");
    // The explicit length of 4 keeps both zero bytes; the plain C-string constructor would stop
    // after "a".
    const std::string with_zeros{"a\0b\0", 4};
    EXPECT_EQ(echo->echo(with_zeros), with_zeros);
    EXPECT_EQ(echo->echo(with_zeros).size(), 4U);
}

} // namespace
