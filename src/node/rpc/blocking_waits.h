// Commands that block their HTTP worker for a long time (a long poll of
// getblocktemplate) would, once they held every worker, leave no worker for
// "stop" or any other request. A command takes a slot before it blocks; the
// slot is refused when the wait would take the last free worker, and the
// command then answers at once, as when its wait timed out.
#ifndef ZARNOCK_NODE_RPC_BLOCKING_WAITS_H
#define ZARNOCK_NODE_RPC_BLOCKING_WAITS_H

#include <cstddef>

class BlockingWaitSlot
{
public:
    /** Takes a slot when the waits already blocking, this one among them,
     *  still leave at least one of the HTTP workers free; always when there
     *  is no worker pool (the command is not served over HTTP). */
    BlockingWaitSlot();
    ~BlockingWaitSlot();
    BlockingWaitSlot(const BlockingWaitSlot&) = delete;
    BlockingWaitSlot& operator=(const BlockingWaitSlot&) = delete;

    /** Whether the caller may block. */
    bool Granted() const { return m_granted; }

private:
    bool m_granted{false};
};


#endif // ZARNOCK_NODE_RPC_BLOCKING_WAITS_H
