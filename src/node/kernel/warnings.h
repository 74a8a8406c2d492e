// The warnings the node shows its users: those the validation kernel raises
// and the node's own (clock out of sync, fatal internal error), one text per
// kind, reported to the user interface whenever the set changes.
#ifndef ZARNOCK_NODE_KERNEL_WARNINGS_H
#define ZARNOCK_NODE_KERNEL_WARNINGS_H

#include <node/kernel/notifications.h>
#include <util/json/univalue.h>
#include <util/strings/translation.h>
#include <util/threads/sync.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

namespace node {

enum class Warning : int32_t {
    ClockOutOfSync = 0,
    FatalInternalError = 1,
    //! ZeroMQ notifications were configured but could not start.
    ZmqNotificationsUnavailable = 2,
};

//! Kernel warnings order before the node's own (variant order, then value).
using WarningId = std::variant<kernel::Warning, node::Warning>;

class Warnings
{
public:
    Warnings() = default;
    Warnings(const Warnings&) = delete;
    Warnings& operator=(const Warnings&) = delete;

    /** Stores the text under `id` unless a text is there already (then the
     *  old text stays and the result is false). Tells the interface after
     *  the lock is released. */
    bool SetWarning(WarningId id, bilingual_str message) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    //! Removes the text under `id`; false when there was none.
    bool ClearWarning(WarningId id) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    //! Copies of every text, in id order.
    std::vector<bilingual_str> GetMessages() const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

private:
    mutable Mutex m_mutex;
    std::map<WarningId, bilingual_str> m_warnings GUARDED_BY(m_mutex);
};

/** The "warnings" field of RPC results: every untranslated text in id order,
 *  or, in the deprecated form, the last of them alone ("" when none). */
UniValue WarningsToUniValue(const Warnings& warnings, bool use_deprecated);

} // namespace node

#endif // ZARNOCK_NODE_KERNEL_WARNINGS_H
