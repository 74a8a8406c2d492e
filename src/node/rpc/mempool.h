// The mempool command family: its registration, the JSON description of a
// mempool entry and of the whole mempool (shared with REST), the mempool
// state object, and the 64-bit sums of the cluster commands.
#ifndef ZARNOCK_NODE_RPC_MEMPOOL_H
#define ZARNOCK_NODE_RPC_MEMPOOL_H

#include <consensus/amount/amount.h>
#include <node/rpc/util.h>
#include <util/json/univalue.h>

#include <cstdint>
#include <vector>

class CRPCTable;
class CTxMemPool;
class CTxMemPoolEntry;

/** Appends the sixteen mempool commands to `table` in their table order;
 *  only while the RPC server is not running. The entries live until exit. */
void AppendMempoolRPCCommands(CRPCTable& table);

/** The result nodes of one mempool entry object; "vip125-replaceable" only
 *  while -deprecatedrpc holds "vip125". */
std::vector<RPCResult> MempoolEntryResultDoc();

/** Adds the members of `entry` to the object `info`. Caller holds the
 *  mempool lock and `entry` belongs to `pool`. */
void MempoolEntryToJSON(const CTxMemPool& pool, UniValue& info, const CTxMemPoolEntry& entry);

/** The mempool as txids, as entry objects keyed by txid (`verbose`), or as
 *  txids with the mempool sequence (`include_mempool_sequence`); both flags
 *  throw -8. Takes the mempool lock. */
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
std::vector<DiagramPoint> MempoolFeerateDiagram(const CTxMemPool& pool);

/** The sum of the entries' sigops-adjusted weights, in 64 bits, with the
 *  process-wide bytes-per-sigop setting. */
int64_t SumAdjustedWeights(const std::vector<const CTxMemPoolEntry*>& entries);

#endif // ZARNOCK_NODE_RPC_MEMPOOL_H
