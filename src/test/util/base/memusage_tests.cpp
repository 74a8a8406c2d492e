/*
 * Checks the estimate of heap use for single allocations and for vectors.
 */
#include <util/base/memusage.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(MemusageTest, MallocUsageRoundsToTheAllocatorGranularity)
{
    // Nonzero rows are alloc + 31 rounded down to a multiple of 16: 100 gives 131, hence 128. Zero
    // costs nothing.
    const struct { size_t alloc, counted; } cases[] = {
        {0, 0}, {1, 32}, {16, 32}, {17, 48}, {32, 48}, {33, 64}, {100, 128}, {1000, 1024},
    };
    for (const auto& c : cases) EXPECT_EQ(memusage::MallocUsage(c.alloc), c.counted) << c.alloc;
}

TEST(MemusageTest, VectorCountsItsCapacity)
{
    std::vector<uint32_t> v;
    EXPECT_EQ(memusage::DynamicUsage(v), 0u);
    v.reserve(10);
    v.push_back(1);
    EXPECT_EQ(memusage::DynamicUsage(v), memusage::MallocUsage(v.capacity() * 4));
    EXPECT_GE(memusage::DynamicUsage(v), 48u);
}

} // namespace
