// The transaction graph seen from RPC: getmempoolcluster lists one
// cluster's chunks in mining order, getmempoolfeeratediagram the fee-rate
// diagram of the whole mempool. Weights are sigops-adjusted and summed in
// 64 bits: a large -maxmempool can hold more than 2^31 weight units.
#include <node/rpc/mempool.h>
#include <node/rpc/mempool_commands.h>

#include <common/policy/policy.h>
#include <common/rpc/protocol.h>
#include <common/textforms/core_io.h>
#include <node/mempool/txmempool.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <util/base/overflow.h>
#include <util/threads/sync.h>

#include <mutex>

namespace {

using Type = RPCResult::Type;

// Turns the mempool's chunk order into two RPC replies: the chunks of the one cluster around a
// given transaction, and running totals of weight and fee over the chunks of the whole pool. The
// first walks a cluster's entries and cuts them into chunks by counting weight down; the second
// steps a builder through the pool chunk by chunk. Both read entries through raw pointers into the
// pool, so that work runs under the mempool lock. The cluster reply is also built under it, while
// the diagram is first reduced to plain numbers.
int64_t AdjustedWeight(const CTxMemPoolEntry& entry)
{
    return SigOpsAdjustedWeight(entry.GetTxWeight(), entry.GetSigOpCost(), g_bytes_per_sigop);
}

// `feerate` carries the chunk's total fee and total weight as two separate numbers, not a
// quotient, so both can be reported directly. The txids keep the order of `entries`, whose
// pointers are dereferenced here, so the caller must still hold the mempool lock.
void AppendClusterChunk(UniValue& chunks, const FeePerUnit<WeightTag>& feerate,
                        const std::vector<const CTxMemPoolEntry*>& entries)
{
    UniValue chunk{UniValue::JOBJ};
    chunk.append_pair("chunkfee", AmountToUniValue(feerate.fee));
    chunk.append_pair("chunkweight", feerate.size);
    UniValue txs{UniValue::JARR};
    for (const CTxMemPoolEntry* entry : entries)
        txs.append(entry->GetTx().GetHash().HexText());
    chunk.append_pair("txs", std::move(txs));
    chunks.append(std::move(chunk));
}

} // namespace

// Adjusts entry by entry and then adds, so adjusted weights of 400 and 600 give 1000; an empty
// list gives 0.
int64_t SumAdjustedWeights(const std::vector<const CTxMemPoolEntry*>& entries)
{
    int64_t total{0};
    for (const CTxMemPoolEntry* entry : entries)
        total += AdjustedWeight(*entry);
    return total;
}

std::vector<DiagramPoint> MempoolFeerateDiagram(const CTxMemPool& pool)
{
    std::vector<DiagramPoint> diagram{DiagramPoint{}};
    // Not named again, but it stays alive until the function returns, so the builder calls below
    // all happen within this one walk.
    const CTxMemPool::BuilderWalk walk{pool};
    std::vector<const CTxMemPoolEntry*> chunk;
    // The walk ends at a chunk whose fee and size are both zero. A chunk with fee 0 but a positive
    // weight does not end it and still gets its point.
    for (FeePerUnit<WeightTag> feerate{pool.CurrentBuilderChunk(chunk)};
         feerate.fee != 0 || feerate.size != 0; feerate = pool.CurrentBuilderChunk(chunk)) {
        // Refers into the vector that grows on the next line: the new point is built from it
        // before push_back can move the storage, and the reference must not be used after that.
        const DiagramPoint& last{diagram.back()};
        // Chunks of weight 400 with fee 1000 and weight 800 with fee 500 give the points (0, 0),
        // (400, 1000) and (1200, 1500).
        diagram.push_back({last.weight + feerate.size, SaturatingAdd(last.fee, feerate.fee)});
        // Moves the builder past the chunk just recorded; without this step the loop would be
        // handed the same chunk again.
        pool.IncludeBuilderChunk();
        chunk.clear();
    }
    return diagram;
}

