#include <node/txgraph/txgraph.h>

#include <util/random/xoroshiro.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace {

// A Ref with a stable identity for the fallback order (smaller id first).
struct TestRef : TxGraph::Ref
{
    uint64_t id;
    explicit TestRef(uint64_t i) : id{i} {}
    TestRef(TestRef&& other) noexcept : TxGraph::Ref{std::move(other)}, id{other.id} {}
};

uint64_t Id(const TxGraph::Ref* ref) { return static_cast<const TestRef*>(ref)->id; }

int ById(const TxGraph::Ref& a, const TxGraph::Ref& b)
{
    const uint64_t x{Id(&a)}, y{Id(&b)};
    return (x > y) - (x < y);
}

std::vector<uint64_t> Ids(const std::vector<TxGraph::Ref*>& refs)
{
    std::vector<uint64_t> out;
    for (const auto* ref : refs)
        out.push_back(Id(ref));
    return out;
}

using Level = TxGraph::Level;

//! Keys that agree with ById: every key distinct, or most of them shared
//! by three ids so that the order itself still decides many ties.
uint64_t ExactKey(const TxGraph::Ref& ref) { return Id(&ref); }
uint64_t CoarseKey(const TxGraph::Ref& ref) { return Id(&ref) / 3; }

std::unique_ptr<TxGraph> MakeGraph(uint32_t count = 64, uint64_t size = 100000, uint64_t cost = 100000,
                                   RefOrderKey key = {})
{
    return CreateTxGraph(count, size, cost, ById, std::move(key));
}

TEST(TxGraph, EmptyGraph)
{
    auto graph{MakeGraph()};
    EXPECT_EQ(graph->MainMemoryUsage(), 0u);
    EXPECT_EQ(graph->CountTransactions(Level::MAIN), 0u);
    auto builder{graph->MakeBlockBuilder()};
    EXPECT_FALSE(builder->CurrentChunk().has_value());
    builder.reset();
    const auto worst{graph->GetWorstChunk()};
    EXPECT_TRUE(worst.first.empty());
    EXPECT_EQ(static_cast<const FeeFrac&>(worst.second), FeeFrac{});
    graph->CheckConsistency();
}

TEST(TxGraph, EmptyRefsAreAbsent)
{
    auto graph{MakeGraph()};
    TestRef empty{1};
    TestRef a{2};
    graph->InsertTransaction(a, {10, 10});
    EXPECT_FALSE(graph->Contains(empty, Level::MAIN));
    EXPECT_EQ(static_cast<const FeeFrac&>(graph->GetOwnFeerate(empty)), FeeFrac{});
    EXPECT_TRUE(graph->GetClusterOf(empty, Level::MAIN).empty());
    graph->EraseTransaction(empty);
    graph->InsertDependency(empty, a);
    graph->InsertDependency(a, a);
    EXPECT_EQ(graph->CountTransactions(Level::MAIN), 1u);
    EXPECT_EQ(graph->GetClusterOf(a, Level::MAIN).size(), 1u);
    // One chunk node (a tree node of 56 bytes, with the allocator's
    // overhead), one singleton, one entry.
    EXPECT_EQ(graph->MainMemoryUsage(), 80u + 72u + 88u);
    graph->CheckConsistency();
}

