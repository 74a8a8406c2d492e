#include <util/strings/ascii_forms.h>

#include <util/strings/ascii_forms_table.h>
#include <util/strings/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace {

//! A letter of another alphabet and the Latin letter it is taken for.
struct LookAlike
{
    char32_t m_code_point;
    char m_ascii;
};

//! A block of code points, first to last, and what its characters stand for.
struct FormRange
{
    char32_t m_first;
    char32_t m_last;
};

//! The characters a reader does not see: the soft hyphen, the combining
//! marks (an accent or a line over or under the letter before), the
//! zero-width blanks and joiners, the marks of direction, the word joiner
//! and the invisible operators, the variation selectors, the byte order
//! mark, the Hangul fillers, the Mongolian vowel separator, and the tags
//! that name no ASCII character (the language tag and the cancel tag).
//! A word is judged with them left out: "pass\u200Bphrase" reads as
//! "passphrase", and "pa\u0301ssphrase" as "passphrase". The tags of
//! U+E0020..U+E007E are read as the ASCII they name (the generated table).
constexpr std::array INVISIBLES{
    FormRange{0x00AD, 0x00AD},   FormRange{0x0300, 0x036F},   FormRange{0x061C, 0x061C},
    FormRange{0x115F, 0x1160},   FormRange{0x17B4, 0x17B5},   FormRange{0x180B, 0x180F},
    FormRange{0x1AB0, 0x1AFF},   FormRange{0x1DC0, 0x1DFF},   FormRange{0x200B, 0x200F},
    FormRange{0x202A, 0x202E},   FormRange{0x2060, 0x206F},   FormRange{0x20D0, 0x20FF},
    FormRange{0x3164, 0x3164},   FormRange{0xFE00, 0xFE0F},   FormRange{0xFE20, 0xFE2F},
    FormRange{0xFEFF, 0xFEFF},   FormRange{0xFFA0, 0xFFA0},   FormRange{0xE0000, 0xE001F},
    FormRange{0xE007F, 0xE007F}, FormRange{0xE0100, 0xE01EF},
};

//! The blanks other than ASCII's, each read as ' ': the no-break space,
//! the Ogham blank, the typographic blanks of U+2000..U+200A, the narrow
//! no-break space, the mathematical blank and the ideographic blank.
constexpr std::array BLANKS{
    FormRange{0x00A0, 0x00A0}, FormRange{0x1680, 0x1680}, FormRange{0x2000, 0x200A},
    FormRange{0x202F, 0x202F}, FormRange{0x205F, 0x205F}, FormRange{0x3000, 0x3000},
};

bool InRanges(std::span<const FormRange> ranges, char32_t code_point)
{
    return std::any_of(ranges.begin(), ranges.end(), [&](const FormRange& range) {
        return code_point >= range.m_first && code_point <= range.m_last;
    });
}

//! The base letters of U+00C0..U+00FF and of U+0100..U+017F (Latin-1's
//! and Latin Extended-A's letters with an accent, a cedilla, a stroke or a
//! dot), '.' where a character has no single base letter ("Æ", "×", "ß").
constexpr std::string_view LATIN_1_BASES{"AAAAAA.CEEEEIIIIDNOOOOO.OUUUUY..aaaaaa.ceeeeiiiidnooooo.ouuuuy.y"};
constexpr std::string_view LATIN_EXTENDED_A_BASES{
    "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIi..JjKkkLlLlLlLlLlNnNnNnnNnOoOoOo.."
    "RrRrRrSsSsSsSsTtTtTtUuUuUuUuUuUuWwYyYZzZzZzs"};
static_assert(LATIN_1_BASES.size() == 0x40 && LATIN_EXTENDED_A_BASES.size() == 0x80);

//! The mathematical letters U+1D400..U+1D6A3: thirteen alphabets (bold,
//! italic, script, fraktur, double-struck, sans-serif, monospace and their
//! mixes) of 52 letters each, "A".."Z" then "a".."z". The holes of the
//! block are letters written earlier among the letterlike symbols (the
//! table above); the code points of the holes themselves are unassigned.
constexpr char32_t MATH_LETTERS_FIRST{0x1D400}, MATH_LETTERS_LAST{0x1D6A3};
//! The mathematical digits U+1D7CE..U+1D7FF: five styles of "0".."9".
constexpr char32_t MATH_DIGITS_FIRST{0x1D7CE}, MATH_DIGITS_LAST{0x1D7FF};

