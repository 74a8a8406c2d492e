// The fast generator against the standard library's 64-bit Mersenne
// Twister, and the cost of the process generator's draws.
#include <util/random/random.h>

#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

namespace {

// Pairs of benchmarks run the same draw on two generators: a full 64-bit word, a single bit, a
// bounded integer and a filled buffer. Each generator is built with a fixed seed before the timed
// loop, so construction is not measured and the drawn sequence repeats between runs. The last two
// benchmarks have no such partner and time free functions that fill 32 bytes.
void BM_FastRandomContextNext64(benchmark::State& state)
{
    FastRandomContext rng{/*deterministic=*/true};
    for (auto _ : state)
        benchmark::DoNotOptimize(rng.Next64());
    // Each iteration yields one 64-bit word, hence 8 bytes; 1,000 iterations report 8,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 8);
}
BENCHMARK(BM_FastRandomContextNext64);

void BM_Mt19937_64Next64(benchmark::State& state)
{
    std::mt19937_64 rng{42};
    for (auto _ : state)
        benchmark::DoNotOptimize(rng());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 8);
}
BENCHMARK(BM_Mt19937_64Next64);

void BM_FastRandomContextBool(benchmark::State& state)
{
    FastRandomContext rng{true};
    for (auto _ : state)
        benchmark::DoNotOptimize(rng.NextBits(1));
}
BENCHMARK(BM_FastRandomContextBool);

void BM_Mt19937_64Bool(benchmark::State& state)
{
    std::mt19937_64 rng{42};
    // A default-constructed distribution returns true with probability one half, which matches a
    // single random bit.
    std::bernoulli_distribution coin;
    for (auto _ : state)
        benchmark::DoNotOptimize(coin(rng));
}
BENCHMARK(BM_Mt19937_64Bool);

void BM_FastRandomContextUniformBelow(benchmark::State& state)
{
    FastRandomContext rng{true};
    const auto range{static_cast<uint64_t>(state.range(0))};
    for (auto _ : state)
        benchmark::DoNotOptimize(rng.UniformBelow(range));
}
BENCHMARK(BM_FastRandomContextUniformBelow)->Arg(10)->Arg(1000000007);

void BM_Mt19937_64UniformBelow(benchmark::State& state)
{
    std::mt19937_64 rng{42};
    // The bounds are inclusive, so one is subtracted to match an exclusive limit: an argument of
    // 10 draws 0 to 9. An argument of 0 would wrap to the largest 64-bit value.
    std::uniform_int_distribution<uint64_t> dist{0, static_cast<uint64_t>(state.range(0)) - 1};
    for (auto _ : state)
        benchmark::DoNotOptimize(dist(rng));
}
BENCHMARK(BM_Mt19937_64UniformBelow)->Arg(10)->Arg(1000000007);

void BM_FastRandomContextFillBytes(benchmark::State& state)
{
    FastRandomContext rng{true};
    std::vector<unsigned char> buffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        rng.FillBytes(buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FastRandomContextFillBytes)->Arg(32)->Arg(4096);

void BM_Mt19937_64FillBytes(benchmark::State& state)
{
    std::mt19937_64 rng{42};
    std::vector<unsigned char> buffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // Each draw fills eight bytes, lowest byte first. The inner loop has no bounds check of
        // its own, so the buffer size must be a multiple of 8, as 32 and 4096 are: 32 bytes take
        // four draws.
        for (size_t i = 0; i < buffer.size(); i += 8) {
            const uint64_t v{rng()};
            for (size_t j = 0; j < 8; ++j)
                buffer[i + j] = static_cast<unsigned char>(v >> (8 * j));
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Mt19937_64FillBytes)->Arg(32)->Arg(4096);

void BM_FillRandomBytes32(benchmark::State& state)
{
    std::array<unsigned char, 32> out{};
    FillRandomBytes(out); // the start-up seeding is not measured
    for (auto _ : state) {
        FillRandomBytes(out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FillRandomBytes32);

void BM_FillStrongRandomBytes32(benchmark::State& state)
{
    std::array<unsigned char, 32> out{};
    // This first call stays outside the loop, so one-time set-up work it may trigger is not timed.
    FillStrongRandomBytes(out);
    for (auto _ : state) {
        FillStrongRandomBytes(out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FillStrongRandomBytes32);

} // namespace
