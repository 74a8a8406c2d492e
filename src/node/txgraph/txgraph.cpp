/*
 * Keeps connected transactions together in clusters, at a main level and an optional staging
 * level, and holds main's chunks in one set with the best fee rate first. Insertions, removals and
 * dependencies go to the top level; the costly part is queued and done when a query needs it:
 * removals, splits, grouping, merging with the new dependencies, then linearization. Each stage
 * relies on the ones before it. Entries tie a Ref to its place at both levels. Staging copies a
 * main cluster before changing it; adopting replaces the main clusters it copied, discarding drops
 * the copies.
 */
#include <node/txgraph/txgraph.h>

#include <node/txgraph/depgraph.h>
#include <node/txgraph/linearize.h>
#include <util/base/check.h>
#include <util/base/memusage.h>
#include <util/random/random.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <span>
#include <unordered_set>

namespace {

using GraphIndex = TxGraph::GraphIndex;
using LinearizationIndex = uint32_t;
// Stands for no entry: an empty singleton holds it, and so does a hole in a cluster's mapping.
constexpr GraphIndex NO_INDEX{GraphIndex(-1)};
// Replaces the count 1 in a chunk node when that single transaction is also the last of its
// cluster. A block builder can then tell from the node alone that nothing of the cluster follows,
// without reading the cluster.
constexpr LinearizationIndex LAST_SINGLE{LinearizationIndex(-1)};
// One list for each quality from 0 to 6. UNFILED is 7 and has no list, so it must never be used as
// a list index.
constexpr int QUALITY_LISTS{7};

// How much work a cluster still needs. The numbers are indices into the lists of LevelState, so a
// new value needs a list of its own and UNFILED has to stay behind the last of them.
enum class ClusterQuality : uint32_t {
    // One transaction larger than the cluster size limit. It stays out of the chunk index and
    // makes its level oversized until it is removed.
    SINGLE_OVERSIZED = 0,
    // Transactions were taken out while the order could already break dependencies, so both a
    // split and a repair are due.
    SPLIT_REPAIR = 1,
    // Transactions were taken out, so the rest may be unconnected and the positions may have
    // holes. The order itself still respects the dependencies.
    SPLIT = 2,
    // In one piece, but the linearization may put a child before its parent, as after new
    // dependencies were added.
    REPAIR = 3,
    // The order respects the dependencies, but its chunks may be far from the best, as after a
    // split or a change of fee.
    IMPROVABLE = 4,
    // A run with at least the acceptable budget was spent on it without proof that the result is
    // optimal.
    ACCEPTED = 5,
    // The search finished within its budget, or the cluster is a single transaction within the
    // size limit.
    PROVEN_OPTIMAL = 6,
    // Held between TakeCluster and FileCluster, when no list owns the cluster.
    UNFILED = 7,
};

// In main these two qualities are the condition for publishing chunks: RefreshEntries gives a
// cluster nodes in the chunk index only if this holds.
bool IsAcceptable(ClusterQuality q)
{
    return q == ClusterQuality::ACCEPTED || q == ClusterQuality::PROVEN_OPTIMAL;
}
// The answer decides whether Linearize is told that the old order is topological, and whether a
// split passes the need for repair on to its parts.
bool NeedsRepair(ClusterQuality q)
{
    return q == ClusterQuality::SPLIT_REPAIR || q == ClusterQuality::REPAIR;
}
// EnsureAcceptable passes such clusters by, and Merge asserts that positions have no holes, so
// SplitComponents has to come first.
bool NeedsSplit(ClusterQuality q) { return q == ClusterQuality::SPLIT_REPAIR || q == ClusterQuality::SPLIT; }

class TxGraphImpl;
class Cluster;

/// Where an entry lives at one level: present (cluster set), missing
/// (shows through from the level below) or removed (staging only).
struct Locator
{
    // Null for both missing and removed; the index then tells the two apart.
    Cluster* cluster{nullptr};
    ClusterPosition index{0};

    bool IsPresent() const { return cluster != nullptr; }
    bool IsMissing() const { return cluster == nullptr && index == 0; }
    // Hides a transaction at staging although main still has it. LocateCluster stops at such a
    // locator instead of looking at the level below.
    bool IsRemoved() const { return cluster == nullptr && index == ClusterPosition(-1); }
    void SetMissing() { *this = {nullptr, 0}; }
    void SetRemoved() { *this = {nullptr, ClusterPosition(-1)}; }
    void SetPresent(Cluster* c, ClusterPosition i) { *this = {c, i}; }
};

/// One node of the main chunk index: the chunk's last transaction and its
/// transaction count (LAST_SINGLE for a one-transaction chunk that ends its
/// cluster), with copies of the two leading fields of its main order taken
/// as it goes in. A node leaves the index before its entry's chunk fields
/// change, so the copies stay equal to them (the consistency check makes
/// sure); a walk of the index then reads the entries only on a tie.
struct ChunkData
{
    // Mutable because the elements of a std::set are const, and CompactEntries must give a node
    // its entry's new index while the node stays in the tree.
    mutable GraphIndex m_graph_index;
    // Tells how far the chunk reaches back from its last transaction in the linearization.
    // LAST_SINGLE stands for 1 and must be tested for before the value is used as a count.
    LinearizationIndex m_chunk_count;
    // The chunk fee rate's parts, held apart so that the node keeps to 24
    // bytes (a FeeFrac member would pad to 16).
    int64_t m_fee{0};
    int32_t m_size{0};
    int32_t m_equal_feerate_prefix_size{0};

    FeeFrac Feerate() const { return FeeFrac{m_fee, m_size}; }
};
// 4 + 4 + 8 + 4 + 4 bytes without padding. A field added or moved so that padding appears fails
// here instead of quietly raising the memory for each chunk.
static_assert(sizeof(ChunkData) == 24);

// Puts the chunk to mine first at begin() and the worst one last. A tie reads entries through the
// graph pointer, so an entry's order fields have to be filled in before its node is inserted.
struct ChunkOrder
{
    const TxGraphImpl* graph;
    bool operator()(const ChunkData& a, const ChunkData& b) const noexcept;
};

using ChunkIndex = std::set<ChunkData, ChunkOrder>;

// The record of one transaction, found by its GraphIndex. CompactEntries moves entries, so an
// index names a transaction only until the next compaction; the Ref, the cluster mappings, the
// chunk node and the chunk representatives are given the new index there.
struct Entry
{
    // Null once the Ref has been destroyed; the entry then waits in m_detached_entries to be
    // dropped.
    TxGraph::Ref* m_ref{nullptr};
    // Equals m_main_chunkindex.end() unless this transaction is the last of an indexed chunk.
    // InsertTransaction has to set it, because a default-made iterator may not be compared with
    // end().
    ChunkIndex::iterator m_main_chunkindex_iterator;
    // Element 0 is main, element 1 staging. Without a staging level the second is missing, which
    // the consistency check asserts.
    std::array<Locator, 2> m_locator{};
    // Fee rate of the whole main chunk around the transaction, not of the transaction alone. Like
    // the next three fields it is current only while the main cluster is acceptable.
    FeePerUnit<WeightTag> m_main_chunk_feerate;
    // Total size of this cluster's chunks of the same fee rate, up to and including this one.
    // Chunks of fee/size 10/2, 5/1 and 3/1 get 2, 3 and 1: the second has the rate of the first
    // and adds to it, the third has a lower rate and starts anew.
    int32_t m_main_equal_feerate_chunk_prefix_size{0};
    // Place in the main cluster's linearization, counted from 0. TakeRemovals sets it to -1 for a
    // transaction that leaves a generic cluster in main.
    LinearizationIndex m_main_lin_index{0};
    // The member of the chunk that ranks highest in FallbackOrder. It speaks for the chunk when
    // chunks of two clusters tie, so the outcome does not hang on which member is compared.
    GraphIndex m_main_chunk_rep{NO_INDEX};
    //! The transaction's last-resort order key (0 without a key function).
    uint64_t m_fallback_key{0};
};

/** What the main mining order of one transaction depends on, read out of its
 *  entry and cluster so that many comparisons touch only these values. */
struct MainOrderKey
{
    FeeFrac chunk_feerate;
    int32_t equal_feerate_prefix_size;
    LinearizationIndex lin_index;
    GraphIndex index;
    GraphIndex chunk_rep;
    // Compared for identity, to see whether two keys belong to one cluster; the sequence stored
    // next to it saves following the pointer.
    const Cluster* cluster;
    uint64_t cluster_sequence;
};

// Working record of one transaction while TrimOversized rebuilds an oversized group. The parent
// and child fields describe slices of two sorted dependency lists; the last three form a
// union-find forest over the transactions taken from the heap.
struct TrimTxInfo
{
    // Priority in the heap. Using the chunk's rate lets the members of a good chunk come up
    // together even if one of them pays little by itself.
    FeeFrac m_chunk_feerate;
    GraphIndex m_index{0};
    uint32_t m_tx_size{0};
    // Dependencies on parents that are not accepted yet; at 0 the transaction may enter the heap.
    // The value uint32_t(-1) marks an accepted transaction.
    uint32_t m_deps_left{0};
    uint32_t m_parent_count{0};
    // First of m_parent_count neighbouring pairs in the list sorted by child.
    uint32_t m_parent_offset{0};
    uint32_t m_children_count{0};
    // First of m_children_count neighbouring pairs in the list sorted by parent.
    uint32_t m_children_offset{0};
    // Null until the record is taken from the heap, when it becomes its own root.
    TrimTxInfo* m_uf_parent{nullptr};
    // Count and size of the joined cluster; only the values at the root are kept up to date.
    uint32_t m_uf_count{0};
    uint64_t m_uf_size{0};
};

using DepPair = std::pair<GraphIndex, GraphIndex>;

// Common face of the two cluster kinds. A cluster is owned by one quality list of one level while
// entries point to it by raw pointer, so whoever empties or deletes one must also settle the
// locators, the level's m_cluster_usage and, in main, the chunk index.
class Cluster
{
public:
    // Must match the list that owns the cluster. Change it through SetQuality, since a plain
    // assignment would make TakeCluster look in the wrong list.
    ClusterQuality m_quality{ClusterQuality::UNFILED};
    // Place within that list, kept so that TakeCluster can take the cluster out without a search.
    int32_t m_setindex{-1};
    // Unique across both levels. Sorting by it gives an order that does not depend on where the
    // clusters were allocated.
    uint64_t m_sequence;

    explicit Cluster(uint64_t sequence) noexcept : m_sequence{sequence} {}
    virtual ~Cluster() = default;
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    bool IsOversized() const { return m_quality == ClusterQuality::SINGLE_OVERSIZED; }

    // A cluster may fall below this only while it waits for SplitComponents.
    virtual unsigned GetMinIntendedTxCount() const = 0;
    virtual unsigned GetMaxTxCount() const = 0;
    virtual uint64_t GetMemoryUsage() const = 0;
    // One past the highest position in use. After removals it can exceed GetTxCount(), because the
    // others keep their positions until the split.
    virtual unsigned GetPositionRange() const = 0;
    virtual unsigned GetTxCount() const = 0;
    virtual uint64_t GetTotalTxSize() const = 0;
    virtual GraphIndex GetClusterEntry(ClusterPosition pos) const = 0;
    // Adds a transaction at the end of the linearization and returns its position. The entry's
    // locator is not touched; RefreshEntries does that.
    virtual ClusterPosition AppendTx(GraphIndex idx, const FeePerUnit<WeightTag>& feerate) = 0;
    virtual void AddParents(const SetType& parents, ClusterPosition child) = 0;
    /// Visits every transaction (position, index, feerate), then again
    /// (position, index, reduced parents), then empties the cluster.
    virtual void DrainTxs(const std::function<void(ClusterPosition, GraphIndex, const FeeFrac&)>& first,
                          const std::function<void(ClusterPosition, GraphIndex, const SetType&)>& second) = 0;
    // No level is stored: it is found by asking which locator of a member points back here. An
    // empty cluster gives -1.
    virtual int GetLevel(const TxGraphImpl& graph) const = 0;
    virtual void SetClusterEntry(ClusterPosition pos, GraphIndex idx) = 0;
    // Makes the entries agree with the cluster: the locators at the given level and, in main, the
    // chunk fields and index nodes. Pass renumbered when only entry indices changed; the nodes
    // then stay in the tree.
    virtual void RefreshEntries(TxGraphImpl& graph, int level, bool renumbered) = 0;
    virtual void DropChunkIndexEntries(TxGraphImpl& graph) = 0;
    virtual Cluster* CloneToStaging(TxGraphImpl& graph) const = 0;
    // Appends the main clusters that hold this staging cluster's transactions, the same one
    // possibly several times.
    virtual void CollectMainConflicts(const TxGraphImpl& graph, std::vector<Cluster*>& out) const = 0;
    virtual void ForgetStagingLocators(TxGraphImpl& graph) = 0;
    // Leaves the cluster empty but still filed; the caller deletes it.
    virtual void RemoveAllTxs(TxGraphImpl& graph, int level) = 0;
    virtual void PromoteToMain(TxGraphImpl& graph) = 0;
    virtual void ShrinkStorage() = 0;
    // Takes this cluster's transactions off the front of removals and moves the span past them.
    // The first element must belong to this cluster.
    virtual void TakeRemovals(TxGraphImpl& graph, int level, std::span<GraphIndex>& removals) = 0;
    // Returns true when the cluster is empty or was replaced and the caller has to delete it,
    // false when it was kept under a new quality.
    virtual bool SplitComponents(TxGraphImpl& graph, int level) = 0;
    virtual void Merge(TxGraphImpl& graph, int level, Cluster& other) = 0;
    virtual void AddDependencyPairs(TxGraphImpl& graph, int level, std::span<DepPair> pairs) = 0;
    // Returns the cost spent and whether the quality rose. A false second value makes
    // ImproveLinearizations stop.
    virtual std::pair<uint64_t, bool> ImproveLinearization(TxGraphImpl& graph, int level,
                                                           uint64_t budget) = 0;
    virtual void AppendChunkFeeFracs(std::vector<FeeFrac>& out) const = 0;
    // Appends a record for each transaction and pairs that chain them in linearization order, and
    // returns their total size.
    virtual uint64_t AppendTrimInfo(std::vector<TrimTxInfo>& records, std::vector<DepPair>& deps) const = 0;
    // Handles the run of queries at the front that name this cluster and moves the span past it,
    // so the queries must be sorted by cluster.
    virtual void CollectRefs(const TxGraphImpl& graph,
                             std::span<std::pair<Cluster*, ClusterPosition>>& queries,
                             std::vector<TxGraph::Ref*>& out, bool ancestors) const = 0;
    // Writes out.size() Refs from place start on, which must lie within the linearization, and
    // returns whether the last one written ends the cluster.
    virtual bool FillLinearizationRefs(const TxGraphImpl& graph, std::span<TxGraph::Ref*> out,
                                       LinearizationIndex start) const = 0;
    virtual FeePerUnit<WeightTag> GetTxFeerate(ClusterPosition pos) const = 0;
    virtual void ChangeTxFee(TxGraphImpl& graph, int level, ClusterPosition pos, int64_t fee) = 0;
    virtual void CheckConsistency(const TxGraphImpl& graph, int level) const = 0;
};

// A cluster with an explicit dependency graph. A position indexes both the graph and m_mapping,
// and the linearization lists the positions in use in the order to mine them.
class GenericClusterImpl final : public Cluster
{
public:
    DepGraph m_depgraph;
    // Entry index for each position; NO_INDEX in a hole, from TakeRemovals until the split gives
    // out new positions.
    std::vector<GraphIndex> m_mapping;
    std::vector<ClusterPosition> m_linearization;

    using Cluster::Cluster;

