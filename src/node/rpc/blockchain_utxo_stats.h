// UTXO set statistics for the RPC commands: the names of the hash types and
// the one place that chooses between the coin statistics index and a full
// walk of the coins database.
#ifndef ZARNOCK_NODE_RPC_BLOCKCHAIN_UTXO_STATS_H
#define ZARNOCK_NODE_RPC_BLOCKCHAIN_UTXO_STATS_H

#include <node/coins/coinstats.h>

#include <functional>
#include <optional>
#include <string_view>

class CBlockIndex;
class CCoinsViewDB;
namespace node {
class BlockManager;
} // namespace node

/** "hash_serialized_3", "muhash" or "none", compared exactly; any other
 *  name throws -8 "'<name>' is not a valid hash_type". */
kernel::CoinStatsHashType ParseCoinStatsHashType(std::string_view hash_type_input);

/** The statistics of `pindex` (null: the view's best block). MuHash and
 *  "none" come from the coin statistics index when it runs and
 *  `index_requested` is set; everything else walks the view, which then
 *  must stand at `pindex` (internal check). Nothing when the index lacks
 *  the block or a coin cannot be read. Takes cs_main for lookups only. */
std::optional<kernel::CCoinsStats> GetUTXOStats(CCoinsViewDB& view, node::BlockManager& blockman,
                                                kernel::CoinStatsHashType hash_type,
                                                const std::function<void()>& interruption_point,
                                                const CBlockIndex* pindex, bool index_requested);

#endif // ZARNOCK_NODE_RPC_BLOCKCHAIN_UTXO_STATS_H
