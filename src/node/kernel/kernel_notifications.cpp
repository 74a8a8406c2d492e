/*
 * Turns validation events into user-interface signals, stored warnings, alert commands and
 * shutdown requests. The tip hash and the loaded flag share one mutex and condition variable, and
 * each change to them wakes the waiters. Both failure handlers end in AbortNode, while a reached
 * stop height only requests shutdown and tells the caller to stop.
 */
#include <node/kernel/kernel_notifications.h>

#include <common/options/args.h>
#include <consensus/chain/chain.h>
#include <node/kernel/notify_commands.h>
#include <node/kernel/ui_interface.h>
#include <node/kernel/warnings.h>
#include <util/logging/logging.h>
#include <util/strings/strencodings.h>
#include <util/strings/string.h>
#include <util/threads/sync.h>

namespace node {

std::string AlertCommandFor(const std::string& command, const std::string& message)
{
    if (command.empty()) return {};
    // Only the safe characters reach the command interpreter, and the quotes
    // keep them one argument: the message cannot add commands or options.
    const std::string quoted{"'" + FilterAllowedChars(message) + "'"};
    std::string result{command};
    // With the command "notify %s" and the message "disk low" this gives: notify 'disk low'.
    ReplaceAllInPlace(result, "%s", quoted);
    return result;
}

namespace {

void AlertNotify(const std::string& message)
{
    const std::string command{AlertCommandFor(gArgs.GetStringOption("-alertnotify", ""), message)};
    if (command.empty()) return;
    // The notifying thread never waits for the command; shutdown waits for
    // it a bounded time.
    BackgroundNotifyCommands().Start(command);
}

} // namespace

bool KernelNotifications::blockTip(kernel::SynchronizationState state, const CBlockIndex& index,
                                   double verification_progress)
{
    {
        // The scope releases the mutex before the signal below, so a slot that takes it does not
        // deadlock.
        LockGuard lock{m_tip_block_mutex};
        m_state.tip_block = index.GetBlockHash();
        m_tip_block_cv.notify_all();
    }
    g_ui_signals.NotifyBlockTip(state, index, verification_progress);
    // With a stop height of 100, a tip at 100 or at 101 asks to stop, so passing the height still
    // ends the run.
    if (m_stop_at_height != 0 && index.nHeight >= m_stop_at_height) {
        if (!m_shutdown_request()) {
            LogAtError("Failed to send shutdown signal after reaching stop height\n");
        }
        return true;
    }
    return false;
}

void KernelNotifications::headerTipChanged(kernel::SynchronizationState state, int64_t height,
                                           int64_t timestamp, bool presync)
{
    g_ui_signals.NotifyHeaderTip(state, height, timestamp, presync);
}

void KernelNotifications::progressUpdate(const bilingual_str& title, int progress_percent,
                                         bool resume_possible)
{
    g_ui_signals.ShowProgress(title.translated, progress_percent, resume_possible);
}

void KernelNotifications::warningRaised(kernel::Warning id, const bilingual_str& message)
{
    // Raising a warning that is already set starts no second command.
    if (m_warnings.SetWarning(id, message)) AlertNotify(message.untranslated);
}

void KernelNotifications::warningCleared(kernel::Warning id) { m_warnings.ClearWarning(id); }

void KernelNotifications::flushFailed(const bilingual_str& message)
{
    // Passes the shutdown request on whatever m_shutdown_on_fatal_error holds.
    AbortNode(m_shutdown_request, m_exit_status, message, &m_warnings);
}

void KernelNotifications::fatalErrorRaised(const bilingual_str& message)
{
    // An empty request makes AbortNode skip the shutdown call; the warning, the error report and
    // exit status 1 still happen.
    const ShutdownRequest request{m_shutdown_on_fatal_error ? m_shutdown_request : ShutdownRequest{}};
    AbortNode(request, m_exit_status, message, &m_warnings);
}

void KernelNotifications::setChainstateLoaded(bool chainstate_loaded)
{
    LockGuard lock{m_tip_block_mutex};
    // Without this reset a waiter could read the tip of a chainstate that is no longer loaded.
    if (!chainstate_loaded) m_state = {};
    m_state.chainstate_loaded = chainstate_loaded;
    m_tip_block_cv.notify_all();
}

void ApplyStopAtHeightOption(const ArgsManager& args, KernelNotifications& notifications)
{
    if (const auto height{args.GetIntOptionIfSet<int32_t>("-stopatheight")}) {
        notifications.m_stop_at_height = *height;
    }
}

} // namespace node
