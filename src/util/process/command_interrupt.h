// Stopping running child programs from another thread: at shutdown every
// run of an outside program ends at once instead of holding its caller (an
// RPC worker) and with it the shutdown.
#ifndef ZARNOCK_UTIL_PROCESS_COMMAND_INTERRUPT_H
#define ZARNOCK_UTIL_PROCESS_COMMAND_INTERRUPT_H

#include <atomic>

/**
 * A one-way switch with a wake-up handle. Once Interrupt has been called,
 * IsInterrupted is true for good and WakeHandle stays readable, so every
 * wait that includes the handle returns at once. Safe to use from any
 * thread.
 */
class CommandInterrupt
{
public:
    CommandInterrupt();
    ~CommandInterrupt();
    CommandInterrupt(const CommandInterrupt&) = delete;
    CommandInterrupt& operator=(const CommandInterrupt&) = delete;

    void Interrupt();
    bool IsInterrupted() const { return m_interrupted.load(); }
    //! A handle for readiness waits, readable once interrupted; -1 when no
    //! handle could be made (then only IsInterrupted tells).
    int WakeHandle() const { return m_wake; }

private:
    std::atomic<bool> m_interrupted{false};
    int m_wake{-1};
};

//! The process-wide switch that node shutdown sets; runs of outside programs
//! obey it unless their caller names another.
CommandInterrupt& ShutdownCommandInterrupt();

#endif // ZARNOCK_UTIL_PROCESS_COMMAND_INTERRUPT_H
