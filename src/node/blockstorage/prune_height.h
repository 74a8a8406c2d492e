#include <node/kernel/validation_lock.h>
// How far the block data of a chain is pruned.
#ifndef ZARNOCK_NODE_BLOCKSTORAGE_PRUNE_HEIGHT_H
#define ZARNOCK_NODE_BLOCKSTORAGE_PRUNE_HEIGHT_H

#include <optional>

class CChain;

namespace node {

class BlockManager;

/**
 * The height of the highest block of `chain` whose block or undo data is
 * missing; empty when nothing below the tip is missing (the genesis block is
 * never looked at). Caller holds cs_main.
 */
std::optional<int> GetPruneHeight(const BlockManager& blockman, const CChain& chain)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

} // namespace node

#endif // ZARNOCK_NODE_BLOCKSTORAGE_PRUNE_HEIGHT_H
