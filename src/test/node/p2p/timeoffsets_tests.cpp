/*
 * Feeds clock offset samples to TimeOffsets and checks both the median it reports and the
 * out-of-sync warning it keeps in a node::Warnings object. Samples enter through Add, MedianOffset
 * condenses the latest ones, and WarnIfOutOfSync turns that median into a raised or cleared
 * warning. Each test builds its Warnings before the TimeOffsets that takes it, so no sample or
 * message carries over from one test to another.
 */
#include <node/p2p/timeoffsets.h>

#include <node/kernel/warnings.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using node::TimeOffsets;
using std::chrono::seconds;

void AddAll(TimeOffsets& offsets, const std::vector<int64_t>& samples)
{
    for (const int64_t s : samples)
        offsets.Add(seconds{s});
}

// Arrival order must not matter: 5, 1, 4, 2, 3 gives 3 once sorted. With six samples the sorted
// index 6 / 2 = 3 is used, which holds 4.
TEST(TimeOffsetsTest, MedianOfTheSamples)
{
    struct Case
    {
        std::vector<int64_t> samples;
        int64_t median;
    };
    const std::vector<Case> cases{
        {{}, 0},
        {{-5000, 5000, 7000, 9000}, 0}, // fewer than five: 0
        {{5, 1, 4, 2, 3}, 3},
        {{1, 2, 3, 4, 5, 6}, 4}, // even count: the upper middle one
        {{-700, -800, -900, -601, 0}, -700},
    };
    for (const Case& c : cases) {
        node::Warnings warnings;
        TimeOffsets offsets{warnings};
        AddAll(offsets, c.samples);
        EXPECT_EQ(offsets.MedianOffset(), seconds{c.median}) << c.samples.size();
    }
}

TEST(TimeOffsetsTest, OnlyTheLastFiftySamplesCount)
{
    node::Warnings warnings;
    TimeOffsets offsets{warnings};
    // Ten far-off samples first, then fifty small ones: the far ones drop out.
    for (int i{0}; i < 10; ++i)
        offsets.Add(seconds{100000});
    for (int64_t i{1}; i <= 50; ++i)
        offsets.Add(seconds{i});
    // Sorted, 1 to 50 has 26 at index 25. Had the ten far samples been kept, index 30 of sixty
    // would give 31.
    EXPECT_EQ(offsets.MedianOffset(), seconds{26});
    EXPECT_FALSE(offsets.WarnIfOutOfSync());
}

TEST(TimeOffsetsTest, WarningRaisedBeyondTenMinutesAndCleared)
{
    struct Case
    {
        int64_t offset;
        bool warn;
    };
    // The limit itself is still in sync: 600 passes and 601 warns, on both sides of zero. The
    // int64_t minimum has no positive counterpart, so taking its absolute value directly would
    // overflow.
    for (const Case c : {Case{600, false}, Case{-600, false}, Case{601, true}, Case{-601, true},
                         Case{std::numeric_limits<int64_t>::min(), true}, Case{0, false}}) {
        node::Warnings warnings;
        TimeOffsets offsets{warnings};
        // Five is the smallest count that yields a median, and equal samples make that median the
        // offset itself.
        for (int i{0}; i < 5; ++i)
            offsets.Add(seconds{c.offset});
        EXPECT_EQ(offsets.WarnIfOutOfSync(), c.warn) << c.offset;
        EXPECT_EQ(warnings.GetMessages().size(), c.warn ? 1u : 0u) << c.offset;
    }
}

TEST(TimeOffsetsTest, WarningTextAndItsClearing)
{
    LogCapture capture;
    node::Warnings warnings;
    TimeOffsets offsets{warnings};
    for (int i{0}; i < 5; ++i)
        offsets.Add(seconds{-3600});
    ASSERT_TRUE(offsets.WarnIfOutOfSync());
    const auto messages{warnings.GetMessages()};
    ASSERT_EQ(messages.size(), 1u);
    const std::string& text{messages[0].untranslated};
    EXPECT_EQ(
        text.rfind("Your computer's date and time appear to be more than 10 minutes out of sync with the "
                   "network, this may lead to consensus failure.",
                   0),
        0u);
    EXPECT_NE(text.find("`timeoffset` field of the `getpeerinfo` and `getnetworkinfo` RPC methods"),
              std::string::npos);
    const auto lines{capture.Lines()};
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) {
        return line.find(text) != std::string::npos && line.find("warning") != std::string::npos;
    }));
    // The warning is raised again on the next call.
    capture.Clear();
    EXPECT_TRUE(offsets.WarnIfOutOfSync());
    EXPECT_EQ(warnings.GetMessages().size(), 1u);
    EXPECT_FALSE(capture.Lines().empty());

    // Enough near samples bring the median back: the warning goes.
    for (int i{0}; i < 6; ++i)
        offsets.Add(seconds{2});
    // Sorted, the eleven samples are five of -3600 and then six of 2, so index 5 holds 2.
    EXPECT_FALSE(offsets.WarnIfOutOfSync());
    EXPECT_TRUE(warnings.GetMessages().empty());
}

TEST(TimeOffsetsTest, FewSamplesClearAnEarlierWarning)
{
    node::Warnings warnings;
    ASSERT_TRUE(warnings.SetWarning(node::Warning::ClockOutOfSync, BilingualFromText("old")));
    TimeOffsets offsets{warnings};
    // Four samples of 9000 are far off but too few, so the median counts as 0. The call must still
    // clear the warning set above instead of returning early.
    AddAll(offsets, {9000, 9000, 9000, 9000});
    EXPECT_FALSE(offsets.WarnIfOutOfSync());
    EXPECT_TRUE(warnings.GetMessages().empty());
}

} // namespace
