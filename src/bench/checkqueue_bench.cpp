// The parallel script-check queue beside its anchors: the hand-off cost of
// a check that does nothing, one per transaction as block connection adds
// them (straight to the queue and through its control), against calling the
// same checks in a plain loop; and 2,000
// signature verifications through the queue with 1, 4 and 15 threads in
// all (the connecting thread included) against raw secp256k1_ecdsa_verify
// split evenly over the same number of plain threads.
#include <bench/plain_threads.h>
#include <node/validation/checkqueue.h>
#include <node/validation/checkqueue_control.h>

#include <benchmark/benchmark.h>

#include <secp256k1.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

// Times a round of INPUTS checks, from the first hand-off until the last result is in. Queues are
// built before the timed loop, so setting them up is not counted. A check that passes returns an
// empty optional, and a value coming back from a round aborts the run, so a broken round never
// yields a timing. The verification pair shares one set of signatures that is only read once
// built, so threads need no lock around it.
constexpr size_t INPUTS{2000};

struct NoopCheck
{
    std::atomic<int>* counter;
    std::optional<int> operator()()
    {
        // Several workers may bump the same counter at once, so it must be atomic. Relaxed order
        // is enough because no other data is published through it.
        counter->fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
};

void CheckQueueHandOffPerInput(benchmark::State& state)
{
    CCheckQueue<NoopCheck> queue{128, static_cast<int>(state.range(0))};
    std::atomic<int> counter{0};
    for (auto _ : state) {
        for (size_t i = 0; i < INPUTS; ++i)
            queue.Enqueue({NoopCheck{&counter}});
        // Waiting inside the loop charges each round for its own checks instead of leaving them to
        // the next.
        if (queue.Finish()) std::abort();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * INPUTS));
}
BENCHMARK(CheckQueueHandOffPerInput)->Arg(0)->Arg(3)->Arg(14);

// The same hand-off through the control that block connection drives the
// queue with.
void CheckQueueHandOffPerInputThroughControl(benchmark::State& state)
{
    CCheckQueue<NoopCheck> queue{128, static_cast<int>(state.range(0))};
    std::atomic<int> counter{0};
    for (auto _ : state) {
        // Lives for one round, so creating and destroying the control is part of the measured
        // cost.
        CheckQueueControl control{queue};
        for (size_t i = 0; i < INPUTS; ++i)
            control.Enqueue({NoopCheck{&counter}});
        if (control.Complete()) std::abort();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * INPUTS));
}
BENCHMARK(CheckQueueHandOffPerInputThroughControl)->Arg(0)->Arg(3)->Arg(14);

void CheckQueueHandOffAnchorInlineLoop(benchmark::State& state)
{
    std::atomic<int> counter{0};
    for (auto _ : state) {
        for (size_t i = 0; i < INPUTS; ++i) {
            NoopCheck check{&counter};
            if (check()) std::abort();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * INPUTS));
}
BENCHMARK(CheckQueueHandOffAnchorInlineLoop);

/** INPUTS signatures of distinct message hashes under one key. */
struct Signatures
{
    Signatures()
    {
        m_ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        std::array<unsigned char, 32> key{};
        // Read as a big-endian number the key is 7, a valid secret key; all zeros would be
        // rejected.
        key[31] = 7;
        if (!secp256k1_ec_pubkey_create(m_ctx, &m_pub, key.data())) std::abort();
        m_hashes.resize(INPUTS);
        m_sigs.resize(INPUTS);
        for (size_t i = 0; i < INPUTS; ++i) {
            // The low 16 bits of the index keep the hashes distinct: 1999 is 0x07cf, stored as cf
            // 07. More than 65,536 inputs would repeat.
            m_hashes[i][0] = static_cast<unsigned char>(i);
            m_hashes[i][1] = static_cast<unsigned char>(i >> 8);
            m_hashes[i][2] = 0x5a;
            // The null nonce function selects the library's deterministic default, so each run
            // verifies the same signatures.
            if (!secp256k1_ecdsa_sign(m_ctx, &m_sigs[i], m_hashes[i].data(), key.data(), nullptr, nullptr)) {
                std::abort();
            }
        }
    }
    ~Signatures() { secp256k1_context_destroy(m_ctx); }

    bool Verify(size_t i) const
    {
        return secp256k1_ecdsa_verify(m_ctx, &m_sigs[i], m_hashes[i].data(), &m_pub) == 1;
    }

    secp256k1_context* m_ctx;
    secp256k1_pubkey m_pub;
    std::vector<std::array<unsigned char, 32>> m_hashes;
    std::vector<secp256k1_ecdsa_signature> m_sigs;
};

const Signatures& TheSignatures()
{
    // Built on the first call. Both callers fetch it before their timed loop, so signing is never
    // measured.
    static const Signatures sigs;
    return sigs;
}

struct VerifyCheck
{
    const Signatures* sigs;
    size_t index;
    std::optional<int> operator()() const
    {
        if (sigs->Verify(index)) return std::nullopt;
        return static_cast<int>(index);
    }
};

void CheckQueueVerify(benchmark::State& state)
{
    const Signatures& sigs{TheSignatures()};
    // The calling thread counts as one, so arguments 1, 4 and 15 ask for 0, 3 and 14 workers.
    CCheckQueue<VerifyCheck> queue{128, static_cast<int>(state.range(0)) - 1};
    for (auto _ : state) {
        for (size_t i = 0; i < INPUTS; ++i)
            queue.Enqueue({VerifyCheck{&sigs, i}});
        if (queue.Finish()) std::abort();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * INPUTS));
}
// Wall time, because the main thread's CPU time would miss the work done by the others.
BENCHMARK(CheckQueueVerify)->Arg(1)->Arg(4)->Arg(15)->UseRealTime()->Unit(benchmark::kMillisecond);

void CheckQueueVerifyAnchorRawThreads(benchmark::State& state)
{
    const Signatures& sigs{TheSignatures()};
    const auto threads{static_cast<size_t>(state.range(0))};
    PlainThreads plain{threads};
    for (auto _ : state) {
        std::atomic<size_t> valid{0};
        auto work{[&](size_t t) {
            size_t ok{0};
            // Strides cover each index once: with 15 threads, the first five take 134 signatures
            // and the other ten 133.
            for (size_t i = t; i < INPUTS; i += threads)
                ok += sigs.Verify(i);
            // Added once per thread, so the shared atomic is not contended during verification.
            valid += ok;
        }};
        plain.Run(work);
        if (valid != INPUTS) std::abort();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * INPUTS));
}
BENCHMARK(CheckQueueVerifyAnchorRawThreads)
    ->Arg(1)
    ->Arg(4)
    ->Arg(15)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