//! The base letter of `code_point`, or 0 when it has none.
char FoldedLatin(char32_t code_point)
{
    char base{'.'};
    if (code_point >= 0x00C0 && code_point <= 0x00FF) base = LATIN_1_BASES[code_point - 0x00C0];
    if (code_point >= 0x0100 && code_point <= 0x017F) base = LATIN_EXTENDED_A_BASES[code_point - 0x0100];
    return base == '.' ? '\0' : base;
}

//! The ASCII letter or digit of the regular blocks of other forms: the
//! mathematical letters and digits, the circled and the parenthesized
//! letters; 0 outside them.
char RegularFormLetter(char32_t code_point)
{
    const auto letter{
        [](char32_t index) { return static_cast<char>(index < 26 ? 'A' + index : 'a' + (index - 26)); }};
    if (code_point >= MATH_LETTERS_FIRST && code_point <= MATH_LETTERS_LAST)
        return letter((code_point - MATH_LETTERS_FIRST) % 52);
    if (code_point >= MATH_DIGITS_FIRST && code_point <= MATH_DIGITS_LAST)
        return static_cast<char>('0' + (code_point - MATH_DIGITS_FIRST) % 10);
    // The digits' other forms: superscript, subscript, circled (also in
    // the dingbats' three styles), parenthesized and with a full stop.
    if (code_point == 0x00B9) return '1';
    if (code_point == 0x00B2 || code_point == 0x00B3) return static_cast<char>('2' + (code_point - 0x00B2));
    if (code_point == 0x2070) return '0';
    if (code_point >= 0x2074 && code_point <= 0x2079) return static_cast<char>('4' + (code_point - 0x2074));
    if (code_point >= 0x2080 && code_point <= 0x2089) return static_cast<char>('0' + (code_point - 0x2080));
    if (code_point == 0x24EA || code_point == 0x24FF) return '0';
    for (const char32_t first : {0x2460, 0x2474, 0x2488, 0x2776, 0x2780, 0x278A}) {
        if (code_point >= first && code_point < first + 9)
            return static_cast<char>('1' + (code_point - first));
    }
    // Circled "A".."Z" then "a".."z"; parenthesized "a".."z".
    if (code_point >= 0x24B6 && code_point <= 0x24E9) return letter(code_point - 0x24B6);
    if (code_point >= 0x249C && code_point <= 0x24B5) return static_cast<char>('a' + (code_point - 0x249C));
    return '\0';
}

