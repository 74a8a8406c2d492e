// Linearization of one cluster by a randomised spanning-forest search.
//
// The search keeps every chunk as a tree of active dependencies, merges
// chunks along dependencies and splits them where a part has a higher
// feerate, choosing among equal candidates with a seeded generator. Its work
// is counted in abstract cost units so that callers can bound it; given a
// large enough budget it ends with an optimal linearization whose chunks are
// as small as possible.
#ifndef ZARNOCK_NODE_TXGRAPH_LINEARIZE_H
#define ZARNOCK_NODE_TXGRAPH_LINEARIZE_H

#include <node/txgraph/depgraph.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

/// A strong order of two positions of one cluster: negative when the first
/// ranks lower (goes first among otherwise equal choices), positive when it
/// ranks higher, zero only for the same position.
using PositionOrder = std::function<int(ClusterPosition, ClusterPosition)>;

struct LinearizationResult
{
    /// Every used position once, each after its ancestors.
    std::vector<ClusterPosition> linearization;
    /// True only when the search finished every phase within the budget.
    bool optimal{false};
    /// The cost units spent.
    uint64_t cost{0};

    friend bool operator==(const LinearizationResult&, const LinearizationResult&) = default;
};

/// Linearizes `depgraph` (at most 64 transactions, acyclic) with at most
/// about `max_cost` cost units. The search starts from `old_linearization`
/// when it is not empty (a list of every used position once; pass
/// `is_topological` false when its order may break dependencies), and from
/// single-transaction chunks otherwise. The result is topological whatever
/// the budget, and equal inputs and seeds give equal results and costs.
/// Never fails and throws nothing beyond allocation failure.
LinearizationResult Linearize(const DepGraph& depgraph, uint64_t max_cost, uint64_t rng_seed,
                              const PositionOrder& fallback_order,
                              std::span<const ClusterPosition> old_linearization = {},
                              bool is_topological = true);

#endif // ZARNOCK_NODE_TXGRAPH_LINEARIZE_H
