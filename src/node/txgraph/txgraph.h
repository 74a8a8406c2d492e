// The transaction graph under the mempool: every unconfirmed transaction
// with its fee, its size in weight units and its dependencies, grouped into
// clusters that are each kept in a good linearization, and read as chunks
// in mining order.
//
// The graph has a main level and, while a change is evaluated, a staging
// level on top of it. Removals and dependencies are queued and applied in
// batches when a query needs them. Not safe for concurrent use: the owner
// serialises every call.
#ifndef ZARNOCK_NODE_TXGRAPH_TXGRAPH_H
#define ZARNOCK_NODE_TXGRAPH_TXGRAPH_H

#include <util/fees/feefrac.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

class TxGraph
{
public:
    /// Index of a transaction's entry inside the graph.
    using GraphIndex = uint32_t;

    /// Which level a call addresses.
    enum class Level : uint32_t {
        UPPER = 0, //!< staging when it exists, otherwise main
        MAIN = 1,
    };

    /// The caller's handle of one transaction. Empty when constructed; a
    /// non-empty Ref is linked to one transaction of one graph. Destroying a
    /// linked Ref removes its transaction from every level.
    class Ref
    {
        friend class TxGraph;
        TxGraph* m_owner{nullptr};
        GraphIndex m_handle_index{GraphIndex(-1)};

    public:
        Ref() noexcept = default;
        virtual ~Ref();
        Ref(Ref&& other) noexcept;
        Ref(const Ref&) = delete;
        Ref& operator=(const Ref&) = delete;
        Ref& operator=(Ref&&) = delete;
    };

    /// A walk over the main chunks in mining order. While one exists, the
    /// caller must not change the main level.
    class BlockBuilder
    {
    public:
        virtual ~BlockBuilder() = default;
        /// The chunk at the current position (transactions in linearization
        /// order, and its feerate), or nothing at the end.
        virtual std::optional<std::pair<std::vector<Ref*>, FeePerUnit<WeightTag>>> CurrentChunk() = 0;
        /// The caller took the current chunk: move on.
        virtual void MarkIncluded() = 0;
        /// The caller left the current chunk: exclude the rest of its
        /// cluster and move on.
        virtual void MarkSkipped() = 0;
    };

    virtual ~TxGraph() = default;