//! The letters of other alphabets and the Latin letters' other forms that
//! a reader takes for Latin ones, in the order of their code points
//! (searched by halves): Latin small capitals and modifier letters, Turkish
//! dotless i and other IPA letters, Greek, Cyrillic and Armenian
//! look-alikes, Cherokee and Lisu capitals, the modifier and subscript
//! letters, the letterlike symbols that stand in the holes of the
//! mathematical alphabets, and the Roman numerals of one letter.
constexpr std::array LOOK_ALIKES{
    LookAlike{U'\u0251', 'a'},     LookAlike{U'\u0261', 'g'},     LookAlike{U'\u0262', 'g'},
    LookAlike{U'\u0269', 'i'},     LookAlike{U'\u026A', 'i'},     LookAlike{U'\u0274', 'n'},
    LookAlike{U'\u0280', 'r'},     LookAlike{U'\u0282', 's'},     LookAlike{U'\u028F', 'y'},
    LookAlike{U'\u0299', 'b'},     LookAlike{U'\u029C', 'h'},     LookAlike{U'\u029F', 'l'},
    LookAlike{U'\u02B0', 'h'},     LookAlike{U'\u02B1', 'h'},     LookAlike{U'\u02B2', 'j'},
    LookAlike{U'\u02B3', 'r'},     LookAlike{U'\u02B4', 'r'},     LookAlike{U'\u02B5', 'r'},
    LookAlike{U'\u02B6', 'R'},     LookAlike{U'\u02B7', 'w'},     LookAlike{U'\u02B8', 'y'},
    LookAlike{U'\u02E1', 'l'},     LookAlike{U'\u02E2', 's'},     LookAlike{U'\u02E3', 'x'},
    LookAlike{U'\u0391', 'A'},     LookAlike{U'\u0392', 'B'},     LookAlike{U'\u0395', 'E'},
    LookAlike{U'\u0396', 'Z'},     LookAlike{U'\u0397', 'H'},     LookAlike{U'\u0399', 'I'},
    LookAlike{U'\u039A', 'K'},     LookAlike{U'\u039C', 'M'},     LookAlike{U'\u039D', 'N'},
    LookAlike{U'\u039F', 'O'},     LookAlike{U'\u03A1', 'P'},     LookAlike{U'\u03A4', 'T'},
    LookAlike{U'\u03A5', 'Y'},     LookAlike{U'\u03A7', 'X'},     LookAlike{U'\u03B1', 'a'},
    LookAlike{U'\u03B5', 'e'},     LookAlike{U'\u03B7', 'n'},     LookAlike{U'\u03B9', 'i'},
    LookAlike{U'\u03BA', 'k'},     LookAlike{U'\u03BD', 'v'},     LookAlike{U'\u03BF', 'o'},
    LookAlike{U'\u03C1', 'p'},     LookAlike{U'\u03C4', 't'},     LookAlike{U'\u03C5', 'u'},
    LookAlike{U'\u03C7', 'x'},     LookAlike{U'\u03F2', 'c'},     LookAlike{U'\u03F3', 'j'},
    LookAlike{U'\u0405', 'S'},     LookAlike{U'\u0406', 'I'},     LookAlike{U'\u0408', 'J'},
    LookAlike{U'\u0410', 'A'},     LookAlike{U'\u0412', 'B'},     LookAlike{U'\u0415', 'E'},
    LookAlike{U'\u041A', 'K'},     LookAlike{U'\u041C', 'M'},     LookAlike{U'\u041D', 'H'},
    LookAlike{U'\u041E', 'O'},     LookAlike{U'\u0420', 'P'},     LookAlike{U'\u0421', 'C'},
    LookAlike{U'\u0422', 'T'},     LookAlike{U'\u0423', 'Y'},     LookAlike{U'\u0425', 'X'},
    LookAlike{U'\u042C', 'b'},     LookAlike{U'\u0430', 'a'},     LookAlike{U'\u0432', 'b'},
    LookAlike{U'\u0433', 'r'},     LookAlike{U'\u0435', 'e'},     LookAlike{U'\u043A', 'k'},
    LookAlike{U'\u043C', 'm'},     LookAlike{U'\u043D', 'h'},     LookAlike{U'\u043E', 'o'},
    LookAlike{U'\u043F', 'n'},     LookAlike{U'\u0440', 'p'},     LookAlike{U'\u0441', 'c'},
    LookAlike{U'\u0442', 't'},     LookAlike{U'\u0443', 'y'},     LookAlike{U'\u0445', 'x'},
    LookAlike{U'\u044C', 'b'},     LookAlike{U'\u0451', 'e'},     LookAlike{U'\u0455', 's'},
    LookAlike{U'\u0456', 'i'},     LookAlike{U'\u0458', 'j'},     LookAlike{U'\u04BB', 'h'},
    LookAlike{U'\u04CF', 'l'},     LookAlike{U'\u0501', 'd'},     LookAlike{U'\u051B', 'q'},
    LookAlike{U'\u051D', 'w'},     LookAlike{U'\u054D', 'U'},     LookAlike{U'\u0555', 'O'},
    LookAlike{U'\u0566', 'q'},     LookAlike{U'\u0570', 'h'},     LookAlike{U'\u0578', 'n'},
    LookAlike{U'\u057C', 'n'},     LookAlike{U'\u057D', 'u'},     LookAlike{U'\u0581', 'g'},
    LookAlike{U'\u0585', 'o'},     LookAlike{U'\u13A0', 'D'},     LookAlike{U'\u13A1', 'R'},
    LookAlike{U'\u13A2', 'T'},     LookAlike{U'\u13A4', 'O'},     LookAlike{U'\u13AA', 'A'},
    LookAlike{U'\u13AB', 'J'},     LookAlike{U'\u13AC', 'E'},     LookAlike{U'\u13B3', 'W'},
    LookAlike{U'\u13B7', 'M'},     LookAlike{U'\u13BB', 'H'},     LookAlike{U'\u13C0', 'G'},
    LookAlike{U'\u13C3', 'Z'},     LookAlike{U'\u13D9', 'V'},     LookAlike{U'\u13DA', 'S'},
    LookAlike{U'\u13DE', 'L'},     LookAlike{U'\u13DF', 'C'},     LookAlike{U'\u13E2', 'P'},
    LookAlike{U'\u13E6', 'K'},     LookAlike{U'\u13F4', 'B'},     LookAlike{U'\u1D00', 'a'},
    LookAlike{U'\u1D03', 'b'},     LookAlike{U'\u1D04', 'c'},     LookAlike{U'\u1D05', 'd'},
    LookAlike{U'\u1D06', 'd'},     LookAlike{U'\u1D07', 'e'},     LookAlike{U'\u1D0A', 'j'},
    LookAlike{U'\u1D0B', 'k'},     LookAlike{U'\u1D0C', 'l'},     LookAlike{U'\u1D0D', 'm'},
    LookAlike{U'\u1D0F', 'o'},     LookAlike{U'\u1D18', 'p'},     LookAlike{U'\u1D1B', 't'},
    LookAlike{U'\u1D1C', 'u'},     LookAlike{U'\u1D20', 'v'},     LookAlike{U'\u1D21', 'w'},
    LookAlike{U'\u1D22', 'z'},     LookAlike{U'\u1D2C', 'A'},     LookAlike{U'\u1D2E', 'B'},
    LookAlike{U'\u1D30', 'D'},     LookAlike{U'\u1D31', 'E'},     LookAlike{U'\u1D33', 'G'},
    LookAlike{U'\u1D34', 'H'},     LookAlike{U'\u1D35', 'I'},     LookAlike{U'\u1D36', 'J'},
    LookAlike{U'\u1D37', 'K'},     LookAlike{U'\u1D38', 'L'},     LookAlike{U'\u1D39', 'M'},
    LookAlike{U'\u1D3A', 'N'},     LookAlike{U'\u1D3C', 'O'},     LookAlike{U'\u1D3E', 'P'},
    LookAlike{U'\u1D3F', 'R'},     LookAlike{U'\u1D40', 'T'},     LookAlike{U'\u1D41', 'U'},
    LookAlike{U'\u1D42', 'W'},     LookAlike{U'\u1D43', 'a'},     LookAlike{U'\u1D45', 'a'},
    LookAlike{U'\u1D47', 'b'},     LookAlike{U'\u1D48', 'd'},     LookAlike{U'\u1D49', 'e'},
    LookAlike{U'\u1D4D', 'g'},     LookAlike{U'\u1D4F', 'k'},     LookAlike{U'\u1D50', 'm'},
    LookAlike{U'\u1D52', 'o'},     LookAlike{U'\u1D56', 'p'},     LookAlike{U'\u1D57', 't'},
    LookAlike{U'\u1D58', 'u'},     LookAlike{U'\u1D5B', 'v'},     LookAlike{U'\u1D62', 'i'},
    LookAlike{U'\u1D63', 'r'},     LookAlike{U'\u1D64', 'u'},     LookAlike{U'\u1D65', 'v'},
    LookAlike{U'\u1D9C', 'c'},     LookAlike{U'\u1DA0', 'f'},     LookAlike{U'\u1DBB', 'z'},
    LookAlike{U'\u2071', 'i'},     LookAlike{U'\u207F', 'n'},     LookAlike{U'\u2090', 'a'},
    LookAlike{U'\u2091', 'e'},     LookAlike{U'\u2092', 'o'},     LookAlike{U'\u2093', 'x'},
    LookAlike{U'\u2095', 'h'},     LookAlike{U'\u2096', 'k'},     LookAlike{U'\u2097', 'l'},
    LookAlike{U'\u2098', 'm'},     LookAlike{U'\u2099', 'n'},     LookAlike{U'\u209A', 'p'},
    LookAlike{U'\u209B', 's'},     LookAlike{U'\u209C', 't'},     LookAlike{U'\u2102', 'C'},
    LookAlike{U'\u210A', 'g'},     LookAlike{U'\u210B', 'H'},     LookAlike{U'\u210C', 'H'},
    LookAlike{U'\u210D', 'H'},     LookAlike{U'\u210E', 'h'},     LookAlike{U'\u2110', 'I'},
    LookAlike{U'\u2111', 'I'},     LookAlike{U'\u2112', 'L'},     LookAlike{U'\u2113', 'l'},
    LookAlike{U'\u2115', 'N'},     LookAlike{U'\u2119', 'P'},     LookAlike{U'\u211A', 'Q'},
    LookAlike{U'\u211B', 'R'},     LookAlike{U'\u211C', 'R'},     LookAlike{U'\u211D', 'R'},
    LookAlike{U'\u2124', 'Z'},     LookAlike{U'\u2128', 'Z'},     LookAlike{U'\u212C', 'B'},
    LookAlike{U'\u212D', 'C'},     LookAlike{U'\u212F', 'e'},     LookAlike{U'\u2130', 'E'},
    LookAlike{U'\u2131', 'F'},     LookAlike{U'\u2133', 'M'},     LookAlike{U'\u2134', 'o'},
    LookAlike{U'\u2160', 'I'},     LookAlike{U'\u2164', 'V'},     LookAlike{U'\u2169', 'X'},
    LookAlike{U'\u216C', 'L'},     LookAlike{U'\u216D', 'C'},     LookAlike{U'\u216E', 'D'},
    LookAlike{U'\u216F', 'M'},     LookAlike{U'\u2170', 'i'},     LookAlike{U'\u2174', 'v'},
    LookAlike{U'\u2179', 'x'},     LookAlike{U'\u217C', 'l'},     LookAlike{U'\u217D', 'c'},
    LookAlike{U'\u217E', 'd'},     LookAlike{U'\u217F', 'm'},     LookAlike{U'\uA4D0', 'B'},
    LookAlike{U'\uA4D1', 'P'},     LookAlike{U'\uA4D3', 'D'},     LookAlike{U'\uA4D4', 'T'},
    LookAlike{U'\uA4D6', 'G'},     LookAlike{U'\uA4D7', 'K'},     LookAlike{U'\uA4D9', 'J'},
    LookAlike{U'\uA4DA', 'C'},     LookAlike{U'\uA4DC', 'Z'},     LookAlike{U'\uA4DD', 'F'},
    LookAlike{U'\uA4DF', 'M'},     LookAlike{U'\uA4E0', 'N'},     LookAlike{U'\uA4E1', 'L'},
    LookAlike{U'\uA4E2', 'S'},     LookAlike{U'\uA4E3', 'R'},     LookAlike{U'\uA4E6', 'V'},
    LookAlike{U'\uA4E7', 'H'},     LookAlike{U'\uA4EA', 'W'},     LookAlike{U'\uA4EB', 'X'},
    LookAlike{U'\uA4EC', 'Y'},     LookAlike{U'\uA4EE', 'A'},     LookAlike{U'\uA4F0', 'E'},
    LookAlike{U'\uA4F2', 'I'},     LookAlike{U'\uA4F3', 'O'},     LookAlike{U'\uA4F4', 'U'},
    LookAlike{U'\uA730', 'f'},     LookAlike{U'\uA731', 's'},     LookAlike{U'\uA7AF', 'q'},
    LookAlike{U'\U0001D6A4', 'i'}, LookAlike{U'\U0001D6A5', 'j'},
};

