// The allocation model behind every memory estimate of the node: caches,
// queues, buffers and pools report their heap use through it, so that
// estimates taken in different places add up the same way.
#ifndef ZARNOCK_UTIL_BASE_MEMUSAGE_H
#define ZARNOCK_UTIL_BASE_MEMUSAGE_H

#include <concepts>
#include <cstddef>
#include <vector>

namespace memusage {

/** The bytes one heap block of `alloc` bytes is counted as: nothing for an
 *  empty request, otherwise the request plus the allocator's header rounded
 *  up to its 16-byte granularity, ((alloc + 31) / 16) * 16. */
constexpr size_t MallocUsage(size_t alloc) { return alloc == 0 ? 0 : ((alloc + 31) / 16) * 16; }

/** The heap block behind a vector: its capacity, not its size. */
template<typename T, typename A> size_t DynamicUsage(const std::vector<T, A>& v)
{
    return MallocUsage(v.capacity() * sizeof(T));
}

/** The heap buffer of a container with inline storage (a prevector): 0
 *  while its elements are held inline. */
template<typename P>
requires requires(const P& p)
{
    {
        p.allocated_memory()
        } -> std::convertible_to<size_t>;
}
size_t DynamicUsage(const P& p) { return MallocUsage(p.allocated_memory()); }

/** The bucket array of an unordered container: one pointer per bucket. */
template<typename M>
requires requires(const M& m) { m.bucket_count(); }
size_t BucketArrayUsage(const M& m) { return MallocUsage(sizeof(void*) * m.bucket_count()); }

/** A pool resource: each chunk as one heap block plus the list node that
 *  holds it (two links and the pointer). */
template<typename R>
requires requires(const R& r)
{
    r.NumAllocatedChunks();
    r.ChunkSizeBytes();
}
size_t PoolResourceUsage(const R& r)
{
    return r.NumAllocatedChunks() * (MallocUsage(r.ChunkSizeBytes()) + MallocUsage(3 * sizeof(void*)));
}

/** One element of an ordered set or map: the tree node's three links and
 *  colour, then the value. */
template<typename T> constexpr size_t TreeNodeUsage() { return MallocUsage(4 * sizeof(void*) + sizeof(T)); }

} // namespace memusage

#endif // ZARNOCK_UTIL_BASE_MEMUSAGE_H
