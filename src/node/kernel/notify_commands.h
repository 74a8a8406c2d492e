// Notification commands: user programs the node starts on events (a new
// tip, the end of start-up, the start of shutdown, a new warning). Each
// command runs on a thread of its own through the command interpreter, so
// the thread that reports the event never waits for it; the commands still
// running are counted so that shutdown can wait for them, but only for a
// bounded time.
#ifndef ZARNOCK_NODE_KERNEL_NOTIFY_COMMANDS_H
#define ZARNOCK_NODE_KERNEL_NOTIFY_COMMANDS_H

#include <util/threads/kzqsignals.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

class ArgsManager;
class uint256;

namespace node {

//! The longest that shutdown waits for notification commands still running.
inline constexpr std::chrono::milliseconds NOTIFY_COMMAND_WAIT_BOUND{std::chrono::seconds{5}};

/** A group of notification commands. Starting one never blocks; each runs
 *  on a detached thread that keeps the group's count alive, so the group
 *  may be destroyed while its commands still run. Thread-safe. */
class NotifyCommandGroup
{
public:
    NotifyCommandGroup();
    ~NotifyCommandGroup();
    NotifyCommandGroup(const NotifyCommandGroup&) = delete;
    NotifyCommandGroup& operator=(const NotifyCommandGroup&) = delete;

    /** Starts `command` (nothing for an empty one). */
    void Start(std::string command);
    /** Waits until no command of the group runs, at most `bound`; true when
     *  none runs. */
    bool WaitUntilIdle(std::chrono::milliseconds bound);
    size_t Running() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

/** The process-wide group of the tip, start-up and alert commands. It is
 *  never destroyed, so that a command still running at process exit finds
 *  its count. */
NotifyCommandGroup& BackgroundNotifyCommands();

/** `command` with every "%s" replaced by the hash in display order. */
std::string BlockNotifyCommand(const std::string& command, const uint256& hash);

/** Connects the -blocknotify handler for `command` to the tip signal: after
 *  synchronisation every new tip starts the command with its hash. */
kzqsignals::connection ConnectBlockNotify(std::string command);

/** Starts "-startupnotify" (unchanged) when it is not empty. */
void StartStartupNotify(const ArgsManager& args);

/** Runs every "-shutdownnotify" value, each on its own thread, and waits
 *  until all have ended or `bound` has passed. True when all ended. */
bool RunShutdownNotify(const ArgsManager& args, std::chrono::milliseconds bound = NOTIFY_COMMAND_WAIT_BOUND);

} // namespace node

#endif // ZARNOCK_NODE_KERNEL_NOTIFY_COMMANDS_H