TEST(TxGraph, BlockBuilderOrderAndSkipping)
{
    auto graph{MakeGraph()};
    // Cluster 1: x (high) -> y (low child): chunks {x}, {y}.
    TestRef x{1}, y{2};
    graph->InsertTransaction(x, {100, 10});
    graph->InsertTransaction(y, {10, 10});
    graph->InsertDependency(x, y);
    // Two singletons of equal feerate and size, and a smaller one.
    TestRef s4{4}, s3{3}, small{5};
    graph->InsertTransaction(s4, {50, 10});
    graph->InsertTransaction(s3, {50, 10});
    graph->InsertTransaction(small, {25, 5});
    graph->CheckConsistency();

    std::vector<uint64_t> order;
    auto builder{graph->MakeBlockBuilder()};
    while (auto chunk{builder->CurrentChunk()}) {
        for (const auto* ref : chunk->first)
            order.push_back(Id(ref));
        builder->MarkIncluded();
    }
    // Equal feerate: smaller size first, then by fallback order.
    EXPECT_EQ(order, (std::vector<uint64_t>{1, 5, 3, 4, 2}));
    // While a builder lives, improving leaves main alone.
    EXPECT_TRUE(graph->ImproveLinearizations(1000));
    builder.reset();

    // Skipping x excludes y.
    order.clear();
    builder = graph->MakeBlockBuilder();
    while (auto chunk{builder->CurrentChunk()}) {
        const uint64_t first{Id(chunk->first.front())};
        order.push_back(first);
        if (first == 1) {
            builder->MarkSkipped();
        } else {
            builder->MarkIncluded();
        }
    }
    EXPECT_EQ(order, (std::vector<uint64_t>{1, 5, 3, 4}));
    builder.reset();
    graph->CheckConsistency();
}

TEST(TxGraph, WorstChunkListsDescendantsFirst)
{
    auto graph{MakeGraph()};
    TestRef a{1}, b{2}, c{3}, best{4};
    graph->InsertTransaction(a, {1, 10});
    graph->InsertTransaction(b, {1, 10});
    graph->InsertTransaction(c, {100, 10});
    graph->InsertTransaction(best, {1000, 10});
    graph->InsertDependency(a, b);
    graph->InsertDependency(b, c);
    const auto worst{graph->GetWorstChunk()};
    EXPECT_EQ(Ids(worst.first), (std::vector<uint64_t>{3, 2, 1}));
    EXPECT_EQ(static_cast<const FeeFrac&>(worst.second), (FeeFrac{102, 30}));
    EXPECT_EQ(static_cast<const FeeFrac&>(graph->GetChunkFeerate(a)), (FeeFrac{102, 30}));
    EXPECT_LT(graph->CompareMainOrder(best, a), 0);
    graph->CheckConsistency();
}

// Ties that only the last-resort order decides: unrelated transactions and
// parent-child pairs, all of one fee and size, inserted in shuffled order.
// A key function that agrees with the order must give the walk the order
// gives alone, whether its keys are all distinct or mostly shared.
TEST(TxGraph, OrderKeysKeepTheLastResortOrder)
{
    constexpr uint64_t SINGLES{60};
    constexpr uint64_t PAIRS{20};
    std::vector<uint64_t> ids(SINGLES + 2 * PAIRS);
    for (uint64_t i = 0; i < ids.size(); ++i) ids[i] = i;
    XoroshiroRng rng{7};
    for (size_t i = ids.size(); i > 1; --i) std::swap(ids[i - 1], ids[rng.randrange(i)]);

    std::vector<std::vector<uint64_t>> walks;
    for (RefOrderKey key : {RefOrderKey{}, RefOrderKey{ExactKey}, RefOrderKey{CoarseKey}}) {
        auto graph{MakeGraph(/*count=*/8, /*size=*/100000, /*cost=*/100000, std::move(key))};
        std::map<uint64_t, std::unique_ptr<TestRef>> refs;
        for (const uint64_t id : ids) {
            refs[id] = std::make_unique<TestRef>(id);
            graph->InsertTransaction(*refs[id], {100, 10});
        }
        for (uint64_t p = 0; p < PAIRS; ++p)
            graph->InsertDependency(*refs[SINGLES + 2 * p], *refs[SINGLES + 2 * p + 1]);
        graph->CheckConsistency();
        std::vector<uint64_t> walk;
        auto builder{graph->MakeBlockBuilder()};
        while (auto chunk{builder->CurrentChunk()}) {
            for (const auto* ref : chunk->first)
                walk.push_back(Id(ref));
            builder->MarkIncluded();
        }
        ASSERT_EQ(walk.size(), ids.size());
        walks.push_back(std::move(walk));
    }
    EXPECT_EQ(walks[1], walks[0]);
    EXPECT_EQ(walks[2], walks[0]);
    // The singletons come in the order's own sequence: smaller ids first.
    std::vector<uint64_t> singles;
    for (const uint64_t id : walks[0]) {
        if (id < SINGLES) singles.push_back(id);
    }
    EXPECT_TRUE(std::is_sorted(singles.begin(), singles.end()));
}

