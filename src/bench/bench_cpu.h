// The CPU time of every thread of the benchmark process, or of the child
// processes it has waited for: the time column of a benchmark counts its
// main thread alone, which says nothing of work handed to other threads.
#ifndef ZARNOCK_BENCH_BENCH_CPU_H
#define ZARNOCK_BENCH_BENCH_CPU_H

#include <benchmark/benchmark.h>

#include <sys/resource.h>

namespace bench_cpu {

//! User and system seconds so far of `who` (RUSAGE_SELF or RUSAGE_CHILDREN).
inline double CpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

//! Adds up the CPU time of `who` over the timed parts of a benchmark.
class CpuTally
{
public:
    explicit CpuTally(int who) : m_who{who} {}
    void Start() { m_started = CpuSeconds(m_who); }
    void Stop() { m_total += CpuSeconds(m_who) - m_started; }
    //! Sets `name` to the milliseconds per iteration.
    void Report(benchmark::State& state, const char* name) const
    {
        state.counters[name] = benchmark::Counter(m_total * 1e3, benchmark::Counter::kAvgIterations);
    }

private:
    int m_who;
    double m_started{0};
    double m_total{0};
};

} // namespace bench_cpu

#endif // ZARNOCK_BENCH_BENCH_CPU_H
