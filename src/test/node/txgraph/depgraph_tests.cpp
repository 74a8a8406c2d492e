/*
 * Checks the dependency graph of a transaction cluster, the chunking of a linearization by
 * feerate, and the refinement pass that improves an order. Positions returned by AddTransaction
 * tie these together: they index the ancestor and descendant sets, and a linearization is a list
 * of them that chunking folds into sets with summed fee and size. Small graphs pin down exact
 * results. Random rounds with fixed seeds compare with a closure computed separately, or with the
 * feerate diagram before refinement.
 */
#include <node/txgraph/depgraph.h>

#include <test/fixtures/depgraph_builders.h>
#include <util/fees/feerate_diagram.h>
#include <util/random/xoroshiro.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace {

using test_depgraph::RandomDepGraph;

SetType Set(std::initializer_list<unsigned> members)
{
    SetType ret;
    for (const unsigned m : members)
        ret.Set(m);
    return ret;
}

// Ancestor sets recomputed from scratch from a list of direct edges.
std::vector<SetType> ClosureOf(unsigned count, const std::vector<std::pair<unsigned, unsigned>>& edges)
{
    // Each set starts with its own position, because DepGraph also counts a transaction among its
    // own ancestors.
    std::vector<SetType> anc(count);
    for (unsigned i = 0; i < count; ++i)
        anc[i].Set(i);
    bool changed{true};
    // One pass can miss ancestors, as the edges come in any order. With edges (1,2), (0,1) the
    // first pass gives 2 only {1,2}, the second adds 0, and the third finds no change and stops.
    // Sets only grow, so the loop ends.
    while (changed) {
        changed = false;
        for (const auto& [p, c] : edges) {
            const SetType before{anc[c]};
            anc[c] |= anc[p];
            changed |= anc[c] != before;
        }
    }
    return anc;
}

TEST(DepGraph, AddTransactionFillsTheLowestHole)
{
    DepGraph graph;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(graph.AddTransaction({i, 1}), static_cast<ClusterPosition>(i));
    graph.AddDependencies(Set({0}), 2);
    // Removal must also take 2 out of the descendants of 0, checked below.
    graph.RemoveTransactions(Set({2}));
    EXPECT_EQ(graph.Positions(), Set({0, 1, 3}));
    // The range is one past the highest position in use, so a hole in the middle leaves it at 4.
    EXPECT_EQ(graph.PositionRange(), 4u);
    EXPECT_EQ(graph.Descendants(0), Set({0}));
    EXPECT_EQ(graph.AddTransaction({7, 2}), 2u);
    EXPECT_EQ(graph.PositionRange(), 4u);
    EXPECT_EQ(graph.FeeRate(2), (FeeFrac{7, 2}));
    // The newcomer in a reused position must not inherit parent 0 from the transaction that was
    // there before.
    EXPECT_EQ(graph.Ancestors(2), Set({2}));

    DepGraph full;
    for (int i = 0; i < 3; ++i)
        full.AddTransaction({i, 1});
    // With no hole to fill, the next position is the end of the range.
    EXPECT_EQ(full.AddTransaction({1, 1}), 3u);
    EXPECT_EQ(full.PositionRange(), 4u);
}

TEST(DepGraph, RemovingTheLastPositionsShrinksTheRange)
{
    DepGraph graph;
    for (int i = 0; i < 5; ++i)
        graph.AddTransaction({i, 1});
    // With 2, 3 and 4 gone the highest position in use is 1, so the range drops to 2 instead of
    // keeping trailing holes.
    graph.RemoveTransactions(Set({2, 3, 4}));
    EXPECT_EQ(graph.PositionRange(), 2u);
    EXPECT_EQ(graph.TxCount(), 2u);
}

TEST(DepGraphDeathTest, SixtyFifthTransactionIsRefused)
{
    DepGraph graph;
    // Fills positions 0 to 63, all that a set can hold; one more trips the assertion whose text
    // the death test matches.
    for (int i = 0; i < 64; ++i)
        graph.AddTransaction({1, 1});
    EXPECT_DEATH(graph.AddTransaction({1, 1}), "pos < SetType::Size");
}

