/*
 * Checks that secure_allocator draws on the global LockedPool, wipes what it releases and refuses
 * sizes it cannot serve. Usage is compared with a baseline because the whole process shares the
 * pool. The wipe checks read through a raw pointer kept beyond the block's release, so nothing may
 * allocate from the pool in between.
 */
#include <crypto/memory/secure.h>

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

namespace {

using SecureBytes = std::vector<unsigned char, secure_allocator<unsigned char>>;

TEST(SecureAllocator, ContainersLiveInThePoolAndWipeOnRelease)
{
    const size_t used_before = LockedPool::GlobalPool().GetStats().used;
    unsigned char* data = nullptr;
    {
        SecureBytes secret(100, 0xab);
        data = secret.data();
        // A lower bound, which leaves the pool free to round the request up.
        EXPECT_GE(LockedPool::GlobalPool().GetStats().used, used_before + 100);
        for (unsigned char b : secret) ASSERT_EQ(b, 0xab);
    }
    EXPECT_EQ(LockedPool::GlobalPool().GetStats().used, used_before);
    // The pool's pages stay mapped; the released block now reads zero.
    for (size_t i = 0; i < 100; ++i) EXPECT_EQ(data[i], 0) << i;
}

TEST(SecureAllocator, GrowingWipesTheOldBlock)
{
    SecureBytes secret(40, 0x5a);
    unsigned char* old = secret.data();
    // The vector fills the new block while it still holds the old one, so the two addresses must
    // differ.
    secret.resize(4000, 0x5a);
    ASSERT_NE(secret.data(), old);
    for (size_t i = 0; i < 40; ++i) EXPECT_EQ(old[i], 0) << i;
}

TEST(SecureAllocator, NullDeallocationDoesNothing)
{
    const LockedPool::PoolStats before = LockedPool::GlobalPool().GetStats();
    secure_allocator<unsigned char> alloc;
    EXPECT_NO_THROW(alloc.deallocate(nullptr, 0));
    EXPECT_NO_THROW(alloc.deallocate(nullptr, 64));
    EXPECT_EQ(LockedPool::GlobalPool().GetStats().used, before.used);
    // An empty container and a moved-from one release nothing.
    SecureBytes empty;
    SecureBytes moved(10);
    // The move hands over the block, so only target releases it.
    SecureBytes target(std::move(moved));
}

TEST(SecureAllocator, SizesThePoolCannotServeThrowBadAlloc)
{
    secure_allocator<unsigned char> bytes;
    EXPECT_THROW(bytes.allocate(0), std::bad_alloc);
    EXPECT_THROW(bytes.allocate(LockedPool::ARENA_SIZE + 1), std::bad_alloc);
    secure_allocator<uint64_t> words;
    // With a 64-bit size_t this asks for (2^62 - 1) * 8 = 2^65 - 8 bytes, more than size_t can
    // express.
    EXPECT_THROW(words.allocate(SIZE_MAX / 4), std::bad_alloc);
    unsigned char* whole = bytes.allocate(LockedPool::ARENA_SIZE);
    ASSERT_NE(whole, nullptr);
    bytes.deallocate(whole, LockedPool::ARENA_SIZE);
}

TEST(SecureAllocator, BlocksAreAlignedForAnyElement)
{
    secure_allocator<long double> alloc;
    long double* p = alloc.allocate(3);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(long double), 0u);
    alloc.deallocate(p, 3);
}

TEST(SecureAllocator, AllInstancesAreEqual)
{
    // Equality means that memory from one instance may be released through another, whatever the
    // element type.
    EXPECT_TRUE(secure_allocator<int>() == secure_allocator<char>());
    using SecureString = std::basic_string<char, std::char_traits<char>, secure_allocator<char>>;
    SecureString a(300, 'x'), b = a; // past the small-string buffer, so both allocate
    EXPECT_EQ(a, b);
}

} // namespace