TEST(TxGraph, StagingSharesAndHidesMain)
{
    auto graph{MakeGraph()};
    TestRef a{1}, b{2};
    graph->InsertTransaction(a, {10, 10});
    graph->BeginStaging();
    graph->InsertTransaction(b, {20, 10});
    EXPECT_TRUE(graph->Contains(a, Level::UPPER));
    graph->EraseTransaction(a);
    EXPECT_FALSE(graph->Contains(a, Level::UPPER));
    EXPECT_TRUE(graph->Contains(a, Level::MAIN));
    EXPECT_FALSE(graph->Contains(b, Level::MAIN));
    const auto diagrams{graph->GetStagingDiagrams()};
    EXPECT_EQ(diagrams.first, (std::vector<FeeFrac>{{10, 10}}));
    EXPECT_EQ(diagrams.second, (std::vector<FeeFrac>{{20, 10}}));
    graph->CheckConsistency();
    graph->DiscardStaging();
    EXPECT_TRUE(graph->Contains(a, Level::MAIN));
    EXPECT_FALSE(graph->Contains(b, Level::UPPER));
    graph->CheckConsistency();

    graph->BeginStaging();
    graph->EraseTransaction(a);
    graph->AdoptStaging();
    EXPECT_FALSE(graph->Contains(a, Level::MAIN));
    EXPECT_EQ(graph->CountTransactions(Level::MAIN), 0u);
    graph->CheckConsistency();
}

TEST(TxGraph, OversizedGroupIsTrimmed)
{
    auto graph{MakeGraph(/*count=*/4, /*size=*/1000)};
    std::vector<std::unique_ptr<TestRef>> refs;
    for (uint64_t i = 0; i < 6; ++i) {
        refs.push_back(std::make_unique<TestRef>(i));
        graph->InsertTransaction(*refs.back(), {static_cast<int64_t>(100 - i), 10});
    }
    // Chains {0,1,2} and {3,4,5}, then one dependency joins them: 6 > 4.
    graph->InsertDependency(*refs[0], *refs[1]);
    graph->InsertDependency(*refs[1], *refs[2]);
    graph->InsertDependency(*refs[3], *refs[4]);
    graph->InsertDependency(*refs[4], *refs[5]);
    EXPECT_FALSE(graph->IsOversized(Level::MAIN));
    EXPECT_EQ(graph->GetClusterOf(*refs[0], Level::MAIN).size(), 3u);
    graph->InsertDependency(*refs[2], *refs[3]);
    EXPECT_TRUE(graph->IsOversized(Level::MAIN));
    graph->CheckConsistency();
    EXPECT_EQ(graph->GetClusterOf(*refs[0], Level::MAIN).size(), 3u);
    const auto removed{graph->TrimOversized()};
    // The greedy walk keeps 0..3 and drops the rest of the chain.
    EXPECT_EQ(Ids(removed), (std::vector<uint64_t>{4, 5}));
    EXPECT_FALSE(graph->IsOversized(Level::MAIN));
    EXPECT_EQ(graph->GetClusterOf(*refs[0], Level::MAIN).size(), 4u);
    graph->CheckConsistency();

    // A single transaction above the size limit.
    TestRef huge{99};
    graph->InsertTransaction(huge, {1, 1001});
    EXPECT_TRUE(graph->IsOversized(Level::MAIN));
    EXPECT_EQ(Ids(graph->TrimOversized()), (std::vector<uint64_t>{99}));
    EXPECT_FALSE(graph->IsOversized(Level::MAIN));
    graph->CheckConsistency();
}

