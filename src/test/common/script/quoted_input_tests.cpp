#include <common/script/quoted_input.h>

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace {

std::span<const char> Part(std::string_view text, size_t offset, size_t size)
{
    return std::span<const char>{text.data() + offset, size};
}

// Up to eight characters are quoted as written, whatever they are; longer
// parts are named by their length, and by their offset while a scope holds
// them.
TEST(QuotedInput, QuotesShortPartsAndNamesLongOnes)
{
    const std::string text{"wpkh(=abcdefghijklmnop)"};
    EXPECT_EQ(QuoteInput(Part(text, 0, 0)), "''");
    EXPECT_EQ(QuoteInput(Part(text, 5, 8)), "'=abcdefg'");
    EXPECT_EQ(QuoteInput(std::string{"\xc2\xa0\x01\xff"}), "'\xc2\xa0\x01\xff'");
    // Outside any scope only the length is known.
    EXPECT_EQ(QuoteInput(Part(text, 5, 9)), "<9 characters>");
    EXPECT_EQ(QuoteInput(text), "<23 characters>");
    {
        const ParsedInputScope scope{text};
        EXPECT_EQ(QuoteInput(Part(text, 5, 8)), "'=abcdefg'");
        EXPECT_EQ(QuoteInput(Part(text, 5, 17)), "<17 characters at offset 5>");
        EXPECT_EQ(QuoteInput(text), "<23 characters at offset 0>");
        // The last characters of the text, and a part that runs past its end.
        EXPECT_EQ(QuoteInput(Part(text, 13, 10)), "<10 characters at offset 13>");
        EXPECT_EQ(QuoteInput(Part(text, 13, 11)), "<11 characters>");
        // A part of another text is not placed in this one.
        const std::string other{text};
        EXPECT_EQ(QuoteInput(Part(other, 5, 17)), "<17 characters>");
        {
            // The innermost scope counts; the outer one is back after it.
            const ParsedInputScope inner{std::string_view{text}.substr(5)};
            EXPECT_EQ(QuoteInput(Part(text, 6, 16)), "<16 characters at offset 1>");
            EXPECT_EQ(QuoteInput(text), "<23 characters>");
        }
        EXPECT_EQ(QuoteInput(Part(text, 6, 16)), "<16 characters at offset 6>");
    }
    EXPECT_EQ(QuoteInput(Part(text, 5, 17)), "<17 characters>");
}

// The bare form shows short parts without quotes and the double-quoted one
// in double quotes; both name long ones the same way, without quotes.
TEST(QuotedInput, OtherFormsChangeOnlyTheQuotes)
{
    const std::string text{"wpkh(=abcdefghijklmnop)"};
    for (const auto& [quotes, mark] : {std::pair{InputQuotes::Bare, ""}, std::pair{InputQuotes::Double, "\""}}) {
        const std::string m{mark};
        EXPECT_EQ(QuoteInput(Part(text, 0, 0), quotes), m + m);
        EXPECT_EQ(QuoteInput(Part(text, 5, 8), quotes), m + "=abcdefg" + m);
        EXPECT_EQ(QuoteInput(Part(text, 5, 9), quotes), "<9 characters>");
        const ParsedInputScope scope{text};
        EXPECT_EQ(QuoteInput(Part(text, 5, 17), quotes), "<17 characters at offset 5>");
    }
}

// A word or a number is shown as written up to 32 characters, in the same
// three forms, and named by its length past that, placed as QuoteInput places
// a part.
TEST(QuotedInput, WordsAreShownUpToTheirOwnLimit)
{
    static_assert(MAX_QUOTED_WORD_LENGTH == 32);
    const std::string word(MAX_QUOTED_WORD_LENGTH, 'w');
    EXPECT_EQ(QuoteWord(word), "'" + word + "'");
    EXPECT_EQ(QuoteWord(word, InputQuotes::Double), "\"" + word + "\"");
    EXPECT_EQ(QuoteWord(word, InputQuotes::Bare), word);
    EXPECT_EQ(QuoteWord(std::string{"getblockcountt"}, InputQuotes::Bare), "getblockcountt");
    EXPECT_EQ(QuoteWord(std::string{}), "''");
    EXPECT_EQ(QuoteWord(word + "w"), "<33 characters>");
    EXPECT_EQ(QuoteWord(word + "w", InputQuotes::Bare), "<33 characters>");
    // The same nine characters are free text to QuoteInput.
    EXPECT_EQ(QuoteInput(std::string{"mempoolxx"}, InputQuotes::Bare), "<9 characters>");
    EXPECT_EQ(QuoteWord(std::string{"mempoolxx"}, InputQuotes::Bare), "mempoolxx");
    const std::string text{"x" + word + "w"};
    const ParsedInputScope scope{text};
    EXPECT_EQ(QuoteWord(Part(text, 1, 33)), "<33 characters at offset 1>");
    EXPECT_EQ(QuoteWord(Part(text, 1, 32)), "'" + word + "'");
}

// NameByLength names any part by its length, however short, and places it
// as the quoting functions do.
TEST(QuotedInput, NameByLengthNeverShowsThePart)
{
    EXPECT_EQ(NameByLength(std::string{"hunter2"}), "<7 characters>");
    EXPECT_EQ(NameByLength(std::string{"1"}), "<1 character>");
    EXPECT_EQ(NameByLength(std::string{}), "<0 characters>");
    const std::string text{"-rpcpasword=hunter2"};
    const ParsedInputScope scope{text};
    EXPECT_EQ(NameByLength(Part(text, 12, 7)), "<7 characters at offset 12>");
    EXPECT_EQ(NameByLength(Part(text, 12, 1)), "<1 character at offset 12>");
}

} // namespace
