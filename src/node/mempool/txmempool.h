// The mempool: the node's unconfirmed transactions over a transaction
// graph.
//
// Each transaction lives in one CTxMemPoolEntry, which is also its handle in
// the graph. The graph groups the transactions into clusters, keeps every
// cluster linearized and answers everything about ancestry and mining
// order; the mempool keeps the entries and their indexes, the spender of
// every outpoint its transactions spend, user fee deltas, the unbroadcast
// set, running totals and the sequence of notifications.
//
// Every change goes through a ChangeSet (staged on the graph's staging
// level, committed by Apply) or through one of the removals below; all
// removals end in EraseEntry.
//
// Invariants whenever the mempool lock is free:
// - every entry of mapTx is in the graph's main level, and main holds
//   nothing else; the staging level exists only while a ChangeSet is open;
// - totalTxSize, m_total_fee and cachedInnerUsage are the sums over the
//   entries of virtual size, base fee and memory estimate;
// - mapNextTx has one record per input of every entry, and no two entries
//   spend the same outpoint;
// - m_wtxid_list has one record per entry, and the record at an entry's
//   list index names that entry;
// - every spending relation between entries is a graph dependency, and the
//   main level is not oversized.
#ifndef ZARNOCK_NODE_MEMPOOL_TXMEMPOOL_H
#define ZARNOCK_NODE_MEMPOOL_TXMEMPOOL_H

#include <consensus/amount/amount.h>
#include <consensus/primitives/transaction.h>
#include <crypto/bytes/common.h>
#include <node/kernel/lock_points.h>
#include <node/kernel/removal_reason.h>
#include <node/mempool/mempool_entry.h>
#include <node/mempool/mempool_options.h>
#include <node/txgraph/txgraph.h>
#include <util/base/result.h>
#include <util/fees/feefrac.h>
#include <util/random/hasher.h>
#include <util/strings/translation.h>
#include <util/threads/sync.h>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

class CChain;
class CCoinsViewCache;

/** Iterations of linearization work the mempool asks of the graph after an
 *  addition, a block and a reorganisation. */
static constexpr uint64_t POST_CHANGE_WORK{375000};
/** Linearization iterations that make a cluster acceptable. */
static constexpr uint64_t ACCEPTABLE_LINEARIZATION_WORK{75000};
/** The largest cluster gathering CollectClusters returns. */
static constexpr size_t MAX_CLUSTER_GATHERING{500};

/** Key extractors of the entry container. */
struct MempoolEntryTxid
{
    using result_type = Txid;
    const Txid& operator()(const CTxMemPoolEntry& entry) const { return entry.GetTx().GetHash(); }
};
struct MempoolEntryWtxid
{
    using result_type = Wtxid;
    const Wtxid& operator()(const CTxMemPoolEntry& entry) const { return entry.GetTx().GetWitnessHash(); }
};
struct MempoolEntryTime
{
    using result_type = int64_t;
    int64_t operator()(const CTxMemPoolEntry& entry) const { return entry.GetTime(); }
};

/** The order of two txids as 32-byte strings (memcmp order), negative,
 *  zero or positive. The first eight bytes read big-endian order like the
 *  bytes themselves and almost always decide without a call to memcmp; the
 *  mempool orders its spend records, entry sets and graph ties this way. */
inline int CompareTxids(const Txid& a, const Txid& b)
{
    const uint64_t x{ReadBE64(a.data())}, y{ReadBE64(b.data())};
    if (x != y) return x < y ? -1 : 1;
    return a.Compare(b);
}

/** Orders outpoints held by address by the outpoints themselves, in the
 *  order of COutPoint's operator< (txid bytes, then index); also compares
 *  against an outpoint given by value. */
struct OutpointPtrLess
{
    using is_transparent = void;
    static bool Less(const COutPoint& a, const COutPoint& b)
    {
        const int c{CompareTxids(a.hash, b.hash)};
        return c < 0 || (c == 0 && a.n < b.n);
    }
    bool operator()(const COutPoint* a, const COutPoint* b) const { return Less(*a, *b); }
    bool operator()(const COutPoint* a, const COutPoint& b) const { return Less(*a, b); }
    bool operator()(const COutPoint& a, const COutPoint* b) const { return Less(a, *b); }
};

/** One record of a listing of the mempool. */
struct MempoolTxInfo
{
    CTransactionRef tx;
    int64_t time{0};
    CAmount fee{0};
    int32_t vsize{0};
    CAmount fee_delta{0}; //!< modified fee minus base fee
};