TEST(TxGraph, DestroyingRefsCompactsEntries)
{
    auto graph{MakeGraph()};
    auto a{std::make_unique<TestRef>(1)};
    auto b{std::make_unique<TestRef>(2)};
    graph->InsertTransaction(*a, {1, 1});
    graph->InsertTransaction(*b, {2, 1});
    graph->InsertDependency(*a, *b);
    a.reset();
    EXPECT_EQ(graph->CountTransactions(Level::MAIN), 1u);
    EXPECT_EQ(graph->GetClusterOf(*b, Level::MAIN).size(), 1u);
    graph->CheckConsistency();
    // A moved Ref keeps its transaction.
    TestRef moved{std::move(*b)};
    EXPECT_TRUE(graph->Contains(moved, Level::MAIN));
    EXPECT_FALSE(graph->Contains(*b, Level::MAIN));
    graph->CheckConsistency();
    // Refs outliving the graph are detached.
    auto graph2{MakeGraph()};
    TestRef c{3};
    graph2->InsertTransaction(c, {1, 1});
    graph2.reset();
}

// The batch sort gives the order of pairwise CompareMainOrder, whole or for
// its first places only, over the main transactions in shuffled order.
void CheckSortByMainOrder(TxGraph& graph, const std::vector<std::unique_ptr<TestRef>>& refs, XoroshiroRng& rng)
{
    std::vector<const TxGraph::Ref*> present;
    for (const auto& ref : refs) {
        if (graph.Contains(*ref, Level::MAIN)) present.push_back(ref.get());
    }
    for (size_t i = present.size(); i > 1; --i)
        std::swap(present[i - 1], present[rng.randrange(i)]);
    std::vector<const TxGraph::Ref*> sorted{present};
    graph.SortByMainOrder(sorted, sorted.size());
    std::vector<const TxGraph::Ref*> expected{present};
    std::sort(expected.begin(), expected.end(),
              [&](const TxGraph::Ref* a, const TxGraph::Ref* b) { return graph.CompareMainOrder(*a, *b) < 0; });
    ASSERT_EQ(sorted, expected);
    const size_t count{present.empty() ? 0 : static_cast<size_t>(rng.randrange(present.size()))};
    std::vector<const TxGraph::Ref*> top{present};
    graph.SortByMainOrder(top, count);
    ASSERT_TRUE(std::equal(top.begin(), top.begin() + count, expected.begin()));
    std::sort(top.begin(), top.end());
    std::sort(present.begin(), present.end());
    ASSERT_EQ(top, present);
}

