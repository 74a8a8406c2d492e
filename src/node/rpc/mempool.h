// The mempool command family: its registration, the JSON description of a
// mempool entry and of the whole mempool (shared with REST), the mempool
// state object, and the 64-bit sums of the cluster commands.
#ifndef ZARNOCK_NODE_RPC_MEMPOOL_H
#define ZARNOCK_NODE_RPC_MEMPOOL_H

#include <consensus/amount/amount.h>
#include <consensus/primitives/transaction.h>
#include <node/mempool/rbf.h>
#include <node/mempool/txmempool.h>
#include <node/rpc/util.h>
#include <util/json/univalue.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

class CRPCTable;

/** Appends the sixteen mempool commands to `table` in their table order;
 *  only while the RPC server is not running. The entries live until exit. */
void AppendMempoolRPCCommands(CRPCTable& table);

/** The result nodes of one mempool entry object; "vip125-replaceable" only
 *  while -deprecatedrpc holds "vip125". */
std::vector<RPCResult> MempoolEntryResultDoc();

/** Everything an entry object shows, copied out of the mempool so that the
 *  JSON can be built without the mempool lock. */
struct MempoolEntryFields
{
    Txid txid;
    Wtxid wtxid;
    int64_t vsize_adjusted{0};
    int64_t vsize_vip141{0};
    int32_t weight{0};
    int64_t time{0};
    uint32_t height{0};
    MempoolSetStats ancestors;
    MempoolSetStats descendants;
    FeePerUnit<WeightTag> chunk;
    CAmount base_fee{0};
    CAmount modified_fee{0};
    //! The txids of the inputs found in the mempool, in input order.
    std::vector<Txid> parents;
    //! The in-mempool children, in txid byte order.
    std::vector<Txid> children;
    bool unbroadcast{false};
    //! Set only while -deprecatedrpc holds "vip125".
    std::optional<RBFTransactionState> rbf;
};

/** The fields of `entry`, the replaceability state with `with_rbf`. Caller
 *  holds the mempool lock and `entry` belongs to `pool`. */
MempoolEntryFields CopyMempoolEntryFields(const CTxMemPool& pool, const CTxMemPoolEntry& entry,
                                          bool with_rbf) EXCLUSIVE_LOCKS_REQUIRED(pool.m_mutex);

/** Adds the members of the entry object to `info` (replacing members of the
 *  same names); throws -1 when the replaceability state is unknown. */
void WriteMempoolEntryFields(const MempoolEntryFields& fields, UniValue& info);

/** Adds the members of `entry` to the object `info`. Caller holds the
 *  mempool lock and `entry` belongs to `pool`. */
void MempoolEntryToJSON(const CTxMemPool& pool, UniValue& info, const CTxMemPoolEntry& entry)
    EXCLUSIVE_LOCKS_REQUIRED(pool.m_mutex);

/** What the verbose mempool listing copies while it holds the mempool
 *  lock: every entry's fields but its parents and children, and the inputs
 *  from which those are found after the lock is released. */
struct MempoolContentsCopy
{
    std::vector<MempoolEntryFields> entries;
    //! (spent txid, position of the spending entry), in entry and input
    //! order, for the entries with an ancestor in the mempool.
    std::vector<std::pair<Txid, size_t>> spends;
};

/** Fills `copy` with every entry in mining order; the replaceability state
 *  with `with_rbf`. `copy` holds nothing but default entries (any number of
 *  them: it is resized to the mempool's count). Caller holds the mempool
 *  lock. */
void CopyMempoolContentsLocked(const CTxMemPool& pool, bool with_rbf, MempoolContentsCopy& copy)
    EXCLUSIVE_LOCKS_REQUIRED(pool.m_mutex);

/** The entries of `copy` with their parents and children filled in (no
 *  lock needed). */
std::vector<MempoolEntryFields> LinkMempoolContents(MempoolContentsCopy copy);

/** The fields of every entry in mining order: the values copied under one
 *  hold of the mempool lock, which it takes, and linked after it. */
std::vector<MempoolEntryFields> CopyMempoolContents(const CTxMemPool& pool);

/** The mempool as txids, as entry objects keyed by txid (`verbose`), or as
 *  txids with the mempool sequence (`include_mempool_sequence`); both flags
 *  throw -8. Takes the mempool lock (for the verbose form only while it
 *  copies the entries' values). */
UniValue DescribeMempoolContents(const CTxMemPool& pool, bool verbose, bool include_mempool_sequence);

/** The mempool state object of getmempoolinfo. Takes the mempool lock. */
UniValue DescribeMempoolInfo(const CTxMemPool& pool);

/** One point of the fee-rate diagram, cumulative and 64-bit in both parts
 *  so that a mempool over 2^31 weight units is still reported exactly; the
 *  fee saturates at the CAmount bounds. */
struct DiagramPoint
{
    int64_t weight{0};
    CAmount fee{0};
};

/** The diagram of the whole mempool: (0, 0), then one point per main chunk
 *  in mining order. Caller holds the mempool lock. */
std::vector<DiagramPoint> MempoolFeerateDiagram(const CTxMemPool& pool) EXCLUSIVE_LOCKS_REQUIRED(pool.m_mutex);

/** The sum of the entries' sigops-adjusted weights, in 64 bits, with the
 *  process-wide bytes-per-sigop setting. */
int64_t SumAdjustedWeights(const std::vector<const CTxMemPoolEntry*>& entries);

#endif // ZARNOCK_NODE_RPC_MEMPOOL_H