/** Sums over a transaction and its ancestors (or descendants). */
struct MempoolSetStats
{
    CAmount modified_fees{0};
    int64_t vsize{0};
    uint64_t count{0};
};

/** One stored fee delta. */
struct FeeDeltaInfo
{
    bool in_mempool{false};
    CAmount delta{0};
    std::optional<CAmount> modified_fee; //!< only when in the mempool
    Txid txid;
};

class CTxMemPool
{
public:
    using indexed_transaction_set = boost::multi_index_container<
        CTxMemPoolEntry, boost::multi_index::indexed_by<
                             boost::multi_index::hashed_unique<MempoolEntryTxid, SaltedSipHasherState>,
                             boost::multi_index::hashed_unique<MempoolEntryWtxid, SaltedSipHasherState>,
                             boost::multi_index::ordered_non_unique<MempoolEntryTime>>>;
    using txiter = indexed_transaction_set::nth_index<0>::type::const_iterator;

    struct CompareIteratorByTxid
    {
        bool operator()(const txiter& a, const txiter& b) const
        {
            return CompareTxids(a->GetTx().GetHash(), b->GetTx().GetHash()) < 0;
        }
    };
    /** Entries in ascending txid order. */
    using EntrySet = std::set<txiter, CompareIteratorByTxid>;
    using EntryRef = std::reference_wrapper<const CTxMemPoolEntry>;

    class ChangeSet;

    /** Builds the mempool and its graph. Bad options fill `error` (the
     *  mempool is still complete; the caller discards it). */
    CTxMemPool(kernel::MemPoolOptions opts, bilingual_str& error);
    ~CTxMemPool();
    CTxMemPool(const CTxMemPool&) = delete;
    CTxMemPool& operator=(const CTxMemPool&) = delete;

    const kernel::MemPoolOptions& Options() const { return m_opts; }

    // ---- Memory and totals -------------------------------------------------

