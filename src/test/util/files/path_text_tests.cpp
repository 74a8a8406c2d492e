/*
 * Checks the conversion of paths to text: PathText gives no value for bytes that are not text,
 * EscapedPathText writes stray and control bytes as \x and two hex digits, and ShownPathText
 * escapes only when the path is not text.
 */
#include <util/files/path_text.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

TEST(PathTextTest, TextOrNoValueNeverAThrow)
{
    const std::string text{"d\xC3\xA4t\xC3\xA9n/caf\xC3\xA9.txt"};
    EXPECT_EQ(fs::PathText(std::filesystem::path{text}), text);
    EXPECT_EQ(fs::PathText(std::filesystem::path{"caf\xE9.txt"}), std::nullopt);
    // The explicit length of 3 keeps the NUL inside the string.
    EXPECT_EQ(fs::PathText(std::filesystem::path{std::string{"a\0b", 3}}), std::nullopt);
    EXPECT_EQ(fs::PathText(std::filesystem::path{}), "");
}

TEST(PathTextTest, EscapedTextShowsStrayBytes)
{
    EXPECT_EQ(fs::EscapedPathText("caf\xE9.txt"), "caf\\xe9.txt");
    EXPECT_EQ(fs::EscapedPathText("caf\xC3\xA9.txt"), "caf\xC3\xA9.txt");
    EXPECT_EQ(fs::EscapedPathText("a\nb\x7F"), "a\\x0ab\\x7f");
    EXPECT_EQ(fs::EscapedPathText("\xC2\x85"), "\\xc2\\x85");
}

TEST(PathTextTest, ShownTextEscapesOnlyWhatIsNotText)
{
    // Text, control characters included, is shown as it is.
    EXPECT_EQ(fs::ShownPathText(std::filesystem::path{"caf\xC3\xA9\n.txt"}), "caf\xC3\xA9\n.txt");
    // One stray byte sends the whole path through escaping, so the newline is escaped here too.
    EXPECT_EQ(fs::ShownPathText(std::filesystem::path{"/d/caf\xE9\n"}), "/d/caf\\xe9\\x0a");
}

} // namespace
