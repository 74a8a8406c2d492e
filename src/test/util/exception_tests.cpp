// gtest and gmock first: gmock declares a function named Assert.
#include <gtest/gtest.h>

#include <util/exception.h>

#include <compat/module_path.h>
#include <test/util/log_capture.h>

#include <stdexcept>

namespace {

// Separator that stands before the description in both the log entry and the console output.
const std::string FRAME{"\n\n************************\n"};

// Sits in the unnamed namespace, which shows in the mangled type name expected below: 11 is the
// length of "CustomError".
class CustomError : public std::logic_error
{
public:
    using std::logic_error::logic_error;
};

} // namespace

TEST(ExceptionTest, ProgramPathIsThisTest)
{
    const std::string path{compat::ProgramModulePath()};
    ASSERT_FALSE(path.empty());
    // Ties the test to a program file named test_util; renaming the binary breaks this check.
    EXPECT_TRUE(path.ends_with("/test_util")) << path;
}

TEST(ExceptionTest, DescribeUnknownException)
{
    // A null pointer stands for an exception of unknown type: no type name or what() line appears,
    // but the program path and the thread name do.
    EXPECT_EQ(DescribeException(nullptr, "net"),
              "UNKNOWN EXCEPTION       \n" + compat::ProgramModulePath() + " in net       \n");
}

TEST(ExceptionTest, DescribeStandardExceptions)
{
    const std::string path{compat::ProgramModulePath()};
    // An empty what() still takes up its line, which then holds just the padding.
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
    // The capture has to exist before the print call, or the entry would be missed.
    LogCapture capture;
    const std::runtime_error error{"boom"};
    // Standard error is diverted until GetCapturedStderr below, so nothing between the two may
    // leave the test.
    testing::internal::CaptureStderr();
    PrintExceptionContinue(&error, "msghand");
    const std::string console{testing::internal::GetCapturedStderr()};

    const auto entries{capture.Entries()};
    ASSERT_EQ(entries.size(), 1u);
    const auto& entry{entries[0]};
    EXPECT_EQ(entry.message, FRAME + DescribeException(&error, "msghand"));
    // The console gets one line feed more than the log message.
    EXPECT_EQ(console, entry.message + "\n");
    EXPECT_EQ(entry.level, KzLog::Level::Warning);
    EXPECT_EQ(entry.category, KzLog::ALL);
    EXPECT_TRUE(entry.rate_limit);
    EXPECT_EQ(entry.call_site.function, "PrintExceptionContinue");
    EXPECT_STREQ(entry.call_site.location.file_name(), "./util/exception.cpp");
}

TEST(ExceptionTest, PrintUnknownException)
{
    LogCapture capture;
    testing::internal::CaptureStderr();
    PrintExceptionContinue(nullptr, "net");
    const std::string console{testing::internal::GetCapturedStderr()};
    // Two line feeds close the output: the first belongs to the description, the second is added
    // when printing.
    EXPECT_EQ(console, FRAME + "UNKNOWN EXCEPTION       \n" + compat::ProgramModulePath() + " in net       \n\n");
}
