/*
 * Updates a caller's map of outpoints in place, reading each coin through a temporary mempool view
 * stacked on the chain tip's cache while both locks are held.
 */
#include <node/rpc/coin_lookup.h>

#include <node/coins/coinscache.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/coins_view_mempool.h>
#include <node/mempool/txmempool.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/threads/sync.h>

#include <mutex>

namespace node {

void LookupCoins(NodeContext& node, std::map<COutPoint, Coin>& coins)
{
    Assert(node.mempool);
    Assert(node.chainman);
    MainLock main_lock{cs_main};
    LockGuard pool_lock{node.mempool->m_mutex};
    CCoinsViewCache& tip{node.chainman->CurrentChainstate().CoinsTip()};
    const CCoinsViewMemPool view{&tip, *node.mempool};
    for (auto& [outpoint, coin] : coins) {
        if (auto found{view.GetCoin(outpoint)}) {
            coin = std::move(*found);
        } else {
            // Keys are neither added nor removed, so a caller recognises a missing coin by its
            // cleared state.
            coin.Clear();
        }
    }
}

} // namespace node
