/*
 * Checks the arithmetic that bounds how many positions the descriptors of a call may cover.
 * RangeSize turns a range into a count, DescriptorPositions multiplies that count by the number of
 * alternatives, and CallPositions adds up such products before Check compares the sum with the
 * limit. Results too large for 64 bits must stop at the largest value instead of wrapping, or an
 * enormous request could pass as a small one.
 */
#include <node/rpc/call_positions.h>

#include <test/fixtures/rpc_outcome.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr uint64_t MAX_U64{std::numeric_limits<uint64_t>::max()};

TEST(CallPositionsTest, OneDescriptorCountsItsRangeTimesItsAlternatives)
{
    struct Case
    {
        const char* what;
        uint64_t range_size;
        uint64_t alternatives;
        uint64_t positions;
    };
    // 2^32 * (2^32 - 1) is 2^64 - 2^32, which still fits. One more alternative gives 2^64, which
    // would wrap to 0, so the largest value is expected instead.
    const std::vector<Case> cases{
        {"single key", 1, 1, 1},
        {"unranged multipath", 1, 256, 256},
        {"ranged", 1000, 1, 1000},
        {"ranged multipath", 20000, 256, 5120000},
        {"widest range, two alternatives", 1000000, 2, 2000000},
        {"empty range", 0, 256, 0},
        {"product just fits", uint64_t{1} << 32, (uint64_t{1} << 32) - 1, MAX_U64 - (uint64_t{1} << 32) + 1},
        {"product overflows", uint64_t{1} << 32, uint64_t{1} << 32, MAX_U64},
        {"product overflows by far", MAX_U64, 256, MAX_U64},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DescriptorPositions(c.range_size, c.alternatives), c.positions) << c.what;
}

TEST(CallPositionsTest, RangeSizeIncludesBothEnds)
{
    EXPECT_EQ(RangeSize(0, 0), 1u);
    EXPECT_EQ(RangeSize(0, 999999), 1000000u);
    EXPECT_EQ(RangeSize(5, 9), 5u);
    // A reversed range is empty; it must not wrap to a huge count.
    EXPECT_EQ(RangeSize(9, 5), 0u);
    EXPECT_EQ(RangeSize(0, 2147483647), 2147483648u);
    // The full signed span holds 2^64 values, one more than uint64_t can express, so the count
    // saturates.
    EXPECT_EQ(RangeSize(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()), MAX_U64);
}

TEST(CallPositionsTest, SeveralObjectsSumAndTheLimitIsInclusive)
{
    struct Case
    {
        const char* what;
        std::vector<uint64_t> objects;
        std::string outcome;
    };
    const std::vector<Case> cases{
        {"nothing", {}, "ok"},
        {"one at the limit", {2000000}, "ok"},
        // One descriptor with a two-way multipath step over the widest range.
        {"widest range, two alternatives", {DescriptorPositions(RangeSize(0, 999999), 2)}, "ok"},
        {"several up to the limit", {1, 256, 1999743}, "ok"},
        {"one past the limit",
         {2000001},
         "error -8: Descriptors cover 2000001 positions in total, more than the limit of 2000000"},
        {"several one past the limit",
         {1000000, 999999, 2},
         "error -8: Descriptors cover 2000001 positions in total, more than the limit of 2000000"},
        {"widest range, three alternatives",
         {DescriptorPositions(RangeSize(0, 999999), 3)},
         "error -8: Descriptors cover 3000000 positions in total, more than the limit of 2000000"},
        {"twenty copies of the widest range", std::vector<uint64_t>(20, 1000000),
         "error -8: Descriptors cover 20000000 positions in total, more than the limit of 2000000"},
        {"the sum saturates",
         {MAX_U64, MAX_U64},
         "error -8: Descriptors cover 18446744073709551615 positions in total, more than the limit of "
         "2000000"},
    };
    for (const Case& c : cases) {
        // Add accumulates, so each case needs a fresh object: 1 + 256 + 1999743 gives exactly
        // 2000000 and passes.
        CallPositions positions;
        for (const uint64_t object : c.objects)
            positions.Add(object);
        EXPECT_EQ(RpcOutcome([&] { positions.Check(); }), c.outcome) << c.what;
    }
    // The expected messages spell this number out, so they have to change together with the
    // constant.
    EXPECT_EQ(MAX_CALL_POSITIONS, 2000000u);
}

} // namespace
