#include <gtest/gtest.h>

#include <util/strings/text_lines.h>

#include <istream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace std::string_literals;

namespace {

struct LinesCase
{
    const char* label;
    std::string text;
    std::vector<std::string> lines;
};

void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.label; }

class TextLinesTest : public ::testing::TestWithParam<LinesCase>
{
};

const LinesCase LINES_CASES[] = {
    {"empty", "", {}},
    {"lf", "a\nb\n", {"a", "b"}},
    {"lf without last end", "a\nb", {"a", "b"}},
    {"crlf", "a\r\nb\r\n", {"a", "b"}},
    {"cr only",
     "savings\rfalse\rfalse\rHorse7Battery9Staple\r",
     {"savings", "false", "false", "Horse7Battery9Staple"}},
    {"cr only without last end", "a\rb", {"a", "b"}},
    {"cr cr lf is one end", "a\r\r\nb\r\r\n", {"a", "b"}},
    {"cr then cr lf at the end", "pw\r\r\n", {"pw"}},
    {"two lone crs", "a\r\rb", {"a", "", "b"}},
    {"cr cr cr lf", "a\r\r\r\nb", {"a", "", "b"}},
    {"mixed ends", "a\nb\r\nc\rd\r\r\ne", {"a", "b", "c", "d", "e"}},
    {"empty lines kept", "\n\r\n\r", {"", "", ""}},
    {"lf cr", "a\n\rb", {"a", "", "b"}},
    {"byte order mark dropped", "\xEF\xBB\xBFsavings\r\nfalse\r\n", {"savings", "false"}},
    {"byte order mark alone", "\xEF\xBB\xBF", {""}},
    {"byte order mark on a later line dropped",
     "a\n\xEF\xBB\xBF"
     "b",
     {"a", "b"}},
    {"second byte order mark dropped",
     "\xEF\xBB\xBF\xEF\xBB\xBF"
     "a",
     {"a"}},
    {"byte order mark inside a line kept",
     "a\xEF\xBB\xBF"
     "b",
     {"a\xEF\xBB\xBF"
      "b"}},
    {"other breaks kept in the line",
     "a\vb\fc\xC2\x85"
     "d\xE2\x80\xA8"
     "e\xE2\x80\xA9"
     "f",
     {"a\vb\fc\xC2\x85"
      "d\xE2\x80\xA8"
      "e\xE2\x80\xA9"
      "f"}},
    {"nul kept", "a\0b\nc"s, {"a\0b"s, "c"}},
};

TEST_P(TextLinesTest, Split)
{
    const LinesCase& c{GetParam()};
    EXPECT_EQ(SplitTextLines(c.text), c.lines);
}

TEST_P(TextLinesTest, ReaderNumbersTheLines)
{
    const LinesCase& c{GetParam()};
    std::istringstream stream{c.text};
    TextLineReader reader{stream};
    std::vector<std::string> lines;
    for (std::string line; reader.Next(line);) {
        lines.push_back(line);
        EXPECT_EQ(reader.LineNumber(), static_cast<int>(lines.size()));
    }
    EXPECT_EQ(lines, c.lines);
    // The end stays the end.
    std::string more{"x"};
    EXPECT_FALSE(reader.Next(more));
}

INSTANTIATE_TEST_SUITE_P(Forms, TextLinesTest, ::testing::ValuesIn(LINES_CASES));

} // namespace

TEST(TextLinesTest, ReaderReadsNoFurtherThanALineNeeds)
{
    // After a line ended by LF nothing more is taken from the stream, so that
    // what follows (the next secret, a terminal's next line) stays there.
    std::istringstream stream{"first\nsecond\rthird"};
    TextLineReader reader{stream};
    std::string line;
    ASSERT_TRUE(reader.Next(line));
    EXPECT_EQ(line, "first");
    EXPECT_EQ(stream.tellg(), 6);
    ASSERT_TRUE(reader.Next(line));
    EXPECT_EQ(line, "second");
    ASSERT_TRUE(reader.Next(line));
    EXPECT_EQ(line, "third");
}

namespace {

//! A stream's bytes that notes when a reader asks for more than it holds,
//! as a pipe kept open would make the reader wait.
class HeldBuffer : public std::streambuf
{
public:
    explicit HeldBuffer(std::string text) : m_text{std::move(text)}
    {
        setg(m_text.data(), m_text.data(), m_text.data() + m_text.size());
    }
    bool m_asked_for_more{false};

protected:
    int_type underflow() override
    {
        m_asked_for_more = true;
        return traits_type::eof();
    }

private:
    std::string m_text;
};

} // namespace

TEST(TextLinesTest, ALineEndedByACrIsGivenWithoutReadingOn)
{
    for (const std::string& text : {"x\r"s, "\xEF\xBB\xBFx\r"s, "y\nx\r"s, "y\r\nx\r"s, "y\r\r\nx\r"s}) {
        HeldBuffer buffer{text};
        std::istream stream{&buffer};
        TextLineReader reader{stream};
        std::string line;
        if (!text.starts_with("x") && !text.starts_with("\xEF")) {
            ASSERT_TRUE(reader.Next(line));
            EXPECT_EQ(line, "y");
        }
        ASSERT_TRUE(reader.Next(line));
        EXPECT_EQ(line, "x");
        EXPECT_FALSE(buffer.m_asked_for_more) << text.size();
        EXPECT_FALSE(reader.Next(line));
    }
}

TEST(TextLinesTest, OtherLineBreaks)
{
    const struct
    {
        std::string_view text;
        bool other;
    } cases[]{
        {"", false},
        {"Horse7Battery9Staple", false},
        {"tab\there", false},
        {"caf\xC3\xA9", false},
        {"a\vb", true},
        {"a\fb", true},
        {"a\xC2\x85"
         "b",
         true},
        {"a\xE2\x80\xA8"
         "b",
         true},
        {"a\xE2\x80\xA9"
         "b",
         true},
        // U+2027 and U+202A are neighbours, no line breaks.
        {"a\xE2\x80\xA7\xE2\x80\xAA"
         "b",
         false},
        // U+00A0 and U+0084 lie next to NEL.
        {"a\xC2\xA0\xC2\x84"
         "b",
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HoldsOtherLineBreak(c.text), c.other) << c.text;
}

TEST(TextLinesTest, ControlCharacters)
{
    const struct
    {
        std::string_view text;
        bool control;
    } cases[]{
        {"localhost", false},
        {"::1", false},
        {"caf\xC3\xA9", false},
        {"a\xC2\xA0"
         "b",
         false},
        {"localhost\rrpcpassword=Horse7Battery9Staple", true},
        {"a\tb", true},
        {"a\x01"
         "b",
         true},
        {"a\x7f"
         "b",
         true},
        {"a\xC2\x84"
         "b",
         true},
        {"a\xE2\x80\xA8"
         "b",
         true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HoldsControlCharacter(c.text), c.control) << c.text;
}
