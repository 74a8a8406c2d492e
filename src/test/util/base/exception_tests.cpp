// gtest and gmock first: gmock declares a function named Assert.
#include <gtest/gtest.h>

#include <util/base/exception.h>

#include <compat/module_path.h>
#include <util/logging/logging.h>
#include <util/logging/ratelimit.h>
#include <test/fixtures/log_capture.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

const std::string FRAME{"\n\n************************\n"};

// The mangled name of this class is part of an expected text below, where 11 is the length of
// "CustomError"; renaming the class changes both.
class CustomError : public std::logic_error
{
public:
    using std::logic_error::logic_error;
};

} // namespace

// The other tests build their expected text from the same path function, so this one pins what it
// returns to the name of the test binary.
TEST(ExceptionTest, ProgramPathIsThisTest)
{
    const std::string path{compat::ProgramModulePath()};
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(path.ends_with("/test_util")) << path;
}

TEST(ExceptionTest, DescribeUnknownException)
{
    // A null pointer stands for an exception of unknown type.
    EXPECT_EQ(DescribeException(nullptr, "net"),
              "UNKNOWN EXCEPTION       \n" + compat::ProgramModulePath() + " in net       \n");
}

TEST(ExceptionTest, DescribeStandardExceptions)
{
    const std::string path{compat::ProgramModulePath()};
    // An empty message still gets its own line, holding only the padding.
    const std::runtime_error empty{""};
    EXPECT_EQ(DescribeException(&empty, "AppInit()"),
              "EXCEPTION: St13runtime_error       \n       \n" + path + " in AppInit()       \n");
    // The dynamic type is reported, not the static one.
    const CustomError custom{"bad state"};
    const std::exception& base{custom};
    EXPECT_EQ(DescribeException(&base, "scheduler"), "EXCEPTION: N12_GLOBAL__N_111CustomErrorE       \nbad state       \n" +
                                                         path + " in scheduler       \n");
}

TEST(ExceptionTest, PrintLogsThenWritesToStandardError)
{
    LogCapture capture;
    KzLog::Logger& logger{GetGlobalLogger()};
    logger.m_always_category_level = true;
    // A limiter without budget names the call site of every line charged to it.
    logger.SetRateLimiter(KzLog::LogRateLimiter::Create([](std::function<void()>, std::chrono::milliseconds) {}, 0,
                                                        std::chrono::seconds{3600}));
    const std::runtime_error error{"boom"};
    // Capture covers just the one call, so the console text compared below holds nothing else.
    testing::internal::CaptureStderr();
    PrintExceptionContinue(&error, "msghand");
    const std::string console{testing::internal::GetCapturedStderr()};

    const std::string message{FRAME + DescribeException(&error, "msghand")};
    const auto lines{capture.Lines()};
    // The limiter's notice comes first, then the message itself, which is still logged although
    // the budget is zero.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("[*] [all:warning] Excessive logging detected from ./util/base/exception.cpp:"))
        << lines[0];
    EXPECT_NE(lines[0].find(" (PrintExceptionContinue): >0 bytes"), std::string::npos) << lines[0];
    // In the log each line of the message after the first is indented.
    std::string logged{message};
    // Each step skips the newline and the two spaces just added: after the newline at 0 the search
    // resumes at 3. The message must end in a newline, because the loop stops on finding it as the
    // last character; that one gets no indent after it.
    for (size_t at{logged.find('\n')}; at + 1 < logged.size(); at = logged.find('\n', at + 3)) {
        logged.insert(at + 1, "  ");
    }
    EXPECT_EQ(lines[1], "[*] [all:warning] " + logged);
    // The console gets the message without indentation or log prefix, plus one more newline.
    EXPECT_EQ(console, message + "\n");
}

TEST(ExceptionTest, PrintUnknownException)
{
    LogCapture capture;
    testing::internal::CaptureStderr();
    PrintExceptionContinue(nullptr, "net");
    const std::string console{testing::internal::GetCapturedStderr()};
    // The text ends in two newlines: one from the description and one added when printing.
    EXPECT_EQ(console, FRAME + "UNKNOWN EXCEPTION       \n" + compat::ProgramModulePath() + " in net       \n\n");
}
