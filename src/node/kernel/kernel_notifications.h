// The node's answer to the events validation reports: user-interface
// signals for tips and progress, the stop-at-height shutdown, the node's
// warning set with the alert command, and the fatal-error path. It also
// keeps the last notified tip and whether the chainstate is loaded, so that
// other threads can wait for either on its condition variable.
#ifndef ZARNOCK_NODE_KERNEL_KERNEL_NOTIFICATIONS_H
#define ZARNOCK_NODE_KERNEL_KERNEL_NOTIFICATIONS_H

#include <consensus/arith/uint256.h>
#include <node/kernel/abort.h>
#include <node/kernel/notifications.h>
#include <util/strings/translation.h>
#include <util/threads/sync.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

class ArgsManager;
class CBlockIndex;

namespace node {

class Warnings;

class KernelNotifications : public kernel::Notifications
{
public:
    /** The three references must outlive the object. */
    KernelNotifications(const ShutdownRequest& shutdown_request, std::atomic<int>& exit_status,
                        Warnings& warnings)
        : m_shutdown_request{shutdown_request}, m_exit_status{exit_status}, m_warnings{warnings}
    {}

    /** Stores the tip's hash, emits the tip signal, and asks validation to
     *  stop (requesting shutdown) once the stop height is reached. */
    bool blockTip(kernel::SynchronizationState state, const CBlockIndex& index,
                  double verification_progress) override;
    void headerTipChanged(kernel::SynchronizationState state, int64_t height, int64_t timestamp,
                          bool presync) override;
    void progressUpdate(const bilingual_str& title, int progress_percent, bool resume_possible) override;
    /** Stores the warning; a newly set one also starts the alert command. */
    void warningRaised(kernel::Warning id, const bilingual_str& message) override;
    void warningCleared(kernel::Warning id) override;
    void flushFailed(const bilingual_str& message) override;
    void fatalErrorRaised(const bilingual_str& message) override;

    /** Under m_tip_block_mutex: false first forgets the tip as well; every
     *  waiter is woken. */
    void setChainstateLoaded(bool chainstate_loaded) EXCLUSIVE_LOCKS_REQUIRED(!m_tip_block_mutex);

    //! The last notified tip.
    std::optional<uint256> ReadNotifiedTip() const EXCLUSIVE_LOCKS_REQUIRED(m_tip_block_mutex)
    {
        return m_state.tip_block;
    }
    //! Whether the chainstate is loaded.
    bool ReadChainstateLoaded() const EXCLUSIVE_LOCKS_REQUIRED(m_tip_block_mutex)
    {
        return m_state.chainstate_loaded;
    }

    //! Height at which the node shuts down; 0 means never.
    int32_t m_stop_at_height{0};
    //! Whether a fatal error requests shutdown.
    bool m_shutdown_on_fatal_error{true};

    Mutex m_tip_block_mutex;
    std::condition_variable m_tip_block_cv;

private:
    struct State
    {
        bool chainstate_loaded{false};
        std::optional<uint256> tip_block;
    };
    State m_state GUARDED_BY(m_tip_block_mutex);

    const ShutdownRequest& m_shutdown_request;
    std::atomic<int>& m_exit_status;
    Warnings& m_warnings;
};

/** Reads "-stopatheight" into the stop height; unset leaves it 0. */
void ApplyStopAtHeightOption(const ArgsManager& args, KernelNotifications& notifications);

/** The alert command for `message`: `command` with every "%s" replaced by
 *  the message's safe characters in single quotes; empty for an empty
 *  command. */
std::string AlertCommandFor(const std::string& command, const std::string& message);

} // namespace node

#endif // ZARNOCK_NODE_KERNEL_KERNEL_NOTIFICATIONS_H