// Seeded random sequences of every operation, with the consistency check
// after each step and a few properties of the main order.
void RunRandomOperations(uint64_t seed, int steps, RefOrderKey key = {})
{
    XoroshiroRng rng{seed};
    auto graph{MakeGraph(/*count=*/1 + static_cast<uint32_t>(rng.randrange(10)),
                         /*size=*/200 + rng.randrange(800), /*cost=*/rng.randrange(3000), std::move(key))};
    std::vector<std::unique_ptr<TestRef>> refs;
    uint64_t next_id{0};
    const auto pick{[&]() -> TestRef* {
        if (refs.empty()) return nullptr;
        return refs[rng.randrange(refs.size())].get();
    }};
    for (int step = 0; step < steps; ++step) {
        const uint64_t op{rng.randrange(20)};
        TestRef* a{pick()};
        TestRef* b{pick()};
        if (op < 5 || refs.empty()) {
            refs.push_back(std::make_unique<TestRef>(next_id++));
            const int32_t size{rng.randrange(30) == 0 ? 2000 : 1 + static_cast<int32_t>(rng.randrange(100))};
            graph->InsertTransaction(*refs.back(), {static_cast<int64_t>(rng.randrange(1000)), size});
        } else if (op < 9) {
            // Older parent, newer child: no cycles.
            if (a != nullptr && b != nullptr && a != b) {
                if (a->id > b->id) std::swap(a, b);
                graph->InsertDependency(*a, *b);
            }
        } else if (op == 9) {
            graph->EraseTransaction(*a);
        } else if (op == 10) {
            graph->UpdateTransactionFee(*a, static_cast<int64_t>(rng.randrange(1000)));
        } else if (op == 11) {
            if (!graph->HasStaging()) graph->BeginStaging();
        } else if (op == 12) {
            if (graph->HasStaging()) {
                if (rng.randbool()) {
                    graph->AdoptStaging();
                } else {
                    graph->DiscardStaging();
                }
            }
        } else if (op == 13) {
            const auto removed{graph->TrimOversized()};
            ASSERT_FALSE(graph->IsOversized(Level::UPPER));
            for (const auto* ref : removed) {
                ASSERT_FALSE(graph->Contains(*ref, Level::UPPER));
            }
        } else if (op == 14) {
            // Move a Ref to a new place.
            const size_t i{rng.randrange(refs.size())};
            refs[i] = std::make_unique<TestRef>(std::move(*refs[i]));
        } else if (op == 15) {
            refs.erase(refs.begin() + rng.randrange(refs.size()));
        } else if (op == 16) {
            graph->ImproveLinearizations(rng.randrange(5000));
        } else if (op == 17) {
            const Level level{rng.randbool() ? Level::MAIN : Level::UPPER};
            if (!graph->IsOversized(level) && graph->Contains(*a, level)) {
                const auto cluster{graph->GetClusterOf(*a, level)};
                const auto anc{graph->GetAncestorsOf(*a, level)};
                const auto desc{graph->GetDescendantsOf(*a, level)};
                ASSERT_TRUE(std::find(anc.begin(), anc.end(), a) != anc.end());
                ASSERT_TRUE(std::find(desc.begin(), desc.end(), a) != desc.end());
                for (const auto* r : anc) {
                    ASSERT_TRUE(std::find(cluster.begin(), cluster.end(), r) != cluster.end());
                }
                ASSERT_EQ(graph->CountClusters({a}, level), 1u);
            }
        } else if (op == 18 && !graph->IsOversized(Level::MAIN)) {
            // The builder offers every main transaction once, parents
            // first, in non-increasing chunk feerate.
            const uint32_t count{graph->CountTransactions(Level::MAIN)};
            auto builder{graph->MakeBlockBuilder()};
            std::set<const TxGraph::Ref*> seen;
            std::optional<FeeFrac> last;
            while (auto chunk{builder->CurrentChunk()}) {
                if (last) {
                    ASSERT_TRUE((ByRatio{*last} >= ByRatio{chunk->second}));
                }
                last = chunk->second;
                for (const auto* ref : chunk->first) {
                    for (const auto* anc : graph->GetAncestorsOf(*ref, Level::MAIN)) {
                        ASSERT_TRUE(anc == ref || seen.contains(anc));
                    }
                    ASSERT_TRUE(seen.insert(ref).second);
                }
                builder->MarkIncluded();
            }
            ASSERT_EQ(seen.size(), count);
            builder.reset();
            CheckSortByMainOrder(*graph, refs, rng);
        } else if (op == 19) {
            if (!graph->IsOversized(Level::MAIN)) {
                const auto worst{graph->GetWorstChunk()};
                ASSERT_EQ(worst.first.empty(), graph->CountTransactions(Level::MAIN) == 0);
            }
            graph->MainMemoryUsage();
        }
        graph->CheckConsistency();
    }
    // Everything can be improved to optimal once nothing is oversized.
    graph->TrimOversized();
    if (graph->HasStaging()) graph->AdoptStaging();
    graph->TrimOversized();
    EXPECT_TRUE(graph->ImproveLinearizations(100'000'000));
    graph->CheckConsistency();
}

