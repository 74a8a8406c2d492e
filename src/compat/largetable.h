// Memory for large tables that are read and written at random places, such
// as the verification caches.
#ifndef ZARNOCK_COMPAT_LARGETABLE_H
#define ZARNOCK_COMPAT_LARGETABLE_H

#include <cstddef>

/** The alignment of a table of at least this many bytes: one huge page. */
inline constexpr size_t LARGE_TABLE_ALIGNMENT{size_t{2} << 20};

/** Fresh zeroed read-write memory of len bytes (len > 0). Nothing is written
 *  or backed up front: the system backs each page on its first touch. A
 *  table of at least LARGE_TABLE_ALIGNMENT bytes starts on a multiple of it
 *  and is offered huge pages where the system supports them, so filling it
 *  costs one fault per 2 MiB rather than one per small page, and random
 *  lookups miss the address-translation cache less. Null on failure. */
void* MapLargeTable(size_t len);

/** Gives memory from MapLargeTable(len) back to the system. */
void UnmapLargeTable(void* addr, size_t len);

#endif // ZARNOCK_COMPAT_LARGETABLE_H
