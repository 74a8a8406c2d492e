// The basic filter of a block of 3,000 transactions (two new outputs and one
// spent coin each), built whole, against collecting its element set alone;
// and a wallet-sized query matched against that filter.
#include <common/blockfilter/blockfilter.h>
#include <consensus/chain/undo.h>
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <consensus/script/script.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr size_t BLOCK_TXS = 3000;

CScript RandomScript(std::mt19937_64& rng, std::vector<unsigned char> prefix, size_t body)
{
    for (size_t i = 0; i < body; ++i)
        prefix.push_back(static_cast<unsigned char>(rng()));
    return CScript(prefix.begin(), prefix.end());
}

struct BlockWithUndo
{
    CBlock block;
    std::vector<CTxUndo> undo;
};

const BlockWithUndo& LargeBlock()
{
    static const BlockWithUndo data = [] {
        std::mt19937_64 rng{3000};
        BlockWithUndo out;
        for (size_t i = 0; i < BLOCK_TXS; ++i) {
            CMutableTransaction tx;
            tx.vin.emplace_back();
            tx.vin[0].prevout = COutPoint{Txid::FromUint256(uint256{}), static_cast<uint32_t>(i)};
            tx.vout.emplace_back(1000, RandomScript(rng, {0x00, 0x14}, 20));
            tx.vout.emplace_back(2000, RandomScript(rng, {0x51, 0x20}, 32));
            out.block.vtx.push_back(MakeTransactionRef(std::move(tx)));
            if (i == 0) continue; // the coinbase spends nothing
            CTxUndo undo;
            undo.spent_coins.emplace_back(CTxOut{3000, RandomScript(rng, {0x76, 0xa9, 0x14}, 22)}, 10, false);
            out.undo.push_back(std::move(undo));
        }
        return out;
    }();
    return data;
}

void BlockFilterBuild(benchmark::State& state)
{
    const BlockWithUndo& data = LargeBlock();
    for (auto _ : state) {
        BlockFilter filter{BlockFilterType::Basic, data.block, data.undo};
        benchmark::DoNotOptimize(filter.GetEncodedFilter().data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BLOCK_TXS));
}
BENCHMARK(BlockFilterBuild)->Unit(benchmark::kMicrosecond);

void BlockFilterCollectElementsOnly(benchmark::State& state)
{
    const BlockWithUndo& data = LargeBlock();
    for (auto _ : state) {
        FilterElementSet elements = CollectBasicFilterElements(data.block, data.undo);
        benchmark::DoNotOptimize(elements.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BLOCK_TXS));
}
BENCHMARK(BlockFilterCollectElementsOnly)->Unit(benchmark::kMicrosecond);

void BlockFilterMatchAny(benchmark::State& state)
{
    const BlockWithUndo& data = LargeBlock();
    const BlockFilter filter{BlockFilterType::Basic, data.block, data.undo};
    std::mt19937_64 rng{1000};
    FilterElementSet query;
    for (int i = 0; i < 1000; ++i) {
        const CScript script = RandomScript(rng, {0x00, 0x14}, 20);
        query.emplace(script.begin(), script.end());
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(filter.GetFilter().MatchAny(query));
}
BENCHMARK(BlockFilterMatchAny)->Unit(benchmark::kMicrosecond);

} // namespace
