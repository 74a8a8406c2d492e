/*
 * Maps zero-filled tables, writes to them and gives them back. The parameterised test does one
 * such round per length, and the lengths lie on both sides of the threshold from which the
 * stronger alignment is promised. The other test holds two tables at once and shows that neither
 * filling nor unmapping one reaches the other. Unmapping takes the same length that was mapped.
 */
#include <compat/largetable.h>

#include <compat/lockedpage.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

class LargeTableTest : public testing::TestWithParam<size_t>
{
};

TEST_P(LargeTableTest, ZeroedWritableAndAlignedWhenLarge)
{
    const size_t len{GetParam()};
    auto* const table = static_cast<unsigned char*>(MapLargeTable(len));
    ASSERT_NE(table, nullptr);
    const auto address{reinterpret_cast<uintptr_t>(table)};
    EXPECT_EQ(address % SystemPageSize(), 0u);
    // Shorter tables are held to page alignment alone: LARGE_TABLE_ALIGNMENT - 1 skips this check,
    // LARGE_TABLE_ALIGNMENT itself does not.
    if (len >= LARGE_TABLE_ALIGNMENT) {
        EXPECT_EQ(address % LARGE_TABLE_ALIGNMENT, 0u);
    }
    for (const size_t at : {size_t{0}, len / 2, len - 1}) {
        ASSERT_EQ(table[at], 0) << at;
    }
    // Every page reads as zero, including the last, partly used one.
    for (size_t at = 0; at < len; at += SystemPageSize()) ASSERT_EQ(table[at], 0) << at;
    table[0] = 0x11;
    table[len / 2] = 0x22;
    table[len - 1] = 0x33;
    EXPECT_EQ(table[0], 0x11);
    EXPECT_EQ(table[len / 2], 0x22);
    EXPECT_EQ(table[len - 1], 0x33);
    UnmapLargeTable(table, len);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeTableTest,
                         testing::Values(size_t{100}, size_t{4096}, LARGE_TABLE_ALIGNMENT - 1, LARGE_TABLE_ALIGNMENT,
                                         LARGE_TABLE_ALIGNMENT + 1, (size_t{5} << 20) + 100));

TEST(LargeTable, TwoTablesAreSeparate)
{
    // The 32 bytes past 3 MiB make the last page a partly used one.
    const size_t len{(size_t{3} << 20) + 32};
    auto* const first = static_cast<unsigned char*>(MapLargeTable(len));
    auto* const second = static_cast<unsigned char*>(MapLargeTable(len));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Either table may lie lower in memory; the two ranges may touch but not overlap.
    EXPECT_TRUE(first + len <= second || second + len <= first);
    std::memset(first, 0xab, len);
    for (size_t at = 0; at < len; at += SystemPageSize()) ASSERT_EQ(second[at], 0) << at;
    EXPECT_EQ(second[len - 1], 0);
    UnmapLargeTable(first, len);
    // The second table is untouched by giving the first one back.
    second[len - 1] = 1;
    EXPECT_EQ(second[0], 0);
    EXPECT_EQ(second[len - 1], 1);
    UnmapLargeTable(second, len);
}

} // namespace