    unsigned GetMinIntendedTxCount() const override { return 2; }
    // Matches the most that Linearize takes and the bound on the count limit that the graph's
    // constructor asserts.
    unsigned GetMaxTxCount() const override { return 64; }
    uint64_t GetMemoryUsage() const override
    {
        // The figure changes with the containers, so code that alters them subtracts the old value
        // from m_cluster_usage first and adds the new one afterwards.
        return 136 + memusage::DynamicUsage(m_mapping) + memusage::DynamicUsage(m_linearization) +
               m_depgraph.DynamicMemoryUsage();
    }
    unsigned GetPositionRange() const override { return m_depgraph.PositionRange(); }
    unsigned GetTxCount() const override { return static_cast<unsigned>(m_linearization.size()); }
    uint64_t GetTotalTxSize() const override
    {
        uint64_t total{0};
        for (const unsigned pos : m_depgraph.Positions())
            total += m_depgraph.FeeRate(pos).size;
        return total;
    }
    GraphIndex GetClusterEntry(ClusterPosition pos) const override { return m_mapping[pos]; }
    ClusterPosition AppendTx(GraphIndex idx, const FeePerUnit<WeightTag>& feerate) override
    {
        const ClusterPosition pos{m_depgraph.AddTransaction(feerate)};
        // The index is stored by push_back, so the new position has to equal the old size of the
        // mapping: with positions 0 to 2 in use, the next one must be 3.
        Assert(pos == m_mapping.size());
        m_mapping.push_back(idx);
        m_linearization.push_back(pos);
        return pos;
    }
    void AddParents(const SetType& parents, ClusterPosition child) override
    {
        m_depgraph.AddDependencies(parents, child);
    }
    void DrainTxs(const std::function<void(ClusterPosition, GraphIndex, const FeeFrac&)>& first,
                  const std::function<void(ClusterPosition, GraphIndex, const SetType&)>& second) override
    {
        // Two passes, because the receiver gives out new positions in the first and needs all of
        // them to translate the parent sets in the second.
        for (const ClusterPosition pos : m_linearization)
            first(pos, m_mapping[pos], m_depgraph.FeeRate(pos));
        for (const ClusterPosition pos : m_linearization)
            second(pos, m_mapping[pos], m_depgraph.ReducedParents(pos));
        // Emptied so that GetTxCount() is 0 and the entries, which belong to the receiver now, are
        // no longer reached through this cluster.
        m_depgraph = DepGraph{};
        m_mapping = {};
        m_linearization = {};
    }
    int GetLevel(const TxGraphImpl& graph) const override;
    void SetClusterEntry(ClusterPosition pos, GraphIndex idx) override { m_mapping[pos] = idx; }
    void RefreshEntries(TxGraphImpl& graph, int level, bool renumbered) override;
    void DropChunkIndexEntries(TxGraphImpl& graph) override;
    Cluster* CloneToStaging(TxGraphImpl& graph) const override;
    void CollectMainConflicts(const TxGraphImpl& graph, std::vector<Cluster*>& out) const override;
    void ForgetStagingLocators(TxGraphImpl& graph) override;
    void RemoveAllTxs(TxGraphImpl& graph, int level) override;
    void PromoteToMain(TxGraphImpl& graph) override;
    void ShrinkStorage() override
    {
        try {
            // Shrinking may have to allocate a smaller buffer, and that can throw.
            m_mapping.shrink_to_fit();
            m_linearization.shrink_to_fit();
        } catch (...) {
            // Keeping spare capacity is harmless.
        }
        m_depgraph.ShrinkToFit();
    }
    void TakeRemovals(TxGraphImpl& graph, int level, std::span<GraphIndex>& removals) override;
    bool SplitComponents(TxGraphImpl& graph, int level) override;
    void Merge(TxGraphImpl& graph, int level, Cluster& other) override;
    void AddDependencyPairs(TxGraphImpl& graph, int level, std::span<DepPair> pairs) override;
    std::pair<uint64_t, bool> ImproveLinearization(TxGraphImpl& graph, int level, uint64_t budget) override;
    void AppendChunkFeeFracs(std::vector<FeeFrac>& out) const override
    {
        // Works from the stored order as it is, so the chunks are only as good as the last
        // linearization.
        const auto chunks{ChunkLinearization(m_depgraph, m_linearization)};
        out.insert(out.end(), chunks.begin(), chunks.end());
    }
    uint64_t AppendTrimInfo(std::vector<TrimTxInfo>& records, std::vector<DepPair>& deps) const override;
    void CollectRefs(const TxGraphImpl& graph, std::span<std::pair<Cluster*, ClusterPosition>>& queries,
                     std::vector<TxGraph::Ref*>& out, bool ancestors) const override;
    bool FillLinearizationRefs(const TxGraphImpl& graph, std::span<TxGraph::Ref*> out,
                               LinearizationIndex start) const override;
    FeePerUnit<WeightTag> GetTxFeerate(ClusterPosition pos) const override
    {
        return FeePerUnit<WeightTag>{m_depgraph.FeeRate(pos)};
    }
    void ChangeTxFee(TxGraphImpl& graph, int level, ClusterPosition pos, int64_t fee) override;
    void CheckConsistency(const TxGraphImpl& graph, int level) const override;
};

// A cluster of one transaction or none. It needs neither a graph nor an order, and its one
// position is 0. Once its transaction is drained or removed it is empty and waits to be deleted.
class SingletonClusterImpl final : public Cluster
{
public:
    FeePerUnit<WeightTag> m_feerate;
    GraphIndex m_entry_index{NO_INDEX};

    using Cluster::Cluster;

    bool Empty() const { return m_entry_index == NO_INDEX; }
    unsigned GetMinIntendedTxCount() const override { return 1; }
    unsigned GetMaxTxCount() const override { return 1; }
    // The same whether empty or not, so TakeRemovals need not adjust the level's usage.
    // RemoveAllTxs, PromoteToMain and SplitComponents write the same 72 out and have to change
    // along with it.
    uint64_t GetMemoryUsage() const override { return 72; }
    unsigned GetPositionRange() const override { return Empty() ? 0 : 1; }
    unsigned GetTxCount() const override { return Empty() ? 0 : 1; }
    uint64_t GetTotalTxSize() const override { return Empty() ? 0 : static_cast<uint64_t>(m_feerate.size); }
    GraphIndex GetClusterEntry(ClusterPosition) const override { return m_entry_index; }
    ClusterPosition AppendTx(GraphIndex idx, const FeePerUnit<WeightTag>& feerate) override
    {
        m_entry_index = idx;
        m_feerate = feerate;
        return 0;
    }
    // One transaction has no parent inside its cluster; SplitComponents passes an empty set here.
    void AddParents(const SetType&, ClusterPosition) override {}
    void DrainTxs(const std::function<void(ClusterPosition, GraphIndex, const FeeFrac&)>& first,
                  const std::function<void(ClusterPosition, GraphIndex, const SetType&)>& second) override
    {
        if (Empty()) return;
        first(0, m_entry_index, m_feerate);
        second(0, m_entry_index, SetType{});
        m_entry_index = NO_INDEX;
    }
    int GetLevel(const TxGraphImpl& graph) const override;
    void SetClusterEntry(ClusterPosition, GraphIndex idx) override { m_entry_index = idx; }
    void RefreshEntries(TxGraphImpl& graph, int level, bool renumbered) override;
    void DropChunkIndexEntries(TxGraphImpl& graph) override;
    Cluster* CloneToStaging(TxGraphImpl& graph) const override;
    void CollectMainConflicts(const TxGraphImpl& graph, std::vector<Cluster*>& out) const override;
    void ForgetStagingLocators(TxGraphImpl& graph) override;
    void RemoveAllTxs(TxGraphImpl& graph, int level) override;
    void PromoteToMain(TxGraphImpl& graph) override;
    void ShrinkStorage() override {}
    void TakeRemovals(TxGraphImpl& graph, int level, std::span<GraphIndex>& removals) override;
    bool SplitComponents(TxGraphImpl& graph, int level) override;
    // A singleton is never a merge target: MergeGroup reuses a cluster only if it can hold the
    // whole group, and a group to merge has at least two transactions.
    void Merge(TxGraphImpl&, int, Cluster&) override {}
    void AddDependencyPairs(TxGraphImpl&, int, std::span<DepPair>) override {}
    std::pair<uint64_t, bool> ImproveLinearization(TxGraphImpl&, int, uint64_t) override
    {
        // ImproveLinearization is called for clusters filed as REPAIR, IMPROVABLE or ACCEPTED, and
        // a singleton is never given one of these.
        Assert(false);
        return {0, false};
    }
    void AppendChunkFeeFracs(std::vector<FeeFrac>& out) const override
    {
        if (!Empty()) out.push_back(m_feerate);
    }
    uint64_t AppendTrimInfo(std::vector<TrimTxInfo>& records, std::vector<DepPair>&) const override
    {
        if (Empty()) return 0;
        TrimTxInfo info;
        // The transaction is its own chunk and has no neighbour to be chained to, so no pair is
        // added.
        info.m_chunk_feerate = m_feerate;
        info.m_index = m_entry_index;
        info.m_tx_size = static_cast<uint32_t>(m_feerate.size);
        records.push_back(info);
        return static_cast<uint64_t>(m_feerate.size);
    }
    void CollectRefs(const TxGraphImpl& graph, std::span<std::pair<Cluster*, ClusterPosition>>& queries,
                     std::vector<TxGraph::Ref*>& out, bool ancestors) const override;
    bool FillLinearizationRefs(const TxGraphImpl& graph, std::span<TxGraph::Ref*> out,
                               LinearizationIndex start) const override;
    FeePerUnit<WeightTag> GetTxFeerate(ClusterPosition) const override { return m_feerate; }
    void ChangeTxFee(TxGraphImpl& graph, int level, ClusterPosition pos, int64_t fee) override;
    void CheckConsistency(const TxGraphImpl& graph, int level) const override;
};

// The slices of one group: its clusters in m_grouped_clusters and its dependencies in the level's
// m_pending_deps, which ComputeGroups rewrites in group order. Appending to the dependencies makes
// the offsets useless, so InsertDependency drops the group info.
struct GroupRange
{
    uint32_t cluster_offset{0};
    uint32_t cluster_count{0};
    uint32_t deps_offset{0};
    uint32_t deps_count{0};
};

// Result of ComputeGroups: the clusters that the pending dependencies would join, group after
// group. It holds raw pointers and must not be read once one of the named clusters has been
// deleted.
struct GroupInfo
{
    std::vector<GroupRange> m_ranges;
    std::vector<Cluster*> m_grouped_clusters;
};

// The state of one level. Staging owns only the clusters it added or copied from main and sees the
// others through missing locators.
struct LevelState
{
    std::array<std::vector<std::unique_ptr<Cluster>>, QUALITY_LISTS> m_clusters_by_quality;
    // May name a transaction twice, or one that has left already; ApplyPendingRemovals copes with
    // both.
    std::vector<GraphIndex> m_pending_removals;
    // Parent first, child second. The pairs hold entry indices, so entries must not be renumbered
    // while the list has elements.
    std::vector<DepPair> m_pending_deps;
    // No value means that the groups have to be computed; an empty GroupInfo means that they are
    // known and there are none.
    std::optional<GroupInfo> m_group_info{GroupInfo{}};
    // Transactions that main has and staging removed, one for each locator marked as removed. It
    // stays empty in main.
    std::vector<GraphIndex> m_removed_main;
    // In staging this includes the transactions seen through from main, so it starts as a copy of
    // main's count.
    uint32_t m_tx_count{0};
    // Transactions that exceed the size limit by themselves, counted in the same way.
    uint32_t m_oversized_tx_count{0};
    // No value means unknown. A removal can turn true into unknown and a dependency can turn false
    // into unknown; the other way round neither can change the answer.
    std::optional<bool> m_oversized{false};
    // Sum of GetMemoryUsage() over the clusters this level owns, adjusted at each change and
    // compared with a fresh sum in CheckConsistency.
    uint64_t m_cluster_usage{0};
};

class TxGraphImpl final : public TxGraph
{
public:
    // Gives the seeds for Linearize and the pick among clusters in ImproveLinearizations.
    FastRandomContext m_random;
    const uint32_t m_max_cluster_count;
    const uint64_t m_max_cluster_size;
    // The cost budget that entitles a cluster to be called ACCEPTED.
    const uint64_t m_acceptable_cost;
    const RefOrder m_last_resort_order;
    const RefOrderKey m_last_resort_key;
    LevelState m_main_level;
    std::optional<LevelState> m_staging_level;
    // Only grows, so no two clusters share a sequence.
    uint64_t m_next_sequence_counter{0};
    ChunkIndex m_main_chunkindex;
    // Number of live block builders. While there is one, ImproveLinearizations leaves main alone,
    // since a refreshed cluster would take out the very node a builder may stand on.
    uint64_t m_chunkindex_readers{0};
    // Nodes taken out of the index and kept for reuse, so that refreshing a cluster need not free
    // and allocate them again. CompactEntries frees them.
    std::vector<ChunkIndex::node_type> m_discarded_chunk_nodes;
    std::vector<Entry> m_entries;
    // Indices of entries without a Ref. CompactEntries drops these entries once no pending work
    // names them.
    std::vector<GraphIndex> m_detached_entries;

    // The chunk index's comparator keeps a pointer to this graph, so the object has to stay at one
    // address. The count limit is bounded by the 64 transactions a generic cluster can hold.
    TxGraphImpl(uint32_t max_count, uint64_t max_size, uint64_t acceptable_cost, RefOrder order,
                RefOrderKey key)
        : m_max_cluster_count{max_count}, m_max_cluster_size{max_size}, m_acceptable_cost{acceptable_cost},
          m_last_resort_order{std::move(order)}, m_last_resort_key{std::move(key)},
          m_main_chunkindex{ChunkOrder{this}}
    {
        Assert(max_count >= 1 && max_count <= 64);
    }

    ~TxGraphImpl() override
    {
        // Refs may outlive the graph. Clearing their owner keeps their destructors from calling
        // DetachRef on a graph that is gone.
        for (Entry& entry : m_entries) {
            if (entry.m_ref != nullptr) SetRefGraph(*entry.m_ref, nullptr);
        }
    }

    // --- Level helpers ---
    int TopLevel() const { return m_staging_level ? 1 : 0; }
    // A level other than MAIN means the top one, so without staging it falls back to main.
    int ToIndex(Level level) const { return level == Level::MAIN ? 0 : TopLevel(); }
    // Level 1 may be asked for only while staging exists, because the optional is read without a
    // check.
    LevelState& GetLevelState(int level) { return level == 0 ? m_main_level : *m_staging_level; }
    const LevelState& GetLevelState(int level) const { return level == 0 ? m_main_level : *m_staging_level; }

    // Order of two entries for breaking ties, negative when a goes first: by the stored key, then
    // by the caller's function.
    int FallbackOrder(GraphIndex a, GraphIndex b) const
    {
        const Entry& ea{m_entries[a]};
        const Entry& eb{m_entries[b]};
        // A transaction whose Ref went away waits for its removal; order it
        // by index so that the order stays strong.
        if (ea.m_ref == nullptr || eb.m_ref == nullptr) return (a > b) - (a < b);
        // The key comes first because it lies in the entry, while the function is an indirect call
        // on both Refs. Keys 4 and 9 settle the order at once; equal keys, such as 0 and 0 without
        // a key function, go on to the function.
        if (ea.m_fallback_key != eb.m_fallback_key) return ea.m_fallback_key < eb.m_fallback_key ? -1 : 1;
        return m_last_resort_order(*ea.m_ref, *eb.m_ref);
    }

    // Searches from the given level down to main and returns the first cluster with the level that
    // owns it. A missing locator passes the search on and a removed one ends it, so what staging
    // removed is not found in main.
    std::pair<Cluster*, int> LocateCluster(GraphIndex idx, int level) const
    {
        for (int l = level; l >= 0; --l) {
            const Locator& loc{m_entries[idx].m_locator[l]};
            if (loc.IsPresent()) return {loc.cluster, l};
            if (loc.IsRemoved()) return {nullptr, -1};
        }
        return {nullptr, -1};
    }
    Cluster* FindCluster(GraphIndex idx, int level) const { return LocateCluster(idx, level).first; }

    // --- Chunk index ---
    void EraseChunkEntry(Entry& entry)
    {
        // An entry that does not end an indexed chunk has no node; callers pass such entries too.
        if (entry.m_main_chunkindex_iterator == m_main_chunkindex.end()) return;
        // Extracting by iterator does not call the comparator, so it works even when the entry's
        // cluster has already been changed.
        m_discarded_chunk_nodes.push_back(m_main_chunkindex.extract(entry.m_main_chunkindex_iterator));
        entry.m_main_chunkindex_iterator = m_main_chunkindex.end();
    }
    // Adds the node for the chunk that ends at idx. The entry's chunk fields must have been
    // written before, since they are copied here and the insertion may compare them.
    void InsertChunkEntry(GraphIndex idx, LinearizationIndex count)
    {
        const Entry& entry{m_entries[idx]};
        const ChunkData data{idx, count, entry.m_main_chunk_feerate.fee, entry.m_main_chunk_feerate.size,
                             entry.m_main_equal_feerate_chunk_prefix_size};
        ChunkIndex::node_type node;
        if (!m_discarded_chunk_nodes.empty()) {
            node = std::move(m_discarded_chunk_nodes.back());
            m_discarded_chunk_nodes.pop_back();
            // The value of a node outside a tree may be replaced, whereas an element inside a set
            // is const.
            node.value() = data;
        } else {
            // A node handle cannot be constructed with a value, so a set of one element creates
            // the node and then gives it up.
            ChunkIndex scratch{ChunkOrder{this}};
            scratch.insert(data);
            node = scratch.extract(scratch.begin());
        }
        auto result{m_main_chunkindex.insert(std::move(node))};
        m_entries[idx].m_main_chunkindex_iterator = result.position;
    }

