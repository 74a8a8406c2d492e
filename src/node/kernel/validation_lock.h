// The main validation lock. Chainstates, their coins views and flushes, the
// block index and the block-file bookkeeping of block storage are used
// under it. It is recursive: a function that needs it may be called by
// callers that already hold it.
#ifndef ZARNOCK_NODE_KERNEL_VALIDATION_LOCK_H
#define ZARNOCK_NODE_KERNEL_VALIDATION_LOCK_H

#include <util/threads/sync.h>

extern RecursiveMutex cs_main;

/** Holds cs_main for the enclosing scope. */
using MainLock = LockGuard<RecursiveMutex>;

#endif // ZARNOCK_NODE_KERNEL_VALIDATION_LOCK_H
