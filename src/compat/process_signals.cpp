/*
 * Delivers the stop signals as return values to one waiting thread instead of through handlers.
 * BlockProcessSignals has to run before other threads start, because they inherit its mask and
 * sigwait needs the signals blocked. WakeProcessSignalWaiter sends SIGHUP, so a wake-up is
 * returned as HANGUP.
 */
#include <compat/process_signals.h>

#include <csignal>
#include <pthread.h>

namespace compat {
namespace {

sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

void BlockProcessSignals()
{
    const sigset_t set{StopSignals()};
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writing to a pipe or socket whose reader is gone then fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
}

ProcessSignal WaitForProcessSignal()
{
    const sigset_t set{StopSignals()};
    for (;;) {
        int sig{0};
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGINT) return ProcessSignal::INTERRUPT;
        if (sig == SIGTERM) return ProcessSignal::TERMINATE;
        if (sig == SIGHUP) return ProcessSignal::HANGUP;
    }
}

void WakeProcessSignalWaiter(std::thread& waiter) { pthread_kill(waiter.native_handle(), SIGHUP); }

} // namespace compat