    /** Estimated heap bytes of the mempool, in constant time. Takes the lock. */
    uint64_t EstimatedMemoryUsage() const;
    /** Caller holds the lock. */
    uint64_t GetTotalTxSize() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return totalTxSize; }
    CAmount GetTotalFee() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_total_fee; }

    // ---- Read queries ("lock": takes the lock; otherwise the caller holds it)

    size_t size() const;                           // lock
    bool exists(const Txid& txid) const;           // lock
    bool exists(const Wtxid& wtxid) const;         // lock
    CTransactionRef get(const Txid& txid) const;   // lock
    CTransactionRef get(const Wtxid& wtxid) const; // lock
    const CTxMemPoolEntry* GetEntry(const Txid& txid) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::optional<txiter> FindEntryIter(const Txid& txid) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::optional<txiter> FindEntryIter(const Wtxid& wtxid) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** The entries found; absent ids are skipped. */
    EntrySet FindEntrySet(const std::set<Txid>& txids) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** The entries in the order given, or nothing once one id is absent. */
    std::vector<txiter> FindEntryList(const std::vector<Txid>& txids) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    const CTransaction* SpenderOfOutpoint(const COutPoint& outpoint) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    bool IsOutpointSpentInPool(const COutPoint& outpoint) const; // lock
    /** No input's funding txid is in the mempool; locks once per input. */
    bool SpendsNoPoolOutputs(const CTransaction& tx) const;
    /** Its in-mempool ancestors, itself excluded; for an entry not in the
     *  mempool, the ancestors of its in-mempool parents, parents included. */
    EntrySet CollectAncestors(const CTxMemPoolEntry& entry) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** Adds the entry and its main-level descendants to `out`. */
    void CollectDescendants(txiter it, EntrySet& out) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    MempoolSetStats SumAncestorStats(const CTxMemPoolEntry& entry) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    MempoolSetStats SumDescendantStats(const CTxMemPoolEntry& entry) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    size_t AncestorCount(const CTxMemPoolEntry& entry) const;   // lock
    size_t DescendantCount(const CTxMemPoolEntry& entry) const; // lock
    /** Ancestor count (itself included) and cluster size of a mempool
     *  transaction; both 0, and the optional outputs untouched, when absent. */
    void AncestryCounts(const Txid& txid, size_t& ancestors, size_t& cluster_size,
                        int64_t* ancestor_vsize = nullptr,
                        CAmount* ancestor_fees = nullptr) const; // lock
    bool HasPoolDescendants(const Txid& txid) const;             // lock
    /** Distinct in-mempool parents (children), ascending txid. */
    std::vector<EntryRef> ParentsOf(const CTxMemPoolEntry& entry) const;  // lock
    std::vector<EntryRef> ChildrenOf(const CTxMemPoolEntry& entry) const; // lock
    /** Its main-level cluster in cluster order; empty when absent. */
    std::vector<const CTxMemPoolEntry*> ClusterOf(const Txid& txid) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** The clusters of the given transactions, each once, in the order they
     *  are first met; nothing when they hold more than MAX_CLUSTER_GATHERING
     *  entries. */
    std::vector<txiter> CollectClusters(const std::vector<Txid>& txids) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    size_t CountClusters(const EntrySet& entries) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::vector<txiter> SortedByMainOrder() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** Puts `entries` into mining order; with `count` below their number only
     *  the first `count` places (the rest follow in no particular order). */
    void SortIntoMainOrder(std::vector<txiter>& entries, size_t count) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::vector<EntryRef> AllEntries() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::vector<MempoolTxInfo> AllInfos() const; // lock
    /** Cumulative (modified fee, adjusted weight) after each main chunk in
     *  mining order, from (0, 0). */
    std::vector<FeeFrac> FeerateDiagram() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

    /** A walk over the main chunks in mining order, for block assembly. The
     *  walk must be opened and closed under one hold of the lock; only one
     *  may be open ("!m_builder"). */
    void StartBuilderWalk() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** Appends the current chunk's entries and returns its feerate; (0, 0)
     *  and nothing appended when no walk is open or no chunk is left. */
    FeePerUnit<WeightTag> CurrentBuilderChunk(std::vector<const CTxMemPoolEntry*>& entries) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void IncludeBuilderChunk() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void SkipBuilderChunk() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void StopBuilderWalk() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

    /** Closes an open builder walk when the scope ends, also by exception. */
    class BuilderWalk
    {
    public:
        explicit BuilderWalk(const CTxMemPool& pool) EXCLUSIVE_LOCKS_REQUIRED(pool.m_mutex) : m_pool{pool}
        {
            m_pool.StartBuilderWalk();
        }
        ~BuilderWalk()
        {
            // The walk is opened and closed under one hold of the lock.
            AssertLockHeld(m_pool.m_mutex);
            m_pool.StopBuilderWalk();
        }
        BuilderWalk(const BuilderWalk&) = delete;
        BuilderWalk& operator=(const BuilderWalk&) = delete;

    private:
        const CTxMemPool& m_pool;
    };

    /** At most `max_count` entries to announce, in mining order, from the
     *  distinct wtxids of `pending`; the found ones not chosen stay in
     *  `pending` once each, in their queue order; absent ones leave it. */
    std::vector<txiter> SelectForRelay(std::vector<Wtxid>& pending, size_t max_count) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

private:
    /** Looks every id up by wtxid, in order, and calls `visit(position,
     *  entry or nothing)`; reads ahead so that many lookups wait on memory
     *  at once. */
    template<typename Visit>
    void FindEntriesAhead(std::span<const Wtxid> wtxids, Visit&& visit) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