    // --- Cluster lists ---
    std::unique_ptr<Cluster> TakeCluster(int level, Cluster& cluster)
    {
        // Takes the cluster out by moving the last one into its place: constant time, at the price
        // that a list has no lasting order.
        auto& list{GetLevelState(level).m_clusters_by_quality[static_cast<int>(cluster.m_quality)]};
        const int32_t setindex{cluster.m_setindex};
        Assert(setindex >= 0 && static_cast<size_t>(setindex) < list.size() &&
               list[setindex].get() == &cluster);
        std::unique_ptr<Cluster> ret{std::move(list[setindex])};
        // The moved cluster has to learn its new place. When the cluster taken is the last one,
        // there is nothing to move.
        if (static_cast<size_t>(setindex) + 1 != list.size()) {
            list[setindex] = std::move(list.back());
            list[setindex]->m_setindex = setindex;
        }
        list.pop_back();
        ret->m_quality = ClusterQuality::UNFILED;
        ret->m_setindex = -1;
        return ret;
    }
    // Only the owning pointer moves, not the Cluster object, so raw pointers to it in locators and
    // groups stay valid.
    Cluster* FileCluster(int level, std::unique_ptr<Cluster> cluster, ClusterQuality quality)
    {
        auto& list{GetLevelState(level).m_clusters_by_quality[static_cast<int>(quality)]};
        cluster->m_quality = quality;
        cluster->m_setindex = static_cast<int32_t>(list.size());
        list.push_back(std::move(cluster));
        return list.back().get();
    }
    void SetQuality(int level, Cluster& cluster, ClusterQuality quality)
    {
        if (cluster.m_quality == quality) return;
        FileCluster(level, TakeCluster(level, cluster), quality);
    }
    // The returned owner is dropped at once, which destroys the cluster. Its usage and its
    // members' locators must have been settled before.
    void DeleteCluster(int level, Cluster& cluster) { TakeCluster(level, cluster); }
    // Chooses the kind by the number of transactions it is to hold. The cluster comes back empty
    // and unfiled.
    std::unique_ptr<Cluster> NewCluster(unsigned tx_count)
    {
        if (tx_count == 1) return std::make_unique<SingletonClusterImpl>(m_next_sequence_counter++);
        Assert(tx_count >= 2 && tx_count <= 64);
        return std::make_unique<GenericClusterImpl>(m_next_sequence_counter++);
    }

    // --- Bookkeeping of removed transactions ---
    void ResetLocator(int level, GraphIndex idx, bool oversized)
    {
        Entry& entry{m_entries[idx]};
        if (level == 1) {
            LevelState& staging{*m_staging_level};
            // A transaction that main still has must be marked as removed, or it would show
            // through again. One that was new in staging simply goes missing.
            if (entry.m_locator[0].IsPresent()) {
                entry.m_locator[1].SetRemoved();
                staging.m_removed_main.push_back(idx);
            } else {
                entry.m_locator[1].SetMissing();
            }
            --staging.m_tx_count;
            if (oversized) --staging.m_oversized_tx_count;
            return;
        }
        entry.m_locator[0].SetMissing();
        --m_main_level.m_tx_count;
        if (oversized) --m_main_level.m_oversized_tx_count;
        // Staging without a copy of its own depended on main here. If it had removed the
        // transaction, there is nothing left to hide; otherwise the transaction vanishes from
        // staging as well, and its counts fall along with main's.
        if (m_staging_level && !entry.m_locator[1].IsPresent()) {
            if (entry.m_locator[1].IsRemoved()) {
                // Gone from both levels now: staging no longer removes it.
                entry.m_locator[1].SetMissing();
                std::erase(m_staging_level->m_removed_main, idx);
            } else {
                --m_staging_level->m_tx_count;
                if (oversized) --m_staging_level->m_oversized_tx_count;
            }
        }
        // A transaction outside main must not keep a node, since the comparator follows its main
        // locator to the cluster.
        EraseChunkEntry(entry);
    }

    int CompareMainEntries(GraphIndex a, GraphIndex b) const;
    MainOrderKey MainKeyOf(GraphIndex index) const;
    int CompareMainKeys(const MainOrderKey& a, const MainOrderKey& b) const;
    template <typename Key>
    int CompareMainOrderOf(const Key& a, const Key& b) const;

    // --- Deferred work ---
    void ApplyPendingRemovals(int up_to);
    void SplitAllClusters(int up_to);
    void ComputeGroups(int level);
    void ApplyPendingDependencies(int level);
    void MergeGroup(std::span<Cluster*> clusters, int level);
    void EnsureAcceptable(Cluster& cluster, int level);
    void EnsureAllAcceptable(int level);
    void CompactEntries();
    bool MainWorkPending() const
    {
        // Both lists hold entry indices, which a compaction would leave stale.
        return !m_main_level.m_pending_deps.empty() || !m_main_level.m_pending_removals.empty();
    }
    void MaybeCompact()
    {
        // Looks at main's lists only; CompactEntries itself checks those of staging.
        if (!MainWorkPending()) CompactEntries();
    }
    std::vector<Cluster*> CollectConflicts() const;
    std::vector<TxGraph::Ref*> CollectUnion(const std::vector<const Ref*>& refs, Level level, bool ancestors);
    std::vector<TxGraph::Ref*> ChunkRefs(GraphIndex idx, LinearizationIndex count, bool reverse) const;

    // --- TxGraph ---
    void InsertTransaction(Ref& ref, const FeePerUnit<WeightTag>& feerate) override;
    void EraseTransaction(const Ref& ref) override;
    void InsertDependency(const Ref& parent, const Ref& child) override;
    void UpdateTransactionFee(const Ref& ref, int64_t fee) override;
    bool ImproveLinearizations(uint64_t budget) override;
    void BeginStaging() override;
    void DiscardStaging() override;
    void AdoptStaging() override;
    bool HasStaging() const override { return m_staging_level.has_value(); }
    bool IsOversized(Level level) override;
    bool Contains(const Ref& ref, Level level) override;
    FeePerUnit<WeightTag> GetOwnFeerate(const Ref& ref) override;
    FeePerUnit<WeightTag> GetChunkFeerate(const Ref& ref) override;
    std::vector<Ref*> GetClusterOf(const Ref& ref, Level level) override;
    std::vector<Ref*> GetAncestorsOf(const Ref& ref, Level level) override;
    std::vector<Ref*> GetDescendantsOf(const Ref& ref, Level level) override;
    std::vector<Ref*> GetAncestorsOfAll(const std::vector<const Ref*>& refs, Level level) override
    {
        return CollectUnion(refs, level, true);
    }
    std::vector<Ref*> GetDescendantsOfAll(const std::vector<const Ref*>& refs, Level level) override
    {
        return CollectUnion(refs, level, false);
    }
    uint32_t CountTransactions(Level level) override;
    int CompareMainOrder(const Ref& a, const Ref& b) override;
    void SortByMainOrder(std::span<const Ref*> refs, size_t count) override;
    uint32_t CountClusters(const std::vector<const Ref*>& refs, Level level) override;
    std::pair<std::vector<FeeFrac>, std::vector<FeeFrac>> GetStagingDiagrams() override;
    std::vector<Ref*> TrimOversized() override;
    std::unique_ptr<BlockBuilder> MakeBlockBuilder() override;
    std::pair<std::vector<Ref*>, FeePerUnit<WeightTag>> GetWorstChunk() override;
    uint64_t MainMemoryUsage() override;
    void CheckConsistency() override;
    void RelinkRef(GraphIndex index, Ref& ref) noexcept override { m_entries[index].m_ref = &ref; }
    void DetachRef(GraphIndex index) noexcept override;

    // Access for the block builder.
    static void RefAccess(Ref& ref, TxGraph* graph, GraphIndex index)
    {
        SetRefGraph(ref, graph);
        SetRefIndex(ref, index);
    }
    static GraphIndex IndexOf(const Ref& ref) { return GetRefIndex(ref); }
    static TxGraph* GraphOf(const Ref& ref) { return GetRefGraph(ref); }
};

// Returns whether a goes before b. It has to agree with CompareMainOrderOf in every case, because
// the index and the sorts must give one and the same order.
bool ChunkOrder::operator()(const ChunkData& a, const ChunkData& b) const noexcept
{
    // The first two steps of CompareMainOrderOf, on the copies.
    const auto cmp{ByRatio{a.Feerate()} <=> ByRatio{b.Feerate()}};
    if (cmp != 0) return cmp > 0;
    if (a.m_equal_feerate_prefix_size != b.m_equal_feerate_prefix_size) {
        return a.m_equal_feerate_prefix_size < b.m_equal_feerate_prefix_size;
    }
    return graph->CompareMainEntries(a.m_graph_index, b.m_graph_index) < 0;
}

// The transaction must be present in main, since its cluster is followed for the sequence, and the
// cluster must be acceptable, or the key is made of outdated chunk fields.
MainOrderKey TxGraphImpl::MainKeyOf(GraphIndex index) const
{
    const Entry& entry{m_entries[index]};
    const Cluster* cluster{entry.m_locator[0].cluster};
    return MainOrderKey{entry.m_main_chunk_feerate, entry.m_main_equal_feerate_chunk_prefix_size,
                        entry.m_main_lin_index, index, entry.m_main_chunk_rep, cluster, cluster->m_sequence};
}

namespace {

/** The main-order fields of an entry read where they lie. The chunk index
 *  compares an entry with the one at each tree node it passes; most of
 *  those comparisons end at the fee rate, so the cluster (a separate heap
 *  object that misses the cache on a large graph) is read only when its
 *  sequence is needed to break a tie. */
struct EntryOrderView
{
    const Entry& entry;
    GraphIndex index;

    GraphIndex Index() const { return index; }
    const FeeFrac& ChunkFeerate() const { return entry.m_main_chunk_feerate; }
    int32_t PrefixSize() const { return entry.m_main_equal_feerate_chunk_prefix_size; }
    LinearizationIndex LinIndex() const { return entry.m_main_lin_index; }
    GraphIndex ChunkRep() const { return entry.m_main_chunk_rep; }
    const Cluster* ClusterOf() const { return entry.m_locator[0].cluster; }
    uint64_t Sequence() const { return entry.m_locator[0].cluster->m_sequence; }
};

/** The same fields of a key read out ahead, for sorts that compare each
 *  key many times. */
struct KeyOrderView
{
    const MainOrderKey& key;