TEST(DepGraph, DependenciesStayTransitivelyClosed)
{
    XoroshiroRng rng{11};
    for (int round = 0; round < 200; ++round) {
        const unsigned count{1 + static_cast<unsigned>(rng.randrange(20))};
        DepGraph graph;
        for (unsigned i = 0; i < count; ++i)
            graph.AddTransaction({1, 1});
        std::vector<std::pair<unsigned, unsigned>> edges;
        for (int e = 0; e < 30; ++e) {
            // Edges from lower to higher positions keep the graph acyclic.
            const unsigned a{static_cast<unsigned>(rng.randrange(count))};
            const unsigned b{static_cast<unsigned>(rng.randrange(count))};
            // Equal draws would make a transaction its own parent. With a count of 1 every draw is
            // skipped, and the closure is just the transaction itself.
            if (a == b) continue;
            const unsigned p{std::min(a, b)}, c{std::max(a, b)};
            edges.emplace_back(p, c);
            // Edges are added one by one in random order, and may be repeated or already implied,
            // so each call has to carry the ancestors of p on to the descendants of c.
            graph.AddDependencies(Set({p}), c);
        }
        const auto anc{ClosureOf(count, edges)};
        for (unsigned i = 0; i < count; ++i) {
            ASSERT_EQ(graph.Ancestors(i), anc[i]);
            // Descendants must mirror ancestors exactly: j has i as a descendant just when i has j
            // as an ancestor.
            for (unsigned j = 0; j < count; ++j)
                ASSERT_EQ(graph.Descendants(j)[i], anc[i][j]);
        }
        ASSERT_TRUE(graph.IsAcyclic());
    }
}

TEST(DepGraph, ReducedParentsDropImpliedOnes)
{
    DepGraph graph;
    const auto a{graph.AddTransaction({1, 1})};
    const auto b{graph.AddTransaction({1, 1})};
    const auto c{graph.AddTransaction({1, 1})};
    graph.AddDependencies(Set({a}), b);
    // Naming a as a parent of c is redundant, since b already brings it in. ReducedParents
    // therefore reports b alone.
    graph.AddDependencies(Set({a, b}), c);
    EXPECT_EQ(graph.Ancestors(c), Set({a, b, c}));
    EXPECT_EQ(graph.ReducedParents(c), Set({b}));
    EXPECT_EQ(graph.ReducedParents(a), SetType{});
}

TEST(DepGraph, ConnectivityAndCycles)
{
    DepGraph graph;
    for (int i = 0; i < 4; ++i)
        graph.AddTransaction({1, 1});
    graph.AddDependencies(Set({0}), 2);
    // The component returned is that of the lowest position in the given set, here 0.
    EXPECT_EQ(graph.FindConnectedComponent(graph.Positions()), Set({0, 2}));
    // Links count only inside the given set: 0 is left out, so the search starts at 1, which has
    // no neighbour.
    EXPECT_EQ(graph.FindConnectedComponent(Set({1, 2, 3})), Set({1}));
    EXPECT_FALSE(graph.IsConnected(graph.Positions()));
    EXPECT_TRUE(graph.IsConnected(Set({0, 2})));
    EXPECT_TRUE(graph.IsAcyclic());
    // Closes the loop 0 to 2 to 0. The call accepts it, so a caller that needs an acyclic graph
    // has to ask IsAcyclic.
    graph.AddDependencies(Set({2}), 0);
    EXPECT_FALSE(graph.IsAcyclic());
}

TEST(Chunking, EqualFeeratesNeverMerge)
{
    DepGraph graph;
    const auto a{graph.AddTransaction({10, 10})};
    const auto b{graph.AddTransaction({5, 5})};
    // Fee 0 and size 0 tie with anything under cross-multiplication: against {10, 10} both
    // products are 0, so neither side is strictly higher and no merge happens.
    const auto c{graph.AddTransaction({0, 0})};
    const std::vector<ClusterPosition> lin{a, b, c};
    const auto chunks{ChunkLinearizationInfo(graph, lin)};
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0], (SetInfo{Set({a}), {10, 10}}));
    EXPECT_EQ(ChunkLinearization(graph, lin), (std::vector<FeeFrac>{{10, 10}, {5, 5}, {0, 0}}));

    // An empty transaction first is not merged into by a higher feerate.
    const std::vector<ClusterPosition> lin2{c, a};
    EXPECT_EQ(ChunkLinearization(graph, lin2), (std::vector<FeeFrac>{{0, 0}, {10, 10}}));
}

TEST(Chunking, HigherFeerateAbsorbsEarlierChunks)
{
    DepGraph graph;
    const auto a{graph.AddTransaction({1, 10})};
    const auto b{graph.AddTransaction({3, 10})};
    const auto c{graph.AddTransaction({100, 10})};
    const std::vector<ClusterPosition> lin{a, b, c};
    // b at 3/10 beats a at 1/10 and they become {4, 20}; c at 100/10 beats that, giving {104, 30}.
    // Each new transaction keeps merging backwards while its chunk is strictly higher than the one
    // before.
    const auto chunks{ChunkLinearizationInfo(graph, lin)};
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], (SetInfo{Set({a, b, c}), {104, 30}}));
    EXPECT_EQ(ChunkLinearization(graph, std::vector<ClusterPosition>{a, b}), (std::vector<FeeFrac>{{4, 20}}));
}

