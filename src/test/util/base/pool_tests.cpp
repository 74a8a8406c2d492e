#include <util/base/memusage.h>
#include <util/base/pool.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

namespace {

using Resource = PoolResource<152, 8>;

TEST(PoolTest, ReusesFreedBlocksOfTheSameClass)
{
    Resource pool{1024};
    EXPECT_EQ(pool.NumAllocatedChunks(), 1u);
    void* a{pool.Allocate(20, 8)};
    void* b{pool.Allocate(24, 8)};
    EXPECT_EQ(static_cast<std::byte*>(b) - static_cast<std::byte*>(a), 24);
    pool.Deallocate(a, 20, 8);
    // 17..24 bytes share one class; the freed block comes back first.
    EXPECT_EQ(pool.Allocate(17, 8), a);
    // Another class does not take it.
    pool.Deallocate(b, 24, 8);
    void* c{pool.Allocate(32, 8)};
    EXPECT_NE(c, b);
    pool.Deallocate(c, 32, 8);
}

TEST(PoolTest, TakesANewChunkAndKeepsTheRest)
{
    Resource pool{160};
    void* first{pool.Allocate(152, 8)};
    ASSERT_EQ(pool.NumAllocatedChunks(), 1u);
    // 8 bytes are left: too few, so a new chunk; the rest serves 8-byte requests.
    void* second{pool.Allocate(16, 8)};
    EXPECT_EQ(pool.NumAllocatedChunks(), 2u);
    void* rest{pool.Allocate(8, 8)};
    EXPECT_EQ(static_cast<std::byte*>(rest), static_cast<std::byte*>(first) + 152);
    // Large or overaligned requests go to the heap and take no chunk.
    void* big{pool.Allocate(4096, 8)};
    void* aligned{pool.Allocate(64, 64)};
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 64, 0u);
    EXPECT_EQ(pool.NumAllocatedChunks(), 2u);
    pool.Deallocate(big, 4096, 8);
    pool.Deallocate(aligned, 64, 64);
    pool.Deallocate(first, 152, 8);
    pool.Deallocate(second, 16, 8);
    pool.Deallocate(rest, 8, 8);
    EXPECT_EQ(memusage::PoolResourceUsage(pool), 2 * (memusage::MallocUsage(160) + 48));
}

TEST(PoolTest, ServesANodeContainerLikeTheHeap)
{
    Resource pool;
    using Alloc = PoolAllocator<std::pair<const uint64_t, uint64_t>, 152, 8>;
    std::unordered_map<uint64_t, uint64_t, std::hash<uint64_t>, std::equal_to<uint64_t>, Alloc> pooled{
        0, std::hash<uint64_t>{}, std::equal_to<uint64_t>{}, Alloc{&pool}};
    std::map<uint64_t, uint64_t> plain;
    uint64_t x{12345};
    for (int i = 0; i < 200000; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        const uint64_t key{(x >> 33) % 5000};
        if (x & 1) {
            pooled[key] = x;
            plain[key] = x;
        } else {
            pooled.erase(key);
            plain.erase(key);
        }
    }
    ASSERT_EQ(pooled.size(), plain.size());
    for (const auto& [k, v] : plain)
        EXPECT_EQ(pooled.at(k), v);
    // Erased nodes were reused: a few thousand live nodes fit in few chunks.
    EXPECT_LE(pool.NumAllocatedChunks(), 2u);
}

} // namespace
