/*
 * Checks the texts made from system error numbers, which end in the number in brackets.
 */
#include <gtest/gtest.h>

#include <util/base/syserror.h>

#include <cerrno>
#include <cstring>
#include <string>

TEST(SysErrorTest, KnownNumbers)
{
    for (const int err : {ENOENT, EACCES, EINTR}) {
        const std::string text{SystemErrorText(err)};
        // For ENOENT, which is 2, the suffix is " (2)"; the size check below then demands some
        // text before it.
        const std::string suffix{" (" + std::to_string(err) + ")"};
        EXPECT_TRUE(text.ends_with(suffix)) << text;
        EXPECT_GT(text.size(), suffix.size()) << text;
        EXPECT_EQ(Win32ErrorText(err), text);
    }
    EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory (2)");
}

TEST(SysErrorTest, UnknownNumbers)
{
    // Unknown numbers, negative ones included, still yield text.
    EXPECT_EQ(SystemErrorText(-1), "Unknown error (-1)");
    EXPECT_EQ(SystemErrorText(123456), "Unknown error (123456)");
    EXPECT_EQ(Win32ErrorText(99999), "Unknown error (99999)");
}
