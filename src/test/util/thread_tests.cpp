#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <test/util/log_capture.h>
#include <util/thread.h>
#include <util/threadnames.h>

#include <stdexcept>
#include <string>
#include <thread>

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ThreadTest, NamesThreadAndLogsStartAndExit)
{
    LogCapture capture;
    std::string name_inside;
    std::thread{[&] { util::TraceThread("loadblk", [&] { name_inside = util::GetInternalThreadName(); }); }}.join();
    EXPECT_EQ(name_inside, "loadblk");
    const auto entries{capture.Entries()};
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "loadblk thread start");
    EXPECT_EQ(entries[1].message, "loadblk thread exit");
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.level, KzLog::Level::Info);
        EXPECT_EQ(entry.category, KzLog::ALL);
        EXPECT_TRUE(entry.rate_limit);
        EXPECT_EQ(entry.call_site.function, "TraceThread");
        EXPECT_STREQ(entry.call_site.location.file_name(), "./util/thread.cpp");
        EXPECT_EQ(entry.thread_name, "loadblk");
    }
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
    const auto messages{capture.Messages()};
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "net thread start");
    EXPECT_THAT(messages[1], AllOf(HasSubstr("EXCEPTION: St13runtime_error       \nsocket gone       \n"),
                                   HasSubstr(" in net       \n")));
    EXPECT_EQ(console, messages[1] + "\n");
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
    const auto messages{capture.Messages()};
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_THAT(messages[1], HasSubstr("UNKNOWN EXCEPTION       \n"));
    EXPECT_THAT(messages[1], HasSubstr(" in opencon       \n"));
    EXPECT_THAT(messages[3], HasSubstr("EXCEPTION: St17bad_function_call"));
    EXPECT_THAT(messages[3], HasSubstr(" in addcon       \n"));
}

TEST(ThreadDeathTest, EscapingExceptionEndsProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::thread{[] { util::TraceThread("worker", [] { throw std::runtime_error{"boom"}; }); }}.join();
        },
        ::testing::KilledBySignal(SIGABRT),
        AllOf(HasSubstr("worker thread start\n"), HasSubstr("EXCEPTION: St13runtime_error       \nboom       \n"),
              HasSubstr(" in worker       \n"), Not(HasSubstr("thread exit"))));
}
