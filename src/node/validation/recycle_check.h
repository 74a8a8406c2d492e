// The periodic consistency check of the recycle height index against the
// coins it indexes: ChainstateManager::CheckRecycleIndexAutomatically and
// ChainstateManager::HandleRecycleIndexFailure (declared in chainstate.h).
#ifndef ZARNOCK_NODE_VALIDATION_RECYCLE_CHECK_H
#define ZARNOCK_NODE_VALIDATION_RECYCLE_CHECK_H

namespace node {

//! In the data directory after a failed check: the next start rebuilds the
//! block index and the chainstate from the block files.
inline constexpr const char* RECYCLE_CORRUPT_MARKER_FILE{"recycle-corrupt"};

} // namespace node

#endif // ZARNOCK_NODE_VALIDATION_RECYCLE_CHECK_H