public:

    // ---- Prioritisation, unbroadcast set, counters -------------------------

    /** Adds `delta` to the stored delta of `txid` and, when it is in the
     *  mempool, to its modified fee. Takes the lock. */
    void PrioritiseTransaction(const Txid& txid, CAmount delta);
    /** value += the stored delta of `txid`, if any. */
    void ApplyStoredDelta(const Txid& txid, CAmount& value) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void ClearDelta(const Txid& txid) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::vector<FeeDeltaInfo> ListDeltas() const; // lock

    /** Inserts `txid` only when it is in the mempool. Takes the lock. */
    void AddUnbroadcastTx(const Txid& txid);
    /** Erases `txid`; `unchecked`: it leaves without a peer having asked
     *  for it. Takes the lock. */
    void RemoveUnbroadcastTx(const Txid& txid, bool unchecked = false);
    std::set<Txid> GetUnbroadcastTxs() const;     // lock
    bool IsUnbroadcastTx(const Txid& txid) const; // lock

    /** Content changes so far; no lock. */
    uint32_t UpdateCounter() const { return m_update_counter.load(); }
    void BumpUpdateCounter(uint32_t n = 1) { m_update_counter.fetch_add(n); }
    uint64_t CurrentSequence() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_sequence; }
    /** Returns the next sequence value and advances it. */
    uint64_t NextSequence() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_sequence++; }
    bool InitialLoadFinished() const;           // lock
    void SetInitialLoadFinished(bool finished); // lock

    // ---- Size limit and rolling minimum fee (caller holds the lock) ---------

    /** Evicts the worst main chunks until EstimatedMemoryUsage() <= `limit`,
     *  raising the rolling minimum fee to each evicted chunk's feerate plus
     *  the incremental relay feerate. When `no_spends_remaining` is given it
     *  receives the outpoints spent by evicted transactions whose funding
     *  transaction is not in the mempool afterwards. */
    void TrimToSize(uint64_t limit, std::vector<COutPoint>* no_spends_remaining = nullptr);
    /** Raises the rolling minimum fee to the rate's per-1000 value when that
     *  is higher; the fee then holds still until the next block. */
    void RaiseRollingFee(const CFeeRate& rate) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** The rolling minimum fee, decayed by the time since the last block or
     *  decay step (half-life 12 h; 6 h below half of `limit`, 3 h below a
     *  quarter), at least the incremental rate while non-zero. Takes the lock. */
    CFeeRate RollingMinimumFeeRate(uint64_t limit) const;

    // ---- Consistency check ---------------------------------------------------

    /** About once in `consistency_check_ratio` calls, verifies every index,
     *  total and graph relation of the mempool and every transaction against
     *  `active_coins` plus the mempool outputs before it in mining order;
     *  aborts on any disagreement. Takes the lock when it runs. */
    void check(const CCoinsViewCache& active_coins, int64_t spend_height) const;

    // ---- Changes ---------------------------------------------------------

    /** Opens the one change set; none may be open. */
    std::unique_ptr<ChangeSet> OpenChangeSet() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** Commits the change set's staging level and moves its entries in. */
    void Apply(ChangeSet* changeset) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void EraseSet(const EntrySet& entries, MemPoolRemovalReason reason) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void EraseDescendantsOf(txiter it, MemPoolRemovalReason reason) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** The transaction and its descendants, or, when it is not in the
     *  mempool, the descendants of its in-mempool spenders. */
    void RemoveWithDescendants(const CTransaction& tx, MemPoolRemovalReason reason) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** Removes, with descendants, every other transaction that spends one of
     *  its inputs' outpoints, and clears their deltas. */
    void RemoveConflictsOf(const CTransaction& tx) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** Removes a connected block's transactions and their conflicts; returns
     *  what the block took from the mempool, for the block notification. */
    std::vector<RemovedMempoolTransactionInfo> removeForBlock(const std::vector<CTransactionRef>& vtx) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** Removes, with descendants, the entries `filter` selects (those no
     *  longer final or mature on `chain`; the filter may update the lock
     *  points of those it keeps). */
    void removeForReorg(const CChain& chain, const std::function<bool(txiter)>& filter) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** Removes entries older than `time` (strictly) with their descendants;
     *  returns how many went. */
    int ExpireOlderThan(int64_t time) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** Links transactions re-added after a disconnected block to their
     *  in-mempool spenders, given in the order they were re-added, then
     *  trims clusters back to the limits. */
    void RelinkAfterDisconnect(const std::vector<Txid>& txids) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** Whether the transaction would fit the cluster limits. Takes the lock;
     *  leaves the mempool as it was. */
    bool FitsClusterLimits(const CTransactionRef& tx);

    /** Sets new lock points of an entry in the mempool. */
    void UpdateLockPoints(txiter it, const LockPoints& lock_points) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

    // ---- Test and diagnostic access (caller holds the lock) -----------------

    size_t SpendRecordCount() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return mapNextTx.size(); }
    size_t WtxidListCapacity() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_wtxid_list.capacity(); }
    /** The entry named by the record at `index` of the wtxid list. */
    std::pair<Wtxid, txiter> WtxidListRecord(size_t index) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_wtxid_list.at(index); }
    size_t WtxidListSize() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_wtxid_list.size(); }
    uint64_t GetInnerUsage() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return cachedInnerUsage; }
    TxGraph& Graph() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return *m_txgraph; }
    int64_t RollingFeeTime() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_rolling_fee_time; }
    bool BlockSinceBump() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_block_since_bump; }
    /** The txid-index iteration of the entries. */
    const indexed_transaction_set& Entries() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return mapTx; }

    /** The mempool lock (recursive). */
    mutable RecursiveMutex m_mutex;

