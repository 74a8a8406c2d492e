#include <gtest/gtest.h>

#include <util/base/version.h>

#include <util/strings/translation.h>

#include <algorithm>
#include <string>
#include <vector>

TEST(VersionTest, FullText)
{
    const std::string text{FormatVersionString()};
    const std::string head{"v32.1.0-qmtx.1-g"};
    const std::string tail{" (Zarnock Core base 32.1.0)"};
    // Twelve characters of commit hash stand between head and tail. The exact length is asserted
    // first, so that the substr below cuts out just those twelve.
    ASSERT_EQ(text.size(), head.size() + 12 + tail.size()) << text;
    EXPECT_TRUE(text.starts_with(head)) << text;
    EXPECT_TRUE(text.ends_with(tail)) << text;
    const std::string commit{text.substr(head.size(), 12)};
    EXPECT_TRUE(std::all_of(commit.begin(), commit.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        << commit;
    // The number packs the version as major * 10000 + minor * 100 + build: 32 * 10000 + 1 * 100 +
    // 0.
    EXPECT_EQ(CLIENT_VERSION, 320100);
}

namespace {

TEST(VersionTest, UserAgent)
{
    // Version 10203 unpacks to 1.2.3 and 100 to 0.1.0. An empty comment list gives no brackets,
    // while a list with one empty comment gives "()".
    struct Case {
        std::string name;
        int version;
        std::vector<std::string> comments;
        std::string agent;
    };
    const Case cases[] = {
        {"Vornalith", 320100, {}, "/Vornalith:32.1.0/"},
        {"Vornalith", 320100, {"first", "second"}, "/Vornalith:32.1.0(first; second)/"},
        {"Vornalith", 320100, {"a", "b"}, "/Vornalith:32.1.0(a; b)/"},
        {"Vornalith", 320100, {""}, "/Vornalith:32.1.0()/"},
        {"x", 10203, {}, "/x:1.2.3/"},
        {"x", 100, {}, "/x:0.1.0/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BuildUserAgent(c.name, c.version, c.comments), c.agent);
    }
    EXPECT_EQ(BuildUserAgent(PACKAGE_NAME, CLIENT_VERSION, {}), "/Vornalith:32.1.0/");
}

TEST(VersionTest, CopyrightAndLicence)
{
    // The prefix is repeated before the second line, not just put in front of the whole text.
    const std::string holders{CopyrightText("> ")};
    EXPECT_EQ(holders, "> Copyright (C) 2024-2026 The Vornalith developers\n"
                       "> Copyright (C) 2009-2026 The Zarnock Core developers");

    const std::string text{VersionLicenseText()};
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end{text.find('\n', start)};
        // This must stop the test: with end at npos, end + 1 wraps to 0 and the loop would start
        // over without end.
        ASSERT_NE(end, std::string::npos) << "every line ends in a line feed";
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // The checks below index up to lines[7], so a wrong count has to end the test here.
    ASSERT_EQ(lines.size(), 8U);
    EXPECT_EQ(lines[0], "Copyright (C) 2024-2026 The Vornalith developers");
    EXPECT_EQ(lines[1], "Copyright (C) 2009-2026 The Zarnock Core developers");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "Please contribute if you find Vornalith useful. Visit <https://vornalith.org> for further "
                        "information about the software.");
    EXPECT_EQ(lines[4], "The source code is available from <https://source.vornalith.org/zarnock>.");
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6], "This is experimental software.");
    EXPECT_TRUE(lines[7].starts_with("Released by the Zarnock Core developers under the MIT software licence"));
    EXPECT_TRUE(lines[7].ends_with("See the file COPYING or <https://opensource.org/licenses/MIT>."));
}

TEST(VersionTest, TranslatedLines)
{
    // The hook marks the texts that pass through translation with "T:", which tells them from
    // fixed ones.
    g_translation_function = [](const char* text) { return std::string{"T:"} + text; };
    const std::string text{VersionLicenseText()};
    // Reset before the checks, because other tests compare the untranslated text.
    g_translation_function = nullptr;
    // A translated holder line without the base holder keeps the fixed
    // second line.
    EXPECT_TRUE(text.starts_with("T:Copyright (C) 2024-2026 The Vornalith developers\n"
                                 "Copyright (C) 2009-2026 The Zarnock Core developers\n\nT:Please contribute"));
    EXPECT_NE(text.find("\nT:This is experimental software.\nT:Released by"), std::string::npos);
}

} // namespace
