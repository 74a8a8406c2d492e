// The process signals of the daemon: the stop and log-reopen requests that a
// service manager or a terminal sends. Signals are never handled
// asynchronously; one thread takes them with a blocking wait, so that the
// reaction may lock mutexes and log.
#ifndef ZARNOCK_COMPAT_PROCESS_SIGNALS_H
#define ZARNOCK_COMPAT_PROCESS_SIGNALS_H

#include <thread>

namespace compat {

enum class ProcessSignal {
    //! An interrupt from the terminal (Ctrl-C).
    INTERRUPT,
    //! A termination request (service manager, kill).
    TERMINATE,
    //! A hang-up: the log file is to be reopened (log rotation).
    HANGUP,
};

/** Blocks the interrupt, termination and hang-up signals in the calling
 *  thread, so that every thread started from it inherits the mask and none
 *  is interrupted by them; ignores the broken-pipe signal, so that writing to
 *  a closed socket fails with an error instead of ending the process. Call at
 *  the top of main, before any thread exists. */
void BlockProcessSignals();

/** Waits until one of the signals blocked by BlockProcessSignals is pending
 *  for the process or the calling thread, takes it and names it. */
ProcessSignal WaitForProcessSignal();

/** Makes WaitForProcessSignal return in `waiter` (with HANGUP), so that a
 *  waiting thread can be told to look at its stop flag. */
void WakeProcessSignalWaiter(std::thread& waiter);

} // namespace compat

#endif // ZARNOCK_COMPAT_PROCESS_SIGNALS_H
