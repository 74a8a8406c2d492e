/*
 * Runs thread bodies through TraceThread and checks the name it sets, the start and exit lines it
 * logs, and its reports of exceptions. Each body gets a thread of its own that is joined at once,
 * so the test's thread keeps its name and the results can be read without a lock. TraceThread
 * reports an exception and then passes it on, so a body that throws needs a catch inside its
 * thread unless the process is meant to end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <util/logging/logging.h>
#include <util/logging/ratelimit.h>
#include <test/fixtures/log_capture.h>
#include <util/threads/thread.h>
#include <util/threads/threadnames.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ThreadTest, NamesThreadAndLogsStartAndExit)
{
    LogCapture capture;
    KzLog::Logger& logger{GetGlobalLogger()};
    logger.m_thread_names = true;
    logger.m_source_locations = true;
    logger.m_always_category_level = true;
    std::string name_inside;
    std::thread{[&] {
        util::TraceThread("loadblk", [&] { name_inside = util::GetInternalThreadName(); });
    }}.join();
    EXPECT_EQ(name_inside, "loadblk");
    const auto lines{capture.Lines()};
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        // The location is that of the source file behind TraceThread, not of this test, and the
        // name already shows on the start line: the thread is named before it logs.
        EXPECT_TRUE(line.starts_with("[loadblk] [util/threads/thread.cpp:")) << line;
    }
    EXPECT_TRUE(lines[0].ends_with("] [TraceThread] [all:info] loadblk thread start\n")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("] [TraceThread] [all:info] loadblk thread exit\n")) << lines[1];

    // Both lines are charged to the rate limiter: one without budget reports
    // each of the two call sites.
    capture.Clear();
    logger.m_thread_names = false;
    logger.m_source_locations = false;
    // The limiter gets a budget of zero and a scheduling function that ignores what it is given,
    // so nothing passed to that function runs and the budget is not renewed during the test.
    logger.SetRateLimiter(KzLog::LogRateLimiter::Create(
        [](std::function<void()>, std::chrono::milliseconds) {}, 0, std::chrono::seconds{3600}));
    std::thread{[] { util::TraceThread("loadblk", [] {}); }}.join();
    int reported{0};
    for (const auto& line : capture.Lines()) {
        if (line.find("Excessive logging detected from ./util/threads/thread.cpp:") != std::string::npos &&
            line.find(" (TraceThread): ") != std::string::npos) {
            ++reported;
        }
    }
    EXPECT_EQ(reported, 2);
}

TEST(ThreadTest, ExceptionIsReportedAndRethrown)
{
    LogCapture capture;
    bool caught{false};
    testing::internal::CaptureStderr();
    std::thread{[&] {
        try {
            util::TraceThread("net", [] { throw std::runtime_error{"socket gone"}; });
        } catch (const std::runtime_error& e) {
            caught = std::string{e.what()} == "socket gone";
        }
    }}.join();
    const std::string console{testing::internal::GetCapturedStderr()};
    EXPECT_TRUE(caught);
    const auto lines{capture.Lines()};
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "net thread start\n");
    // In the log each line of the message after the first is indented.
    EXPECT_THAT(lines[1], AllOf(HasSubstr("EXCEPTION: St13runtime_error       \n  socket gone       \n"),
                                HasSubstr(" in net       \n")));
    const std::string prefix{"[warning] "};
    ASSERT_TRUE(lines[1].starts_with(prefix)) << lines[1];
    std::string unindented{lines[1].substr(prefix.size())};
    // Turns the log form back into the plain message by dropping the two spaces after each line
    // break. In "a\n  b" the match is at 1, and erasing two characters from 2 leaves "a\nb".
    for (size_t at{unindented.find("\n  ")}; at != std::string::npos; at = unindented.find("\n  ", at + 1)) {
        unindented.erase(at + 1, 2);
    }
    // Standard error gets the same message without the indentation and with one more line break at
    // the end.
    EXPECT_EQ(console, unindented + "\n");
}

TEST(ThreadTest, OtherExceptionsAndEmptyBodies)
{
    LogCapture capture;
    testing::internal::CaptureStderr();
    std::thread{[] {
        try {
            // An int does not derive from std::exception, so there is no message to show and the
            // report says unknown.
            util::TraceThread("opencon", [] { throw 42; });
        } catch (int) {
        }
        try {
            util::TraceThread("addcon", std::function<void()>{});
        } catch (const std::bad_function_call&) {
        }
    }}.join();
    testing::internal::GetCapturedStderr();
    const auto lines{capture.Lines()};
    // Each of the two calls logs a start line and a report, with no exit line, so the reports are
    // at 1 and 3.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[1], HasSubstr("UNKNOWN EXCEPTION       \n"));
    EXPECT_THAT(lines[1], HasSubstr(" in opencon       \n"));
    EXPECT_THAT(lines[3], HasSubstr("EXCEPTION: St17bad_function_call"));
    EXPECT_THAT(lines[3], HasSubstr(" in addcon       \n"));
}

TEST(ThreadDeathTest, EscapingExceptionEndsProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Nothing catches the exception inside the thread, so the C++ runtime calls std::terminate,
    // which aborts. The expected message is not indented, so it matches the copy on standard error
    // and not the log line.
    EXPECT_EXIT(
        {
            // The dying process shows its log lines on standard error.
            GetGlobalLogger().PushBackCallback(
                [](const std::string& line) { std::fputs(line.c_str(), stderr); });
            GetGlobalLogger().StartLogging();
            std::thread{[] { util::TraceThread("worker", [] { throw std::runtime_error{"boom"}; }); }}.join();
        },
        ::testing::KilledBySignal(SIGABRT),
        AllOf(HasSubstr("worker thread start\n"),
              HasSubstr("EXCEPTION: St13runtime_error       \nboom       \n"),
              HasSubstr(" in worker       \n"), Not(HasSubstr("thread exit"))));
}
