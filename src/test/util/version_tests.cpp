/*
 * Pins the version text piece by piece, leaving only the twelve commit digits free.
 */
#include <gtest/gtest.h>

#include <util/version.h>

#include <algorithm>
#include <string>

TEST(VersionTest, FullText)
{
    const std::string text{FormatVersionString()};
    const std::string head{"v32.1.0-qmtx.1-g"};
    const std::string tail{" (Zarnock Core base 32.1.0)"};
    // Stops here on a wrong length, because substr below would throw on text shorter than the
    // head.
    ASSERT_EQ(text.size(), head.size() + 12 + tail.size()) << text;
    EXPECT_TRUE(text.starts_with(head)) << text;
    EXPECT_TRUE(text.ends_with(tail)) << text;
    const std::string commit{text.substr(head.size(), 12)};
    EXPECT_TRUE(std::all_of(commit.begin(), commit.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        << commit;
    EXPECT_EQ(CLIENT_VERSION, 320100);
}