RPCMethod getmempoolcluster()
{
    return RPCMethod{
        "getmempoolcluster",
        "Returns mempool data for given cluster\n",
        {{"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
          "The txid of a transaction in the cluster"}},
        RPCResult{
            Type::OBJ,
            "",
            "",
            {
                {Type::NUM, "clusterweight",
                 "total sigops-adjusted weight (as defined in VIP 141 and modified by '-bytespersigop')"},
                {Type::NUM, "txcount", "number of transactions"},
                {Type::ARR,
                 "chunks",
                 "chunks in this cluster (in mining order)",
                 {{Type::OBJ,
                   "chunk",
                   "",
                   {
                       {Type::AMOUNT, "chunkfee", "fees of the transactions in this chunk"},
                       {Type::NUM, "chunkweight", "sigops-adjusted weight of all transactions in this chunk"},
                       {Type::ARR,
                        "txs",
                        "transactions in this chunk in mining order",
                        {{Type::STR_HEX, "txid", "transaction id"}}},
                   }}}},
            }},
        RPCExamples{HelpExampleCommandLine("getmempoolcluster", "txid") +
                    HelpExampleJsonRpc("getmempoolcluster", "\"txid\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const Txid txid{Txid::FromUint256(ParseHashParam(request.params[0], "txid"))};
            const CTxMemPool& pool{EnsureAnyMempool(request.context)};
            // Held until the handler returns, because `cluster` and `current` hold pointers to
            // pool entries and the loop below queries the graph.
            LockGuard lock{pool.m_mutex};
            // An unknown txid ends here, before the code below takes the first element of the
            // cluster without testing for an empty list.
            if (!pool.GetEntry(txid)) {
                throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Transaction not in mempool");
            }
            const std::vector<const CTxMemPoolEntry*> cluster{pool.ClusterOf(txid)};
            TxGraph& graph{pool.Graph()};

            // Chunk boundaries follow from each chunk's size in the graph:
            // a chunk ends once the weights of its entries have used it up.
            UniValue chunks{UniValue::JARR};
            std::vector<const CTxMemPoolEntry*> current;
            FeePerUnit<WeightTag> current_rate{graph.GetChunkFeerate(*cluster.front())};
            int64_t remaining{current_rate.size};
            for (const CTxMemPoolEntry* entry : cluster) {
                // With a first chunk of size 1000 and entries of 600, 400 and 500, `remaining`
                // goes 1000, 400, 0; the third entry then finds it used up, closes the chunk with
                // two txids and starts the next from its own chunk's size. This needs the graph's
                // sizes and AdjustedWeight to measure alike, or the cuts would shift. The test for
                // an empty `current` keeps a chunk without transactions out of the reply.
                if (remaining <= 0 && !current.empty()) {
                    AppendClusterChunk(chunks, current_rate, current);
                    current.clear();
                    current_rate = graph.GetChunkFeerate(*entry);
                    remaining = current_rate.size;
                }
                current.push_back(entry);
                remaining -= AdjustedWeight(*entry);
            }
            // The loop closes a chunk only when a following entry arrives, so the last one is
            // still open here.
            AppendClusterChunk(chunks, current_rate, current);

            UniValue result{UniValue::JOBJ};
            result.append_pair("clusterweight", SumAdjustedWeights(cluster));
            result.append_pair("txcount", static_cast<uint64_t>(cluster.size()));
            result.append_pair("chunks", std::move(chunks));
            return result;
        }};
}

RPCMethod getmempoolfeeratediagram()
{
    return RPCMethod{"getmempoolfeeratediagram",
                     "Returns the feerate diagram for the whole mempool.",
                     {},
                     {RPCResult{"mempool chunks",
                                Type::ARR,
                                "",
                                "",
                                {{Type::OBJ,
                                  "",
                                  "",
                                  {
                                      {Type::NUM, "weight", "cumulative sigops-adjusted weight"},
                                      {Type::AMOUNT, "fee", "cumulative fee"},
                                  }}}}},
                     RPCExamples{HelpExampleCommandLine("getmempoolfeeratediagram", "") +
                                 HelpExampleJsonRpc("getmempoolfeeratediagram", "")},
                     [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
                         const CTxMemPool& pool{EnsureAnyMempool(request.context)};
                         // The points are worked out under the lock, the JSON is
                         // built after it.
                         const std::vector<DiagramPoint> diagram{[&] {
                             // The lock ends with the lambda, once the points are made; they hold
                             // numbers and no entry pointers, so they stay valid when the mempool
                             // changes afterwards.
                             LockGuard lock{pool.m_mutex};
                             return MempoolFeerateDiagram(pool);
                         }()};
                         UniValue result{UniValue::JARR};
                         result.reserve_values(diagram.size());
                         for (const DiagramPoint& point : diagram) {
                             UniValue object{UniValue::JOBJ};
                             object.reserve_values(2);
                             object.append_pair("weight", point.weight);
                             object.append_pair("fee", AmountToUniValue(point.fee));
                             result.append(std::move(object));
                         }
                         return result;
                     }};
}