static_assert(std::is_sorted(LOOK_ALIKES.begin(), LOOK_ALIKES.end(),
                             [](const LookAlike& a, const LookAlike& b) {
                                 return a.m_code_point < b.m_code_point;
                             }));

//! The code point of the well-formed sequence of `length` bytes at `pos`.
char32_t CodePointAt(std::string_view text, size_t pos, size_t length)
{
    const auto byte{
        [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i])); }};
    static constexpr std::array<char32_t, 5> LEAD_BITS{0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t code_point{byte(0) & LEAD_BITS[length]};
    for (size_t i{1}; i < length; ++i)
        code_point = (code_point << 6) | (byte(i) & 0x3F);
    return code_point;
}

//! The ASCII letter or digit of the hand-written tables `code_point`
//! stands for, or 0 when none.
char AsciiStandIn(char32_t code_point)
{
    // The wide forms lie at a fixed distance from ASCII's marks, digits and
    // letters.
    if (code_point >= U'\uFF01' && code_point <= U'\uFF5E') return static_cast<char>(code_point - 0xFEE0);
    if (InRanges(BLANKS, code_point)) return ' ';
    if (const char latin{FoldedLatin(code_point)}) return latin;
    if (const char regular{RegularFormLetter(code_point)}) return regular;
    const auto found{std::lower_bound(
        LOOK_ALIKES.begin(), LOOK_ALIKES.end(), code_point,
        [](const LookAlike& entry, char32_t wanted) { return entry.m_code_point < wanted; })};
    return found != LOOK_ALIKES.end() && found->m_code_point == code_point ? found->m_ascii : '\0';
}

