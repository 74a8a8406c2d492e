// Cluster linearization cost and transaction graph changes.
//
// Linearize: nanoseconds per cost unit on chains, binary trees and dense
// clusters of 8 to 64 transactions; a flat figure across sizes means the
// cost units track the real work.
#include <node/txgraph/depgraph.h>
#include <node/txgraph/linearize.h>
#include <util/random/xoroshiro.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

enum class Shape { CHAIN, TREE, DENSE };

DepGraph MakeCluster(Shape shape, unsigned count, uint64_t seed)
{
    XoroshiroRng rng{seed};
    DepGraph graph;
    for (unsigned i = 0; i < count; ++i) {
        graph.AddTransaction(
            {static_cast<int64_t>(rng.randrange(100000)), 100 + static_cast<int32_t>(rng.randrange(900))});
        SetType parents;
        if (i > 0) {
            switch (shape) {
            case Shape::CHAIN:
                parents.Set(i - 1);
                break;
            case Shape::TREE:
                parents.Set((i - 1) / 2);
                break;
            case Shape::DENSE:
                for (unsigned j = 0; j < i; ++j) {
                    if (rng.randbool()) parents.Set(j);
                }
                break;
            }
        }
        graph.AddDependencies(parents, i);
    }
    return graph;
}

void BM_Linearize(benchmark::State& state, Shape shape)
{
    const unsigned count{static_cast<unsigned>(state.range(0))};
    std::vector<DepGraph> graphs;
    for (uint64_t seed = 0; seed < 16; ++seed)
        graphs.push_back(MakeCluster(shape, count, seed));
    const PositionOrder order{[](ClusterPosition a, ClusterPosition b) { return (a > b) - (a < b); }};
    uint64_t total_cost{0};
    uint64_t seed{0};
    for (auto _ : state) {
        const auto& graph{graphs[seed % graphs.size()]};
        auto result{Linearize(graph, 100'000'000, ++seed, order)};
        total_cost += result.cost;
        benchmark::DoNotOptimize(result);
    }
    // Seconds per cost unit (shown with an SI prefix, "n" for ns).
    state.counters["per_cost"] = benchmark::Counter(
        static_cast<double>(total_cost), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["cost"] = static_cast<double>(total_cost) / static_cast<double>(state.iterations());
}
BENCHMARK_CAPTURE(BM_Linearize, chain, Shape::CHAIN)->Arg(8)->Arg(16)->Arg(32)->Arg(64);
BENCHMARK_CAPTURE(BM_Linearize, tree, Shape::TREE)->Arg(8)->Arg(16)->Arg(32)->Arg(64);
BENCHMARK_CAPTURE(BM_Linearize, dense, Shape::DENSE)->Arg(8)->Arg(16)->Arg(32)->Arg(64);

} // namespace
