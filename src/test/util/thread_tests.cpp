#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <logging.h>
#include <test/util/log_capture.h>
#include <util/thread.h>
#include <util/threadnames.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

//! A capture whose lines show the thread name, the call site and the
//! category and level of each entry.
class DetailedLogCapture : public LogCapture
{
public:
    DetailedLogCapture()
    {
        KzLog::Logger& logger{GetGlobalLogger()};
        logger.m_thread_names = true;
        logger.m_source_locations = true;
        logger.m_always_category_level = true;
    }
};

//! Starts the logger with every line written to standard error.
void LogLinesToStandardError()
{
    KzLog::Logger& logger{GetGlobalLogger()};
    logger.PushBackCallback([](const std::string& line) { std::fputs(line.c_str(), stderr); });
    logger.StartLogging();
}

} // namespace

TEST(ThreadTest, NamesThreadAndLogsStartAndExit)
{
    DetailedLogCapture capture;
    std::string name_inside;
    std::thread{[&] { util::TraceThread("loadblk", [&] { name_inside = util::GetInternalThreadName(); }); }}.join();
    EXPECT_EQ(name_inside, "loadblk");
    const auto lines{capture.Lines()};
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], MatchesRegex("\\[loadblk\\] \\[util/thread\\.cpp:[0-9]+\\] \\[TraceThread\\] \\[all:info\\] "
                                       "loadblk thread start\n"));
    EXPECT_THAT(lines[1], MatchesRegex("\\[loadblk\\] \\[util/thread\\.cpp:[0-9]+\\] \\[TraceThread\\] \\[all:info\\] "
                                       "loadblk thread exit\n"));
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
    EXPECT_THAT(lines[1], AllOf(StartsWith("[warning] \n\n************************\nEXCEPTION: St13runtime_error       \n"
                                           "socket gone       \n"),
                                EndsWith(" in net       \n")));
    EXPECT_EQ("[warning] " + console, lines[1] + "\n");
}

TEST(ThreadTest, OtherExceptionsAndEmptyBodies)
{
    LogCapture capture;
    testing::internal::CaptureStderr();
    std::thread{[] {
        try {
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
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "opencon thread start\n");
    EXPECT_THAT(lines[1], HasSubstr("UNKNOWN EXCEPTION       \n"));
    EXPECT_THAT(lines[1], EndsWith(" in opencon       \n"));
    EXPECT_EQ(lines[2], "addcon thread start\n");
    EXPECT_THAT(lines[3], HasSubstr("EXCEPTION: St17bad_function_call"));
    EXPECT_THAT(lines[3], EndsWith(" in addcon       \n"));
}

TEST(ThreadDeathTest, EscapingExceptionEndsProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LogLinesToStandardError();
            std::thread{[] { util::TraceThread("worker", [] { throw std::runtime_error{"boom"}; }); }}.join();
        },
        ::testing::KilledBySignal(SIGABRT),
        AllOf(HasSubstr("worker thread start\n"), HasSubstr("EXCEPTION: St13runtime_error       \nboom       \n"),
              HasSubstr(" in worker       \n"), Not(HasSubstr("thread exit"))));
}
