// The settings a block manager is built with (filled from the options by
// ApplyArgsManOptions and by the chainstate manager's creator).
#ifndef ZARNOCK_NODE_BLOCKSTORAGE_BLOCKMANAGER_OPTS_H
#define ZARNOCK_NODE_BLOCKSTORAGE_BLOCKMANAGER_OPTS_H

#include <node/blockstorage/block_tree_db.h>
#include <node/kvstore/dbwrapper.h>
#include <util/files/fs.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

class CChainParams;
namespace kernel {
class Notifications;
} // namespace kernel

namespace node {

/** The block tree database's folder: "blocks/index" in the network data
 *  directory `datadir`, wherever -blocksdir puts the block files. */
inline fs::path BlockTreeDirectory(const fs::path& datadir) { return datadir / "blocks" / "index"; }

/** The prune target that means: prune only when asked to. */
inline constexpr uint64_t MANUAL_PRUNE_TARGET{std::numeric_limits<uint64_t>::max()};

struct BlockManagerOpts
{
    const CChainParams& chainparams;
    //! Obfuscate the block and undo files of a new blocks directory.
    bool xor_blocks{true};
    //! 0: no pruning; MANUAL_PRUNE_TARGET: on request only; else the byte
    //! budget of block and undo files.
    uint64_t prune_target_bytes{0};
    //! Small files, for tests.
    bool fastprune{false};
    fs::path blocks_path;
    kernel::Notifications& notifications;
    //! Where and how the block tree database is opened; wipe_existing
    //! starts a reindex.
    DBParams tree_db_params;
    //! With wipe_existing: what the complete index to be wiped recorded of
    //! the block files, when it was read before a wipe that may already
    //! have happened (kept in the rebuild's marker); else it is read from
    //! the index before the wipe.
    std::optional<kernel::WipedIndexRecord> wiped_index_record{};
    //! Told after each synced write of the block index what it now records
    //! of the files the node writes into (each file's number and the bytes
    //! of blocks it records there), so that an older copy of the index can
    //! be told.
    std::function<void(const std::vector<std::pair<int, uint64_t>>& files)> index_written{};
    //! Whether the blocks folder's record (kept after each write of the
    //! index, see index_written) says a block index recorded blocks in its
    //! files: an index that records no block beside them then was wiped (by
    //! a rebuild stopped before the rebuilt index held anything), not one
    //! whose first write a kill of its first start came before.
    bool blocks_indexed_before{false};
};

} // namespace node

#endif // ZARNOCK_NODE_BLOCKSTORAGE_BLOCKMANAGER_OPTS_H
