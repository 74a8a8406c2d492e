// How block storage and validation tell the node about events it must act
// on: fatal errors, failed flushes, new tips, header progress and warnings.
// Every call has a no-op default, so a component can be run (and tested)
// with a plain Notifications object; the node overrides what it shows the
// user or turns into a shutdown request.
#ifndef ZARNOCK_NODE_KERNEL_NOTIFICATIONS_H
#define ZARNOCK_NODE_KERNEL_NOTIFICATIONS_H

#include <util/strings/translation.h>

#include <cstdint>
#include <string>

class CBlockIndex;

namespace kernel {

/** Where the node stands in its synchronisation with the network. */
enum class SynchronizationState : int32_t {
    INIT_REINDEX = 0,
    INIT_DOWNLOAD = 1,
    POST_INIT = 2,
};

/** Node warnings that can be raised and cleared. */
enum class Warning : int32_t {
    UNKNOWN_NEW_RULES_ACTIVATED = 0,
    LARGE_WORK_INVALID_CHAIN = 1,
    //! A chain with more work forks below the blocks this node still keeps.
    UNREACHABLE_MORE_WORK_CHAIN = 2,
};

class Notifications
{
public:
    virtual ~Notifications() = default;

    /** A new tip. The node may ask to stop at a configured height; callers
     *  that cannot stop ignore the answer (true = stop requested). */
    virtual bool blockTip(SynchronizationState /*state*/, const CBlockIndex& /*index*/,
                          double /*verification_progress*/)
    {
        return false;
    }
    /** A new best header, or a progress point of the header presync. */
    virtual void headerTipChanged(SynchronizationState /*state*/, int64_t /*height*/, int64_t /*timestamp*/,
                                  bool /*presync*/)
    {}
    virtual void progressUpdate(const bilingual_str& /*title*/, int /*progress_percent*/,
                                bool /*resume_possible*/)
    {}
    virtual void warningRaised(Warning /*id*/, const bilingual_str& /*message*/) {}
    virtual void warningCleared(Warning /*id*/) {}
    /** A block or undo file could not be flushed to disk; the node takes the
     *  fatal-error path. */
    virtual void flushFailed(const bilingual_str& /*message*/) {}
    /** The node cannot go on: it logs the message, shows it to the user and
     *  requests shutdown. */
    virtual void fatalErrorRaised(const bilingual_str& /*message*/) {}
};

} // namespace kernel

#endif // ZARNOCK_NODE_KERNEL_NOTIFICATIONS_H