private:
    friend class ChangeSet;

    /** The entry behind a graph handle the graph gave back. */
    txiter IterOf(const TxGraph::Ref* ref) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    static CTxMemPoolEntry& Mutable(txiter it) { return const_cast<CTxMemPoolEntry&>(*it); }
    std::vector<const TxGraph::Ref*> Refs(const EntrySet& entries) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void EraseRefs(const std::vector<TxGraph::Ref*>& refs, MemPoolRemovalReason reason) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** Books a new entry: spend records, totals, wtxid list. */
    void LinkNewEntry(txiter it) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** Removes one entry and sends its notification. */
    void EraseEntry(txiter it, MemPoolRemovalReason reason) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void ImproveOrdering(const char* after) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

    std::atomic<uint32_t> m_update_counter{0};
    uint64_t totalTxSize GUARDED_BY(m_mutex){0};
    CAmount m_total_fee GUARDED_BY(m_mutex){0};
    uint64_t cachedInnerUsage GUARDED_BY(m_mutex){0};
    // The decay of the rolling minimum fee happens inside a read.
    mutable int64_t m_rolling_fee_time GUARDED_BY(m_mutex){0};
    mutable bool m_block_since_bump GUARDED_BY(m_mutex){false};
    mutable double m_rolling_min_fee GUARDED_BY(m_mutex){0};
    uint64_t m_sequence GUARDED_BY(m_mutex){1};
    bool m_load_attempted GUARDED_BY(m_mutex){false};
    std::unique_ptr<TxGraph> m_txgraph GUARDED_BY(m_mutex);
    mutable std::unique_ptr<TxGraph::BlockBuilder> m_builder GUARDED_BY(m_mutex);
    indexed_transaction_set mapTx GUARDED_BY(m_mutex);
    std::vector<std::pair<Wtxid, txiter>> m_wtxid_list GUARDED_BY(m_mutex);
    std::set<Txid> m_unbroadcast GUARDED_BY(m_mutex);
    std::map<const COutPoint*, txiter, OutpointPtrLess> mapNextTx GUARDED_BY(m_mutex);
    std::map<Txid, CAmount> m_fee_deltas GUARDED_BY(m_mutex);
    kernel::MemPoolOptions m_opts;
};

/** A pending change of the mempool: additions and removals staged on the
 *  graph's staging level, where cluster limits and replacement diagrams are
 *  evaluated without touching the main level. Every operation takes the
 *  mempool lock. Destroying it discards whatever was not applied. */
class CTxMemPool::ChangeSet
{
public:
    using StagedIter = txiter;

    /** Starts the graph's staging level. The staging container hashes with
     *  the mempool's own keys: the same secret, and no fresh draw from the
     *  random source for every change. */
    explicit ChangeSet(CTxMemPool* pool);
    ~ChangeSet();
    ChangeSet(const ChangeSet&) = delete;
    ChangeSet& operator=(const ChangeSet&) = delete;

    /** Stages a transaction; none with the same txid or wtxid may be staged.
     *  A stored delta of its txid applies at once. */
    StagedIter AddTx(const CTransactionRef& tx, CAmount fee, int64_t time, uint32_t entry_height,
                     uint64_t entry_sequence, bool spends_coinbase, int64_t sigop_cost,
                     LockPoints lock_points);
    /** Stages the removal of a mempool entry (a replaced transaction). */
    void RemoveTx(txiter it);
    /** Gives the graph the dependencies of every staged entry. */
    void LinkDependencies();
    /** No staging cluster exceeds the limits. */
    bool WithinClusterLimits();
    /** The main and staging diagrams of the clusters the change touches, or
     *  "cluster size limit exceeded". */
    util::Result<std::pair<std::vector<FeeFrac>, std::vector<FeeFrac>>> FeerateDiagrams();
    /** The staged entry's in-mempool ancestors, computed once. */
    EntrySet AncestorsOf(StagedIter it);
    /** Commits everything staged; the change set stays open and empty. */
    void Apply();

    size_t size() const { return m_staged_order.size(); }
    StagedIter GetStagedTx(size_t index) const { return m_staged_order.at(index); }
    const EntrySet& GetRemovals() const { return m_removals; }

private:
    friend class CTxMemPool;

    CTxMemPool* const m_pool;
    indexed_transaction_set m_staged;
    std::vector<StagedIter> m_staged_order;
    EntrySet m_removals;
    std::map<StagedIter, EntrySet, CompareIteratorByTxid> m_ancestor_cache;
    bool m_links_done{false};
};

/** The lock points name no block, or one that is on `chain`. */
bool TestLockPointValidity(const CChain& chain, const LockPoints& lock_points);

/** Some input's sequence is at most 0xFFFFFFFD. */
bool InputsSignalReplaceable(const CTransaction& tx);

#endif // ZARNOCK_NODE_MEMPOOL_TXMEMPOOL_H
