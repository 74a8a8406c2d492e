// Writing UTXO snapshot files: the header and the coin groups that
// node::SnapshotMetadata and the snapshot loader read back, from any coins
// cursor, and the snapshot of the current UTXO set of a chainstate.
#ifndef ZARNOCK_NODE_RPC_SNAPSHOT_FILE_H
#define ZARNOCK_NODE_RPC_SNAPSHOT_FILE_H

#include <node/coins/coinstats.h>
#include <node/kernel/validation_lock.h>
#include <util/files/fs.h>

#include <functional>
#include <memory>
#include <tuple>

class AutoFile;
class CBlockIndex;
class CCoinsViewCursor;
class Chainstate;
class UniValue;
namespace node {
struct NodeContext;
} // namespace node

/** Writes the chainstate's pending state to disk, keeping the cache. A
 *  failed flush is an RPC error (-32603), so that no walk that follows can
 *  describe a database older than the tip it names. Caller holds cs_main or
 *  not; the flush takes it. */
void FlushChainstateOrThrow(Chainstate& chainstate);

/** Flushes the chainstate, computes the serialized-hash statistics of its
 *  coins database and opens a cursor over the same content; returns the
 *  cursor, the statistics and their block. Caller holds cs_main. */
std::tuple<std::unique_ptr<CCoinsViewCursor>, kernel::CCoinsStats, const CBlockIndex*>
PrepareUTXOSnapshot(Chainstate& chainstate, const std::function<void()>& interruption_point)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** Writes the snapshot of `cursor` (whose content `stats` describes, at
 *  block `tip`) into `file`, open under `temppath`, and closes the file;
 *  the caller moves it to `path`. When the two paths differ the file is
 *  forced to disk before it is closed. Returns the command result. Needs
 *  no lock. */
UniValue WriteUTXOSnapshot(Chainstate& chainstate, CCoinsViewCursor* cursor, kernel::CCoinsStats* stats,
                           const CBlockIndex* tip, AutoFile&& file, const fs::path& path,
                           const fs::path& temppath, const std::function<void()>& interruption_point);

/** The snapshot of the chainstate's current UTXO set. Caller must not hold
 *  cs_main. */
UniValue CreateLatestUTXOSnapshot(node::NodeContext& node, Chainstate& chainstate, AutoFile&& file,
                                  const fs::path& path, const fs::path& tmppath);

#endif // ZARNOCK_NODE_RPC_SNAPSHOT_FILE_H
