/*
 * Runs scoped log timers and compares the lines they write with exact texts. A LogCapture is set
 * up before the timer, the timer lives in an inner scope so that its destructor writes the
 * completion line, and the captured lines are read after that. Elapsed times differ from run to
 * run, so a line that carries one is matched by shape through IsTimedLine, or by a lower bound on
 * its number.
 */
#include <util/logging/timer.h>

#include <util/logging/logging.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Millis = KzLog::Timer<std::chrono::milliseconds>;
using Seconds = KzLog::Timer<std::chrono::seconds>;

/** Whether the line is `head`, " (", a number with exactly two decimals,
 *  `unit`, ")" and a newline. */
bool IsTimedLine(const std::string& line, const std::string& head, const std::string& unit)
{
    const std::string open{head + " ("};
    const std::string close{unit + ")\n"};
    // The length test rules out a line too short to hold both ends side by side, for which the
    // subtraction below would wrap around.
    if (!line.starts_with(open) || !line.ends_with(close) || line.size() < open.size() + close.size())
        return false;
    const std::string number{line.substr(open.size(), line.size() - open.size() - close.size())};
    const auto dot{number.find('.')};
    // The dot and two decimals make three characters: "12.34" has size 5 and its dot at 2, and 5 -
    // 2 is 3. A dot at 0 is refused, so at least one digit must come before it.
    if (dot == std::string::npos || dot == 0 || number.size() - dot != 3) return false;
    for (size_t i{0}; i < number.size(); ++i) {
        // A second dot fails here as a non-digit. The cast is needed because isdigit is undefined
        // for negative char values.
        if (i != dot && !std::isdigit(static_cast<unsigned char>(number[i]))) return false;
    }
    return true;
}

TEST(LogTimerTest, MillisecondTimerAtInfo)
{
    LogCapture capture;
    {
        Millis timer{"FlushStateToDisk", "find files to prune", KzLog::ALL, true};
        timer.Log("half way");
    }
    const auto lines{capture.Lines()};
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "FlushStateToDisk: find files to prune started\n");
    EXPECT_TRUE(IsTimedLine(lines[1], "FlushStateToDisk: half way", "ms")) << lines[1];
    EXPECT_TRUE(IsTimedLine(lines[2], "FlushStateToDisk: find files to prune completed", "ms")) << lines[2];
}

TEST(LogTimerTest, SecondTimerWithoutTitleOnCompletion)
{
    LogCapture capture;
    GetGlobalLogger().m_always_category_level = true;
    {
        // With false as the last argument the completion line leaves out the title, giving
        // "LoadAddrman: completed" where true would give "LoadAddrman: load completed".
        Seconds timer{"LoadAddrman", "load", KzLog::ALL, false};
    }
    const auto lines{capture.Lines()};
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[all:info] LoadAddrman: load started\n");
    EXPECT_TRUE(IsTimedLine(lines[1], "[all:info] LoadAddrman: completed", "s")) << lines[1];
}

TEST(LogTimerTest, ElapsedTimeIsMeasured)
{
    LogCapture capture;
    {
        Millis timer{"P", "sleep", KzLog::ALL, true};
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    const auto lines{capture.Lines()};
    ASSERT_EQ(lines.size(), 2u);
    const std::string completed{lines[1]};
    const auto open{completed.find('(')};
    ASSERT_NE(open, std::string::npos);
    // stod stops at the first character that is no part of a number, so "20.13ms)" reads as 20.13.
    // sleep_for may last longer than asked but not shorter, hence a lower bound alone.
    EXPECT_GE(std::stod(completed.substr(open + 1)), 20.0) << completed;
}

TEST(LogTimerTest, DebugCategoryDecidesPerLine)
{
    LogCapture capture;
    {
        Millis timer{"P", "hidden", KzLog::BENCH, true};
    }
    EXPECT_TRUE(capture.Lines().empty());

    {
        // BENCH is still off when the timer starts, so the start line is dropped. It is on by the
        // time the destructor runs, so the completion line appears: the category is asked for each
        // line, not once for the timer.
        Millis timer{"P", "late", KzLog::BENCH, true};
        GetGlobalLogger().EnableCategory(KzLog::BENCH);
    }
    auto lines{capture.Lines()};
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(IsTimedLine(lines[0], "[bench] P: late completed", "ms")) << lines[0];

    capture.Clear();
    {
        // The reverse order: BENCH is left on by the block above, so the start line is written and
        // the completion line is not.
        Millis timer{"P", "shown", KzLog::BENCH, true};
        GetGlobalLogger().DisableCategory(KzLog::BENCH);
    }
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"[bench] P: shown started\n"});
}

TEST(LogTimerTest, CompletesWhenLeftByAnException)
{
    LogCapture capture;
    const auto timed_work{[] {
        Millis timer{"P", "failing work", KzLog::ALL, true};
        throw std::runtime_error{"failed"};
    }};
    // EXPECT_THROW catches the exception, so the stack is unwound and the timer destroyed before
    // the lines are read.
    EXPECT_THROW(timed_work(), std::runtime_error);
    const auto lines{capture.Lines()};
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(IsTimedLine(lines[1], "P: failing work completed", "ms")) << lines[1];
}

} // namespace
