// The anchor side of the parallel benchmarks: a piece of work split over a
// number of plain threads, with no queue between them.
#ifndef ZARNOCK_BENCH_PLAIN_THREADS_H
#define ZARNOCK_BENCH_PLAIN_THREADS_H

#include <cstddef>
#include <thread>
#include <vector>

/** Runs work(t) for every t below `threads` (at least one): t = 0 on the
 *  calling thread, the others on threads started for this call; returns
 *  when all are done. */
template<typename Work> void RunOnPlainThreads(size_t threads, const Work& work)
{
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t)
        helpers.emplace_back(work, t);
    work(size_t{0});
    for (std::thread& helper : helpers)
        helper.join();
}

#endif // ZARNOCK_BENCH_PLAIN_THREADS_H
