/*
 * Hands out blocks from page ranges that the system is asked to keep in memory. The page allocator
 * maps, locks, wipes and unmaps whole ranges; an Arena divides one range into blocks; LockedPool
 * searches its arenas in order and adds one when none has room. Arena does no locking of its own,
 * so the pool's mutex guards all of its bookkeeping. Releasing a block leaves its contents in
 * place: the wipe happens when an arena gives back its pages.
 */
#include <crypto/memory/lockedpool.h>

#include <compat/lockedpage.h>
#include <crypto/memory/cleanse.h>

#include <cassert>
#include <cstdint>
#include <stdexcept>

// --- PosixLockedPageAllocator ----------------------------------------------

PosixLockedPageAllocator::PosixLockedPageAllocator() : m_page_size(SystemPageSize()) {}

// With 4096-byte pages, 1 becomes 4096, 4097 becomes 8192, and 0 stays 0.
size_t PosixLockedPageAllocator::RoundToPages(size_t len) const
{
    return (len + m_page_size - 1) / m_page_size * m_page_size;
}

void* PosixLockedPageAllocator::ObtainLockedPages(size_t len, bool& locked)
{
    len = RoundToPages(len);
    if (len == 0) return nullptr;
    void* addr = MapPages(len);
    // A failed lock still returns the pages; the caller learns of it through the flag. When
    // mapping fails, locked is not written.
    if (addr) locked = LockPages(addr, len);
    return addr;
}

void PosixLockedPageAllocator::ReturnLockedPages(void* addr, size_t len)
{
    len = RoundToPages(len);
    // The wipe must come before the unlock, after which the system could write the pages to swap
    // with their contents.
    SecureWipe(addr, len);
    UnlockPages(addr, len);
    UnmapPages(addr, len);
}

size_t PosixLockedPageAllocator::LockingLimit()
{
    return LockedMemoryLimit();
}

// --- Arena -----------------------------------------------------------------

Arena::Arena(void* base, size_t size, size_t alignment)
    : m_base(static_cast<char*>(base)), m_end(static_cast<char*>(base) + size), m_alignment(alignment)
{
    // The mask in Allocate rounds correctly only for a power of two.
    assert(alignment > 0 && (alignment & (alignment - 1)) == 0);
    // The whole range starts as one free chunk. Both address maps hold iterators into
    // m_free_by_size, so whoever erases a size entry must also drop or replace the entries that
    // refer to it.
    const auto it = m_free_by_size.emplace(size, m_base);
    m_free_by_start.emplace(m_base, it);
    m_free_by_end.emplace(m_end, it);
}

void* Arena::Allocate(size_t size)
{
    // Rounding a size near the top of the range wraps to 0, which is refused like 0.
    size = (size + m_alignment - 1) & ~(m_alignment - 1);
    if (size == 0) return nullptr;

    // The smallest chunk that is large enough is taken.
    const auto fit = m_free_by_size.lower_bound(size);
    if (fit == m_free_by_size.end()) return nullptr;

    char* const start = fit->second;
    const size_t remaining = fit->first - size;
    // The block comes from the end of the chunk, so the remainder keeps its start address. With
    // alignment 16, a request for 100 bytes becomes 112, and a 4096-byte chunk yields the block at
    // offset 3984.
    char* const block = start + remaining;
    m_used.emplace(block, size);
    // The old end now belongs to the used block. Left in the map, it would make a later Release
    // merge with memory in use.
    m_free_by_end.erase(start + fit->first);
    if (remaining == 0) {
        m_free_by_start.erase(start);
    } else {
        const auto rest = m_free_by_size.emplace(remaining, start);
        m_free_by_start[start] = rest;
        m_free_by_end.emplace(start + remaining, rest);
    }
    m_free_by_size.erase(fit);
    return block;
}

void Arena::Release(void* ptr)
{
    if (ptr == nullptr) return;
    const auto used = m_used.find(static_cast<char*>(ptr));
    // Only the exact start of a live block is found; an interior pointer or a second release
    // throws.
    if (used == m_used.end()) throw std::runtime_error("Arena: invalid or double free");
    char* start = used->first;
    char* end = start + used->second;
    m_used.erase(used);

    // A free chunk ending where this block starts is joined to it, and the next step does the same
    // on the other side. Offsets 0 to 64 free, 64 to 96 released and 96 to 128 free become one
    // 128-byte chunk.
    if (const auto before = m_free_by_end.find(start); before != m_free_by_end.end()) {
        const auto chunk = before->second;
        start = chunk->second;
        m_free_by_size.erase(chunk);
        m_free_by_end.erase(before);
    }
    if (const auto after = m_free_by_start.find(end); after != m_free_by_start.end()) {
        const auto chunk = after->second;
        end += chunk->first;
        m_free_by_size.erase(chunk);
        m_free_by_start.erase(after);
    }
    const auto merged = m_free_by_size.emplace(end - start, start);
    // After a merge the maps may still hold the left neighbour's start and the right neighbour's
    // end, with iterators to erased entries. Assignment replaces those; emplace would keep them.
    m_free_by_start[start] = merged;
    m_free_by_end[end] = merged;
}

