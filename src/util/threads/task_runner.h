// Interface of a queue that runs callbacks one at a time, in posting order.
#ifndef ZARNOCK_UTIL_THREADS_TASK_RUNNER_H
#define ZARNOCK_UTIL_THREADS_TASK_RUNNER_H

#include <cstddef>
#include <functional>

namespace util {

class TaskRunnerInterface
{
public:
    virtual ~TaskRunnerInterface() = default;

    //! Queues `func` to run after every callback posted before it.
    virtual void Post(std::function<void()> func) = 0;

    //! Runs every pending callback on the calling thread, including those
    //! posted meanwhile.
    virtual void RunPending() = 0;

    //! The number of callbacks waiting (not counting one being run).
    virtual size_t PendingCount() = 0;
};

} // namespace util

#endif // ZARNOCK_UTIL_THREADS_TASK_RUNNER_H
