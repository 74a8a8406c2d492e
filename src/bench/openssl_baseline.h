// OpenSSL's ChaCha20-Poly1305 held to baseline x86-64: the anchor beside
// OpenSSL with every processor feature. OpenSSL reads its feature mask
// (OPENSSL_ia32cap) once when it loads, so the held-back copy runs in a
// child program of its own, which times batches of operations on request;
// the benchmark reports that time (manual time) per operation.
#ifndef ZARNOCK_BENCH_OPENSSL_BASELINE_H
#define ZARNOCK_BENCH_OPENSSL_BASELINE_H

#if defined(HAVE_OPENSSL) && defined(BENCH_OPENSSL_BASELINE_PATH)
#include <compat/spawn.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

/** The child program, started on first use with the features of baseline
 *  x86-64 only (SSE2: no SSSE3, AVX, AVX2 or AVX-512 code paths). */
class OpenSslBaselineProcess
{
public:
    OpenSslBaselineProcess()
    {
        int in[2], out[2];
        if (!compat::CreatePipe(in)) return;
        if (!compat::CreatePipe(out)) {
            close(in[0]);
            close(in[1]);
            return;
        }
        // The first word masks CPUID(1) (ECX in its upper half: SSE3 and
        // later), the second CPUID(7) (AVX2, AVX-512 and later).
        const std::vector<std::string> args{"env", "OPENSSL_ia32cap=~0xffffffff00000000:~0xffffffffffffffff",
                                            BENCH_OPENSSL_BASELINE_PATH};
        const int spawned{compat::SpawnProcess(args, in[0], out[1], STDERR_FILENO, m_pid)};
        close(in[0]);
        close(out[1]);
        if (spawned != 0) {
            close(in[1]);
            close(out[0]);
            m_pid = -1;
            return;
        }
        m_requests = fdopen(in[1], "w");
        m_answers = fdopen(out[0], "r");
    }
    ~OpenSslBaselineProcess()
    {
        if (m_requests) std::fclose(m_requests); // end of input ends the child
        if (m_answers) std::fclose(m_answers);
        if (m_pid > 0) compat::WaitForProcess(m_pid);
    }
    OpenSslBaselineProcess(const OpenSslBaselineProcess&) = delete;
    OpenSslBaselineProcess& operator=(const OpenSslBaselineProcess&) = delete;

    /** The nanoseconds of `count` seals (or opens) of `size` bytes with
     *  `aad` bytes of associated data; negative on a failure. */
    long long TimeBatch(bool seal, size_t size, size_t aad, unsigned long count)
    {
        if (!m_requests || !m_answers) return -1;
        std::fprintf(m_requests, "%s %zu %zu %lu\n", seal ? "seal" : "open", size, aad, count);
        std::fflush(m_requests);
        long long ns{-1};
        if (std::fscanf(m_answers, "%lld", &ns) != 1) return -1;
        return ns;
    }

private:
    int m_pid{-1};
    std::FILE* m_requests{nullptr};
    std::FILE* m_answers{nullptr};
};

inline OpenSslBaselineProcess& TheOpenSslBaseline()
{
    static OpenSslBaselineProcess process;
    return process;
}

/** Batches sized to about 64 KiB of data each, so the request round trip
 *  stays out of the child's clock and the run stays short. */
constexpr int OPENSSL_BASELINE_BATCHES{1000};

/** One benchmark of the held-back OpenSSL: each iteration is one batch, its
 *  time divided by the batch's length so it reads per operation. Register
 *  with UseManualTime() and Iterations(OPENSSL_BASELINE_BATCHES). */
inline void RunOpenSslBaseline(benchmark::State& state, bool seal, size_t size, size_t aad)
{
    const unsigned long count{std::max<unsigned long>(16, 65536 / std::max<size_t>(size, 1))};
    for (auto _ : state) {
        const long long ns{TheOpenSslBaseline().TimeBatch(seal, size, aad, count)};
        if (ns < 0) {
            state.SkipWithError("the baseline OpenSSL program did not answer");
            break;
        }
        state.SetIterationTime(static_cast<double>(ns) / 1e9 / static_cast<double>(count));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.SetLabel("OPENSSL_ia32cap baseline x86-64");
}
#endif

#endif // ZARNOCK_BENCH_OPENSSL_BASELINE_H
