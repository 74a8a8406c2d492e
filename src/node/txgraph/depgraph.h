// The dependency graph of one cluster of transactions, the chunking of a
// linearization of it, and the linear-time refinement of a linearization.
//
// A cluster holds at most 64 transactions, so every set of positions is one
// 64-bit word. A linearization lists every transaction of the graph once; it
// is topological when every transaction follows all of its ancestors. Its
// chunks are the greedy grouping into runs of non-increasing feerate that
// mining and eviction read.
#ifndef ZARNOCK_NODE_TXGRAPH_DEPGRAPH_H
#define ZARNOCK_NODE_TXGRAPH_DEPGRAPH_H

#include <util/base/bitset.h>
#include <util/fees/feefrac.h>

#include <cstdint>
#include <span>
#include <vector>

/// A set of cluster positions.
using SetType = bitset_detail::IntBitSet<unsigned long long>;

/// The position of a transaction inside its cluster's graph, 0 to 63.
using ClusterPosition = uint32_t;

/// A set of positions with the sum of their fees and sizes.
struct SetInfo
{
    SetType transactions;
    FeeFrac feerate;

    SetInfo() noexcept = default;
    SetInfo(const SetType& txs, const FeeFrac& fr) noexcept : transactions{txs}, feerate{fr} {}
    /// The singleton of `pos` with its fee and size.
    SetInfo(ClusterPosition pos, const FeeFrac& fr) noexcept
        : transactions{SetType::Singleton(pos)}, feerate{fr}
    {}

    /// Unites the sets and adds the sums (the sets are disjoint).
    SetInfo& operator+=(const SetInfo& other) noexcept
    {
        transactions |= other.transactions;
        feerate += other.feerate;
        return *this;
    }
    /// Removes a subset and its sums.
    SetInfo& operator-=(const SetInfo& other) noexcept
    {
        transactions -= other.transactions;
        feerate -= other.feerate;
        return *this;
    }
    friend bool operator==(const SetInfo&, const SetInfo&) noexcept = default;
};

/// The dependency graph of one cluster: per position the transaction's fee
/// and size and its ancestor and descendant sets (both containing the
/// position itself, both transitively closed), and the set of used
/// positions. Positions below `PositionRange` that are not used are holes;
/// their entries are stale and never read.
class DepGraph
{
public:
    struct Entry
    {
        FeeFrac feerate;
        SetType ancestors;
        SetType descendants;
    };

    DepGraph() noexcept = default;

    /// Number of entries (one past the highest position ever allocated and
    /// not trimmed).
    ClusterPosition PositionRange() const noexcept { return static_cast<ClusterPosition>(m_entries.size()); }
    /// Number of used positions.
    unsigned TxCount() const noexcept { return m_used.Count(); }
    const SetType& Positions() const noexcept { return m_used; }

    const FeeFrac& FeeRate(ClusterPosition pos) const noexcept { return m_entries[pos].feerate; }
    FeeFrac& FeeRate(ClusterPosition pos) noexcept { return m_entries[pos].feerate; }
    const SetType& Ancestors(ClusterPosition pos) const noexcept { return m_entries[pos].ancestors; }
    const SetType& Descendants(ClusterPosition pos) const noexcept { return m_entries[pos].descendants; }

    /// Adds a transaction without dependencies at the lowest unused
    /// position (appending an entry when that is `PositionRange`) and
    /// returns the position. All 64 positions in use is a caller error.
    ClusterPosition AddTransaction(const FeeFrac& feerate);

    /// Makes `child` depend on every member of `parents` (used positions).
    /// Parents that already are ancestors of the child add nothing; the
    /// ancestor and descendant sets stay transitively closed. The caller
    /// keeps the graph acyclic.
    void AddDependencies(const SetType& parents, ClusterPosition child);

    /// Removes the used positions in `del`: they become holes, entries at
    /// the end that are no longer used are dropped, and the remaining sets
    /// forget them.
    void RemoveTransactions(const SetType& del);

    /// The direct parents of `pos` that no other parent implies: start from
    /// its ancestors without itself and, in ascending order, for each
    /// member still present remove its ancestors but keep the member.
    SetType ReducedParents(ClusterPosition pos) const noexcept;

    /// The sum of the fees and sizes of the members of `set`.
    FeeFrac FeeRateOf(const SetType& set) const noexcept;

    /// The connected component (through dependencies in either direction)
    /// of the lowest member of `within`, restricted to `within` (not empty).
    SetType FindConnectedComponent(const SetType& within) const noexcept;
    /// Whether `set` is one connected component of its own (an empty set
    /// is connected).
    bool IsConnected(const SetType& set) const noexcept;
    /// Whether no used position other than i is both an ancestor and a
    /// descendant of i.
    bool IsAcyclic() const noexcept;

    /// Heap bytes of the entry array (capacity, with the allocator model).
    size_t DynamicMemoryUsage() const noexcept;
    /// Gives back spare entry capacity; keeps the array when that fails.
    void ShrinkToFit() noexcept;

    friend bool operator==(const DepGraph& a, const DepGraph& b) noexcept;

private:
    std::vector<Entry> m_entries;
    SetType m_used;
};

/// The chunks of `linearization` (a list of every used position of
/// `depgraph`), first chunk first. Each position starts a new set that
/// absorbs the last chunk while its feerate is strictly higher; equal
/// feerates never merge, so the chunk feerates never increase.
std::vector<SetInfo> ChunkLinearizationInfo(const DepGraph& depgraph,
                                            std::span<const ClusterPosition> linearization);

/// The chunk feerates of the same chunking.
std::vector<FeeFrac> ChunkLinearization(const DepGraph& depgraph,
                                        std::span<const ClusterPosition> linearization);

/// Rewrites `linearization` in place into an equal-or-better one by a
/// backward and then a forward pass of group merging and swapping. A
/// topological input stays topological. Allocates one working array.
void RefineLinearization(const DepGraph& depgraph, std::span<ClusterPosition> linearization);

/// Whether `linearization` lists every used position of `depgraph` exactly
/// once, each after all of its ancestors.
bool IsTopological(const DepGraph& depgraph, std::span<const ClusterPosition> linearization) noexcept;

#endif // ZARNOCK_NODE_TXGRAPH_DEPGRAPH_H
