// The record of a rebuild of the block index that has been asked for but is
// not yet stored in the rebuilt databases. Wiping the block index and the
// coins database is not atomic, and until the new block index holds its
// reindexing flag nothing else remembers that a rebuild was asked for: a
// node stopped in that window would start as a fresh node and write new
// block files over the old ones. The file closes that window.
#ifndef ZARNOCK_NODE_INIT_REINDEX_MARKER_H
#define ZARNOCK_NODE_INIT_REINDEX_MARKER_H

#include <common/options/args.h>
#include <node/blockstorage/block_tree_db.h>

#include <optional>
#include <string>

namespace node {

//! The file name in the network data directory.
inline constexpr const char* REINDEX_PENDING_MARKER{"reindex-pending"};

/** True when an earlier start asked for a rebuild that did not get as far
 *  as storing it; the start-up then rebuilds from the beginning. */
bool ReindexPending(const ArgsManager& args);

//! Whether the data folder records a rebuild of the block index: one an
//! earlier start asked for and did not finish (ReindexPending), or the
//! corruption marker of a recycling network. A start goes on with it as
//! -reindex does.
bool RebuildRecorded(const ArgsManager& args);

/** Creates the marker, synced with its directory, before anything is
 *  wiped, holding `wiped` (what the complete block index to be wiped
 *  recorded of the block files) when given: a node stopped after the wipe
 *  and before the rebuilt index holds that record still tells its own
 *  files from another node's. False (logged) when it cannot be made
 *  durable. */
bool MarkReindexPending(const ArgsManager& args, const std::optional<kernel::WipedIndexRecord>& wiped);

/** The record the marker holds; none when there is none or it holds none
 *  (an empty marker: no complete index was wiped, or an earlier build
 *  wrote it), or when it cannot be read: why is then in `unreadable` (a
 *  link or anything but a regular file at its name, a read error, bytes
 *  that are no record). */
std::optional<kernel::WipedIndexRecord> ReadReindexPendingRecord(const ArgsManager& args,
                                                                 std::string& unreadable);

/** Removes the marker once the rebuilt databases hold the rebuild's state,
 *  synced with its directory; a failure is logged and only repeats the
 *  wipe at the next start. */
void ClearReindexPending(const ArgsManager& args);

} // namespace node

#endif // ZARNOCK_NODE_INIT_REINDEX_MARKER_H
