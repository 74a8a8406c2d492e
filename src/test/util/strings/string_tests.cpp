/*
 * Covers trimming, splitting, replacing, prefix checks and integer output, then a reader that
 * hands out lines or raw bytes from a buffer. The reader tests follow its position closely: a line
 * that is incomplete or too long, or a request for too many bytes, must leave the position where
 * it was.
 */
#include <gtest/gtest.h>

#include <util/strings/string.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span{s.data(), s.size()}); }

} // namespace

TEST(StringTest, TrimView)
{
    const struct {
        std::string_view text, trimmed;
    } cases[]{
        {" \f\n\r\t\v", ""}, {"", ""},         {" a b ", "a b"},   {"\ta\n", "a"},    {"\ra\v", "a"},
        {"\fa\f", "a"},      {"a\tb", "a\tb"}, {"  x\ny  ", "x\ny"}, {"\x01x", "\x01x"},
    };
    for (const auto& c : cases) EXPECT_EQ(TrimView(c.text), c.trimmed) << c.text;
    EXPECT_EQ(TrimView("xxaxx", "x"), "a");
    // An empty set of characters trims nothing; it does not fall back to whitespace.
    EXPECT_EQ(TrimView(" a ", ""), " a ");
}

TEST(StringTest, SplitText)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(SplitText("a,b", ","), (V{"a", "b"}));
    EXPECT_EQ(SplitText(",a,", ","), (V{"", "a", ""}));
    // There is one piece more than there are separators, so empty text gives one empty piece, not
    // an empty list.
    EXPECT_EQ(SplitText("", ","), (V{""}));
    EXPECT_EQ(SplitText("a,b", ",", /*include_sep=*/true), (V{"a,", "b"}));
    EXPECT_EQ(SplitText("a,,b", ","), (V{"a", "", "b"}));
    // Each character of the second argument is a separator by itself, so ",;" splits at either
    // one. With none given, the text stays whole.
    EXPECT_EQ(SplitText("a,b;c", ",;"), (V{"a", "b", "c"}));
    EXPECT_EQ(SplitText("a,b", ""), (V{"a,b"}));
    EXPECT_EQ(SplitText(std::string{"x y"}, " "), (V{"x", "y"}));
}

TEST(StringTest, SplitTextViewsPointIntoText)
{
    const std::string text{"ab|cd"};
    const auto views{SplitText<std::string_view>(text, "|")};
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0], "ab");
    // "cd" starts at index 3 of the text. Comparing addresses proves that the pieces are views of
    // it and not copies, so they are valid only as long as the text is.
    EXPECT_EQ(views[1].data(), text.data() + 3);
    const auto spans{SplitText<std::span<const char>>(std::span<const char>{text}, "|", true)};
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].size(), 3u);
    EXPECT_EQ(spans[1].data(), text.data() + 3);
}

TEST(StringTest, ReplaceAllInPlace)
{
    // The text is replaced in one pass from the left, and what was put in is not searched again.
    // "aaa" with "aa" to "b" gives "ba", and "a" to "aa" comes to an end. An empty search text
    // changes nothing.
    const struct {
        std::string in;
        std::string_view search, substitute;
        std::string out;
    } cases[]{
        {"aaa", "aa", "b", "ba"},   {"a", "a", "aa", "aa"},     {"abc", "", "x", "abc"},
        {"abc", "d", "x", "abc"},   {"a.b.c", ".", "", "abc"},  {"xyxy", "xy", "xyxy", "xyxyxyxy"},
        {"", "a", "b", ""},
    };
    // Each row is copied because the call changes its text and the table is const.
    for (auto c : cases) {
        ReplaceAllInPlace(c.in, c.search, c.substitute);
        EXPECT_EQ(c.in, c.out);
    }
}

