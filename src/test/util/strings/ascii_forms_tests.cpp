#include <util/strings/ascii_forms.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

// The forms of ASCII letters, digits and blanks read as ASCII, and the
// characters a reader does not see left out.
TEST(AsciiForms, OtherFormsReadAsAscii)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"\xef\xbd\x90\xef\xbd\x81\xef\xbd\x93\xef\xbd\x93", "pass"},
        {"p\xd0\xb0ss", "pass"},
        {"\xf0\x9d\x90\x8a\xf0\x9d\x90\x9e\xf0\x9d\x90\xb2\xf0\x9d\x9f\x8f\xf0\x9d\x9f\x90", "Key12"},
        {"\xf0\x9d\x9f\xb6\xf0\x9d\x9f\xbf", "09"},
        {"\xf0\x9d\x91\x9d\xf0\x9d\x91\x8e\xf0\x9d\x91\xa0\xf0\x9d\x91\xa0\xf0\x9d\x91\x9d\xe2\x84\x8e",
         "passph"},
        {"\xf0\x9d\x9a\x89\xf0\x9d\x9a\xa3", "Zz"},
        {"\xe1\xb4\x98\xe1\xb4\x80\xea\x9c\xb1\xea\x9c\xb1\xe1\xb4\xa1\xe1\xb4\x8f\xca\x80\xe1\xb4\x85",
         "password"},
        {"\xe2\x93\x9f\xe2\x92\xb6\xe2\x92\xae", "pAs"},
        {"\xe1\xb5\x96\xe1\xb5\x83\xcb\xa2\xcb\xa2\xca\xb7\xe1\xb5\x92\xca\xb3\xe1\xb5\x88", "password"},
        {"p\xcc\xb2"
         "a\xcc\x81",
         "pa"},
        {"p\xc3\xa1ssphrase", "passphrase"},
        {"\xc3\x80\xc3\xbf\xc5\xbd\xc5\xbf", "AyZs"},
        {"\xc4\xb0\xc4\xb1", "Ii"},
        {"\xd5\xb0\xd5\xb8\xd5\xbd\xd6\x85", "hnuo"},
        {"a\xe2\x80\x8b"
         "b\xc2\xad"
         "c\xe2\x81\xa0"
         "d\xef\xbb\xbf"
         "e\xef\xb8\x8f"
         "f\xcd\x8fg",
         "abcdefg"},
        {"a\xc2\xa0"
         "b\xe2\x80\x83"
         "c\xe3\x80\x80"
         "d\xe2\x80\xaf"
         "e",
         "a b c d e"},
    };
    for (const auto& [text, ascii] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(AsciiForms(text), ascii);
    }
}

// The compatibility forms that no hand-written table knew read as the ASCII
// letters and digits of their decomposition, or as the Latin letter their
// name says; one character may read as several.
TEST(AsciiForms, EveryCompatibilityFormReadsAsAscii)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        // Squared, negative circled, negative squared, parenthesized
        // capitals; regional indicators.
        {"\U0001F130\U0001F131", "AB"},
        {"\U0001F150\U0001F151", "AB"},
        {"\U0001F170\U0001F171", "AB"},
        {"\U0001F110\U0001F111", "AB"},
        {"\U0001F1F5\U0001F1EE\U0001F1F3", "PIN"},
        // Double circled digits, digits with a comma, segmented digits.
        {"\u24F5\u24FD\u24FE", "1910"},
        {"\U0001F101\U0001F102", "01"},
        {"\U0001FBF1\U0001FBF9", "19"},
        // The Kelvin sign; the ligatures.
        {"\u212A", "K"},
        {"\uFB01\uFB00\uFB06", "fiffst"},
        // Circled numbers, parenthesized and with a full stop.
        {"\u2469\u2473\u3251\u32BF", "10202150"},
        {"\u247D\u2491", "1010"},
        // Roman numerals of several letters.
        {"\u2171\u2172\u2173\u2175\u2178\u217A\u2167", "iiiiiivvi"
                                                       "ixxiVIII"},
        // Digraphs.
        {"\u01C5\u01F2\u01C8\u01CB\u01CC\u0133\u01F1\u01C7\u01CA", "DzDzLjNjnjijDZLJNJ"},
        // Square symbols, the trade mark and numero signs.
        {"\u33A9\u33B0\u33BA\u338F\u33C8\u33DD", "PapspWkgdBWb"},
        {"\u2122\u2116", "TMNo"},
        // Small Cherokee letters, read as their capitals.
        {"\uABB2\uAB7A\uABAA\uABAA\uAB83\uAB74\uAB71\uAB70", "PASSWORD"},
        // Latin letters with a stroke, a hook, a tilde, a flourish; an
        // insular letter.
        {"\uA7A9\u1D74\uA785\u023F\uA753", "ssssp"},
        // The feminine and masculine ordinals.
        {"\u00AA\u00BA", "ao"},
    };
    for (const auto& [text, ascii] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(AsciiForms(text), ascii);
    }
}

// Characters with no ASCII form, and bytes of no well-formed character,
// are kept as they are.
TEST(AsciiForms, OtherCharactersAreKept)
{
    for (const std::string text : {"plain ASCII: 1+1", "\xc3\x86\xc3\x9f\xc3\x97", "\xd5\x80 2024",
                                   "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x94\x91",
                                   "a\xff"
                                   "b\x80"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(AsciiForms(text), text);
    }
}

// A tag character (U+E0020..U+E007E) reads as the ASCII character it names,
// and is left out as the other invisible characters in the reading without
// tags; the language and cancel tags name none and are left out in both.
TEST(AsciiForms, TagCharactersReadAsTheAsciiTheyName)
{
    const auto tag{[](char c) {
        const unsigned code_point{0xE0000u + static_cast<unsigned char>(c)};
        return std::string{static_cast<char>(0xF0 | (code_point >> 18)),
                           static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)),
                           static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (code_point & 0x3F))};
    }};
    std::string every_tag, every_ascii;
    for (char c{0x20}; c < 0x7F; ++c) {
        every_tag += tag(c);
        every_ascii += c;
    }
    const std::string language_tag{"\xf3\xa0\x80\x81"}, cancel_tag{"\xf3\xa0\x81\xbf"};
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases{
        {every_tag, {every_ascii, ""}},
        {"note " + tag('p') + tag('w') + tag('='), {"note pw=", "note "}},
        {"pa" + tag('x') + "ss", {"paxss", "pass"}},
        {language_tag + "key" + cancel_tag, {"key", "key"}},
    };
    for (const auto& [text, readings] : cases) {
        SCOPED_TRACE(readings.first);
        EXPECT_EQ(AsciiForms(text), readings.first);
        EXPECT_EQ(AsciiFormsWithoutTags(text), readings.second);
    }
}
