// The scope through which block connection drives the parallel script-check
// queue. Creating it takes the queue's control lock, so one thread at a time
// drives the queue; a second thread creating a control for the same queue
// waits until the first one ends. Ending it before the outcome was
// collected (for example when an exception leaves block connection) still
// completes every queued check before the lock is released, so no check
// outlives the data it reads.
#ifndef ZARNOCK_NODE_VALIDATION_CHECKQUEUE_CONTROL_H
#define ZARNOCK_NODE_VALIDATION_CHECKQUEUE_CONTROL_H

#include <node/validation/checkqueue.h>
#include <util/threads/sync.h>

#include <cstddef>
#include <mutex>
#include <vector>

/** Below this many inputs (the coinbase's aside) block connection runs a
 *  block's script checks on its own thread even when the queue has workers:
 *  waking them (a broadcast per transaction) and waiting for the last one
 *  costs more than the few checks each would get. */
inline constexpr size_t MIN_INPUTS_FOR_CHECK_QUEUE{128};

//! Queue is a CCheckQueue.
template<typename Queue> class CheckQueueControl
{
public:
    using Result = typename Queue::Result;

    explicit CheckQueueControl(Queue& queue) : m_queue{&queue}, m_lock{queue.m_control_mutex} {}

    CheckQueueControl(const CheckQueueControl&) = delete;
    CheckQueueControl& operator=(const CheckQueueControl&) = delete;

    void Enqueue(std::vector<typename Queue::Check>&& checks) { m_queue->Enqueue(std::move(checks)); }

    //! Completes the queued checks and returns their outcome; after that the
    //! end of the control does not touch the queue again.
    Result Complete()
    {
        Result result{m_queue->CompleteChecks()};
        m_done = true;
        return result;
    }

    ~CheckQueueControl()
    {
        if (!m_done) {
            (void)m_queue->CompleteChecks();
            m_done = true;
        }
    }

private:
    Queue* m_queue;
    UniqueLock<Mutex> m_lock;
    bool m_done{false};
};

#endif // ZARNOCK_NODE_VALIDATION_CHECKQUEUE_CONTROL_H
