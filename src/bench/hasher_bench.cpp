// Salted SipHash hashing of ids, outpoints and scripts against std::hash of
// the same bytes, alone and inside a hash table.
#include <util/random/hasher.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

using Id = std::array<unsigned char, 32>;

// The defaulted equality compares both fields; std::unordered_set needs it to tell apart outpoints
// that land in the same bucket.
struct Outpoint
{
    Id hash;
    uint32_t n;
    bool operator==(const Outpoint&) const = default;
};

//! std::hash over the same bytes.
struct StdIdHash
{
    size_t operator()(const Id& id) const noexcept
    {
        // The view carries its length, so zero bytes inside an id are hashed like the others and
        // do not end the input.
        return std::hash<std::string_view>{}(
            std::string_view{reinterpret_cast<const char*>(id.data()), id.size()});
    }
};

struct StdOutpointHash
{
    size_t operator()(const Outpoint& out) const noexcept
    {
        // Both fields are packed into 36 adjacent bytes so that a single std::hash call covers
        // them.
        char bytes[36];
        std::memcpy(bytes, out.hash.data(), 32);
        std::memcpy(bytes + 32, &out.n, 4);
        return std::hash<std::string_view>{}(std::string_view{bytes, sizeof(bytes)});
    }
};

std::vector<Id> MakeIds(size_t count)
{
    std::vector<Id> ids(count);
    uint64_t x{0x243f6a8885a308d3};
    for (auto& id : ids) {
        for (auto& b : id) {
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            // The low bits of a linear congruential generator modulo 2^64 repeat after short
            // periods, so the top byte is used. The start value is fixed, which gives the same ids
            // in every run.
            b = static_cast<unsigned char>(x >> 56);
        }
    }
    return ids;
}

// The count must stay a power of two that matches the & 1023 masks below: index 1024 wraps to 0.
const std::vector<Id> IDS{MakeIds(1024)};

template<typename Hasher> void HashIds(benchmark::State& state)
{
    // Built outside the loop, so that setting up a hasher is not part of the time per hash.
    const Hasher hasher;
    size_t i{0};
    for (auto _ : state)
        benchmark::DoNotOptimize(hasher(IDS[i++ & 1023]));
}
BENCHMARK(HashIds<SaltedSipHasherState>)->Name("HashId/SaltedSipHasherState");
BENCHMARK(HashIds<StdIdHash>)->Name("HashId/std::hash");

template<typename Hasher> void HashOutpoints(benchmark::State& state)
{
    const Hasher hasher;
    size_t i{0};
    for (auto _ : state) {
        // The id repeats after 1,024 rounds but n keeps counting: round 1024 hashes IDS[0] with n
        // = 1024, not the outpoint of round 0.
        const Outpoint out{IDS[i & 1023], static_cast<uint32_t>(i)};
        benchmark::DoNotOptimize(hasher(out));
        ++i;
    }
}
BENCHMARK(HashOutpoints<SaltedSipHasherState>)->Name("HashOutpoint/SaltedSipHasherState");
BENCHMARK(HashOutpoints<SaltedCoinsCacheHasher>)->Name("HashOutpoint/SaltedCoinsCacheHasher");
BENCHMARK(HashOutpoints<StdOutpointHash>)->Name("HashOutpoint/std::hash");

void HashScriptSalted(benchmark::State& state)
{
    const SaltedSipKeys hasher;
    // Just 25 bytes of the first id; hashing does not need them to form a valid script.
    const std::span<const unsigned char> script{IDS[0].data(), 25};
    for (auto _ : state)
        benchmark::DoNotOptimize(hasher(script));
}
BENCHMARK(HashScriptSalted)->Name("HashScript25/SaltedSipKeys");

void HashScriptStd(benchmark::State& state)
{
    const std::string_view script{reinterpret_cast<const char*>(IDS[0].data()), 25};
    for (auto _ : state)
        benchmark::DoNotOptimize(std::hash<std::string_view>{}(script));
}
BENCHMARK(HashScriptStd)->Name("HashScript25/std::hash");

template<typename Hasher> void OutpointSetInsertFind(benchmark::State& state)
{
    for (auto _ : state) {
        std::unordered_set<Outpoint, Hasher> set;
        // Room for all 4,096 entries up front, so no rehash falls into the timed inserts.
        set.reserve(IDS.size() * 4);
        for (uint32_t n = 0; n < 4; ++n) {
            for (const auto& id : IDS)
                set.insert(Outpoint{id, n});
        }
        size_t found{0};
        // Looks up outpoints inserted in the pass with n = 2, so the lookups all hit and found
        // ends at 1,024.
        for (const auto& id : IDS)
            found += set.count(Outpoint{id, 2});
        benchmark::DoNotOptimize(found);
    }
    // Four inserts and one lookup per id make five operations, 5,120 per iteration.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(IDS.size()) * 5);
}
BENCHMARK(OutpointSetInsertFind<SaltedCoinsCacheHasher>)->Name("OutpointSet/SaltedCoinsCacheHasher");
BENCHMARK(OutpointSetInsertFind<SaltedSipHasherState>)->Name("OutpointSet/SaltedSipHasherState");
BENCHMARK(OutpointSetInsertFind<StdOutpointHash>)->Name("OutpointSet/std::hash");

} // namespace
