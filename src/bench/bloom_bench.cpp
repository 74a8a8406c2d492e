// The rolling filter of recently seen inventory and the peer filter's key
// test, at the sizes the peer code uses.
#include <common/bloom/bloom.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

namespace {

// Times adds, lookups and resets on filters built before the loop, with 32-byte keys that Key
// derives from a counter, so that a lookup loop can choose which keys are present.
std::array<unsigned char, 32> Key(uint32_t i)
{
    std::array<unsigned char, 32> k{};
    // Lowest byte first: 0x0102 gives k[0] = 2 and k[1] = 1.
    for (int b = 0; b < 4; ++b)
        k[b] = static_cast<unsigned char>(i >> (8 * b));
    return k;
}

void RollingBloomAdd(benchmark::State& state)
{
    RollingBloomFilter filter{120000, 0.000001};
    uint32_t i{0};
    for (auto _ : state)
        filter.AddKey(Key(i++));
}
BENCHMARK(RollingBloomAdd);

void RollingBloomHas(benchmark::State& state)
{
    RollingBloomFilter filter{120000, 0.000001};
    for (uint32_t i = 0; i < 100000; ++i)
        filter.AddKey(Key(i));
    // Keys 0 to 99,999 were added and 0 to 199,999 are asked for in turn, so half the lookups hit.
    uint32_t i{0};
    for (auto _ : state)
        benchmark::DoNotOptimize(filter.HasKey(Key(i++ % 200000)));
}
BENCHMARK(RollingBloomHas);

void RollingBloomReset(benchmark::State& state)
{
    RollingBloomFilter filter{120000, 0.000001};
    for (auto _ : state)
        filter.ResetWithNewTweak();
}
BENCHMARK(RollingBloomReset);

void PeerBloomHas(benchmark::State& state)
{
    PeerBloomFilter filter{10000, 0.0001, 7, BLOOM_UPDATE_ALL};
    for (uint32_t i = 0; i < 10000; ++i)
        filter.AddKey(Key(i));
    // Again half the keys asked for were added.
    uint32_t i{0};
    for (auto _ : state)
        benchmark::DoNotOptimize(filter.HasKey(Key(i++ % 20000)));
}
BENCHMARK(PeerBloomHas);

} // namespace
