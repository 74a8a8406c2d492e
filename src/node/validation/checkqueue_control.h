// The scope through which block connection drives a parallel script-check
// queue. Creating it takes the queue's control lock, so one thread at a time
// drives the queue; a second thread creating a control for the same queue
// waits until the first one ends. Ending it before the outcome was
// collected (for example when an exception leaves block connection) still
// completes every queued check before the lock is released, so no check
// outlives the data it reads.
#ifndef ZARNOCK_NODE_VALIDATION_CHECKQUEUE_CONTROL_H
#define ZARNOCK_NODE_VALIDATION_CHECKQUEUE_CONTROL_H

#include <mutex>
#include <type_traits>
#include <utility>

//! Queue needs a lockable member `m_control_mutex` and `CompleteChecks()`,
//! which works through the queued checks together with the queue's workers
//! until none is left and returns the first failure (an empty optional when
//! every check passed).
template <typename Queue>
class CheckQueueControl
{
public:
    using Result = decltype(std::declval<Queue&>().CompleteChecks());

    explicit CheckQueueControl(Queue& queue) : m_queue{&queue}, m_lock{queue.m_control_mutex} {}

    CheckQueueControl(const CheckQueueControl&) = delete;
    CheckQueueControl& operator=(const CheckQueueControl&) = delete;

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
    std::unique_lock<std::remove_reference_t<decltype(std::declval<Queue&>().m_control_mutex)>> m_lock;
    bool m_done{false};
};

#endif // ZARNOCK_NODE_VALIDATION_CHECKQUEUE_CONTROL_H