//! The small Cherokee letters, each at a fixed distance from its capital:
//! U+AB70..U+ABBF are the small forms of U+13A0..U+13EF, U+13F8..U+13FD
//! those of U+13F0..U+13F5. A small letter looks as its capital does (only
//! smaller), so it is read as the Latin letter the capital is taken for.
char32_t CherokeeCapital(char32_t code_point)
{
    if (code_point >= 0xAB70 && code_point <= 0xABBF) return code_point - 0xAB70 + 0x13A0;
    if (code_point >= 0x13F8 && code_point <= 0x13FD) return code_point - 0x13F8 + 0x13F0;
    return 0;
}

//! The ASCII letters and digits of the generated table `code_point` reads
//! as (its compatibility decomposition, or what its name says), empty when
//! none.
std::string_view GeneratedForm(char32_t code_point)
{
    const auto& rows{ascii_forms::GENERATED_FORMS};
    const auto found{std::lower_bound(
        rows.begin(), rows.end(), code_point,
        [](const ascii_forms::AsciiFormRow& row, char32_t wanted) { return row.m_code_point < wanted; })};
    return found != rows.end() && found->m_code_point == code_point ? found->m_ascii : std::string_view{};
}

//! Appends what `code_point` stands for in ASCII to `forms`: the hand-written
//! tables' letter (look-alikes of other alphabets that no decomposition
//! gives), else the generated table's letters and digits (one code point may
//! stand for several: "ﬁ", "⑩", "ⅲ", "㎩"), else a small Cherokee letter's
//! capital's. Returns whether it stands for any.
bool AppendAsciiForm(std::string& forms, char32_t code_point)
{
    if (const char ascii{AsciiStandIn(code_point)}) {
        forms += ascii;
        return true;
    }
    if (const std::string_view generated{GeneratedForm(code_point)}; !generated.empty()) {
        forms += generated;
        return true;
    }
    if (const char32_t capital{CherokeeCapital(code_point)}) {
        if (const char ascii{AsciiStandIn(capital)}) {
            forms += ascii;
            return true;
        }
    }
    return false;
}

