// A memory pool for node-based containers with many small nodes of a few
// sizes (the coins cache's map): blocks are carved from large chunks and
// recycled through one free list per size class, so inserting and erasing
// nodes costs no heap call in the steady state.
#ifndef ZARNOCK_UTIL_BASE_POOL_H
#define ZARNOCK_UTIL_BASE_POOL_H

#include <array>
#include <cstddef>
#include <list>
#include <new>
#include <type_traits>
#include <utility>

/**
 * Serves requests of up to MAX_BLOCK_SIZE_BYTES (rounded up to a multiple of
 * ALIGN_BYTES) from free lists, else from the current chunk; larger or more
 * strictly aligned requests go to the general heap. When the rest of the
 * current chunk is too small for a request, the rest goes to the free list
 * of its own size class and a new chunk is taken. Chunks are released only
 * when the resource is destroyed; the first is taken at construction. Not
 * thread-safe; one owner.
 */
template<size_t MAX_BLOCK_SIZE_BYTES, size_t ALIGN_BYTES> class PoolResource
{
    static_assert(ALIGN_BYTES >= sizeof(void*) && (ALIGN_BYTES & (ALIGN_BYTES - 1)) == 0,
                  "a free block holds a pointer and the alignment is a power of two");

    //! A free block; the link is stored in the block itself.
    struct FreeBlock
    {
        FreeBlock* next;
    };

    static constexpr size_t NUM_CLASSES{MAX_BLOCK_SIZE_BYTES / ALIGN_BYTES + 1};

    static constexpr size_t RoundUp(size_t bytes)
    {
        return (bytes + ALIGN_BYTES - 1) / ALIGN_BYTES * ALIGN_BYTES;
    }
    static constexpr size_t SizeClass(size_t rounded) { return rounded / ALIGN_BYTES; }

    const size_t m_chunk_size_bytes;
    std::list<std::byte*> m_chunks;
    std::array<FreeBlock*, NUM_CLASSES> m_free_lists{};
    std::byte* m_chunk_cursor{nullptr};
    std::byte* m_chunk_end{nullptr};

    void PushFree(void* p, size_t rounded)
    {
        auto* block{::new (p) FreeBlock{m_free_lists[SizeClass(rounded)]}};
        m_free_lists[SizeClass(rounded)] = block;
    }

    void NewChunk()
    {
        const size_t rest{static_cast<size_t>(m_chunk_end - m_chunk_cursor)};
        // The rest is a multiple of the alignment; it serves a smaller class.
        if (rest >= ALIGN_BYTES) PushFree(m_chunk_cursor, rest);
        auto* chunk{
            static_cast<std::byte*>(::operator new (m_chunk_size_bytes, std::align_val_t{ALIGN_BYTES}))};
        m_chunks.push_back(chunk);
        m_chunk_cursor = chunk;
        m_chunk_end = chunk + m_chunk_size_bytes;
    }

    static bool ServedByPool(size_t bytes, size_t alignment)
    {
        return bytes <= MAX_BLOCK_SIZE_BYTES && alignment <= ALIGN_BYTES;
    }

public:
    static constexpr size_t DEFAULT_CHUNK_SIZE_BYTES{262144};

    explicit PoolResource(size_t chunk_size_bytes = DEFAULT_CHUNK_SIZE_BYTES)
        : m_chunk_size_bytes{
              RoundUp(chunk_size_bytes < MAX_BLOCK_SIZE_BYTES ? MAX_BLOCK_SIZE_BYTES : chunk_size_bytes)}
    {
        NewChunk();
    }
    ~PoolResource()
    {
        for (std::byte* chunk : m_chunks)
            ::operator delete (chunk, std::align_val_t{ALIGN_BYTES});
    }
    PoolResource(const PoolResource&) = delete;
    PoolResource& operator=(const PoolResource&) = delete;

    void* Allocate(size_t bytes, size_t alignment)
    {
        if (!ServedByPool(bytes, alignment)) return ::operator new (bytes, std::align_val_t{alignment});
        const size_t rounded{RoundUp(bytes == 0 ? 1 : bytes)};
        FreeBlock*& head{m_free_lists[SizeClass(rounded)]};
        if (head != nullptr) {
            FreeBlock* block{head};
            head = block->next;
            block->~FreeBlock();
            return block;
        }
        if (static_cast<size_t>(m_chunk_end - m_chunk_cursor) < rounded) NewChunk();
        void* p{m_chunk_cursor};
        m_chunk_cursor += rounded;
        return p;
    }

    void Deallocate(void* p, size_t bytes, size_t alignment) noexcept
    {
        if (!ServedByPool(bytes, alignment)) {
            ::operator delete (p, std::align_val_t{alignment});
            return;
        }
        PushFree(p, RoundUp(bytes == 0 ? 1 : bytes));
    }

    size_t NumAllocatedChunks() const { return m_chunks.size(); }
    size_t ChunkSizeBytes() const { return m_chunk_size_bytes; }
};

/** The standard allocator interface over a PoolResource that outlives every
 *  container using it. */
template<typename T, size_t MAX_BLOCK_SIZE_BYTES, size_t ALIGN_BYTES = 8> class PoolAllocator
{
public:
    using value_type = T;
    using ResourceType = PoolResource<MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>;
    // A container that takes over another's contents takes its resource too.
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

    explicit PoolAllocator(ResourceType* resource) noexcept : m_resource{resource} {}
    template<typename U>
    PoolAllocator(const PoolAllocator<U, MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>& other) noexcept
        : m_resource{other.Resource()}
    {}
    template<typename U> struct rebind
    {
        using other = PoolAllocator<U, MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>;
    };

    T* allocate(size_t n) { return static_cast<T*>(m_resource->Allocate(n * sizeof(T), alignof(T))); }
    void deallocate(T* p, size_t n) noexcept { m_resource->Deallocate(p, n * sizeof(T), alignof(T)); }

    ResourceType* Resource() const noexcept { return m_resource; }

    template<typename U>
    bool operator==(const PoolAllocator<U, MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>& other) const noexcept
    {
        return m_resource == other.Resource();
    }

private:
    ResourceType* m_resource;
};

#endif // ZARNOCK_UTIL_BASE_POOL_H
