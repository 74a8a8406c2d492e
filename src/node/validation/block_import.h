// The body of the background import thread: rebuilding the block index
// from the block files when a reindex is pending, importing extra block
// files, then activating every chainstate.
#ifndef ZARNOCK_NODE_VALIDATION_BLOCK_IMPORT_H
#define ZARNOCK_NODE_VALIDATION_BLOCK_IMPORT_H

#include <util/files/fs.h>

#include <span>

class ChainstateManager;

namespace node {

/** Runs to completion or until the interrupt is raised. The reindexing
 *  flag stays stored unless every block file was read and the rebuilt
 *  index is on disk. Must not run twice at once. */
void ImportBlocks(ChainstateManager& chainman, std::span<const fs::path> import_paths);

} // namespace node

#endif // ZARNOCK_NODE_VALIDATION_BLOCK_IMPORT_H