Arena::ArenaStats Arena::GetStats() const
{
    ArenaStats stats;
    for (const auto& [start, size] : m_used) stats.used += size;
    for (const auto& [size, start] : m_free_by_size) stats.free += size;
    stats.total = stats.used + stats.free;
    stats.chunks_used = m_used.size();
    stats.chunks_free = m_free_by_start.size();
    return stats;
}

bool Arena::Contains(const void* ptr) const
{
    // Compared as integers, because ptr may point outside this range. The end address is excluded.
    const auto p = reinterpret_cast<uintptr_t>(ptr);
    return reinterpret_cast<uintptr_t>(m_base) <= p && p < reinterpret_cast<uintptr_t>(m_end);
}

// --- LockedPool ------------------------------------------------------------

LockedPool::LockedPageArena::LockedPageArena(LockedPageAllocator* allocator, void* base, size_t size,
                                             size_t alignment)
    : Arena(base, size, alignment), m_base(base), m_size(size), m_allocator(allocator)
{
}

LockedPool::LockedPageArena::~LockedPageArena()
{
    // The allocator is held by plain pointer, so it must outlive every arena.
    m_allocator->ReturnLockedPages(m_base, m_size);
}

LockedPool::LockedPool(std::unique_ptr<LockedPageAllocator> allocator, LockingFailedHandler handler)
    : m_allocator(std::move(allocator)), m_locking_failed(handler)
{
}

void* LockedPool::Allocate(size_t size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (size == 0 || size > ARENA_SIZE) return nullptr;
    for (Arena& arena : m_arenas) {
        if (void* block = arena.Allocate(size)) return block;
    }
    // A first arena capped by the locking limit can be smaller than size, in which case this
    // returns null.
    if (NewArena(ARENA_SIZE, ARENA_ALIGN)) return m_arenas.back().Allocate(size);
    return nullptr;
}

// Null lies in no arena, so it throws here, although Arena::Release accepts it.
void LockedPool::Release(void* ptr)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Arena& arena : m_arenas) {
        if (arena.Contains(ptr)) {
            arena.Release(ptr);
            return;
        }
    }
    throw std::runtime_error("LockedPool: invalid address not pointing to any arena");
}

LockedPool::PoolStats LockedPool::GetStats() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    PoolStats stats;
    stats.locked = m_bytes_locked;
    for (const Arena& arena : m_arenas) {
        const Arena::ArenaStats a = arena.GetStats();
        stats.used += a.used;
        stats.free += a.free;
        stats.total += a.total;
        stats.chunks_used += a.chunks_used;
        stats.chunks_free += a.chunks_free;
    }
    return stats;
}

bool LockedPool::NewArena(size_t size, size_t alignment)
{
    if (m_arenas.empty()) {
        // The first arena stays within what the process may lock. Rounding
        // the cap down to the alignment keeps every block aligned, since
        // blocks are carved from the end of the range.
        const size_t limit = m_allocator->LockingLimit() & ~(alignment - 1);
        // A limit of 0 leaves the full size; the result of the lock attempt then decides.
        if (limit > 0 && limit < size) size = limit;
    }
    bool locked = false;
    void* addr = m_allocator->ObtainLockedPages(size, locked);
    if (addr == nullptr) return false;
    // An unlocked arena is kept when there is no handler or the handler returns true, but it is
    // not counted in m_bytes_locked.
    if (locked) {
        m_bytes_locked += size;
    } else if (m_locking_failed && !m_locking_failed()) {
        m_allocator->ReturnLockedPages(addr, size);
        return false;
    }
    // Built in place: destroying a temporary arena would return the pages.
    m_arenas.emplace_back(m_allocator.get(), addr, size, alignment);
    return true;
}

namespace {

/** An arena whose pages cannot be locked is still better than no memory. */
bool AcceptUnlockedArena()
{
    return true;
}

} // namespace

LockedPool& LockedPool::GlobalPool()
{
    // A function-local static: created once even when threads race to the
    // first call, destroyed at exit (wiping every arena's pages).
    static LockedPool pool(std::make_unique<PosixLockedPageAllocator>(), AcceptUnlockedArena);
    return pool;
}
