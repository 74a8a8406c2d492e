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
#include <iterator>
#include <mutex>
#include <vector>

/** Below this many inputs (the coinbase's aside) block connection runs a
 *  block's script checks on its own thread even when the queue has workers:
 *  waking them (a broadcast per transaction) and waiting for the last one
 *  costs more than the few checks each would get. */
inline constexpr size_t MIN_INPUTS_FOR_CHECK_QUEUE{128};

/** The connecting thread hands checks to the queue this many at a time
 *  rather than one transaction's at a time: each hand-off takes the queue's
 *  lock, which the workers contend for, and wakes sleeping workers with a
 *  system call. With one-input transactions that was a hand-off per check,
 *  all on the one thread that every worker waits on for new work. */
inline constexpr size_t CHECKS_PER_HAND_OFF{16};

//! Queue is a CCheckQueue.
template<typename Queue> class CheckQueueControl
{
public:
    using Result = typename Queue::Result;

    explicit CheckQueueControl(Queue& queue) : m_queue{&queue}, m_lock{queue.m_control_mutex} {}

    CheckQueueControl(const CheckQueueControl&) = delete;
    CheckQueueControl& operator=(const CheckQueueControl&) = delete;

    /** Adds checks. They are held here until at least CHECKS_PER_HAND_OFF
     *  have gathered and then go to the queue together; Complete and the end
     *  of the control hand over whatever is still held. */
    void Enqueue(std::vector<typename Queue::Check>&& checks)
    {
        if (m_held.empty() && checks.size() >= CHECKS_PER_HAND_OFF) {
            m_queue->Enqueue(std::move(checks));
            return;
        }
        m_held.insert(m_held.end(), std::make_move_iterator(checks.begin()), std::make_move_iterator(checks.end()));
        if (m_held.size() >= CHECKS_PER_HAND_OFF) HandOff();
    }

    //! Completes the queued checks and returns their outcome; after that the
    //! end of the control does not touch the queue again.
    Result Complete()
    {
        HandOff();
        Result result{m_queue->CompleteChecks()};
        m_done = true;
        return result;
    }

    ~CheckQueueControl()
    {
        if (!m_done) {
            HandOff();
            (void)m_queue->CompleteChecks();
            m_done = true;
        }
    }

private:
    /** Gives the held checks to the queue; the buffer keeps its capacity
     *  for the next ones. */
    void HandOff()
    {
        if (m_held.empty()) return;
        m_queue->Enqueue(std::move(m_held));
        m_held.clear();
    }

    Queue* m_queue;
    UniqueLock<Mutex> m_lock;
    bool m_done{false};
    //! Added and not yet given to the queue.
    std::vector<typename Queue::Check> m_held;
};

#endif // ZARNOCK_NODE_VALIDATION_CHECKQUEUE_CONTROL_H
