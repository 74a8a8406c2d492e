// A standard allocator over the process-wide locked pool, for containers of
// secret bytes: blocks live in locked pages and are wiped before release.
#ifndef ZARNOCK_CRYPTO_MEMORY_SECURE_H
#define ZARNOCK_CRYPTO_MEMORY_SECURE_H

#include <crypto/memory/cleanse.h>
#include <crypto/memory/lockedpool.h>

#include <cstddef>
#include <limits>
#include <new>
#include <string>

template <typename T>
struct secure_allocator {
    static_assert(alignof(T) <= LockedPool::ARENA_ALIGN, "the pool aligns blocks to 16 bytes");
    using value_type = T;

    secure_allocator() noexcept = default;
    template <typename U>
    secure_allocator(const secure_allocator<U>&) noexcept
    {
    }

    /** Throws std::bad_alloc when the pool has no block of that size
     *  (0 bytes, more than LockedPool::ARENA_SIZE, or no memory). */
    T* allocate(std::size_t n)
    {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        void* p = LockedPool::GlobalPool().Allocate(sizeof(T) * n);
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }

    /** Wipes and releases p; a null p does nothing (the pool would refuse it
     *  with an exception, which must never leave a deallocation). */
    void deallocate(T* p, std::size_t n) noexcept
    {
        if (p == nullptr) return;
        SecureWipe(p, sizeof(T) * n);
        LockedPool::GlobalPool().Release(p);
    }

    template <typename U>
    friend bool operator==(const secure_allocator&, const secure_allocator<U>&) noexcept
    {
        return true;
    }
};

/** Text that holds a secret (a passphrase): locked and wiped like any secure block. */
using SecureString = std::basic_string<char, std::char_traits<char>, secure_allocator<char>>;

#endif // ZARNOCK_CRYPTO_MEMORY_SECURE_H
