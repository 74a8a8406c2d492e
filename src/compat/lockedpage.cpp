/*
 * Wraps the system calls for page-sized memory: mapping and locking are separate steps, so a
 * refused lock leaves the mapping usable.
 */
#include <compat/lockedpage.h>

#include <limits>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

size_t SystemPageSize()
{
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : 4096;
}

void* MapPages(size_t len)
{
    void* addr = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (addr == MAP_FAILED) return nullptr;
#if defined(MADV_DONTDUMP)
    // Best effort: secrets should not end up in a core file.
    madvise(addr, len, MADV_DONTDUMP);
#endif
    return addr;
}

void UnmapPages(void* addr, size_t len)
{
    munmap(addr, len);
}

bool LockPages(void* addr, size_t len)
{
    return mlock(addr, len) == 0;
}

void UnlockPages(void* addr, size_t len)
{
    munlock(addr, len);
}

size_t LockedMemoryLimit()
{
    rlimit limit;
    // RLIM_INFINITY is a marker rather than a size, hence its own case. The soft limit is read, as
    // that is the one mlock enforces.
    if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<size_t>::max();
    }
    return static_cast<size_t>(limit.rlim_cur);
}
