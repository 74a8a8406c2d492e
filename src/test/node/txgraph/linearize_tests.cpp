/*
 * Tests Linearize, which turns a dependency graph, a cost budget, a seed and a fallback order into
 * a topological order, an optimality flag and the cost spent. Small graphs fix exact costs and
 * orders. Random graphs check that a limited budget still gives a valid and repeatable order, and
 * that a large one gives an order whose chunk diagram passes an oracle over closed subsets. The
 * last test feeds that oracle a bad order to show that it can reject one.
 */
#include <node/txgraph/linearize.h>

#include <test/fixtures/depgraph_builders.h>
#include <util/random/xoroshiro.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

namespace {

using test_depgraph::DiagramCoversAllClosedSets;
using test_depgraph::RandomDepGraph;

// Returns -1, 0 or 1 from two comparisons, so there is no difference of positions that could wrap
// around.
int ByPosition(ClusterPosition a, ClusterPosition b) { return (a > b) - (a < b); }

const PositionOrder POSITION_ORDER{ByPosition};
// Still a finite budget, but far above what the small graphs here cost, so the tests that use it
// can demand an optimal result.
constexpr uint64_t UNLIMITED{1'000'000'000};

TEST(Linearize, EmptyCluster)
{
    const DepGraph graph;
    EXPECT_EQ(Linearize(graph, 0, 1, POSITION_ORDER), (LinearizationResult{{}, false, 0}));
    // The budget must exceed the cost, not just meet it: 4 is fully spent and reported as not
    // optimal, while 5 leaves room and is.
    EXPECT_EQ(Linearize(graph, 4, 1, POSITION_ORDER), (LinearizationResult{{}, false, 4}));
    EXPECT_EQ(Linearize(graph, 5, 1, POSITION_ORDER), (LinearizationResult{{}, true, 4}));
}

TEST(Linearize, SingleTransactionCosts)
{
    DepGraph graph;
    const auto t{graph.AddTransaction({5, 10})};
    const std::vector<ClusterPosition> only{t};
    // Construction 87 and 48 for making it topological.
    EXPECT_EQ(Linearize(graph, 0, 3, POSITION_ORDER), (LinearizationResult{only, false, 135}));
    // A phase begins only while the cost so far is below the budget, and here it then runs to its
    // end. A budget of 135 stops at 135, but 136 lets the whole optimisation run and ends at 170,
    // above the budget. A valid order comes back in each case, even for budget 0.
    EXPECT_EQ(Linearize(graph, 135, 3, POSITION_ORDER), (LinearizationResult{only, false, 135}));
    // Optimisation adds 13 + 5 + 17.
    EXPECT_EQ(Linearize(graph, 136, 3, POSITION_ORDER), (LinearizationResult{only, false, 170}));
    EXPECT_EQ(Linearize(graph, 170, 3, POSITION_ORDER), (LinearizationResult{only, false, 170}));
    // Minimisation adds 18 + 22.
    EXPECT_EQ(Linearize(graph, 171, 3, POSITION_ORDER), (LinearizationResult{only, false, 210}));
    EXPECT_EQ(Linearize(graph, 210, 3, POSITION_ORDER), (LinearizationResult{only, false, 210}));
    // All the work is done at 210 already, but the result counts as optimal only with a budget of
    // at least 211.
    EXPECT_EQ(Linearize(graph, 211, 3, POSITION_ORDER), (LinearizationResult{only, true, 210}));
}

TEST(Linearize, ChainOfTwoCosts)
{
    // Parent of lower feerate than its child: one chunk. Construction 178,
    // optimisation 43, minimisation 51; making it topological costs 125 or
    // 153 depending on the random queue order and direction (one merge of 29
    // with 2 or 3 queue pops).
    DepGraph graph;
    const auto p{graph.AddTransaction({1, 10})};
    const auto c{graph.AddTransaction({100, 10})};
    graph.AddDependencies(SetType::Singleton(p), c);
    std::set<uint64_t> costs;
    // The seed may change the path and so the cost, but not the order, as p has to precede c.
    for (uint64_t seed = 0; seed < 32; ++seed) {
        const auto result{Linearize(graph, UNLIMITED, seed, POSITION_ORDER)};
        EXPECT_EQ(result.linearization, (std::vector<ClusterPosition>{p, c}));
        EXPECT_TRUE(result.optimal);
        costs.insert(result.cost);
    }
    // The totals are 178 + 125 + 43 + 51 = 397 and 178 + 153 + 43 + 51 = 425. Comparing whole sets
    // requires that both occur among the 32 seeds and that no other cost does.
    EXPECT_EQ(costs, (std::set<uint64_t>{397, 425}));
}

TEST(Linearize, ParentAndChildChunks)
{
    struct Case
    {
        int64_t parent_fee;
        size_t chunks;
    };
    // The order is the same in all three cases; the parent's fee only decides the chunks. At 1 the
    // child's 50 is higher and pulls the parent into one chunk; at 100 the parent stands alone; at
    // 50 the feerates tie, which does not merge.
    for (const Case& tc : {Case{1, 1}, Case{100, 2}, Case{50, 2}}) {
        DepGraph graph;
        const auto p{graph.AddTransaction({tc.parent_fee, 10})};
        const auto c{graph.AddTransaction({50, 10})};
        graph.AddDependencies(SetType::Singleton(p), c);
        for (uint64_t seed = 0; seed < 8; ++seed) {
            const auto result{Linearize(graph, UNLIMITED, seed, POSITION_ORDER)};
            EXPECT_EQ(result.linearization, (std::vector<ClusterPosition>{p, c}));
            EXPECT_EQ(ChunkLinearizationInfo(graph, result.linearization).size(), tc.chunks) << tc.parent_fee;
            EXPECT_TRUE(result.optimal);
        }
    }
}

TEST(Linearize, TiesFollowSizeThenFallbackOrder)
{
    DepGraph graph;
    const auto a{graph.AddTransaction({10, 10})};
    const auto b{graph.AddTransaction({10, 10})};
    const auto small{graph.AddTransaction({5, 5})};
    // Swapping the arguments reverses only a and b. The small transaction stays first, because
    // size is compared before the fallback order is asked.
    const PositionOrder reversed{[](ClusterPosition x, ClusterPosition y) { return ByPosition(y, x); }};
    for (uint64_t seed = 0; seed < 8; ++seed) {
        EXPECT_EQ(Linearize(graph, UNLIMITED, seed, POSITION_ORDER).linearization,
                  (std::vector<ClusterPosition>{small, a, b}));
        EXPECT_EQ(Linearize(graph, UNLIMITED, seed, reversed).linearization,
                  (std::vector<ClusterPosition>{small, b, a}));
    }
}

TEST(Linearize, TopologicalWhateverTheBudget)
{
    XoroshiroRng rng{77};
    for (int round = 0; round < 400; ++round) {
        // Goes up to 64 transactions, the most a DepGraph can hold.
        const unsigned count{1 + static_cast<unsigned>(rng.randrange(64))};
        const DepGraph graph{RandomDepGraph(rng, count, 1 + static_cast<unsigned>(rng.randrange(16)), 20)};
        const uint64_t budget{rng.randrange(20000)};
        const uint64_t seed{rng.rand64()};
        const auto result{Linearize(graph, budget, seed, POSITION_ORDER)};
        ASSERT_TRUE(IsTopological(graph, result.linearization));
        // Equal inputs must give an equal result, cost and flag included; the seed is the only
        // source of randomness.
        ASSERT_EQ(result, Linearize(graph, budget, seed, POSITION_ORDER));
        // Starting from a (possibly non-topological) old order.
        std::vector<ClusterPosition> old{result.linearization};
        std::reverse(old.begin(), old.end());
        // Reversing puts children before their parents wherever there is a dependency. The last
        // argument is false for such an input, while the optimality check below passes true with
        // an order known to be topological.
        const auto from_old{Linearize(graph, budget, seed, POSITION_ORDER, old, false)};
        ASSERT_TRUE(IsTopological(graph, from_old.linearization));
        // Even a single transaction has a cost above 0, so a zero budget can never end as optimal.
        if (budget == 0) {
            ASSERT_FALSE(result.optimal);
        }
    }
}

// The oracle: the diagram must lie above every closed subset's point.
void CheckOptimalAgainstOracle(uint64_t seed, int rounds)
{
    XoroshiroRng rng{seed};
    for (int round = 0; round < rounds; ++round) {
        // With 16 transactions at most there are no more than 65,536 subsets for the oracle to
        // cover.
        const unsigned count{1 + static_cast<unsigned>(rng.randrange(16))};
        // Small fee ranges give many equal feerates, the hard case for
        // minimisation and tie-breaking.
        const int64_t max_fee{rng.randbool() ? 8 : 1000};
        const DepGraph graph{
            RandomDepGraph(rng, count, 1 + static_cast<unsigned>(rng.randrange(6)), max_fee, 8)};
        const uint64_t lin_seed{rng.rand64()};
        const auto result{Linearize(graph, UNLIMITED, lin_seed, POSITION_ORDER)};
        // Checked first, since the oracle's verdict is only owed by a run that claims to have
        // finished.
        ASSERT_TRUE(result.optimal);
        ASSERT_TRUE(IsTopological(graph, result.linearization));
        const auto chunks{ChunkLinearizationInfo(graph, result.linearization)};
        ASSERT_TRUE(DiagramCoversAllClosedSets(graph, chunks)) << "seed " << seed << " round " << round;
        // Refinement keeps an optimal order optimal.
        std::vector<ClusterPosition> refined{result.linearization};
        RefineLinearization(graph, refined);
        ASSERT_TRUE(DiagramCoversAllClosedSets(graph, ChunkLinearizationInfo(graph, refined)));
        // Starting from the optimum gives an optimum again.
        const auto again{
            Linearize(graph, UNLIMITED, lin_seed + 1, POSITION_ORDER, result.linearization, true)};
        // Another seed may settle on a different order, so the diagram is tested against the
        // oracle and the orders are not compared.
        ASSERT_TRUE(DiagramCoversAllClosedSets(graph, ChunkLinearizationInfo(graph, again.linearization)));
    }
}

// The seeds are fixed, so the seed and round printed on failure are enough to reproduce a case.
TEST(Linearize, ReachesTheOptimumSeedA) { CheckOptimalAgainstOracle(1, 1000); }
TEST(Linearize, ReachesTheOptimumSeedB) { CheckOptimalAgainstOracle(2, 1000); }
TEST(Linearize, ReachesTheOptimumSeedC) { CheckOptimalAgainstOracle(3, 1000); }

TEST(Linearize, EqualFeerateChunksAreSplit)
{
    // A parent and a child of equal feerate are merged while making the
    // state topological and split again by minimisation.
    DepGraph graph;
    const auto a{graph.AddTransaction({10, 10})};
    const auto b{graph.AddTransaction({10, 10})};
    graph.AddDependencies(SetType::Singleton(a), b);
    for (uint64_t seed = 0; seed < 16; ++seed) {
        const auto result{Linearize(graph, UNLIMITED, seed, POSITION_ORDER)};
        EXPECT_EQ(result.linearization, (std::vector<ClusterPosition>{a, b}));
        EXPECT_EQ(ChunkLinearizationInfo(graph, result.linearization).size(), 2u);
    }
}

TEST(Linearize, SaturatedFeesStayTopological)
{
    DepGraph graph;
    // Two such fees cannot be added in 64 bits, so any chunk holding both a and b depends on the
    // sum being clamped.
    const int64_t max{std::numeric_limits<int64_t>::max()};
    const auto a{graph.AddTransaction({max, 10})};
    const auto b{graph.AddTransaction({max, 10})};
    const auto c{graph.AddTransaction({1, 10})};
    // The cheap c is the parent of both, so it must come first and is then absorbed by its
    // children.
    graph.AddDependencies(SetType::Singleton(c), a);
    graph.AddDependencies(SetType::Singleton(c), b);
    const auto result{Linearize(graph, UNLIMITED, 9, POSITION_ORDER)};
    EXPECT_TRUE(IsTopological(graph, result.linearization));
    // c with the first child gives 1 + max, clamped to max over size 20. The second child, max
    // over 10, is still higher and joins, leaving one chunk with fee max and size 30.
    EXPECT_EQ(ChunkLinearization(graph, result.linearization).front().fee, max);
}

} // namespace

namespace {

TEST(Linearize, OracleRejectsAWorseOrder)
{
    // Two independent transactions in the wrong order: the closed set of
    // the better one alone lies above that diagram.
    DepGraph graph;
    const auto low{graph.AddTransaction({1, 10})};
    const auto high{graph.AddTransaction({90, 10})};
    const std::vector<ClusterPosition> worse{low, high};
    const std::vector<ClusterPosition> better{high, low};
    // Worse-first merges into one chunk of {91, 20}, whose diagram reaches only 45.5 at size 10,
    // while the closed set holding just high reaches 90 there.
    EXPECT_FALSE(DiagramCoversAllClosedSets(graph, ChunkLinearizationInfo(graph, worse)));
    // Better-first keeps two chunks and passes through 90 at size 10 and 91 at size 20, so no
    // closed set lies above it.
    EXPECT_TRUE(DiagramCoversAllClosedSets(graph, ChunkLinearizationInfo(graph, better)));
}

} // namespace
