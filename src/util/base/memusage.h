// The allocation model behind every memory estimate of the node: caches,
// queues, buffers and pools report their heap use through it, so that
// estimates taken in different places add up the same way.
#ifndef ZARNOCK_UTIL_BASE_MEMUSAGE_H
#define ZARNOCK_UTIL_BASE_MEMUSAGE_H

#include <cstddef>
#include <vector>

namespace memusage {

/** The bytes one heap block of `alloc` bytes is counted as: nothing for an
 *  empty request, otherwise the request plus the allocator's header rounded
 *  up to its 16-byte granularity, ((alloc + 31) / 16) * 16. */
constexpr size_t MallocUsage(size_t alloc)
{
    return alloc == 0 ? 0 : ((alloc + 31) / 16) * 16;
}

/** The heap block behind a vector: its capacity, not its size. */
template<typename T, typename A>
size_t DynamicUsage(const std::vector<T, A>& v)
{
    return MallocUsage(v.capacity() * sizeof(T));
}

} // namespace memusage

#endif // ZARNOCK_UTIL_BASE_MEMUSAGE_H
