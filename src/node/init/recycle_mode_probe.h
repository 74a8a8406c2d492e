// What the data directory already says about UTXO recycling before any
// database is opened for writing: the recycle mode a chainstate recorded,
// whether block history exists, and whether the block tree records pruned
// files. Every probe leaves a missing or half-created database alone.
#ifndef ZARNOCK_NODE_INIT_RECYCLE_MODE_PROBE_H
#define ZARNOCK_NODE_INIT_RECYCLE_MODE_PROBE_H

#include <util/files/fs.h>

#include <optional>

namespace node {

struct RecordedRecycleMode
{
    //! A chainstate database with records is there.
    bool present{false};
    //! Its recorded mode (0 none, 1 index, 2 block); empty when unreadable.
    std::optional<int> mode;
};

/** Probes the coins database in `directory`. A directory without the
 *  store's CURRENT file, or a store without any record (a first start that
 *  was cut short), is not present. Store failures throw dbwrapper_error. */
RecordedRecycleMode ProbeRecordedRecycleMode(const fs::path& directory);

/** Block history: a block tree database in `block_tree_dir` with block
 *  entries, or a block or undo file in `blocks_dir` ("blk" or "rev", more
 *  than two characters, extension ".dat") holding a non-zero byte. Store
 *  failures throw dbwrapper_error. */
bool HasBlockHistory(const fs::path& block_tree_dir, const fs::path& blocks_dir);

/** Whether the block tree database in `block_tree_dir` (which must hold
 *  CURRENT) records pruned block files. Throws dbwrapper_error. */
bool BlockTreeRecordsPruning(const fs::path& block_tree_dir);

} // namespace node

#endif // ZARNOCK_NODE_INIT_RECYCLE_MODE_PROBE_H
