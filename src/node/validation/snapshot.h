// Chainstates built from a UTXO snapshot: the manager's operations live in
// chainstate.h (ActivateSnapshot and its relatives); this header holds what
// they share with their tests.
#ifndef ZARNOCK_NODE_VALIDATION_SNAPSHOT_H
#define ZARNOCK_NODE_VALIDATION_SNAPSHOT_H

#include <cstdint>

namespace node {

//! While a snapshot loads, the current chainstate keeps this share of its
//! cache budgets and the snapshot chainstate gets the rest.
inline constexpr double SNAPSHOT_OLD_CACHE_SHARE{0.01};
inline constexpr double SNAPSHOT_NEW_CACHE_SHARE{0.99};
//! Coins between two progress lines while loading.
inline constexpr uint64_t SNAPSHOT_PROGRESS_INTERVAL{1'000'000};
//! Coins between two looks at the interrupt and the cache size.
inline constexpr uint64_t SNAPSHOT_CHECK_INTERVAL{120'000};
//! The suffix of an invalid snapshot chainstate's directory.
inline constexpr const char* SNAPSHOT_INVALID_SUFFIX{"_INVALID"};
//! The suffix of the background chainstate's directory while it is removed.
inline constexpr const char* SNAPSHOT_TODELETE_SUFFIX{"_todelete"};

} // namespace node

#endif // ZARNOCK_NODE_VALIDATION_SNAPSHOT_H