    /// Adds a transaction at the top level and links `ref` (empty) to it.
    virtual void InsertTransaction(Ref& ref, const FeePerUnit<WeightTag>& feerate) = 0;
    /// Queues the removal of the transaction at the top level.
    virtual void EraseTransaction(const Ref& ref) = 0;
    /// Queues "child spends parent" at the top level.
    virtual void InsertDependency(const Ref& parent, const Ref& child) = 0;
    /// Sets the fee at every level where the transaction has a cluster.
    virtual void UpdateTransactionFee(const Ref& ref, int64_t fee) = 0;
    /// Spends up to `budget` cost units on linearizations; true when
    /// nothing this call may touch is left to improve.
    virtual bool ImproveLinearizations(uint64_t budget) = 0;
    /// Opens the staging level; none may exist.
    virtual void BeginStaging() = 0;
    virtual void DiscardStaging() = 0;
    /// Makes staging the new main.
    virtual void AdoptStaging() = 0;
    virtual bool HasStaging() const = 0;
    /// Whether applying the level's queued dependencies would exceed a
    /// cluster limit (or a single transaction already does).
    virtual bool IsOversized(Level level) = 0;
    virtual bool Contains(const Ref& ref, Level level) = 0;
    /// Own fee and size, from main, else staging; (0, 0) when absent.
    virtual FeePerUnit<WeightTag> GetOwnFeerate(const Ref& ref) = 0;
    /// The feerate of its main chunk; (0, 0) when not in main.
    virtual FeePerUnit<WeightTag> GetChunkFeerate(const Ref& ref) = 0;
    /// Its cluster at the level, in linearization order.
    virtual std::vector<Ref*> GetClusterOf(const Ref& ref, Level level) = 0;
    /// The transaction and its ancestors (descendants) at the level.
    virtual std::vector<Ref*> GetAncestorsOf(const Ref& ref, Level level) = 0;
    virtual std::vector<Ref*> GetDescendantsOf(const Ref& ref, Level level) = 0;
    virtual std::vector<Ref*> GetAncestorsOfAll(const std::vector<const Ref*>& refs, Level level) = 0;
    virtual std::vector<Ref*> GetDescendantsOfAll(const std::vector<const Ref*>& refs, Level level) = 0;
    virtual uint32_t CountTransactions(Level level) = 0;
    /// Main mining order of two transactions present in main.
    virtual int CompareMainOrder(const Ref& a, const Ref& b) = 0;
    /// Puts the transactions, all present in main, into main mining order.
    /// With `count` below their number only the first `count` places are
    /// sorted and the rest follow in no particular order. The graph is made
    /// ready once and each transaction's order key is read once, so this is
    /// far cheaper than sorting with CompareMainOrder.
    virtual void SortByMainOrder(std::span<const Ref*> refs, size_t count) = 0;
    /// Number of distinct clusters holding the transactions at the level.
    virtual uint32_t CountClusters(const std::vector<const Ref*>& refs, Level level) = 0;
    /// Chunk feerates of the main clusters staging changes, and of every
    /// staging cluster, each sorted best first. Staging must exist.
    virtual std::pair<std::vector<FeeFrac>, std::vector<FeeFrac>> GetStagingDiagrams() = 0;
    /// Chooses, queues the removal of and returns transactions so that the
    /// top level stops being oversized.
    virtual std::vector<Ref*> TrimOversized() = 0;
    virtual std::unique_ptr<BlockBuilder> MakeBlockBuilder() = 0;
    /// The last main chunk, its last transaction first; empty and (0, 0)
    /// when main is empty.
    virtual std::pair<std::vector<Ref*>, FeePerUnit<WeightTag>> GetWorstChunk() = 0;
    /// Estimated heap bytes of the main level.
    virtual uint64_t MainMemoryUsage() = 0;
    /// Aborts when an internal invariant fails.
    virtual void CheckConsistency() = 0;

protected:
    /// A Ref moved to `ref`: the entry points at its new place.
    virtual void RelinkRef(GraphIndex index, Ref& ref) noexcept = 0;
    /// The Ref of the entry goes away.
    virtual void DetachRef(GraphIndex index) noexcept = 0;

    static TxGraph* GetRefGraph(const Ref& ref) noexcept { return ref.m_owner; }
    static GraphIndex GetRefIndex(const Ref& ref) noexcept { return ref.m_handle_index; }
    static void SetRefGraph(Ref& ref, TxGraph* graph) noexcept { ref.m_owner = graph; }
    static void SetRefIndex(Ref& ref, GraphIndex index) noexcept { ref.m_handle_index = index; }
};

/// A strong three-way order of two transactions (negative when the first
/// ranks lower), the last resort of the mining order.
using RefOrder = std::function<int(const TxGraph::Ref&, const TxGraph::Ref&)>;

/// A 64-bit summary of a transaction's place in the last-resort order, read
/// once when the transaction is inserted: when the keys of two transactions
/// differ, the one with the smaller key ranks lower; equal keys leave the
/// decision to the order itself. Ties in the chunk index then rarely need
/// the order, which reads each transaction's own data.
using RefOrderKey = std::function<uint64_t(const TxGraph::Ref&)>;

/// A new, empty graph. `max_cluster_count` (at most 64) and
/// `max_cluster_size` (weight units) bound every cluster; `acceptable_cost`
/// is the linearization budget that makes a cluster acceptable.
/// `fallback_key`, when given, must agree with `fallback_order` as
/// RefOrderKey says.
std::unique_ptr<TxGraph> CreateTxGraph(uint32_t max_cluster_count, uint64_t max_cluster_size,
                                       uint64_t acceptable_cost, RefOrder fallback_order,
                                       RefOrderKey fallback_key = {});

#endif // ZARNOCK_NODE_TXGRAPH_TXGRAPH_H
