// Cluster linearization cost and transaction graph changes.
//
// Linearize: nanoseconds per cost unit on chains, binary trees and dense
// clusters of 8 to 64 transactions; a flat figure across sizes means the
// cost units track the real work.
#include <node/txgraph/depgraph.h>
#include <node/txgraph/linearize.h>
#include <node/txgraph/txgraph.h>
#include <util/random/xoroshiro.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace {

// The shape decides which earlier transactions a new one spends from: the one before it, its
// parent in a binary heap layout, or a random half of them.
enum class Shape { CHAIN, TREE, DENSE };

// Equal arguments give an equal graph, because all randomness comes from `seed`. Parents have a
// lower index than their child, so no cycle can form.
DepGraph MakeCluster(Shape shape, unsigned count, uint64_t seed)
{
    XoroshiroRng rng{seed};
    DepGraph graph;
    for (unsigned i = 0; i < count; ++i) {
        // Fees run from 0 to 99,999 and sizes from 100 to 999. Braces evaluate left to right, so
        // the fee is drawn first and the sequence is reproducible.
        graph.AddTransaction(
            {static_cast<int64_t>(rng.randrange(100000)), 100 + static_cast<int32_t>(rng.randrange(900))});
        SetType parents;
        if (i > 0) {
            switch (shape) {
            case Shape::CHAIN:
                parents.Set(i - 1);
                break;
            case Shape::TREE:
                // Transactions 1 and 2 get parent 0, 3 and 4 get parent 1, 5 and 6 get parent 2.
                parents.Set((i - 1) / 2);
                break;
            case Shape::DENSE:
                for (unsigned j = 0; j < i; ++j) {
                    // Each earlier transaction is a parent with even odds: at 64 transactions,
                    // about 1,008 of the 2,016 pairs.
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
    // Built before the timed loop, so only linearization is measured, averaged over 16 clusters.
    std::vector<DepGraph> graphs;
    for (uint64_t seed = 0; seed < 16; ++seed)
        graphs.push_back(MakeCluster(shape, count, seed));
    // Subtracting the comparisons yields -1, 0 or 1; subtracting unsigned positions could wrap.
    const PositionOrder order{[](ClusterPosition a, ClusterPosition b) { return (a > b) - (a < b); }};
    uint64_t total_cost{0};
    uint64_t seed{0};
    for (auto _ : state) {
        const auto& graph{graphs[seed % graphs.size()]};
        // The graph was picked before the increment: iteration 0 runs graph 0 with seed 1,
        // iteration 16 the same graph with seed 17.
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

// Insert and remove of 100,000 transactions (chains of 4) through the
// graph, against a hash map of the same entries.
constexpr uint64_t GRAPH_TXS{100'000};

// The graph's fallback order casts each Ref to this type to read `id`, so only BenchRef objects
// may be inserted.
struct BenchRef : TxGraph::Ref
{
    uint64_t id{0};
};

void BM_TxGraphInsertRemove(benchmark::State& state)
{
    for (auto _ : state) {
        auto graph{CreateTxGraph(64, 404000, 75000, [](const TxGraph::Ref& a, const TxGraph::Ref& b) {
            const uint64_t x{static_cast<const BenchRef&>(a).id}, y{static_cast<const BenchRef&>(b).id};
            return (x > y) - (x < y);
        })};
        // Sized once, so no ref changes address while it is in the graph.
        std::vector<BenchRef> refs(GRAPH_TXS);
        for (uint64_t i = 0; i < GRAPH_TXS; ++i) {
            refs[i].id = i;
            graph->InsertTransaction(refs[i], {static_cast<int64_t>(i % 1000), 400});
            // Links 0-1-2-3, then starts anew at 4. The test also keeps `i - 1` from wrapping at
            // 0.
            if (i % 4 != 0) graph->InsertDependency(refs[i - 1], refs[i]);
        }
        benchmark::DoNotOptimize(graph->CountTransactions(TxGraph::Level::MAIN));
        for (uint64_t i = 0; i < GRAPH_TXS; ++i)
            graph->EraseTransaction(refs[i]);
        benchmark::DoNotOptimize(graph->CountTransactions(TxGraph::Level::MAIN));
        // Teardown is timed too, and happens while the refs still exist.
        graph.reset();
    }
    // Inverted rate, so time per transaction for insert plus erase: 50 ms an iteration would show
    // as 500 ns.
    state.counters["per_tx"] = benchmark::Counter(static_cast<double>(state.iterations() * GRAPH_TXS),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TxGraphInsertRemove)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapInsertRemove(benchmark::State& state)
{
    struct Value
    {
        FeeFrac feerate;
        uint64_t parent;
    };
    for (auto _ : state) {
        std::unordered_map<uint64_t, Value> map;
        for (uint64_t i = 0; i < GRAPH_TXS; ++i) {
            // A chain's first entry names itself as parent: 4 stores 4, 5 stores 4.
            map.emplace(i, Value{{static_cast<int64_t>(i % 1000), 400}, i % 4 != 0 ? i - 1 : i});
        }
        benchmark::DoNotOptimize(map.size());
        for (uint64_t i = 0; i < GRAPH_TXS; ++i)
            map.erase(i);
        benchmark::DoNotOptimize(map.size());
    }
    state.counters["per_tx"] = benchmark::Counter(static_cast<double>(state.iterations() * GRAPH_TXS),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_UnorderedMapInsertRemove)->Unit(benchmark::kMillisecond);

} // namespace