static_assert(std::is_sorted(ascii_forms::GENERATED_FORMS.begin(), ascii_forms::GENERATED_FORMS.end(),
                             [](const ascii_forms::AsciiFormRow& a, const ascii_forms::AsciiFormRow& b) {
                                 return a.m_code_point < b.m_code_point;
                             }));

//! The tag characters that name an ASCII character.
constexpr FormRange ASCII_TAGS{0xE0020, 0xE007E};

//! AsciiForms, with the tags that name ASCII characters read as those or,
//! without `tags_as_ascii`, left out as the other invisible characters.
std::string ReadAsciiForms(std::string_view text, bool tags_as_ascii)
{
    std::string forms;
    forms.reserve(text.size());
    size_t pos{0};
    while (pos < text.size()) {
        const size_t length{WellFormedUtf8Length(text, pos)};
        // A byte that begins no well-formed sequence stays as it is: no
        // letter, so it parts the letters around it as it always did.
        if (length <= 1) {
            forms += text[pos++];
            continue;
        }
        const char32_t code_point{CodePointAt(text, pos, length)};
        // An invisible character is left out, as a reader does not see it.
        const bool left_out{InRanges(INVISIBLES, code_point) ||
                            (!tags_as_ascii && InRanges(std::span{&ASCII_TAGS, 1}, code_point))};
        if (!left_out && !AppendAsciiForm(forms, code_point)) forms.append(text.substr(pos, length));
        pos += length;
    }
    return forms;
}

} // namespace

std::string AsciiForms(std::string_view text) { return ReadAsciiForms(text, /*tags_as_ascii=*/true); }

std::string AsciiFormsWithoutTags(std::string_view text)
{
    return ReadAsciiForms(text, /*tags_as_ascii=*/false);
}