TEST(Chunking, FeerateComparisonIsExact)
{
    // Cross products near 2^92: no 64-bit overflow, no rounding.
    const FeeFrac a{int64_t{1} << 62, int32_t{1} << 30};
    // Cross-multiplied, b's side is larger by 2^62 - 2^30, although both its fee and its size are
    // smaller than a's.
    const FeeFrac b{(int64_t{1} << 62) - 1, (int32_t{1} << 30) - 1};
    // b's ratio is (2^62 - 1) / (2^30 - 1) > 2^32 = a's ratio.
    EXPECT_TRUE(HigherFeerate(b, a));
    EXPECT_FALSE(HigherFeerate(a, b));
    // ByRatio looks at the ratio alone, so 2^62 over 2^30 equals 2^32 over 1 despite the different
    // sizes.
    EXPECT_TRUE((ByRatio{a} == ByRatio{FeeFrac{int64_t{1} << 32, 1}}));
}

TEST(Refine, SmallCases)
{
    DepGraph graph;
    const auto p{graph.AddTransaction({1, 10})};
    const auto c{graph.AddTransaction({50, 10})};
    const auto x{graph.AddTransaction({2, 10})};
    graph.AddDependencies(Set({p}), c);

    std::vector<ClusterPosition> none;
    RefineLinearization(graph, none);
    EXPECT_TRUE(none.empty());
    std::vector<ClusterPosition> one{x};
    RefineLinearization(graph, one);
    EXPECT_EQ(one, (std::vector<ClusterPosition>{x}));

    DepGraph pair;
    const auto pp{pair.AddTransaction({1, 10})};
    const auto pc{pair.AddTransaction({50, 10})};
    pair.AddDependencies(Set({pp}), pc);
    // The child pays far more, but it can never move ahead of its parent, so the order has to
    // stay.
    std::vector<ClusterPosition> dependent{pp, pc};
    RefineLinearization(pair, dependent);
    EXPECT_EQ(dependent, (std::vector<ClusterPosition>{pp, pc}));

    DepGraph free;
    const auto fx{free.AddTransaction({1, 10})};
    const auto fy{free.AddTransaction({50, 10})};
    std::vector<ClusterPosition> independent{fx, fy};
    RefineLinearization(free, independent);
    EXPECT_EQ(independent, (std::vector<ClusterPosition>{fy, fx}));

    // The merged pair (51 per 20) overtakes x (2 per 10).
    std::vector<ClusterPosition> three{x, p, c};
    // On its own p, at 1 per 10, could not pass x; it moves only because c pulls it along.
    RefineLinearization(graph, three);
    EXPECT_EQ(three, (std::vector<ClusterPosition>{p, c, x}));
}

TEST(Refine, NeverWorseAndStaysTopological)
{
    XoroshiroRng rng{5};
    for (int round = 0; round < 1500; ++round) {
        const unsigned count{1 + static_cast<unsigned>(rng.randrange(40))};
        const DepGraph graph{RandomDepGraph(rng, count, 1 + static_cast<unsigned>(rng.randrange(8)))};
        // A random topological order: repeatedly take a random ready one.
        std::vector<ClusterPosition> lin;
        SetType done;
        while (lin.size() < count) {
            std::vector<ClusterPosition> ready;
            for (const unsigned pos : graph.Positions() - done) {
                SetType anc{graph.Ancestors(pos)};
                // A position is its own ancestor; left in, it would keep every transaction from
                // ever being ready.
                anc.Reset(pos);
                if (done.IsSupersetOf(anc)) ready.push_back(pos);
            }
            // In an acyclic graph some unplaced transaction always has all its ancestors done, so
            // ready is not empty here.
            const ClusterPosition pick{ready[rng.randrange(ready.size())]};
            lin.push_back(pick);
            done.Set(pick);
        }
        std::vector<ClusterPosition> refined{lin};
        RefineLinearization(graph, refined);
        ASSERT_TRUE(IsTopological(graph, refined));
        const auto before{ChunkLinearization(graph, lin)};
        const auto after{ChunkLinearization(graph, refined)};
        // Equality is allowed, since the random order may already be as good as refinement can
        // make it.
        ASSERT_TRUE(CompareFeerateDiagrams(after, before) >= 0);
        // Refining a refined order again never loses what was gained.
        std::vector<ClusterPosition> again{refined};
        RefineLinearization(graph, again);
        ASSERT_TRUE(CompareFeerateDiagrams(ChunkLinearization(graph, again), after) >= 0);
    }
}

} // namespace
