// The client's check that a word holds a private key, on 20,000-character
// words: a run of '9' and a run of 'c' (the first characters of the test
// networks' WIF keys, so that every window could begin a key), a run of
// Base58 characters in turn (every window text distinct), and a word of
// letters and blanks (no run long enough to hold a key).
#include <common/keys/base58.h>
#include <common/rpc/keyplaces.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr size_t WORD_LENGTH{20000};

void KeyCheckRunOfNines(benchmark::State& state)
{
    const std::string word(WORD_LENGTH, '9');
    for (auto _ : state)
        benchmark::DoNotOptimize(HoldsPrivateKey(word));
}
BENCHMARK(KeyCheckRunOfNines)->Unit(benchmark::kMillisecond);

void KeyCheckRunOfCs(benchmark::State& state)
{
    const std::string word(WORD_LENGTH, 'c');
    for (auto _ : state)
        benchmark::DoNotOptimize(HoldsPrivateKey(word));
}
BENCHMARK(KeyCheckRunOfCs)->Unit(benchmark::kMillisecond);

void KeyCheckBase58Run(benchmark::State& state)
{
    std::string word;
    for (size_t i{0}; word.size() < WORD_LENGTH; ++i)
        word += BASE58_ALPHABET[(i * 7 + i / 58) % BASE58_ALPHABET.size()];
    for (auto _ : state)
        benchmark::DoNotOptimize(HoldsPrivateKey(word));
}
BENCHMARK(KeyCheckBase58Run)->Unit(benchmark::kMillisecond);

void KeyCheckWords(benchmark::State& state)
{
    std::string word;
    while (word.size() < WORD_LENGTH)
        word += "savings wallet ";
    for (auto _ : state)
        benchmark::DoNotOptimize(HoldsPrivateKey(word));
}
BENCHMARK(KeyCheckWords)->Unit(benchmark::kMillisecond);

} // namespace
