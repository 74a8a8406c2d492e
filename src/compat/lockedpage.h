// Page-granular memory that the operating system is asked to keep in
// physical memory (never written to swap) and out of core dumps.
#ifndef ZARNOCK_COMPAT_LOCKEDPAGE_H
#define ZARNOCK_COMPAT_LOCKEDPAGE_H

#include <cstddef>

/** The system's page size in bytes. */
size_t SystemPageSize();

/** Fresh zeroed read-write pages covering len bytes (len > 0, a multiple of
 *  the page size), excluded from core dumps where the system allows; null on
 *  failure. */
void* MapPages(size_t len);

/** Gives pages from MapPages back to the system. */
void UnmapPages(void* addr, size_t len);

/** Asks that the pages stay in physical memory; false when the system
 *  refuses (for example beyond the process's locking limit). */
bool LockPages(void* addr, size_t len);

/** Undoes LockPages; failures are of no consequence and not reported. */
void UnlockPages(void* addr, size_t len);

/** The number of bytes the process may lock; the largest size_t value when
 *  there is no limit or it cannot be read. */
size_t LockedMemoryLimit();

#endif // ZARNOCK_COMPAT_LOCKEDPAGE_H