TEST(StringTest, StartsWithBytes)
{
    const std::array<uint8_t, 6> prefix{0xfd, 0x87, 0xd8, 0x7e, 0xeb, 0x43};
    EXPECT_TRUE(StartsWithBytes(std::vector<unsigned char>{0xfd, 0x87, 0xd8, 0x7e, 0xeb, 0x43, 1, 2}, prefix));
    EXPECT_TRUE(StartsWithBytes(std::vector<unsigned char>{0xfd, 0x87, 0xd8, 0x7e, 0xeb, 0x43}, prefix));
    EXPECT_FALSE(StartsWithBytes(std::vector<unsigned char>{0xfd, 0x87, 0xd8, 0x7e, 0xeb}, prefix));
    EXPECT_FALSE(StartsWithBytes(std::vector<unsigned char>{0xfd, 0x87, 0xd8, 0x7e, 0xeb, 0x44, 0}, prefix));
    EXPECT_FALSE(StartsWithBytes(std::vector<unsigned char>{}, prefix));
}

TEST(StringTest, IntegerToText)
{
    EXPECT_EQ(IntegerToText(-5), "-5");
    EXPECT_EQ(IntegerToText(0), "0");
    // The magnitude 2147483648 does not fit an int, so negating the value before writing its
    // digits would overflow.
    EXPECT_EQ(IntegerToText(std::numeric_limits<int>::min()), "-2147483648");
    EXPECT_EQ(IntegerToText(std::numeric_limits<unsigned int>::max()), "4294967295");
}

TEST(StringTest, LineReaderLines)
{
    const std::string buffer{"GET / HTTP/1.1\r\nHost: x\n\r\ntail"};
    LineReader reader{Bytes(buffer), 100};
    EXPECT_EQ(reader.NextLine(), "GET / HTTP/1.1");
    EXPECT_EQ(reader.NextLine(), "Host: x");
    EXPECT_EQ(reader.NextLine(), "");
    const size_t consumed{reader.BytesConsumed()};
    // "tail" has no line end, so the reader returns nothing and keeps its position. The four bytes
    // can still be taken raw, as a body after its header lines would be.
    EXPECT_EQ(reader.NextLine(), std::nullopt);
    EXPECT_EQ(reader.BytesConsumed(), consumed);
    EXPECT_EQ(reader.BytesRemaining(), 4u);
    EXPECT_EQ(reader.TakeBytes(4), "tail");
    EXPECT_EQ(reader.NextLine(), std::nullopt);
    EXPECT_EQ(reader.TakeBytes(0), "");
    EXPECT_THROW(reader.TakeBytes(1), std::runtime_error);
}

TEST(StringTest, LineReaderLimit)
{
    // The limit of 3 counts a carriage return even though it is removed from the result: "abc\n"
    // passes and "abc\r\n" throws. Text without a line end throws once it is longer than the
    // limit, while the shorter "ab" just gives nothing.
    const struct {
        std::string_view buffer;
        std::optional<std::string_view> line; // when no exception
        bool throws;
    } cases[]{
        {"abc\n", "abc", false},
        {"abc\r\n", std::nullopt, true},
        {"abcd", std::nullopt, true},
        {"abcd\n", std::nullopt, true},
        {"ab", std::nullopt, false},
        {"\r\n", "", false},
        {"\n", "", false},
    };
    for (const auto& c : cases) {
        LineReader reader{Bytes(c.buffer), 3};
        if (c.throws) {
            try {
                reader.NextLine();
                ADD_FAILURE() << "no exception for " << c.buffer;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "max_line_length exceeded by LineReader");
            }
            EXPECT_EQ(reader.BytesConsumed(), 0u);
        } else {
            EXPECT_EQ(reader.NextLine(), c.line) << c.buffer;
            if (!c.line) {
                EXPECT_EQ(reader.BytesConsumed(), 0u);
            }
        }
    }
}

TEST(StringTest, LineReaderTakeBytes)
{
    const std::string buffer{"0123456789"};
    // The line limit of 3 does not apply to raw bytes, as the later request for 7 shows.
    LineReader reader{Bytes(buffer), 3};
    EXPECT_EQ(reader.TakeBytes(3), "012");
    try {
        reader.TakeBytes(8);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Not enough data in buffer");
    }
    // The failed request for 8 of the 7 bytes left took none of them.
    EXPECT_EQ(reader.BytesConsumed(), 3u);
    EXPECT_EQ(reader.TakeBytes(7), "3456789");
    EXPECT_EQ(reader.BytesRemaining(), 0u);
}