// The chunk index is ordered when its nodes go in; walking it through the
// block builder must give exactly the order of pairwise CompareMainOrder on
// the entries as they are now, however the graph got there.
void CheckBuilderFollowsMainOrder(TxGraph& graph, const std::vector<std::unique_ptr<TestRef>>& refs)
{
    std::vector<const TxGraph::Ref*> expected;
    for (const auto& ref : refs) {
        if (graph.Contains(*ref, Level::MAIN)) expected.push_back(ref.get());
    }
    std::sort(expected.begin(), expected.end(),
              [&](const TxGraph::Ref* a, const TxGraph::Ref* b) { return graph.CompareMainOrder(*a, *b) < 0; });
    std::vector<const TxGraph::Ref*> walked;
    auto builder{graph.MakeBlockBuilder()};
    while (auto chunk{builder->CurrentChunk()}) {
        walked.insert(walked.end(), chunk->first.begin(), chunk->first.end());
        builder->MarkIncluded();
    }
    ASSERT_EQ(walked, expected);
}

// Random graphs with few distinct fees and sizes, so that most comparisons
// in the chunk index tie on the feerate and the prefix size and are decided
// by the cluster, the linearization position or the fallback order; each
// case changes the graph through every kind of operation between checks.
TEST(TxGraph, ChunkIndexFollowsMainOrderOnTies)
{
    struct Case
    {
        uint64_t seed;
        uint64_t fees;
        uint64_t sizes;
        int steps;
    };
    for (const Case& c : {Case{1, 1, 1, 300}, Case{2, 2, 1, 400}, Case{3, 3, 2, 400}, Case{4, 6, 3, 600},
                          Case{5, 50, 1, 600}}) {
        SCOPED_TRACE(c.seed);
        XoroshiroRng rng{c.seed};
        auto graph{MakeGraph(/*count=*/8)};
        std::vector<std::unique_ptr<TestRef>> refs;
        uint64_t next_id{0};
        for (int step = 0; step < c.steps; ++step) {
            const uint64_t op{rng.randrange(12)};
            TestRef* a{refs.empty() ? nullptr : refs[rng.randrange(refs.size())].get()};
            TestRef* b{refs.empty() ? nullptr : refs[rng.randrange(refs.size())].get()};
            const auto fee{[&] { return static_cast<int64_t>(10 * rng.randrange(c.fees)); }};
            if (op < 4 || a == nullptr) {
                refs.push_back(std::make_unique<TestRef>(next_id++));
                graph->InsertTransaction(*refs.back(),
                                         {fee(), 10 * (1 + static_cast<int32_t>(rng.randrange(c.sizes)))});
            } else if (op < 7) {
                if (a != b) {
                    if (a->id > b->id) std::swap(a, b);
                    graph->InsertDependency(*a, *b);
                }
            } else if (op == 7) {
                graph->EraseTransaction(*a);
            } else if (op == 8) {
                graph->UpdateTransactionFee(*a, fee());
            } else if (op == 9) {
                if (graph->HasStaging()) {
                    graph->AdoptStaging();
                } else {
                    graph->BeginStaging();
                }
            } else if (op == 10) {
                graph->TrimOversized();
            } else {
                graph->ImproveLinearizations(rng.randrange(2000));
            }
            graph->CheckConsistency();
            if (step % 5 == 0 && !graph->IsOversized(Level::MAIN)) {
                ASSERT_NO_FATAL_FAILURE(CheckBuilderFollowsMainOrder(*graph, refs));
            }
        }
    }
}

TEST(TxGraph, RandomOperationsSeedA) { RunRandomOperations(1, 2000); }
TEST(TxGraph, RandomOperationsSeedB) { RunRandomOperations(2, 2000); }
TEST(TxGraph, RandomOperationsWithOrderKeys)
{
    RunRandomOperations(3, 2000, ExactKey);
    RunRandomOperations(4, 2000, CoarseKey);
}
TEST(TxGraph, RandomOperationsManySeeds)
{
    for (uint64_t seed = 10; seed < 60; ++seed)
        RunRandomOperations(seed, 300);
}

} // namespace
