/*
 * Runs configured commands on detached threads and counts those still running, so that a caller
 * can wait for them a bounded time. Start raises the count and the command's thread lowers it.
 * Block and start-up commands share one process-wide group, while shutdown commands get their own.
 */
#include <node/kernel/notify_commands.h>

#include <common/options/args.h>
#include <common/startup/system.h>
#include <consensus/arith/uint256.h>
#include <consensus/chain/chain.h>
#include <node/kernel/notifications.h>
#include <node/kernel/ui_interface.h>
#include <util/strings/string.h>
#include <util/threads/sync.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace node {

// Held by shared pointer: each command thread keeps a copy, so the mutex and the count outlive a
// group destroyed while commands run.
struct NotifyCommandGroup::State
{
    mutable Mutex mutex;
    std::condition_variable idle;
    size_t running GUARDED_BY(mutex){0};
};

NotifyCommandGroup::NotifyCommandGroup() : m_state{std::make_shared<State>()} {}
NotifyCommandGroup::~NotifyCommandGroup() = default;

void NotifyCommandGroup::Start(std::string command)
{
    if (command.empty()) return;
    {
        LockGuard lock{m_state->mutex};
        // Counted before the thread exists; counting inside it would let WaitUntilIdle see 0 and
        // return ahead of a command just started.
        ++m_state->running;
    }
    std::thread{[state = m_state, command = std::move(command)] {
        runCommand(command);
        LockGuard lock{state->mutex};
        --state->running;
        state->idle.notify_all();
    }}.detach();
}

bool NotifyCommandGroup::WaitUntilIdle(std::chrono::milliseconds bound)
{
    UniqueLock lock{m_state->mutex};
    // The predicate is checked first, so an idle group returns true at once; false means commands
    // were still running when the bound ran out.
    return m_state->idle.wait_for(
        lock, bound, [this]() EXCLUSIVE_LOCKS_REQUIRED(m_state->mutex) { return m_state->running == 0; });
}

size_t NotifyCommandGroup::Running() const
{
    LockGuard lock{m_state->mutex};
    return m_state->running;
}

NotifyCommandGroup& BackgroundNotifyCommands()
{
    // Deliberately never destroyed: detached command threads may outlive
    // the static destructors.
    static NotifyCommandGroup* const group{new NotifyCommandGroup};
    return *group;
}

std::string BlockNotifyCommand(const std::string& command, const uint256& hash)
{
    std::string result{command};
    ReplaceAllInPlace(result, "%s", hash.HexText());
    return result;
}

kzqsignals::connection ConnectBlockNotify(std::string command)
{
    return g_ui_signals.NotifyBlockTip.attach_slot(
        [command = std::move(command)](kernel::SynchronizationState state, const CBlockIndex& index, double) {
            // Tips connected during a reindex or the initial download are
            // not announced.
            if (state != kernel::SynchronizationState::POST_INIT) return;
            BackgroundNotifyCommands().Start(BlockNotifyCommand(command, index.GetBlockHash()));
        });
}

void StartStartupNotify(const ArgsManager& args)
{
    BackgroundNotifyCommands().Start(args.GetStringOption("-startupnotify", ""));
}

bool RunShutdownNotify(const ArgsManager& args, std::chrono::milliseconds bound)
{
    // A separate group keeps long block or alert commands out of this wait. The commands run side
    // by side under one bound: two of 3 seconds each fit in 5 seconds.
    NotifyCommandGroup group;
    for (const std::string& command : args.GetStringOptionList("-shutdownnotify"))
        group.Start(command);
    return group.WaitUntilIdle(bound);
}

} // namespace node
