/*
 * Checks that the process signals are blocked, inherited as blocked by new threads, and picked up
 * by a thread waiting for them. Each test first creates the guard object, then starts its threads,
 * because a thread takes its signal mask from the one that creates it. Results come back from
 * waiting threads through a promise, and every thread is joined before the guard restores the old
 * state.
 */
#include <compat/process_signals.h>

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <pthread.h>
#include <thread>

namespace {

//! Blocks the signals in this thread for the life of the object and puts
//! the old mask and broken-pipe handler back afterwards.
class BlockedSignals
{
public:
    BlockedSignals()
    {
        pthread_sigmask(SIG_SETMASK, nullptr, &m_old_mask);
        // Starting from the default action means that an ignored SIGPIPE seen later was set by the
        // call below, not inherited from the environment.
        m_old_pipe = std::signal(SIGPIPE, SIG_DFL);
        compat::BlockProcessSignals();
    }
    ~BlockedSignals()
    {
        pthread_sigmask(SIG_SETMASK, &m_old_mask, nullptr);
        std::signal(SIGPIPE, m_old_pipe);
    }

private:
    sigset_t m_old_mask{};
    void (*m_old_pipe)(int){SIG_DFL};
};

bool IsBlocked(int sig)
{
    sigset_t mask;
    // Without a new set the call changes nothing and reads the mask of the calling thread, so the
    // answer depends on where this runs.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, sig) == 1;
}

} // namespace

TEST(ProcessSignalsTest, BlockedInNewThreadsAndBrokenPipeIgnored)
{
    BlockedSignals blocked;
    // The handler in force is learned from the return value, which is the one being replaced.
    const auto handler{std::signal(SIGPIPE, SIG_IGN)};
    EXPECT_EQ(handler, SIG_IGN);
    bool in_thread[3]{};
    std::thread{[&] {
        in_thread[0] = IsBlocked(SIGINT);
        in_thread[1] = IsBlocked(SIGTERM);
        in_thread[2] = IsBlocked(SIGHUP);
    }}.join();
    EXPECT_TRUE(in_thread[0] && in_thread[1] && in_thread[2]);
    EXPECT_FALSE(IsBlocked(SIGUSR1));
}

TEST(ProcessSignalsTest, WaiterNamesEachSignal)
{
    // Has to come before the thread is started: an unblocked SIGINT, SIGTERM or SIGHUP would by
    // default end the whole test program.
    BlockedSignals blocked;
    const std::pair<int, compat::ProcessSignal> cases[]{
        {SIGINT, compat::ProcessSignal::INTERRUPT},
        {SIGTERM, compat::ProcessSignal::TERMINATE},
        {SIGHUP, compat::ProcessSignal::HANGUP},
    };
    for (const auto& [sig, expected] : cases) {
        std::promise<compat::ProcessSignal> got;
        std::thread waiter{[&] { got.set_value(compat::WaitForProcessSignal()); }};
        // Directed at the waiting thread, so no other thread of the test
        // program can take it.
        pthread_kill(waiter.native_handle(), sig);
        waiter.join();
        EXPECT_EQ(got.get_future().get(), expected) << sig;
    }
}

TEST(ProcessSignalsTest, WakeEndsTheWait)
{
    BlockedSignals blocked;
    std::promise<compat::ProcessSignal> got;
    auto future{got.get_future()};
    std::thread waiter{[&] { got.set_value(compat::WaitForProcessSignal()); }};
    // No result after 50 ms shows that the wait does not return by itself.
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds{50}), std::future_status::timeout);
    compat::WakeProcessSignalWaiter(waiter);
    waiter.join();
    // A wake gives the same value as a real SIGHUP, so the result alone does not tell them apart.
    EXPECT_EQ(future.get(), compat::ProcessSignal::HANGUP);
}