    GraphIndex Index() const { return key.index; }
    const FeeFrac& ChunkFeerate() const { return key.chunk_feerate; }
    int32_t PrefixSize() const { return key.equal_feerate_prefix_size; }
    LinearizationIndex LinIndex() const { return key.lin_index; }
    GraphIndex ChunkRep() const { return key.chunk_rep; }
    const Cluster* ClusterOf() const { return key.cluster; }
    uint64_t Sequence() const { return key.cluster_sequence; }
};

} // namespace

// The main mining order, negative when a is mined first. A higher chunk fee rate wins, then a
// smaller equal-rate prefix. What still ties is settled by linearization place within one cluster,
// and by the chunks' representatives and then the sequences between two clusters.
template <typename Key>
int TxGraphImpl::CompareMainOrderOf(const Key& a, const Key& b) const
{
    if (a.Index() == b.Index()) return 0;
    const auto cmp{ByRatio{a.ChunkFeerate()} <=> ByRatio{b.ChunkFeerate()}};
    if (cmp != 0) return cmp > 0 ? -1 : 1;
    // Within a cluster a later chunk of equal rate has a larger prefix, so this keeps
    // linearization order. Between clusters it interleaves chunks of equal rate: prefixes 2 and 3
    // in one cluster and 1 in another are mined as 1, 2, 3.
    if (a.PrefixSize() != b.PrefixSize()) return a.PrefixSize() < b.PrefixSize() ? -1 : 1;
    // Same cluster, rate and prefix mean the same chunk, where only the place in the linearization
    // is left to compare.
    if (a.ClusterOf() == b.ClusterOf()) return a.LinIndex() < b.LinIndex() ? -1 : 1;
    // The representatives are compared and not the transactions themselves, so the members of two
    // tied chunks are never mixed.
    const int fallback{FallbackOrder(a.ChunkRep(), b.ChunkRep())};
    if (fallback != 0) return fallback < 0 ? -1 : 1;
    // Reached when the caller's function calls two representatives equal. Sequences are unique, so
    // the order stays strict.
    return a.Sequence() < b.Sequence() ? -1 : 1;
}

int TxGraphImpl::CompareMainKeys(const MainOrderKey& a, const MainOrderKey& b) const
{
    return CompareMainOrderOf(KeyOrderView{a}, KeyOrderView{b});
}

int TxGraphImpl::CompareMainEntries(GraphIndex a, GraphIndex b) const
{
    if (a == b) return 0;
    return CompareMainOrderOf(EntryOrderView{m_entries[a], a}, EntryOrderView{m_entries[b], b});
}

// ---------------------------------------------------------------------------
// Generic clusters

int GenericClusterImpl::GetLevel(const TxGraphImpl& graph) const
{
    if (m_linearization.empty()) return -1;
    // The members of a cluster are located at one level, so the first answers for all.
    const Entry& entry{graph.m_entries[m_mapping[m_linearization.front()]]};
    if (entry.m_locator[0].cluster == this) return 0;
    if (entry.m_locator[1].cluster == this) return 1;
    Assert(false);
    return -1;
}

// The quality has to be set before this call, because it decides whether chunks are published. A
// main cluster that is not acceptable loses its nodes here and gets new ones only after it was
// linearized.
void GenericClusterImpl::RefreshEntries(TxGraphImpl& graph, int level, bool renumbered)
{
    // Takes the old nodes out before any chunk field changes. A node left in the tree while the
    // entry behind it changed would break the order that the set relies on.
    for (const ClusterPosition pos : m_linearization) {
        Entry& entry{graph.m_entries[m_mapping[pos]]};
        if (level == 0 && !renumbered) graph.EraseChunkEntry(entry);
        entry.m_locator[level].SetPresent(this, pos);
    }
    // Staging has no chunk index. After a renumbering the fields are rewritten whatever the
    // quality, because m_main_chunk_rep holds an index that may have changed.
    if (level != 0 || !(renumbered || IsAcceptable(m_quality))) return;
    const auto chunks{ChunkLinearizationInfo(m_depgraph, m_linearization)};
    FeeFrac prefix;
    LinearizationIndex j{0};
    for (size_t c = 0; c < chunks.size(); ++c) {
        const SetInfo& chunk{chunks[c]};
        // Rates do not rise from chunk to chunk, so a chunk that is not lower has the same rate
        // and joins the run, while a lower one starts a new run.
        if (ByRatio{chunk.feerate} < ByRatio{prefix}) {
            prefix = chunk.feerate;
        } else {
            prefix += chunk.feerate;
        }
        // Starts from one member and moves on to each that ranks higher, which leaves the highest
        // of the chunk.
        ClusterPosition rep{chunk.transactions.First()};
        for (const unsigned pos : chunk.transactions) {
            if (graph.FallbackOrder(m_mapping[pos], m_mapping[rep]) > 0) rep = pos;
        }
        const unsigned k{chunk.transactions.Count()};
        GraphIndex last{NO_INDEX};
        // j runs on across chunks, because chunks follow each other in the linearization: with
        // sizes 2 and 3 the second chunk covers places 2, 3 and 4.
        for (unsigned i = 0; i < k; ++i, ++j) {
            last = m_mapping[m_linearization[j]];
            Entry& entry{graph.m_entries[last]};
            entry.m_main_lin_index = j;
            entry.m_main_chunk_feerate = FeePerUnit<WeightTag>{chunk.feerate};
            entry.m_main_equal_feerate_chunk_prefix_size = prefix.size;
            entry.m_main_chunk_rep = m_mapping[rep];
        }
        // The last transaction carries the node. Chunks of sizes 2 and 1 get the counts 2 and
        // LAST_SINGLE; sizes 1 and 2 get 1 and 2, since there the single transaction does not end
        // the cluster.
        if (!renumbered) graph.InsertChunkEntry(last, (k == 1 && c + 1 == chunks.size()) ? LAST_SINGLE : k);
    }
}

// Takes the cluster out of the index although its quality may still be acceptable. DetachRef uses
// this and queues a removal, which later refreshes the cluster.
void GenericClusterImpl::DropChunkIndexEntries(TxGraphImpl& graph)
{
    for (const ClusterPosition pos : m_linearization)
        graph.EraseChunkEntry(graph.m_entries[m_mapping[pos]]);
}

// Gives staging a copy of its own to change. The main cluster and the main locators stay as they
// are; the members' staging locators now point to the copy.
Cluster* GenericClusterImpl::CloneToStaging(TxGraphImpl& graph) const
{
    // The copy needs a new sequence, since both clusters exist side by side and sequences are
    // unique across levels.
    auto copy{std::make_unique<GenericClusterImpl>(graph.m_next_sequence_counter++)};
    copy->m_depgraph = m_depgraph;
    copy->m_mapping = m_mapping;
    copy->m_linearization = m_linearization;
    GenericClusterImpl* raw{copy.get()};
    graph.FileCluster(1, std::move(copy), m_quality);
    for (const ClusterPosition pos : raw->m_linearization)
        graph.m_entries[raw->m_mapping[pos]].m_locator[1].SetPresent(raw, pos);
    graph.m_staging_level->m_cluster_usage += raw->GetMemoryUsage();
    return raw;
}

void GenericClusterImpl::CollectMainConflicts(const TxGraphImpl& graph, std::vector<Cluster*>& out) const
{
    for (const ClusterPosition pos : m_linearization) {
        // After a merge in staging the members can come from several main clusters, and a
        // transaction new in staging comes from none.
        const Locator& loc{graph.m_entries[m_mapping[pos]].m_locator[0]};
        if (loc.IsPresent()) out.push_back(loc.cluster);
    }
}

void GenericClusterImpl::ForgetStagingLocators(TxGraphImpl& graph)
{
    for (const ClusterPosition pos : m_linearization)
        graph.m_entries[m_mapping[pos]].m_locator[1].SetMissing();
}

void GenericClusterImpl::RemoveAllTxs(TxGraphImpl& graph, int level)
{
    // Taken off while the containers are still full; once they are cleared the figure would no
    // longer match what was added.
    graph.GetLevelState(level).m_cluster_usage -= GetMemoryUsage();
    for (const ClusterPosition pos : m_linearization)
        graph.ResetLocator(level, m_mapping[pos], IsOversized());
    m_depgraph = DepGraph{};
    m_mapping = {};
    m_linearization = {};
}

void GenericClusterImpl::PromoteToMain(TxGraphImpl& graph)
{
    // The staging locator goes back to missing, and RefreshEntries writes the main one below.
    // AdoptStaging has already deleted the main clusters that held these transactions.
    for (const ClusterPosition pos : m_linearization)
        graph.m_entries[m_mapping[pos]].m_locator[1].SetMissing();
    const uint64_t usage{GetMemoryUsage()};
    graph.m_staging_level->m_cluster_usage -= usage;
    graph.m_main_level.m_cluster_usage += usage;
    // Saved first, because TakeCluster resets m_quality to UNFILED.
    const ClusterQuality quality{m_quality};
    graph.FileCluster(0, graph.TakeCluster(1, *this), quality);
    // Publishes the chunks, for which the staging cluster had no nodes.
    RefreshEntries(graph, 0, false);
}

void GenericClusterImpl::TakeRemovals(TxGraphImpl& graph, int level, std::span<GraphIndex>& removals)
{
    LevelState& state{graph.GetLevelState(level)};
    state.m_cluster_usage -= GetMemoryUsage();
    SetType removed;
    // Goes on while the front belongs to this cluster. A repeated index lost its locator at its
    // first removal, so the loop stops there; the caller skips it and calls again for the rest.
    while (!removals.empty()) {
        Entry& entry{graph.m_entries[removals.front()]};
        if (entry.m_locator[level].cluster != this) break;
        // Read before ResetLocator wipes the locator.
        const ClusterPosition pos{entry.m_locator[level].index};
        m_mapping[pos] = NO_INDEX;
        if (level == 0) entry.m_main_lin_index = LinearizationIndex(-1);
        graph.ResetLocator(level, removals.front(), IsOversized());
        removals = removals.subspan(1);
        removed.Set(pos);
    }
    m_depgraph.RemoveTransactions(removed);
    // Cuts the mapping to the range still in use; holes below its end stay and hold NO_INDEX.
    m_mapping.resize(m_depgraph.PositionRange());
    std::erase_if(m_linearization, [&](ClusterPosition pos) { return removed[pos]; });
    ShrinkStorage();
    state.m_cluster_usage += GetMemoryUsage();
    // Taking elements out leaves a topological order topological, so a repair is due only if it
    // was before. The quality is set ahead of RefreshEntries, which then drops the remaining
    // members' nodes and adds none.
    graph.SetQuality(level, *this,
                     NeedsRepair(m_quality) ? ClusterQuality::SPLIT_REPAIR : ClusterQuality::SPLIT);
    RefreshEntries(graph, level, false);
}

bool GenericClusterImpl::SplitComponents(TxGraphImpl& graph, int level)
{
    // Goes through the connected components one by one. An emptied cluster has none, so it falls
    // through and is reported for deletion.
    SetType remaining{m_depgraph.Positions()};
    const bool repair{NeedsRepair(m_quality)};
    std::vector<std::pair<Cluster*, ClusterPosition>> remap(m_depgraph.PositionRange(), {nullptr, 0});
    std::vector<Cluster*> created;
    bool first{true};
    while (remaining.Any()) {
        const SetType component{m_depgraph.FindConnectedComponent(remaining)};
        const unsigned n{component.Count()};
        ClusterQuality quality;
        std::unique_ptr<Cluster> fresh;
        if (n >= 2) {
            // The old order stays valid within each part, but its chunks may no longer be the best
            // ones, so no more than IMPROVABLE can be claimed.
            quality = repair ? ClusterQuality::REPAIR : ClusterQuality::IMPROVABLE;
            // Still in one piece and without holes, so the object can stay. Positions 0, 1 and 2
            // equal Fill(3); positions 0, 1 and 3 do not, and those transactions move to a fresh
            // cluster with positions 0 to 2.
            if (first && component == remaining && component == SetType::Fill(n)) {
                graph.SetQuality(level, *this, quality);
                RefreshEntries(graph, level, false);
                return false;
            }
            fresh = std::make_unique<GenericClusterImpl>(graph.m_next_sequence_counter++);
        } else {
            // One transaction has a single possible order.
            quality = ClusterQuality::PROVEN_OPTIMAL;
            fresh = std::make_unique<SingletonClusterImpl>(graph.m_next_sequence_counter++);
        }
        Cluster* raw{graph.FileCluster(level, std::move(fresh), quality)};
        created.push_back(raw);
        for (const unsigned pos : component)
            remap[pos].first = raw;
        remaining -= component;
        first = false;
    }
    graph.GetLevelState(level).m_cluster_usage -= GetMemoryUsage();
    // Following the old linearization keeps the relative order within each part: from d, a, e, b
    // with the parts {a, b} and {d, e} come a, b and d, e.
    for (const ClusterPosition pos : m_linearization) {
        remap[pos].second =
            remap[pos].first->AppendTx(m_mapping[pos], FeePerUnit<WeightTag>{m_depgraph.FeeRate(pos)});
    }
    // A second pass, because in an order that needs repair a parent may get its new position after
    // its child.
    for (const ClusterPosition pos : m_linearization) {
        SetType parents;
        for (const unsigned p : m_depgraph.ReducedParents(pos))
            parents.Set(remap[p].second);
        remap[pos].first->AddParents(parents, remap[pos].second);
    }
    // Until this loop the entries still point at the old cluster. It must have run before the
    // caller deletes that one.
    for (Cluster* cluster : created) {
        cluster->RefreshEntries(graph, level, false);
        cluster->ShrinkStorage();
        graph.GetLevelState(level).m_cluster_usage += cluster->GetMemoryUsage();
    }
    m_depgraph = DepGraph{};
    m_mapping = {};
    m_linearization = {};
    return true;
}

void GenericClusterImpl::Merge(TxGraphImpl& graph, int level, Cluster& other)
{
    // Translates the other cluster's positions into the ones given out here. It is sized by the
    // position range, as positions index it.
    std::vector<ClusterPosition> remap(other.GetPositionRange(), 0);
    // The other's transactions go behind the ones already here, so the joint order is one
    // linearization after the other and does not yet heed the dependencies about to be added.
    other.DrainTxs(
        [&](ClusterPosition p, GraphIndex idx, const FeeFrac& feerate) {
            const ClusterPosition q{m_depgraph.AddTransaction(feerate)};
            Assert(q == m_mapping.size());
            remap[p] = q;
            m_mapping.push_back(idx);
            m_linearization.push_back(q);
        },
        [&](ClusterPosition p, GraphIndex idx, const SetType& parents) {
            SetType mapped;
            for (const unsigned x : parents)
                mapped.Set(remap[x]);
            AddParents(mapped, remap[p]);
            Entry& entry{graph.m_entries[idx]};
            // The node describes a chunk of the old cluster. Members that were here before lose
            // theirs when AddDependencyPairs refreshes the entries.
            if (level == 0) graph.EraseChunkEntry(entry);
            entry.m_locator[level].SetPresent(this, remap[p]);
        });
}

void GenericClusterImpl::AddDependencyPairs(TxGraphImpl& graph, int level, std::span<DepPair> pairs)
{
    // Puts the parents of one child side by side, so that they enter the graph in one call. The
    // pairs (a, c), (b, d) and (b, c) become one call for c with {a, b} and one for d with {b}.
    std::sort(pairs.begin(), pairs.end(),
              [](const DepPair& a, const DepPair& b) { return a.second < b.second; });
    size_t i{0};
    while (i < pairs.size()) {
        const ClusterPosition child{graph.m_entries[pairs[i].second].m_locator[level].index};
        SetType parents;
        while (i < pairs.size() && graph.m_entries[pairs[i].second].m_locator[level].index == child) {
            parents.Set(graph.m_entries[pairs[i].first].m_locator[level].index);
            ++i;
        }
        AddParents(parents, child);
    }
    // The order put together by Merge may have a child in front of one of its new parents.
    graph.SetQuality(level, *this, ClusterQuality::REPAIR);
    RefreshEntries(graph, level, false);
}

// Stores the new order whatever the budget was, since Linearize returns a topological one in any
// case. The quality then records how much can be claimed for it.
std::pair<uint64_t, bool> GenericClusterImpl::ImproveLinearization(TxGraphImpl& graph, int level,
                                                                   uint64_t budget)
{
    if (m_quality == ClusterQuality::PROVEN_OPTIMAL) return {0, false};
    const uint64_t seed{graph.m_random.Next64()};
    // Looks up m_mapping at each comparison, so the mapping must not change while Linearize runs.
    const PositionOrder order{[&](ClusterPosition a, ClusterPosition b) {
        return graph.FallbackOrder(m_mapping[a], m_mapping[b]);
    }};
    auto result{Linearize(m_depgraph, budget, seed, order, m_linearization, !NeedsRepair(m_quality))};
    RefineLinearization(m_depgraph, result.linearization);
    m_linearization = std::move(result.linearization);
    bool improved{false};
    // An optimal result counts as such however small the budget was.
    if (result.optimal) {
        graph.SetQuality(level, *this, ClusterQuality::PROVEN_OPTIMAL);
        improved = true;
    } else if (budget < graph.m_acceptable_cost) {
        // The budget was too small for ACCEPTED, but the order is topological now, which settles a
        // repair. With an acceptable cost of 1000, a budget of 300 takes REPAIR to IMPROVABLE,
        // while IMPROVABLE stays and is reported as not improved.
        if (NeedsRepair(m_quality)) {
            graph.SetQuality(level, *this, ClusterQuality::IMPROVABLE);
            improved = true;
        }
    } else if (!IsAcceptable(m_quality)) {
        // Reached from REPAIR or IMPROVABLE. A cluster that was ACCEPTED before and is still
        // unproven keeps its quality and reports false.
        graph.SetQuality(level, *this, ClusterQuality::ACCEPTED);
        improved = true;
    }
    // Needed even when the quality stayed the same, because the order and with it the chunks may
    // have changed.
    RefreshEntries(graph, level, false);
    return {result.cost, improved};
}

uint64_t GenericClusterImpl::AppendTrimInfo(std::vector<TrimTxInfo>& records,
                                            std::vector<DepPair>& deps) const
{
    uint64_t total{0};
    GraphIndex prev{NO_INDEX};
    size_t j{0};
    for (const SetInfo& chunk : ChunkLinearizationInfo(m_depgraph, m_linearization)) {
        for (unsigned i = 0; i < chunk.transactions.Count(); ++i, ++j) {
            const ClusterPosition pos{m_linearization[j]};
            TrimTxInfo info;
            info.m_chunk_feerate = chunk.feerate;
            info.m_index = m_mapping[pos];
            info.m_tx_size = static_cast<uint32_t>(m_depgraph.FeeRate(pos).size);
            records.push_back(info);
            total += info.m_tx_size;
            // Chains each transaction to the one before it in the linearization instead of listing
            // the real dependencies. Trimming then keeps a prefix of each old cluster: the order
            // a, b, c gives (a, b) and (b, c), and losing b loses c as well.
            if (prev != NO_INDEX) deps.emplace_back(prev, info.m_index);
            prev = info.m_index;
        }
    }
    return total;
}

void GenericClusterImpl::CollectRefs(const TxGraphImpl& graph,
                                     std::span<std::pair<Cluster*, ClusterPosition>>& queries,
                                     std::vector<TxGraph::Ref*>& out, bool ancestors) const
{
    // Joins the answers to all queries of this cluster in one set, so an ancestor shared by two of
    // them is returned once.
    SetType found;
    while (!queries.empty() && queries.front().first == this) {
        const ClusterPosition pos{queries.front().second};
        found |= ancestors ? m_depgraph.Ancestors(pos) : m_depgraph.Descendants(pos);
        queries = queries.subspan(1);
    }
    for (const unsigned pos : found)
        out.push_back(graph.m_entries[m_mapping[pos]].m_ref);
}

bool GenericClusterImpl::FillLinearizationRefs(const TxGraphImpl& graph, std::span<TxGraph::Ref*> out,
                                               LinearizationIndex start) const
{
    for (size_t k = 0; k < out.size(); ++k)
        out[k] = graph.m_entries[m_mapping[m_linearization[start + k]]].m_ref;
    // With 5 transactions, 2 Refs from place 3 reach the end, and 2 Refs from place 2 do not.
    return start + out.size() == m_linearization.size();
}

void GenericClusterImpl::ChangeTxFee(TxGraphImpl& graph, int level, ClusterPosition pos, int64_t fee)
{
    if (m_depgraph.FeeRate(pos).fee == fee) return;
    m_depgraph.FeeRate(pos).fee = fee;
    // A new fee cannot break a dependency, so no repair is due, but other chunks may be better
    // now. The lower qualities already allow for that and stay.
    if (IsAcceptable(m_quality)) graph.SetQuality(level, *this, ClusterQuality::IMPROVABLE);
    RefreshEntries(graph, level, false);
}

void GenericClusterImpl::CheckConsistency(const TxGraphImpl& graph, int level) const
{
    Assert(m_depgraph.PositionRange() == m_mapping.size());
    Assert(m_depgraph.TxCount() == m_linearization.size());
    // Holes among the positions are allowed only while a split is due.
    if (!NeedsSplit(m_quality)) Assert(m_depgraph.Positions() == SetType::Fill(m_depgraph.TxCount()));
    Assert(m_depgraph.IsAcyclic());
    const auto linchunking{ChunkLinearizationInfo(m_depgraph, m_linearization)};
    SetType m_done;
    LinearizationIndex linindex{0};
    size_t chunk_num{0};
    unsigned chunk_pos{0};
    // Starts with the first chunk already counted, because the loop adds a chunk only on entering
    // the next one.
    FeeFrac equal_feerate_prefix{linchunking.empty() ? FeeFrac{} : linchunking[0].feerate};
    // Chunk fields are kept up to date only for acceptable clusters in main, so they are not
    // compared elsewhere.
    const bool check_chunks{level == 0 && IsAcceptable(m_quality)};
    for (const ClusterPosition lin_pos : m_linearization) {
        Assert(lin_pos < m_mapping.size());
        m_done.Set(lin_pos);
        if (!NeedsRepair(m_quality)) Assert(m_done.IsSupersetOf(m_depgraph.Ancestors(lin_pos)));
        const Entry& entry{graph.m_entries[m_mapping[lin_pos]]};
        Assert(entry.m_locator[level].cluster == this);
        Assert(entry.m_locator[level].index == lin_pos);
        if (check_chunks) {
            Assert(entry.m_main_lin_index == linindex);
            // Chunks are consecutive, so a transaction outside the current chunk is the first of
            // the next.
            if (!linchunking[chunk_num].transactions[lin_pos]) {
                ++chunk_num;
                Assert(chunk_num < linchunking.size());
                chunk_pos = 0;
                const auto cmp{ByRatio{linchunking[chunk_num].feerate} <=> ByRatio{equal_feerate_prefix}};
                if (cmp < 0) {
                    equal_feerate_prefix = linchunking[chunk_num].feerate;
                } else {
                    // From one chunk to the next the rate may fall or stay equal, but not rise.
                    Assert(ByRatio{linchunking[chunk_num].feerate} == ByRatio{equal_feerate_prefix});
                    equal_feerate_prefix += linchunking[chunk_num].feerate;
                }
            }
            ++chunk_pos;
            Assert(entry.m_main_chunk_feerate == linchunking[chunk_num].feerate);
            Assert(entry.m_main_equal_feerate_chunk_prefix_size == equal_feerate_prefix.size);
            const bool is_chunk_end{chunk_pos == linchunking[chunk_num].transactions.Count()};
            // DetachRef drops a cluster's nodes at once but leaves its quality until the queued
            // removal is applied, so the index is compared only when no removal waits in main.
            if (graph.m_main_level.m_pending_removals.empty()) {
                Assert((entry.m_main_chunkindex_iterator != graph.m_main_chunkindex.end()) == is_chunk_end);
                if (is_chunk_end) {
                    const ChunkData& chunk_data{*entry.m_main_chunkindex_iterator};
                    Assert(chunk_data.Feerate() == entry.m_main_chunk_feerate);
                    Assert(chunk_data.m_equal_feerate_prefix_size == entry.m_main_equal_feerate_chunk_prefix_size);
                    if (chunk_pos == 1 && chunk_num + 1 == linchunking.size()) {
                        Assert(chunk_data.m_chunk_count == LinearizationIndex(-1));
                    } else {
                        Assert(chunk_data.m_chunk_count == chunk_pos);
                    }
                }
            }
            Assert(m_depgraph.IsConnected(linchunking[chunk_num].transactions));
        }
        ++linindex;
    }
    Assert(m_done == m_depgraph.Positions());
}

// ---------------------------------------------------------------------------
// Singleton clusters

int SingletonClusterImpl::GetLevel(const TxGraphImpl& graph) const
{
    if (Empty()) return -1;
    const Entry& entry{graph.m_entries[m_entry_index]};
    if (entry.m_locator[0].cluster == this) return 0;
    if (entry.m_locator[1].cluster == this) return 1;
    Assert(false);
    return -1;
}

void SingletonClusterImpl::RefreshEntries(TxGraphImpl& graph, int level, bool renumbered)
{
    if (Empty()) return;
    Entry& entry{graph.m_entries[m_entry_index]};
    if (level == 1) {
        // Staging publishes no order, so the locator is all there is to set.
        entry.m_locator[1].SetPresent(this, 0);
        return;
    }
    // The chunk is the transaction itself, so each field follows directly from its fee rate and
    // index.
    const auto publish{[&] {
        entry.m_main_lin_index = 0;
        entry.m_main_chunk_feerate = m_feerate;
        entry.m_main_equal_feerate_chunk_prefix_size = m_feerate.size;
        entry.m_main_chunk_rep = m_entry_index;
    }};
    // CompactEntries has already given the node its new index in place; the representative has to
    // follow.
    if (renumbered) {
        entry.m_locator[0].SetPresent(this, 0);
        publish();
        return;
    }
    // Out of the index before the fields change, for the same reason as in a generic cluster.
    graph.EraseChunkEntry(entry);
    entry.m_locator[0].SetPresent(this, 0);
    // An oversized singleton gets its locator but no node, so it takes no part in the mining
    // order.
    if (IsAcceptable(m_quality)) {
        publish();
        graph.InsertChunkEntry(m_entry_index, LAST_SINGLE);
    }
}

void SingletonClusterImpl::DropChunkIndexEntries(TxGraphImpl& graph)
{
    if (!Empty()) graph.EraseChunkEntry(graph.m_entries[m_entry_index]);
}

Cluster* SingletonClusterImpl::CloneToStaging(TxGraphImpl& graph) const
{
    auto copy{std::make_unique<SingletonClusterImpl>(graph.m_next_sequence_counter++)};
    copy->m_feerate = m_feerate;
    copy->m_entry_index = m_entry_index;
    SingletonClusterImpl* raw{copy.get()};
    graph.FileCluster(1, std::move(copy), m_quality);
    if (!raw->Empty()) graph.m_entries[raw->m_entry_index].m_locator[1].SetPresent(raw, 0);
    graph.m_staging_level->m_cluster_usage += raw->GetMemoryUsage();
    return raw;
}

void SingletonClusterImpl::CollectMainConflicts(const TxGraphImpl& graph, std::vector<Cluster*>& out) const
{
    if (Empty()) return;
    const Locator& loc{graph.m_entries[m_entry_index].m_locator[0]};
    if (loc.IsPresent()) out.push_back(loc.cluster);
}

void SingletonClusterImpl::ForgetStagingLocators(TxGraphImpl& graph)
{
    if (!Empty()) graph.m_entries[m_entry_index].m_locator[1].SetMissing();
}

void SingletonClusterImpl::RemoveAllTxs(TxGraphImpl& graph, int level)
{
    // The flat figure of GetMemoryUsage(), written out.
    graph.GetLevelState(level).m_cluster_usage -= 72;
    if (!Empty()) graph.ResetLocator(level, m_entry_index, IsOversized());
    m_entry_index = NO_INDEX;
}

void SingletonClusterImpl::PromoteToMain(TxGraphImpl& graph)
{
    if (!Empty()) graph.m_entries[m_entry_index].m_locator[1].SetMissing();
    graph.m_staging_level->m_cluster_usage -= 72;
    graph.m_main_level.m_cluster_usage += 72;
    const ClusterQuality quality{m_quality};
    graph.FileCluster(0, graph.TakeCluster(1, *this), quality);
    RefreshEntries(graph, 0, false);
}

void SingletonClusterImpl::TakeRemovals(TxGraphImpl& graph, int level, std::span<GraphIndex>& removals)
{
    // Repeated removals of one transaction sort next to each other, as the cluster has no other
    // member, and are passed over together.
    while (!removals.empty() && removals.front() == m_entry_index)
        removals = removals.subspan(1);
    // IsOversized() is asked before the quality changes below; afterwards it would be false and
    // the count of oversized transactions would not go down.
    graph.ResetLocator(level, m_entry_index, IsOversized());
    m_entry_index = NO_INDEX;
    // Puts the empty cluster on a list where SplitAllClusters finds and deletes it.
    graph.SetQuality(level, *this, ClusterQuality::SPLIT);
}

bool SingletonClusterImpl::SplitComponents(TxGraphImpl& graph, int level)
{
    // A singleton is filed for a split only after its transaction was removed.
    Assert(Empty());
    graph.GetLevelState(level).m_cluster_usage -= 72;
    return true;
}

void SingletonClusterImpl::CollectRefs(const TxGraphImpl& graph,
                                       std::span<std::pair<Cluster*, ClusterPosition>>& queries,
                                       std::vector<TxGraph::Ref*>& out, bool) const
{
    // The transaction is its own ancestor and its own descendant, so the direction does not
    // matter, and repeated queries give one Ref.
    while (!queries.empty() && queries.front().first == this)
        queries = queries.subspan(1);
    out.push_back(graph.m_entries[m_entry_index].m_ref);
}

bool SingletonClusterImpl::FillLinearizationRefs(const TxGraphImpl& graph, std::span<TxGraph::Ref*> out,
                                                 LinearizationIndex) const
{
    if (!out.empty()) out[0] = graph.m_entries[m_entry_index].m_ref;
    return true;
}

void SingletonClusterImpl::ChangeTxFee(TxGraphImpl& graph, int level, ClusterPosition, int64_t fee)
{
    m_feerate.fee = fee;
    // One transaction is optimal at any fee, so the quality stays; the refresh replaces the node,
    // which carries a copy of the rate.
    RefreshEntries(graph, level, false);
}

void SingletonClusterImpl::CheckConsistency(const TxGraphImpl& graph, int level) const
{
    if (Empty()) return;
    const Entry& entry{graph.m_entries[m_entry_index]};
    Assert(entry.m_locator[level].cluster == this);
    Assert(entry.m_locator[level].index == 0);
    if (level == 0 && IsAcceptable(m_quality)) {
        Assert(entry.m_main_lin_index == 0);
        Assert(entry.m_main_chunk_feerate == m_feerate);
        Assert(entry.m_main_equal_feerate_chunk_prefix_size == m_feerate.size);
        if (graph.m_main_level.m_pending_removals.empty()) {
            Assert(entry.m_main_chunkindex_iterator != graph.m_main_chunkindex.end());
            Assert(entry.m_main_chunkindex_iterator->m_chunk_count == LinearizationIndex(-1));
            Assert(entry.m_main_chunkindex_iterator->Feerate() == entry.m_main_chunk_feerate);
            Assert(entry.m_main_chunkindex_iterator->m_equal_feerate_prefix_size ==
                   entry.m_main_equal_feerate_chunk_prefix_size);
        }
    }
}

// ---------------------------------------------------------------------------
// Deferred work

void TxGraphImpl::ApplyPendingRemovals(int up_to)
{
    // Main goes first, because a removal there can change what staging sees through, and staging
    // copies clusters from main below.
    for (int level = 0; level <= up_to; ++level) {
        LevelState& state{GetLevelState(level)};
        if (state.m_pending_removals.empty()) continue;
        std::vector<GraphIndex> queue;
        queue.swap(state.m_pending_removals);
        if (level == 1) {
            for (const GraphIndex idx : queue) {
                const auto [cluster, found_level]{LocateCluster(idx, 1)};
                // Staging still sees the transaction in a main cluster. That cluster is copied up,
                // so the removal hits the copy and main keeps the transaction. Linearizing it
                // first saves doing the same work once for each level.
                if (cluster != nullptr && found_level == 0) {
                    EnsureAcceptable(*cluster, 0);
                    cluster->CloneToStaging(*this);
                }
            }
        }
        // Sorting by cluster lets one TakeRemovals call take a run of removals. Transactions no
        // longer present get (false, 0) and sort in front of all others.
        const auto seq_of{[&](GraphIndex idx) -> std::pair<bool, uint64_t> {
            const Locator& loc{m_entries[idx].m_locator[level]};
            return loc.IsPresent() ? std::pair{true, loc.cluster->m_sequence} : std::pair{false, uint64_t{0}};
        }};
        std::sort(queue.begin(), queue.end(),
                  [&](GraphIndex a, GraphIndex b) { return seq_of(a) < seq_of(b); });
        std::span<GraphIndex> rest{queue};
        // Presence is looked up anew on each turn, since a repeated index loses its locator when
        // it is first handled.
        while (!rest.empty()) {
            const Locator& loc{m_entries[rest.front()].m_locator[level]};
            if (loc.IsPresent()) {
                loc.cluster->TakeRemovals(*this, level, rest);
            } else {
                rest = rest.subspan(1);
            }
        }
    }
    MaybeCompact();
}

void TxGraphImpl::SplitAllClusters(int up_to)
{
    // Removals come first, because they are what files clusters for a split.
    ApplyPendingRemovals(up_to);
    for (int level = 0; level <= up_to; ++level) {
        for (const ClusterQuality quality : {ClusterQuality::SPLIT_REPAIR, ClusterQuality::SPLIT}) {
            auto& list{GetLevelState(level).m_clusters_by_quality[static_cast<int>(quality)]};
            // Ends because each turn takes the last cluster off this list: it is deleted, or
            // SplitComponents has filed it under a quality that needs no split.
            while (!list.empty()) {
                Cluster& cluster{*list.back()};
                if (cluster.SplitComponents(*this, level)) DeleteCluster(level, cluster);
            }
        }
    }
}

// Finds which clusters the pending dependencies would join, and whether a group breaks a limit,
// without merging anything. An oversized level can therefore still be reported and trimmed with
// its clusters as they were.
void TxGraphImpl::ComputeGroups(int level)
{
    LevelState& state{GetLevelState(level)};
    if (state.m_group_info) return;
    SplitAllClusters(level);

    std::vector<std::pair<Cluster*, uint64_t>> clusters;
    // An oversized singleton forms a group even without dependencies, or its size would go
    // unnoticed. Main's singletons are looked up from the given level, which finds the staging
    // copy if there is one and nothing if staging removed the transaction.
    for (int l = 0; l <= level; ++l) {
        for (const auto& cluster :
             GetLevelState(l).m_clusters_by_quality[static_cast<int>(ClusterQuality::SINGLE_OVERSIZED)]) {
            Cluster* found{FindCluster(cluster->GetClusterEntry(0), level)};
            if (found != nullptr) clusters.emplace_back(found, found->m_sequence);
        }
    }
    std::vector<std::pair<DepPair, uint64_t>> deps;
    for (const DepPair& dep : state.m_pending_deps) {
        Cluster* parent{FindCluster(dep.first, level)};
        Cluster* child{FindCluster(dep.second, level)};
        // A dependency that lost one of its ends is dropped for good, since m_pending_deps is
        // rebuilt below from those kept here.
        if (parent == nullptr || child == nullptr) continue;
        clusters.emplace_back(parent, parent->m_sequence);
        if (child != parent) clusters.emplace_back(child, child->m_sequence);
        deps.emplace_back(dep, child->m_sequence);
    }
    std::sort(clusters.begin(), clusters.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    // Equal sequences mean the same cluster, so repeats are neighbours after the sort.
    clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());

    // Union-find over the clusters, by their place in the sorted list.
    std::vector<size_t> parent(clusters.size());
    for (size_t i = 0; i < parent.size(); ++i)
        parent[i] = i;
    // Finds a cluster's place by binary search on its sequence. The sequence must be in the list,
    // which holds for both ends of each dependency kept above.
    const auto place{[&](uint64_t seq) {
        return static_cast<size_t>(std::lower_bound(clusters.begin(), clusters.end(), seq,
                                                    [](const auto& c, uint64_t s) { return c.second < s; }) -
                                   clusters.begin());
    }};
    const auto find{[&](size_t i) {
        while (parent[i] != i) {
            // Halves the path on the way up, which keeps later searches short.
            parent[i] = parent[parent[i]];
            i = parent[i];
        }
        return i;
    }};
    for (const auto& [dep, child_seq] : deps) {
        const size_t a{find(place(FindCluster(dep.first, level)->m_sequence))};
        const size_t b{find(place(child_seq))};
        // The lower place stays root, so the root is the group's first cluster.
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
    // Representative of every cluster and dependency: its root's sequence.
    std::vector<std::pair<uint64_t, Cluster*>> grouped;
    // With the sequences 3, 5 and 8 and a dependency between the clusters 5 and 8, the
    // representatives are 3, 5 and 5.
    for (size_t i = 0; i < clusters.size(); ++i)
        grouped.emplace_back(clusters[find(i)].second, clusters[i].first);
    std::vector<std::pair<uint64_t, DepPair>> grouped_deps;
    for (const auto& [dep, child_seq] : deps)
        grouped_deps.emplace_back(clusters[find(place(child_seq))].second, dep);
    // Both lists are sorted by the same representative, so the loop below can walk them in step
    // and cut out one range of each for a group.
    std::stable_sort(grouped.begin(), grouped.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::stable_sort(grouped_deps.begin(), grouped_deps.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    state.m_group_info = GroupInfo{};
    state.m_pending_deps.clear();
    // Judged afresh: one group over a limit in the loop below makes it true.
    state.m_oversized = false;
    size_t d{0};
    for (size_t i = 0; i < grouped.size();) {
        GroupRange range;
        range.cluster_offset = static_cast<uint32_t>(state.m_group_info->m_grouped_clusters.size());
        range.deps_offset = static_cast<uint32_t>(state.m_pending_deps.size());
        const uint64_t rep{grouped[i].first};
        uint32_t total_count{0};
        uint64_t total_size{0};
        for (; i < grouped.size() && grouped[i].first == rep; ++i) {
            state.m_group_info->m_grouped_clusters.push_back(grouped[i].second);
            ++range.cluster_count;
            total_count += grouped[i].second->GetTxCount();
            total_size += grouped[i].second->GetTotalTxSize();
        }
        for (; d < grouped_deps.size() && grouped_deps[d].first == rep; ++d) {
            state.m_pending_deps.push_back(grouped_deps[d].second);
            ++range.deps_count;
        }
        // The limits are inclusive: with a count limit of 64, a group of 64 passes and one of 65
        // does not.
        if (total_count > m_max_cluster_count || total_size > m_max_cluster_size) state.m_oversized = true;
        state.m_group_info->m_ranges.push_back(range);
    }
    MaybeCompact();
}

void TxGraphImpl::MergeGroup(std::span<Cluster*> clusters, int level)
{
    LevelState& state{GetLevelState(level)};
    unsigned total{0};
    size_t largest{0};
    for (size_t i = 0; i < clusters.size(); ++i) {
        // The usage of each member is taken off before anything moves, that of a reused target
        // included; the merged cluster is added back at the end.
        state.m_cluster_usage -= clusters[i]->GetMemoryUsage();
        total += clusters[i]->GetTxCount();
        // The largest cluster is reused if it has room, so that as few transactions as possible
        // have to move.
        if (clusters[i]->GetTxCount() > clusters[largest]->GetTxCount()) largest = i;
    }
    std::swap(clusters[0], clusters[largest]);
    Cluster* target;
    size_t start;
    // A singleton has room for one, so a group of singletons gets a new generic cluster. A generic
    // cluster has room for 64, which a group within the limits cannot exceed.
    if (clusters[0]->GetMaxTxCount() >= total) {
        target = clusters[0];
        start = 1;
    } else {
        // The quality only gives the new cluster a list to live in. AddDependencyPairs files it as
        // REPAIR before its order is used.
        target = FileCluster(level, NewCluster(total), ClusterQuality::PROVEN_OPTIMAL);
        start = 0;
    }
    for (size_t i = start; i < clusters.size(); ++i) {
        target->Merge(*this, level, *clusters[i]);
        DeleteCluster(level, *clusters[i]);
    }
    target->ShrinkStorage();
    state.m_cluster_usage += target->GetMemoryUsage();
}

void TxGraphImpl::ApplyPendingDependencies(int level)
{
    LevelState& state{GetLevelState(level)};
    // Merging here would build clusters beyond the limits, so the dependencies stay pending until
    // the level has been trimmed or transactions were removed.
    if (state.m_oversized == true) return;
    ComputeGroups(level);
    if (state.m_pending_deps.empty() || state.m_oversized == true) {
        if (state.m_pending_deps.empty()) state.m_group_info = GroupInfo{};
        return;
    }
    GroupInfo& info{*state.m_group_info};
    for (const GroupRange& range : info.m_ranges) {
        std::span<Cluster*> group{info.m_grouped_clusters.data() + range.cluster_offset, range.cluster_count};
        if (level == 1) {
            for (Cluster*& cluster : group) {
                // Clusters that staging still sees in main are copied up before they are merged or
                // given dependencies. The loop variable is a reference, so the group names the
                // copies from here on.
                if (cluster->GetLevel(*this) == 0) {
                    EnsureAcceptable(*cluster, 0);
                    cluster = cluster->CloneToStaging(*this);
                }
            }
        }
        if (group.size() > 1) MergeGroup(group, level);
        std::span<DepPair> deps{state.m_pending_deps.data() + range.deps_offset, range.deps_count};
        if (deps.empty()) continue;
        // After the merge the whole group is one cluster, so one end of the first pair is enough
        // to find it.
        Cluster* cluster{FindCluster(deps.front().first, level)};
        cluster->AddDependencyPairs(*this, level, deps);
    }
    state.m_pending_deps.clear();
    MaybeCompact();
    // Says that nothing is left to group, and drops the pointers to clusters that were merged
    // away.
    state.m_group_info = GroupInfo{};
}

// One run with the acceptable budget takes the cluster to ACCEPTED or PROVEN_OPTIMAL. Clusters
// that wait for a split are passed by, so the level's removals and splits have to be done before
// this is called.
void TxGraphImpl::EnsureAcceptable(Cluster& cluster, int level)
{
    if (cluster.m_quality == ClusterQuality::REPAIR || cluster.m_quality == ClusterQuality::IMPROVABLE) {
        cluster.ImproveLinearization(*this, level, m_acceptable_cost);
    }
}

void TxGraphImpl::EnsureAllAcceptable(int level)
{
    ApplyPendingDependencies(level);
    LevelState& state{GetLevelState(level)};
    if (state.m_oversized == true) return;
    for (const ClusterQuality quality : {ClusterQuality::REPAIR, ClusterQuality::IMPROVABLE}) {
        auto& list{state.m_clusters_by_quality[static_cast<int>(quality)]};
        // Ends because a run with the acceptable budget always takes the cluster off the list it
        // was on.
        while (!list.empty())
            EnsureAcceptable(*list.back(), level);
    }
}

// Drops entries without a Ref by filling their places from the end of m_entries. Entry indices
// read before the call may name something else afterwards. Pending lists and staging's
// m_removed_main are not translated, so nothing is done while one of them has elements.
void TxGraphImpl::CompactEntries()
{
    if (m_staging_level &&
        (!m_staging_level->m_pending_deps.empty() || !m_staging_level->m_pending_removals.empty() ||
         !m_staging_level->m_removed_main.empty())) {
        return;
    }
    m_discarded_chunk_nodes.clear();
    // Highest first, so the entry moved down is never one that waits to be dropped. With 6 entries
    // and 2 and 5 detached, 5 is popped and then 4 moves into place 2; starting with 2 would move
    // the detached 5 there.
    std::sort(m_detached_entries.begin(), m_detached_entries.end(), std::greater<>{});
    std::vector<Cluster*> touched;
    for (const GraphIndex idx : m_detached_entries) {
        const GraphIndex last{static_cast<GraphIndex>(m_entries.size() - 1)};
        if (idx != last) {
            std::swap(m_entries[idx], m_entries[last]);
            Entry& moved{m_entries[idx]};
            if (moved.m_ref != nullptr) SetRefIndex(*moved.m_ref, idx);
            if (moved.m_main_chunkindex_iterator != m_main_chunkindex.end()) {
                moved.m_main_chunkindex_iterator->m_graph_index = idx;
            }
            for (int level = 0; level < 2; ++level) {
                const Locator& loc{moved.m_locator[level]};
                if (loc.IsPresent()) {
                    // Locators move along with the entry, so the cluster's mapping is what needs
                    // the new index. Main clusters are noted as well, because their chunk
                    // representatives are stored as indices.
                    loc.cluster->SetClusterEntry(loc.index, idx);
                    if (level == 0) touched.push_back(loc.cluster);
                }
            }
        }
        m_entries.pop_back();
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    // Runs after the last move, when the indices are final. Clusters of moved entries are enough,
    // as a representative belongs to the cluster it speaks for.
    for (Cluster* cluster : touched)
        cluster->RefreshEntries(*this, 0, true);
    m_detached_entries.clear();
}

std::vector<Cluster*> TxGraphImpl::CollectConflicts() const
{
    // Gathers the main clusters that staging replaces: those holding a transaction that staging
    // removed or has in a cluster of its own. The result names each once, in order of sequence.
    std::vector<Cluster*> out;
    for (const GraphIndex idx : m_staging_level->m_removed_main) {
        const Locator& loc{m_entries[idx].m_locator[0]};
        if (loc.IsPresent()) out.push_back(loc.cluster);
    }
    for (const auto& list : m_staging_level->m_clusters_by_quality) {
        for (const auto& cluster : list)
            cluster->CollectMainConflicts(*this, out);
    }
    std::sort(out.begin(), out.end(),
              [](const Cluster* a, const Cluster* b) { return a->m_sequence < b->m_sequence; });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// ---------------------------------------------------------------------------
// Public operations

void TxGraphImpl::InsertTransaction(Ref& ref, const FeePerUnit<WeightTag>& feerate)
{
    // A Ref holds one owner and one index, so it can stand for one transaction of one graph at a
    // time.
    Assert(GetRefGraph(ref) == nullptr);
    const GraphIndex idx{static_cast<GraphIndex>(m_entries.size())};
    m_entries.emplace_back();
    m_entries.back().m_ref = &ref;
    m_entries.back().m_main_chunkindex_iterator = m_main_chunkindex.end();
    // Asked once and stored; if the function would later give another key for this Ref, the order
    // does not notice.
    if (m_last_resort_key) m_entries.back().m_fallback_key = m_last_resort_key(ref);
    SetRefGraph(ref, this);
    SetRefIndex(ref, idx);
    const int level{TopLevel()};
    LevelState& state{GetLevelState(level)};
    auto cluster{NewCluster(1)};
    cluster->AppendTx(idx, feerate);
    // A size equal to the limit still fits, and a negative one is treated as too large.
    const bool oversized{feerate.size < 0 || static_cast<uint64_t>(feerate.size) > m_max_cluster_size};
    Cluster* raw{FileCluster(level, std::move(cluster),
                             oversized ? ClusterQuality::SINGLE_OVERSIZED : ClusterQuality::PROVEN_OPTIMAL)};
    // In main this also puts the transaction into the chunk index, unless it is oversized.
    raw->RefreshEntries(*this, level, false);
    state.m_cluster_usage += raw->GetMemoryUsage();
    ++state.m_tx_count;
    if (oversized) {
        // One such transaction is enough to know the answer. In the other case m_oversized and the
        // groups stay as they are, since a transaction without dependencies joins nothing.
        state.m_oversized = true;
        ++state.m_oversized_tx_count;
        state.m_group_info.reset();
    }
}

void TxGraphImpl::EraseTransaction(const Ref& ref)
{
    if (GetRefGraph(ref) == nullptr) return;
    const int level{TopLevel()};
    if (FindCluster(GetRefIndex(ref), level) == nullptr) return;
    LevelState& state{GetLevelState(level)};
    // Only queued: the transaction still counts as present until ApplyPendingRemovals runs, as it
    // does at the start of Contains and CountTransactions.
    state.m_pending_removals.push_back(GetRefIndex(ref));
    state.m_group_info.reset();
    // A removal can cure an oversized level but not cause one, so false stays valid.
    if (state.m_oversized == true) state.m_oversized.reset();
}

void TxGraphImpl::InsertDependency(const Ref& parent, const Ref& child)
{
    if (GetRefGraph(parent) == nullptr || GetRefGraph(child) == nullptr) return;
    // A transaction does not depend on itself; the consistency check asserts that no such pair is
    // ever queued.
    if (GetRefIndex(parent) == GetRefIndex(child)) return;
    const int level{TopLevel()};
    if (FindCluster(GetRefIndex(parent), level) == nullptr) return;
    if (FindCluster(GetRefIndex(child), level) == nullptr) return;
    LevelState& state{GetLevelState(level)};
    // The group offsets point into this list, so the group info goes with each append. A level
    // already known to be oversized stays so, whatever is added.
    state.m_pending_deps.emplace_back(GetRefIndex(parent), GetRefIndex(child));
    state.m_group_info.reset();
    if (state.m_oversized == false) state.m_oversized.reset();
}

void TxGraphImpl::UpdateTransactionFee(const Ref& ref, int64_t fee)
{
    if (GetRefGraph(ref) == nullptr) return;
    const GraphIndex idx{GetRefIndex(ref)};
    // Changes the copies at both levels, so that main and staging agree on the fee. A transaction
    // that staging sees through from main is changed there alone.
    for (int level = 0; level <= TopLevel(); ++level) {
        const Locator loc{m_entries[idx].m_locator[level]};
        if (loc.IsPresent()) loc.cluster->ChangeTxFee(*this, level, loc.index, fee);
    }
}

// Returns true when no cluster within reach can be improved further. An oversized level is passed
// over, and so is main while a block builder exists, and neither turns the answer to false.
bool TxGraphImpl::ImproveLinearizations(uint64_t budget)
{
    uint64_t used{0};
    const auto work{[&](int level, ClusterQuality quality) {
        LevelState& state{GetLevelState(level)};
        if (state.m_oversized == true) return true;
        auto& list{state.m_clusters_by_quality[static_cast<int>(quality)]};
        while (!list.empty()) {
            if (used >= budget) return false;
            // A random pick, so that one hard cluster which eats up the budget does not hold back
            // the others call after call.
            Cluster& cluster{*list[m_random.UniformBelow(list.size())]};
            uint64_t allowance{budget - used};
            // Clusters below ACCEPTED get at most the acceptable budget, so that all of them get
            // there before the rest is spent on proofs. With 5000 left and an acceptable cost of
            // 1000, an IMPROVABLE cluster is allowed 1000 and an ACCEPTED one 5000.
            if (quality != ClusterQuality::ACCEPTED) allowance = std::min(allowance, m_acceptable_cost);
            const auto [cost, improved]{cluster.ImproveLinearization(*this, level, allowance)};
            used += cost;
            // The allowance did not lift the cluster to a better list. Going on could spend run
            // after run on clusters that stay where they are.
            if (!improved) return false;
        }
        return true;
    }};
    // Valid orders come first, then acceptable ones, then proofs. Within each round staging goes
    // before main.
    for (const ClusterQuality quality :
         {ClusterQuality::REPAIR, ClusterQuality::IMPROVABLE, ClusterQuality::ACCEPTED}) {
        if (m_staging_level) {
            ApplyPendingDependencies(1);
            if (!work(1, quality)) return false;
        }
        if (m_chunkindex_readers == 0) {
            ApplyPendingDependencies(0);
            if (!work(0, quality)) return false;
        }
    }
    return true;
}

void TxGraphImpl::BeginStaging()
{
    Assert(!m_staging_level.has_value());
    // Called by itself because ApplyPendingDependencies returns at once on a level known to be
    // oversized, which would leave removals and splits undone.
    SplitAllClusters(0);
    // Main's merges happen now, before staging starts to copy its clusters. The call also leaves
    // m_oversized with a value, which main must have while staging exists.
    ApplyPendingDependencies(0);
    LevelState staging;
    staging.m_tx_count = m_main_level.m_tx_count;
    staging.m_oversized_tx_count = m_main_level.m_oversized_tx_count;
    // Has elements only if main is oversized. Staging then takes over the open dependencies and
    // can be trimmed without touching main. The copied groups name main clusters, which staging
    // sees as long as it has no copies of its own.
    staging.m_pending_deps = m_main_level.m_pending_deps;
    staging.m_group_info = m_main_level.m_group_info;
    staging.m_oversized = m_main_level.m_oversized;
    m_staging_level.emplace(std::move(staging));
}

void TxGraphImpl::AdoptStaging()
{
    Assert(m_staging_level.has_value());
    // Removals at both levels are carried out first, so that m_removed_main and the staging copies
    // are complete when the conflicts are collected. Main's removal list is empty afterwards and
    // can be overwritten below.
    ApplyPendingRemovals(1);
    // The list of conflicts is complete before the first deletion, since RemoveAllTxs takes
    // elements out of the m_removed_main it was made from.
    for (Cluster* conflict : CollectConflicts()) {
        conflict->RemoveAllTxs(*this, 0);
        DeleteCluster(0, *conflict);
    }
    for (const GraphIndex idx : m_staging_level->m_removed_main)
        m_entries[idx].m_locator[1].SetMissing();
    for (int q = 0; q < QUALITY_LISTS; ++q) {
        auto& list{m_staging_level->m_clusters_by_quality[q]};
        // PromoteToMain takes the cluster off this list, which ends the loop.
        while (!list.empty())
            list.back()->PromoteToMain(*this);
    }
    LevelState& staging{*m_staging_level};
    // Staging's open work becomes main's. The counts replace main's instead of being added, since
    // they already include what staging saw through from main.
    m_main_level.m_pending_deps = std::move(staging.m_pending_deps);
    m_main_level.m_pending_removals = std::move(staging.m_pending_removals);
    m_main_level.m_group_info = std::move(staging.m_group_info);
    m_main_level.m_oversized = staging.m_oversized;
    m_main_level.m_tx_count = staging.m_tx_count;
    m_main_level.m_oversized_tx_count = staging.m_oversized_tx_count;
    m_staging_level.reset();
    MaybeCompact();
}

void TxGraphImpl::DiscardStaging()
{
    Assert(m_staging_level.has_value());
    // The staging locators of removed and of copied transactions all go back to missing, as the
    // pointers in them would outlive the clusters and a later staging level uses the same field.
    for (const GraphIndex idx : m_staging_level->m_removed_main)
        m_entries[idx].m_locator[1].SetMissing();
    for (auto& list : m_staging_level->m_clusters_by_quality) {
        for (auto& cluster : list)
            cluster->ForgetStagingLocators(*this);
    }
    m_staging_level.reset();
    MaybeCompact();
    // Main may have lost a transaction while staging existed, because its Ref was destroyed.
    // DetachRef left main's m_oversized alone at that time, so it is judged again here.
    if (!m_main_level.m_group_info) {
        // With no removal waiting, the count is exact and one oversized transaction proves the
        // answer. Otherwise it is left open until it is next needed.
        if (m_main_level.m_pending_removals.empty() && m_main_level.m_oversized_tx_count != 0) {
            m_main_level.m_oversized = true;
        } else {
            m_main_level.m_oversized.reset();
        }
    }
}

bool TxGraphImpl::IsOversized(Level level)
{
    const int l{ToIndex(level)};
    LevelState& state{GetLevelState(l)};
    if (state.m_oversized.has_value()) return *state.m_oversized;
    ApplyPendingRemovals(l);
    // One oversized transaction settles the answer without any grouping. The count is exact
    // because the removals were just applied.
    if (state.m_oversized_tx_count != 0) {
        state.m_oversized = true;
        return true;
    }
    ComputeGroups(l);
    return *state.m_oversized;
}

bool TxGraphImpl::Contains(const Ref& ref, Level level)
{
    if (GetRefGraph(ref) == nullptr) return false;
    const int l{ToIndex(level)};
    ApplyPendingRemovals(l);
    return FindCluster(GetRefIndex(ref), l) != nullptr;
}

FeePerUnit<WeightTag> TxGraphImpl::GetOwnFeerate(const Ref& ref)
{
    if (GetRefGraph(ref) == nullptr) return {};
    const GraphIndex idx{GetRefIndex(ref)};
    ApplyPendingRemovals(0);
    const Locator& main_loc{m_entries[idx].m_locator[0]};
    if (main_loc.IsPresent()) return main_loc.cluster->GetTxFeerate(main_loc.index);
    if (!m_staging_level) return {};
    ApplyPendingRemovals(1);
    const Locator& staging_loc{m_entries[idx].m_locator[1]};
    if (staging_loc.IsPresent()) return staging_loc.cluster->GetTxFeerate(staging_loc.index);
    return {};
}

FeePerUnit<WeightTag> TxGraphImpl::GetChunkFeerate(const Ref& ref)
{
    if (GetRefGraph(ref) == nullptr) return {};
    ApplyPendingDependencies(0);
    const Locator& loc{m_entries[GetRefIndex(ref)].m_locator[0]};
    if (!loc.IsPresent()) return {};
    EnsureAcceptable(*loc.cluster, 0);
    // Read only now, because EnsureAcceptable may have rewritten the chunk fields.
    return m_entries[GetRefIndex(ref)].m_main_chunk_feerate;
}

std::vector<TxGraph::Ref*> TxGraphImpl::GetClusterOf(const Ref& ref, Level level)
{
    if (GetRefGraph(ref) == nullptr) return {};
    const int l{ToIndex(level)};
    ApplyPendingDependencies(l);
    const auto [cluster, found]{LocateCluster(GetRefIndex(ref), l)};
    if (cluster == nullptr) return {};
    // found is the level that owns the cluster. It can be main even when staging was asked about,
    // and it is the level whose lists a linearization has to update.
    EnsureAcceptable(*cluster, found);
    std::vector<Ref*> out(cluster->GetTxCount());
    cluster->FillLinearizationRefs(*this, out, 0);
    return out;
}

std::vector<TxGraph::Ref*> TxGraphImpl::GetAncestorsOf(const Ref& ref, Level level)
{
    return CollectUnion({&ref}, level, true);
}

std::vector<TxGraph::Ref*> TxGraphImpl::GetDescendantsOf(const Ref& ref, Level level)
{
    return CollectUnion({&ref}, level, false);
}

std::vector<TxGraph::Ref*> TxGraphImpl::CollectUnion(const std::vector<const Ref*>& refs, Level level,
                                                     bool ancestors)
{
    const int l{ToIndex(level)};
    ApplyPendingDependencies(l);
    std::vector<std::pair<Cluster*, ClusterPosition>> queries;
    for (const Ref* ref : refs) {
        if (ref == nullptr || GetRefGraph(*ref) == nullptr) continue;
        const auto [cluster, found]{LocateCluster(GetRefIndex(*ref), l)};
        if (cluster == nullptr) continue;
        // The position comes from the level where the cluster was found; the other level's locator
        // would give a position in a different cluster.
        queries.emplace_back(cluster, m_entries[GetRefIndex(*ref)].m_locator[found].index);
    }
    // Brings the queries of one cluster together, since CollectRefs takes them off the front as a
    // run. The result therefore follows the clusters and not the order of refs.
    std::sort(queries.begin(), queries.end(),
              [](const auto& a, const auto& b) { return a.first->m_sequence < b.first->m_sequence; });
    std::vector<Ref*> out;
    std::span<std::pair<Cluster*, ClusterPosition>> rest{queries};
    while (!rest.empty())
        rest.front().first->CollectRefs(*this, rest, out, ancestors);
    return out;
}

uint32_t TxGraphImpl::CountTransactions(Level level)
{
    const int l{ToIndex(level)};
    ApplyPendingRemovals(l);
    return GetLevelState(l).m_tx_count;
}

int TxGraphImpl::CompareMainOrder(const Ref& a, const Ref& b)
{
    // Comes before the indices are read, since it may compact the entries.
    ApplyPendingDependencies(0);
    const GraphIndex ia{GetRefIndex(a)};
    const GraphIndex ib{GetRefIndex(b)};
    // Both must be present in main; there is no answer to return for a transaction that is not.
    Assert(m_entries[ia].m_locator[0].IsPresent() && m_entries[ib].m_locator[0].IsPresent());
    // Both clusters are settled before the comparison, as the chunk fields of an unsettled one are
    // out of date.
    EnsureAcceptable(*m_entries[ia].m_locator[0].cluster, 0);
    EnsureAcceptable(*m_entries[ib].m_locator[0].cluster, 0);
    if (ia == ib) return 0;
    return CompareMainEntries(ia, ib);
}

void TxGraphImpl::SortByMainOrder(std::span<const Ref*> refs, size_t count)
{
    ApplyPendingDependencies(0);
    // Settling a cluster rewrites the keys of its own entries only, so each
    // key is read right after its cluster settles: one visit per entry.
    // The handle, the entry and the cluster behind a key are three
    // dependent reads that miss the cache on a large graph; those of the
    // keys a few places ahead are prefetched, so that many wait at once.
    constexpr size_t REF_AHEAD{12};
    // The handle is fetched 12 places ahead, so that it has arrived 6 places ahead, where it is
    // read to find the entry. The entry in turn is read 3 places ahead to find the cluster.
    constexpr size_t ENTRY_AHEAD{6};
    constexpr size_t CLUSTER_AHEAD{3};
    const size_t count_all{refs.size()};
    std::vector<std::pair<MainOrderKey, const Ref*>> keyed;
    keyed.reserve(count_all);
    for (size_t i = 0; i < count_all; ++i) {
        if (i + REF_AHEAD < count_all) __builtin_prefetch(refs[i + REF_AHEAD]);
        if (i + ENTRY_AHEAD < count_all) {
            const Entry& ahead{m_entries[GetRefIndex(*refs[i + ENTRY_AHEAD])]};
            __builtin_prefetch(&ahead);
            // The order fields lie behind the locators and may fall into another cache line, so
            // they get a prefetch of their own.
            __builtin_prefetch(&ahead.m_main_chunk_rep);
        }
        if (i + CLUSTER_AHEAD < count_all) {
            // Prefetching a null address does not fault, so a transaction missing from main does
            // no harm here; the assert below stops at it when its turn comes.
            __builtin_prefetch(m_entries[GetRefIndex(*refs[i + CLUSTER_AHEAD])].m_locator[0].cluster);
        }
        const Ref* ref{refs[i]};
        const GraphIndex index{GetRefIndex(*ref)};
        const Entry& entry{m_entries[index]};
        Assert(entry.m_locator[0].IsPresent());
        EnsureAcceptable(*entry.m_locator[0].cluster, 0);
        keyed.emplace_back(MainKeyOf(index), ref);
    }
    const auto before{[this](const auto& a, const auto& b) { return CompareMainKeys(a.first, b.first) < 0; }};
    // Only the first count places are put in order. With a count of 10 out of 1000, the other 990
    // follow in no particular order.
    if (count < keyed.size()) {
        std::partial_sort(keyed.begin(), keyed.begin() + count, keyed.end(), before);
    } else {
        std::sort(keyed.begin(), keyed.end(), before);
    }
    for (size_t i = 0; i < keyed.size(); ++i)
        refs[i] = keyed[i].second;
}

uint32_t TxGraphImpl::CountClusters(const std::vector<const Ref*>& refs, Level level)
{
    const int l{ToIndex(level)};
    ApplyPendingDependencies(l);
    std::vector<Cluster*> found;
    for (const Ref* ref : refs) {
        if (ref == nullptr || GetRefGraph(*ref) == nullptr) continue;
        Cluster* cluster{FindCluster(GetRefIndex(*ref), l)};
        if (cluster != nullptr) found.push_back(cluster);
    }
    std::sort(found.begin(), found.end(),
              [](const Cluster* a, const Cluster* b) { return a->m_sequence < b->m_sequence; });
    // unique moves the distinct clusters to the front and returns their end, so the distance is
    // their number. Sorting by sequence has put repeats side by side.
    return static_cast<uint32_t>(std::unique(found.begin(), found.end()) - found.begin());
}

std::pair<std::vector<FeeFrac>, std::vector<FeeFrac>> TxGraphImpl::GetStagingDiagrams()
{
    Assert(m_staging_level.has_value());
    // Both levels are settled before the conflicts are collected, since pending work in staging
    // can copy further main clusters.
    EnsureAllAcceptable(0);
    EnsureAllAcceptable(1);
    std::pair<std::vector<FeeFrac>, std::vector<FeeFrac>> ret;
    // Clusters that staging did not touch are left out of both diagrams, as they would add the
    // same chunks to each.
    for (const Cluster* cluster : CollectConflicts())
        cluster->AppendChunkFeeFracs(ret.first);
    for (const auto& list : m_staging_level->m_clusters_by_quality) {
        for (const auto& cluster : list)
            cluster->AppendChunkFeeFracs(ret.second);
    }
    // Chunks of equal rate go smaller first, so the result does not depend on the order in which
    // the clusters were visited.
    const auto best_first{[](const FeeFrac& a, const FeeFrac& b) {
        const auto cmp{ByRatio{a} <=> ByRatio{b}};
        if (cmp != 0) return cmp > 0;
        return a.size < b.size;
    }};
    std::sort(ret.first.begin(), ret.first.end(), best_first);
    std::sort(ret.second.begin(), ret.second.end(), best_first);
    return ret;
}

// Trims each oversized group found at the top level and returns the Refs it drops. A group is
// built up again from nothing: of the transactions whose parents are all in, the one with the best
// chunk rate is tried next, and it stays out if the cluster it would form is too large.
std::vector<TxGraph::Ref*> TxGraphImpl::TrimOversized()
{
    const int level{TopLevel()};
    LevelState& state{GetLevelState(level)};
    if (state.m_oversized == false) return {};
    ComputeGroups(level);
    if (state.m_oversized == false) return {};

    std::vector<Ref*> result;
    const GroupInfo& info{*state.m_group_info};
    for (const GroupRange& range : info.m_ranges) {
        std::vector<TrimTxInfo> records;
        std::vector<DepPair> deps_by_child;
        uint64_t total_size{0};
        for (uint32_t i = 0; i < range.cluster_count; ++i) {
            Cluster* cluster{info.m_grouped_clusters[range.cluster_offset + i]};
            // Trimming relies on the order and chunk rates of the cluster, so it is settled first,
            // at its own level: a group of staging may name main clusters.
            EnsureAcceptable(*cluster, cluster->GetLevel(*this));
            total_size += cluster->AppendTrimInfo(records, deps_by_child);
        }
        // A group within both limits loses nothing.
        if (records.size() <= m_max_cluster_count && total_size <= m_max_cluster_size) continue;
        // Sorted by index, so that locate can use binary search and the slices below can be found
        // in a single pass.
        std::sort(records.begin(), records.end(),
                  [](const TrimTxInfo& a, const TrimTxInfo& b) { return a.m_index < b.m_index; });
        const auto locate{[&](GraphIndex idx) -> TrimTxInfo& {
            return *std::lower_bound(records.begin(), records.end(), idx,
                                     [](const TrimTxInfo& r, GraphIndex i) { return r.m_index < i; });
        }};
        // The chains within each cluster are joined by the pending dependencies of the group,
        // which link the clusters to each other.
        deps_by_child.insert(deps_by_child.end(), state.m_pending_deps.begin() + range.deps_offset,
                             state.m_pending_deps.begin() + range.deps_offset + range.deps_count);
        std::sort(deps_by_child.begin(), deps_by_child.end(),
                  [](const DepPair& a, const DepPair& b) { return a.second < b.second; });
        std::vector<DepPair> deps_by_parent{deps_by_child};
        std::sort(deps_by_parent.begin(), deps_by_parent.end(),
                  [](const DepPair& a, const DepPair& b) { return a.first < b.first; });
        // The standard heap keeps its greatest element in front, so the best rate has to compare
        // as greatest, and among equal rates the smaller chunk.
        const auto heap_less{[](const TrimTxInfo* a, const TrimTxInfo* b) {
            const auto cmp{ByRatio{a->m_chunk_feerate} <=> ByRatio{b->m_chunk_feerate}};
            if (cmp != 0) return cmp < 0;
            return a->m_chunk_feerate.size > b->m_chunk_feerate.size;
        }};
        std::vector<TrimTxInfo*> heap;
        {
            size_t c{0}, p{0};
            // c and p only move forward, because the records and both lists are sorted by the same
            // index. Pairs with the children 4, 4 and 7 give record 4 the offset 0 and count 2,
            // and record 7 the offset 2 and count 1.
            for (TrimTxInfo& rec : records) {
                while (c < deps_by_child.size() && deps_by_child[c].second < rec.m_index)
                    ++c;
                rec.m_parent_offset = static_cast<uint32_t>(c);
                while (c < deps_by_child.size() && deps_by_child[c].second == rec.m_index)
                    ++c;
                rec.m_parent_count = static_cast<uint32_t>(c) - rec.m_parent_offset;
                rec.m_deps_left = rec.m_parent_count;
                while (p < deps_by_parent.size() && deps_by_parent[p].first < rec.m_index)
                    ++p;
                rec.m_children_offset = static_cast<uint32_t>(p);
                while (p < deps_by_parent.size() && deps_by_parent[p].first == rec.m_index)
                    ++p;
                rec.m_children_count = static_cast<uint32_t>(p) - rec.m_children_offset;
                // A transaction without parents that is too large by itself is not even tried, and
                // so nothing that depends on it can enter either.
                if (rec.m_deps_left == 0 && rec.m_tx_size <= m_max_cluster_size) heap.push_back(&rec);
            }
        }
        std::make_heap(heap.begin(), heap.end(), heap_less);
        const auto find_root{[](TrimTxInfo* t) {
            while (t->m_uf_parent != t) {
                t->m_uf_parent = t->m_uf_parent->m_uf_parent;
                t = t->m_uf_parent;
            }
            return t;
        }};
        while (!heap.empty()) {
            std::pop_heap(heap.begin(), heap.end(), heap_less);
            TrimTxInfo* t{heap.back()};
            heap.pop_back();
            t->m_uf_parent = t;
            t->m_uf_count = 1;
            t->m_uf_size = t->m_tx_size;
            std::vector<TrimTxInfo*> roots;
            for (uint32_t i = 0; i < t->m_parent_count; ++i) {
                // The parents were accepted earlier and thus have roots. Several can share one,
                // and without dropping repeats below its count would be added more than once.
                roots.push_back(find_root(&locate(deps_by_child[t->m_parent_offset + i].first)));
            }
            std::sort(roots.begin(), roots.end());
            roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
            uint64_t count{1}, size{t->m_tx_size};
            for (const TrimTxInfo* root : roots) {
                count += root->m_uf_count;
                size += root->m_uf_size;
            }
            // Left out for good: the m_deps_left of its children never reaches 0, so its
            // descendants stay out too. With a count limit of 64, joining clusters of 40 and 23
            // gives 64 and passes; 40 and 24 would give 65.
            if (count > m_max_cluster_count || size > m_max_cluster_size) continue;
            TrimTxInfo* root{t};
            for (TrimTxInfo* other : roots) {
                // The tree with more transactions stays root, which keeps the paths short. root
                // then names the result, so that the next cluster joins the merged one.
                TrimTxInfo* big{other->m_uf_count > root->m_uf_count ? other : root};
                TrimTxInfo* small{big == other ? root : other};
                small->m_uf_parent = big;
                big->m_uf_count += small->m_uf_count;
                big->m_uf_size += small->m_uf_size;
                root = big;
            }
            // Marks the transaction as accepted. Its parents were all accepted before, so the
            // value is not counted down again.
            t->m_deps_left = uint32_t(-1);
            for (uint32_t i = 0; i < t->m_children_count; ++i) {
                TrimTxInfo& child{locate(deps_by_parent[t->m_children_offset + i].second)};
                if (--child.m_deps_left == 0) {
                    heap.push_back(&child);
                    std::push_heap(heap.begin(), heap.end(), heap_less);
                }
            }
        }
        // What was not accepted is returned and queued for removal, in order of entry index.
        for (const TrimTxInfo& rec : records) {
            if (rec.m_deps_left == uint32_t(-1)) continue;
            result.push_back(m_entries[rec.m_index].m_ref);
            state.m_pending_removals.push_back(rec.m_index);
        }
    }
    // The removals queued above make the groups and their offsets outdated.
    state.m_group_info.reset();
    state.m_oversized = false;
    return result;
}

std::vector<TxGraph::Ref*> TxGraphImpl::ChunkRefs(GraphIndex idx, LinearizationIndex count,
                                                  bool reverse) const
{
    const Entry& entry{m_entries[idx]};
    // LAST_SINGLE is a marker and no real count, so it has to be caught before the vector is sized
    // by it.
    if (count == LAST_SINGLE || count == 1) return {entry.m_ref};
    std::vector<Ref*> out(count);
    // idx is the chunk's last transaction: at place 6 with a count of 3 the chunk starts at 4 and
    // covers 4, 5 and 6.
    entry.m_locator[0].cluster->FillLinearizationRefs(*this, out, entry.m_main_lin_index - count + 1);
    if (reverse) std::reverse(out.begin(), out.end());
    return out;
}

// Walks main's chunks from best to worst. It holds an iterator into the chunk index, and its
// reader count keeps ImproveLinearizations away from main; callers must not change main in other
// ways while it lives.
class BlockBuilderImpl final : public TxGraph::BlockBuilder
{
    TxGraphImpl& m_source_graph;
    // Sequences of clusters of which a chunk was skipped. Their later chunks may depend on it, so
    // Advance passes over them.
    std::unordered_set<uint64_t> m_skipped_clusters;
    ChunkIndex::iterator m_position;
    Cluster* m_current_cluster{nullptr};
    // Learned when CurrentChunk is called. Until then it is false, which MarkSkipped takes to mean
    // that more chunks of the cluster follow.
    bool m_chunk_ends_cluster{false};

    void Advance()
    {
        // Repeats until it meets a chunk of a cluster without a skipped chunk, or the end, where
        // m_current_cluster is left null.
        while (true) {
            ++m_position;
            m_current_cluster = nullptr;
            if (m_position == m_source_graph.m_main_chunkindex.end()) return;
            m_chunk_ends_cluster = false;
            m_current_cluster = m_source_graph.m_entries[m_position->m_graph_index].m_locator[0].cluster;
            if (!m_skipped_clusters.contains(m_current_cluster->m_sequence)) return;
        }
    }

public:
    explicit BlockBuilderImpl(TxGraphImpl& graph) : m_source_graph{graph}
    {
        ++graph.m_chunkindex_readers;
        m_position = graph.m_main_chunkindex.begin();
        if (m_position != graph.m_main_chunkindex.end()) {
            m_current_cluster = graph.m_entries[m_position->m_graph_index].m_locator[0].cluster;
        }
    }
    ~BlockBuilderImpl() override { --m_source_graph.m_chunkindex_readers; }

    std::optional<std::pair<std::vector<TxGraph::Ref*>, FeePerUnit<WeightTag>>> CurrentChunk() override
    {
        if (m_position == m_source_graph.m_main_chunkindex.end()) return std::nullopt;
        const GraphIndex idx{m_position->m_graph_index};
        const LinearizationIndex count{m_position->m_chunk_count};
        const Entry& entry{m_source_graph.m_entries[idx]};
        std::vector<TxGraph::Ref*> refs;
        // The marker alone says that this chunk ends its cluster, so the cluster need not be read.
        if (count == LAST_SINGLE) {
            refs.push_back(entry.m_ref);
            m_chunk_ends_cluster = true;
        } else {
            refs.resize(count);
            m_chunk_ends_cluster = m_current_cluster->FillLinearizationRefs(
                m_source_graph, refs, entry.m_main_lin_index - count + 1);
        }
        return std::pair{std::move(refs), entry.m_main_chunk_feerate};
    }
    void MarkIncluded() override
    {
        if (m_position != m_source_graph.m_main_chunkindex.end()) Advance();
    }
    void MarkSkipped() override
    {
        // When the skipped chunk was the last of its cluster, nothing that depends on it can
        // follow, and no note is needed.
        if (m_current_cluster != nullptr && !m_chunk_ends_cluster)
            m_skipped_clusters.insert(m_current_cluster->m_sequence);
        if (m_position != m_source_graph.m_main_chunkindex.end()) Advance();
    }
};

std::unique_ptr<TxGraph::BlockBuilder> TxGraphImpl::MakeBlockBuilder()
{
    // Fills the chunk index, since a cluster has nodes there only once it is acceptable.
    EnsureAllAcceptable(0);
    return std::make_unique<BlockBuilderImpl>(*this);
}

std::pair<std::vector<TxGraph::Ref*>, FeePerUnit<WeightTag>> TxGraphImpl::GetWorstChunk()
{
    EnsureAllAcceptable(0);
    if (m_main_chunkindex.empty()) return {};
    const ChunkData& last{*std::prev(m_main_chunkindex.end())};
    // Reversed, so that each transaction comes before its ancestors and the chunk can be evicted
    // from front to back.
    return {ChunkRefs(last.m_graph_index, last.m_chunk_count, /*reverse=*/true),
            m_entries[last.m_graph_index].m_main_chunk_feerate};
}

uint64_t TxGraphImpl::MainMemoryUsage()
{
    // Called ahead as in BeginStaging, so that removals and splits are done even on an oversized
    // level.
    SplitAllClusters(0);
    ApplyPendingDependencies(0);
    // The allocation sizes of this implementation: a chunk index node, and
    // an entry.
    constexpr uint64_t CHUNK_NODE_USAGE{memusage::TreeNodeUsage<ChunkData>()};
    // One node for each chunk, the figures of the clusters, and one entry for each transaction in
    // main. Staging, and entries that wait to be dropped, are left out.
    return CHUNK_NODE_USAGE * uint64_t{m_main_chunkindex.size()} + m_main_level.m_cluster_usage +
           uint64_t{sizeof(Entry)} * uint64_t{m_main_level.m_tx_count};
}

// Called when a Ref is destroyed. The entry loses its Ref at once, while the removal is queued at
// each level that has or sees the transaction.
void TxGraphImpl::DetachRef(GraphIndex index) noexcept
{
    Entry& entry{m_entries[index]};
    // Must happen before m_ref is cleared, and for the whole cluster: this entry may be the
    // representative of a chunk that another entry's node stands for, and FallbackOrder answers
    // differently once the Ref is gone.
    if (entry.m_locator[0].IsPresent()) entry.m_locator[0].cluster->DropChunkIndexEntries(*this);
    entry.m_ref = nullptr;
    bool exists_anywhere{false};
    bool exists{false};
    for (int level = 0; level <= TopLevel(); ++level) {
        const Locator& loc{entry.m_locator[level]};
        if (level == 0) {
            exists = loc.IsPresent();
        } else {
            // Staging has the transaction if it holds its own copy, or if its locator is missing
            // and main has it; exists still carries main's answer from the turn before.
            exists = loc.IsPresent() || (loc.IsMissing() && exists);
        }
        if (!exists) continue;
        exists_anywhere = true;
        LevelState& state{GetLevelState(level)};
        state.m_pending_removals.push_back(index);
        state.m_group_info.reset();
        // While staging exists main keeps its state, as it must have a value then; DiscardStaging
        // judges it again.
        if (level == TopLevel() && state.m_oversized == true) state.m_oversized.reset();
    }
    m_detached_entries.push_back(index);
    // If a level still has the transaction, the removal just queued names the index, and the entry
    // can go only after that was carried out.
    if (!exists_anywhere) MaybeCompact();
}

// Works out from the entries what the lists, counts and index should hold, and compares. It
// applies no pending work itself, so it can be called at any stage between a change and its
// evaluation.
void TxGraphImpl::CheckConsistency()
{
    std::set<GraphIndex> expected_unlinked;
    std::set<GraphIndex> expected_chunkindex;
    std::array<std::set<const Cluster*>, 2> expected_clusters;
    std::array<std::set<GraphIndex>, 2> expected_removed;
    for (GraphIndex idx = 0; idx < m_entries.size(); ++idx) {
        const Entry& entry{m_entries[idx]};
        if (entry.m_ref != nullptr) {
            Assert(GetRefGraph(*entry.m_ref) == this);
            Assert(GetRefIndex(*entry.m_ref) == idx);
        } else {
            expected_unlinked.insert(idx);
        }
        if (entry.m_main_chunkindex_iterator != m_main_chunkindex.end()) {
            Assert(entry.m_locator[0].IsPresent());
            expected_chunkindex.insert(idx);
        }
        bool was_present{false}, was_removed{false};
        for (int level = 0; level < 2; ++level) {
            const Locator& locator{entry.m_locator[level]};
            // Adding up the three answers tests that exactly one of them holds.
            Assert(locator.IsMissing() + locator.IsRemoved() + locator.IsPresent() == 1);
            Assert(level <= TopLevel() || locator.IsMissing());
            if (locator.IsPresent()) {
                Assert(locator.cluster->GetClusterEntry(locator.index) == idx);
                expected_clusters[level].insert(locator.cluster);
            } else if (locator.IsRemoved()) {
                Assert(level > 0);
                // A removed mark makes sense only on top of a transaction that main has.
                Assert(was_present && !was_removed);
                expected_removed[level].insert(idx);
            }
            if (level == 0) was_present = locator.IsPresent();
            was_removed = locator.IsRemoved();
        }
    }
    // Groups of the staging level may name main clusters it sees.
    std::set<const Cluster*> live_clusters;
    for (int level = 0; level <= TopLevel(); ++level) {
        for (const auto& list : GetLevelState(level).m_clusters_by_quality) {
            for (const auto& cluster : list)
                live_clusters.insert(cluster.get());
        }
    }
    std::set<uint64_t> sequences;
    for (int level = 0; level <= TopLevel(); ++level) {
        const LevelState& state{GetLevelState(level)};
        uint64_t recomputed_cluster_usage{0};
        std::set<const Cluster*> actual_clusters;
        for (int q = 0; q < QUALITY_LISTS; ++q) {
            const ClusterQuality quality{static_cast<ClusterQuality>(q)};
            for (size_t setindex = 0; setindex < state.m_clusters_by_quality[q].size(); ++setindex) {
                const Cluster& cluster{*state.m_clusters_by_quality[q][setindex]};
                Assert(cluster.GetTxCount() <= m_max_cluster_count);
                // An empty cluster has no member to find its level by; it waits to be deleted by
                // SplitAllClusters.
                Assert(cluster.GetTxCount() == 0 || level == cluster.GetLevel(*this));
                if (quality != ClusterQuality::SINGLE_OVERSIZED) {
                    Assert(cluster.IsOversized() || cluster.GetTotalTxSize() <= m_max_cluster_size);
                } else {
                    Assert(!cluster.IsOversized() || cluster.GetTxCount() == 1);
                }
                Assert(cluster.GetTxCount() <= cluster.GetMaxTxCount());
                if (!NeedsSplit(quality)) Assert(cluster.GetTxCount() >= cluster.GetMinIntendedTxCount());
                Assert(cluster.m_sequence < m_next_sequence_counter);
                Assert(!sequences.contains(cluster.m_sequence));
                sequences.insert(cluster.m_sequence);
                cluster.CheckConsistency(*this, level);
                Assert(cluster.m_quality == quality);
                Assert(cluster.m_setindex == static_cast<int32_t>(setindex));
                recomputed_cluster_usage += cluster.GetMemoryUsage();
                if (cluster.GetTxCount() > 0) actual_clusters.insert(&cluster);
            }
        }
        // Many steps adjust the usage by subtracting and adding; a forgotten one shows up here.
        Assert(state.m_cluster_usage == recomputed_cluster_usage);
        for (const GraphIndex idx : state.m_pending_removals)
            Assert(idx < m_entries.size());
        for (const auto& [par_idx, chl_idx] : state.m_pending_deps) {
            Assert(par_idx != chl_idx);
            Assert(par_idx < m_entries.size());
            Assert(chl_idx < m_entries.size());
        }
        Assert(actual_clusters == expected_clusters[level]);
        if (state.m_group_info) {
            for (const Cluster* cl : state.m_group_info->m_grouped_clusters) {
                Assert(live_clusters.contains(cl));
                Assert(cl->GetTxCount() > 0);
                // A group must name the cluster that this level sees, and not a main cluster that
                // staging has copied since.
                Assert(FindCluster(cl->GetClusterEntry(0), level) == cl);
            }
        }
        const std::set<GraphIndex> actual_removed(state.m_removed_main.begin(), state.m_removed_main.end());
        Assert(actual_removed == expected_removed[level]);
        if (level < TopLevel()) Assert(state.m_oversized.has_value());
    }
    const std::set<GraphIndex> actual_unlinked(m_detached_entries.begin(), m_detached_entries.end());
    Assert(actual_unlinked == expected_unlinked);
    bool no_pending{true};
    for (int level = 0; level <= TopLevel(); ++level) {
        const LevelState& state{GetLevelState(level)};
        no_pending &=
            state.m_pending_removals.empty() && state.m_pending_deps.empty() && state.m_removed_main.empty();
    }
    // With nothing pending at either level, a compaction was possible and must have dropped the
    // entries without a Ref.
    if (no_pending) Assert(actual_unlinked.empty());
    std::set<GraphIndex> actual_chunkindex;
    FeeFrac last_chunk_feerate{1, 0};
    bool first{true};
    for (const ChunkData& chunk : m_main_chunkindex) {
        const FeeFrac chunk_feerate{m_entries[chunk.m_graph_index].m_main_chunk_feerate};
        // Rates must not rise along the index; the first chunk has none before it to compare with.
        if (!first) Assert(ByRatio{last_chunk_feerate} >= ByRatio{FeeFrac{chunk_feerate}});
        first = false;
        last_chunk_feerate = chunk_feerate;
        actual_chunkindex.insert(chunk.m_graph_index);
    }
    Assert(actual_chunkindex == expected_chunkindex);
}

} // namespace

TxGraph::Ref::~Ref()
{
    // A Ref whose graph was destroyed first has had its owner cleared by the graph's destructor
    // and does nothing here.
    if (m_owner != nullptr) m_owner->DetachRef(m_handle_index);
}

TxGraph::Ref::Ref(Ref&& other) noexcept
{
    // The entry is pointed at the new handle while other still holds the owner and index; the
    // swaps then hand both over.
    if (other.m_owner != nullptr) other.m_owner->RelinkRef(other.m_handle_index, *this);
    std::swap(m_owner, other.m_owner);
    std::swap(m_handle_index, other.m_handle_index);
}

// Both limits are inclusive, and the count limit has to lie between 1 and 64, or the constructor
// asserts.
std::unique_ptr<TxGraph> CreateTxGraph(uint32_t max_cluster_count, uint64_t max_cluster_size,
                                       uint64_t acceptable_cost, RefOrder fallback_order,
                                       RefOrderKey fallback_key)
{
    return std::make_unique<TxGraphImpl>(max_cluster_count, max_cluster_size, acceptable_cost,
                                         std::move(fallback_order), std::move(fallback_key));
}
