// The merkle root of 4000 leaves: rows hashed in place in batches, against
// the same tree hashed one pair per call.
#include <consensus/rules/merkle.h>
#include <crypto/hash/sha256.h>
#include <consensus/arith/uint256.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr unsigned MASK_ALL = PermitSse4 | PermitAvx2 | PermitShaExt;
constexpr size_t LEAVES = 4000;

// The fixed seed gives both benchmarks, under either mask, the same leaves, so their times can be
// compared.
std::vector<uint256> Leaves()
{
    std::mt19937_64 rng{4000};
    std::vector<uint256> leaves(LEAVES);
    for (auto& h : leaves) {
        for (auto& b : h) b = static_cast<uint8_t>(rng());
    }
    return leaves;
}

/** The same tree, each pair hashed by its own one-message call. */
uint256 RootOnePairPerCall(std::vector<uint256> row)
{
    while (row.size() > 1) {
        // An odd row repeats its last hash, as the merkle rule asks. The 4000 leaves reach one
        // after five halvings: 125 grows to 126, the 63 that follow grow to 64, and from 32 down
        // the rows stay even.
        if (row.size() & 1) row.push_back(row.back());
        // Output i lands at or before its inputs 2i and 2i+1, so hashing in place loses no unread
        // hash; only pair 0 writes over its own input.
        for (size_t i = 0; i < row.size() / 2; ++i) DoubleHash64Batch(row[i].data(), row[2 * i].data(), 1);
        row.resize(row.size() / 2);
    }
    return row[0];
}

void MerkleRootBatched(benchmark::State& state)
{
    SelectSha256Implementation(static_cast<unsigned>(state.range(0)));
    const std::vector<uint256> leaves = Leaves();
    for (auto _ : state) {
        bool mutated;
        uint256 root = ComputeMerkleRootOfHashes(leaves, &mutated);
        benchmark::DoNotOptimize(root);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * LEAVES));
    // The selection outlives this function, so the full mask is put back for whatever runs next.
    SelectSha256Implementation(MASK_ALL);
}
BENCHMARK(MerkleRootBatched)->ArgName("mask")->Arg(0)->Arg(MASK_ALL)->Unit(benchmark::kMicrosecond);

void MerkleRootOneWay(benchmark::State& state)
{
    SelectSha256Implementation(static_cast<unsigned>(state.range(0)));
    const std::vector<uint256> leaves = Leaves();
    if (RootOnePairPerCall(leaves) != ComputeMerkleRootOfHashes(leaves)) state.SkipWithError("roots differ");
    for (auto _ : state) {
        // The row is passed by value, so copying the 4000 leaves is part of the time.
        uint256 root = RootOnePairPerCall(leaves);
        benchmark::DoNotOptimize(root);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * LEAVES));
    SelectSha256Implementation(MASK_ALL);
}
BENCHMARK(MerkleRootOneWay)->ArgName("mask")->Arg(0)->Arg(MASK_ALL)->Unit(benchmark::kMicrosecond);

} // namespace
