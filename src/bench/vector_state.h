// Keeps one benchmark's vector state from slowing the ones after it.
#ifndef ZARNOCK_BENCH_VECTOR_STATE_H
#define ZARNOCK_BENCH_VECTOR_STATE_H

#include <benchmark/benchmark.h>

/**
 * The anchor libraries' wide vector code can return with the upper halves of
 * the vector registers still in use. Until they are cleared, every SSE or
 * SHA-extension instruction of the benchmarks that follow pays for a state
 * transition (or a false dependency), which makes them look 1.5 to 2 times
 * slower than they are. Registered as the teardown of each such anchor.
 */
inline void ClearUpperVectorState(const benchmark::State&)
{
#if defined(__x86_64__)
    // The instruction exists only on processors with AVX.
    if (__builtin_cpu_supports("avx")) asm volatile("vzeroupper" ::: "memory");
#endif
}

#endif // ZARNOCK_BENCH_VECTOR_STATE_H
