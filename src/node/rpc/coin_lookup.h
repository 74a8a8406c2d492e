// Coin lookup for the RPC commands and the chain interface: the chain tip's
// coins overlaid with the mempool's outputs.
#ifndef ZARNOCK_NODE_RPC_COIN_LOOKUP_H
#define ZARNOCK_NODE_RPC_COIN_LOOKUP_H

#include <consensus/chain/coins.h>
#include <consensus/primitives/transaction.h>

#include <map>

namespace node {

struct NodeContext;

/**
 * Replaces every coin of the map with the one found for its outpoint in the
 * current chainstate's coins tip overlaid with the mempool, and clears the
 * coins not found (also where the map held an unspent coin before). Needs
 * the context's mempool and chainstate manager (assertions); takes cs_main
 * and then the mempool lock for the whole call.
 */
void LookupCoins(NodeContext& node, std::map<COutPoint, Coin>& coins);

} // namespace node

#endif // ZARNOCK_NODE_RPC_COIN_LOOKUP_H
