// A process-wide pool of memory in locked pages for key material: arenas of
// pages from a page allocator, each managed by a best-fit allocator that
// splits and merges chunks.
#ifndef ZARNOCK_CRYPTO_MEMORY_LOCKEDPOOL_H
#define ZARNOCK_CRYPTO_MEMORY_LOCKEDPOOL_H

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

/** The operating system's page locking, behind an interface so that the
 *  pool can be tested with pages that refuse to lock. */
class LockedPageAllocator
{
public:
    virtual ~LockedPageAllocator() = default;
    /** Fresh read-write memory of at least len bytes, or null. On success
     *  sets locked to whether the pages could be locked (untouched on null). */
    virtual void* ObtainLockedPages(size_t len, bool& locked) = 0;
    /** Wipes, unlocks and returns what ObtainLockedPages gave for len. */
    virtual void ReturnLockedPages(void* addr, size_t len) = 0;
    /** Bytes the process may lock; the largest value when unknown. */
    virtual size_t LockingLimit() = 0;
};

/** Pages from mmap, locked with mlock and kept out of core dumps; the
 *  locking limit is RLIMIT_MEMLOCK. */
class PosixLockedPageAllocator : public LockedPageAllocator
{
public:
    PosixLockedPageAllocator();
    void* ObtainLockedPages(size_t len, bool& locked) override;
    void ReturnLockedPages(void* addr, size_t len) override;
    size_t LockingLimit() override;

private:
    size_t RoundToPages(size_t len) const;
    const size_t m_page_size;
};

/** Best-fit allocator over a byte range it does not own. Blocks are taken
 *  from the end of the smallest free chunk that fits (the earliest freed
 *  among equal sizes); a released block merges with its free neighbours.
 *  Not thread-safe: the pool serialises all use. */
class Arena
{
public:
    struct ArenaStats {
        size_t used{0};
        size_t free{0};
        size_t total{0};
        size_t chunks_used{0};
        size_t chunks_free{0};
    };

    /** One free chunk over [base, base + size); requests are rounded up to a
     *  multiple of alignment (a power of two). */
    Arena(void* base, size_t size, size_t alignment);
    virtual ~Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    /** A block of at least size bytes, or null (size 0, or nothing fits). */
    void* Allocate(size_t size);
    /** Frees a block from Allocate; null does nothing. Any other address
     *  throws std::runtime_error "Arena: invalid or double free" and leaves
     *  the arena unchanged. */
    void Release(void* ptr);
    ArenaStats GetStats() const;
    /** base <= ptr < end. */
    bool Contains(const void* ptr) const;

private:
    using SizeToChunk = std::multimap<size_t, char*>;
    using ChunkIndex = std::unordered_map<char*, SizeToChunk::iterator>;

    SizeToChunk m_free_by_size;
    ChunkIndex m_free_by_start;
    ChunkIndex m_free_by_end; //!< keyed by the address one past the chunk
    std::unordered_map<char*, size_t> m_used;
    char* m_base;
    char* m_end;
    const size_t m_alignment;
};

/** Hands out locked memory in blocks of at most 262144 bytes; arenas are
 *  obtained as needed and kept until the pool is destroyed. One mutex
 *  serialises all operations; any thread may allocate and release. */
class LockedPool
{
public:
    static constexpr size_t ARENA_SIZE = 262144;
    static constexpr size_t ARENA_ALIGN = 16;

    /** Asked whether to keep an arena whose pages could not be locked. */
    using LockingFailedHandler = bool (*)();

    struct PoolStats {
        size_t used{0};
        size_t free{0};
        size_t total{0};
        size_t locked{0}; //!< bytes of the arenas whose pages were locked
        size_t chunks_used{0};
        size_t chunks_free{0};
    };

    explicit LockedPool(std::unique_ptr<LockedPageAllocator> allocator, LockingFailedHandler handler = nullptr);
    LockedPool(const LockedPool&) = delete;
    LockedPool& operator=(const LockedPool&) = delete;

    /** size bytes (16-byte aligned) or null: for size 0, above ARENA_SIZE,
     *  or when no arena has room and none can be obtained. */
    void* Allocate(size_t size);
    /** Frees a block from Allocate. An address outside every arena (null
     *  included) throws std::runtime_error "LockedPool: invalid address not
     *  pointing to any arena"; one inside an arena that is no block, "Arena:
     *  invalid or double free". The pool is unchanged in both cases. */
    void Release(void* ptr);
    PoolStats GetStats() const;

    /** The process-wide pool over locked pages, created on first use. An
     *  arena whose pages cannot be locked is used anyway; the statistics then
     *  show locked < total. */
    static LockedPool& GlobalPool();

private:
    /** An arena over pages of the page allocator, returned on destruction. */
    class LockedPageArena : public Arena
    {
    public:
        LockedPageArena(LockedPageAllocator* allocator, void* base, size_t size, size_t alignment);
        ~LockedPageArena() override;

    private:
        void* m_base;
        size_t m_size;
        LockedPageAllocator* m_allocator;
    };

    /** Obtains and appends an arena; m_mutex held. */
    bool NewArena(size_t size, size_t alignment);

    std::unique_ptr<LockedPageAllocator> m_allocator;
    std::list<LockedPageArena> m_arenas;
    LockingFailedHandler m_locking_failed;
    size_t m_bytes_locked{0};
    mutable std::mutex m_mutex;
};

#endif // ZARNOCK_CRYPTO_MEMORY_LOCKEDPOOL_H
