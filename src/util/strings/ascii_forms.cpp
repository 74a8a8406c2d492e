#include <util/strings/ascii_forms.h>

#include <util/strings/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace {

//! A letter of another alphabet and the Latin letter it is taken for.
struct LookAlike
{
    char32_t m_code_point;
    char m_ascii;
};

//! The Cyrillic and Greek letters that a reader takes for Latin ones, in
//! the order of their code points (searched by halves).
constexpr std::array LOOK_ALIKES{
    LookAlike{U'\u0391', 'A'}, LookAlike{U'\u0392', 'B'}, LookAlike{U'\u0395', 'E'},
    LookAlike{U'\u0396', 'Z'}, LookAlike{U'\u0397', 'H'}, LookAlike{U'\u0399', 'I'},
    LookAlike{U'\u039A', 'K'}, LookAlike{U'\u039C', 'M'}, LookAlike{U'\u039D', 'N'},
    LookAlike{U'\u039F', 'O'}, LookAlike{U'\u03A1', 'P'}, LookAlike{U'\u03A4', 'T'},
    LookAlike{U'\u03A5', 'Y'}, LookAlike{U'\u03A7', 'X'}, LookAlike{U'\u03B1', 'a'},
    LookAlike{U'\u03B5', 'e'}, LookAlike{U'\u03B7', 'n'}, LookAlike{U'\u03B9', 'i'},
    LookAlike{U'\u03BA', 'k'}, LookAlike{U'\u03BD', 'v'}, LookAlike{U'\u03BF', 'o'},
    LookAlike{U'\u03C1', 'p'}, LookAlike{U'\u03C4', 't'}, LookAlike{U'\u03C5', 'u'},
    LookAlike{U'\u03C7', 'x'}, LookAlike{U'\u03F2', 'c'}, LookAlike{U'\u03F3', 'j'},
    LookAlike{U'\u0405', 'S'}, LookAlike{U'\u0406', 'I'}, LookAlike{U'\u0408', 'J'},
    LookAlike{U'\u0410', 'A'}, LookAlike{U'\u0412', 'B'}, LookAlike{U'\u0415', 'E'},
    LookAlike{U'\u041A', 'K'}, LookAlike{U'\u041C', 'M'}, LookAlike{U'\u041D', 'H'},
    LookAlike{U'\u041E', 'O'}, LookAlike{U'\u0420', 'P'}, LookAlike{U'\u0421', 'C'},
    LookAlike{U'\u0422', 'T'}, LookAlike{U'\u0423', 'Y'}, LookAlike{U'\u0425', 'X'},
    LookAlike{U'\u042C', 'b'}, LookAlike{U'\u0430', 'a'}, LookAlike{U'\u0432', 'b'},
    LookAlike{U'\u0433', 'r'}, LookAlike{U'\u0435', 'e'}, LookAlike{U'\u043A', 'k'},
    LookAlike{U'\u043C', 'm'}, LookAlike{U'\u043D', 'h'}, LookAlike{U'\u043E', 'o'},
    LookAlike{U'\u043F', 'n'}, LookAlike{U'\u0440', 'p'}, LookAlike{U'\u0441', 'c'},
    LookAlike{U'\u0442', 't'}, LookAlike{U'\u0443', 'y'}, LookAlike{U'\u0445', 'x'},
    LookAlike{U'\u044C', 'b'}, LookAlike{U'\u0451', 'e'}, LookAlike{U'\u0455', 's'},
    LookAlike{U'\u0456', 'i'}, LookAlike{U'\u0458', 'j'}, LookAlike{U'\u04BB', 'h'},
    LookAlike{U'\u04CF', 'l'}, LookAlike{U'\u051B', 'q'}, LookAlike{U'\u051D', 'w'},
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

//! The ASCII character `code_point` stands for, or 0 when none.
char AsciiStandIn(char32_t code_point)
{
    // The wide forms lie at a fixed distance from ASCII's marks, digits and
    // letters.
    if (code_point >= U'\uFF01' && code_point <= U'\uFF5E') return static_cast<char>(code_point - 0xFEE0);
    if (code_point == U'\u3000') return ' ';
    const auto found{std::lower_bound(
        LOOK_ALIKES.begin(), LOOK_ALIKES.end(), code_point,
        [](const LookAlike& entry, char32_t wanted) { return entry.m_code_point < wanted; })};
    return found != LOOK_ALIKES.end() && found->m_code_point == code_point ? found->m_ascii : '\0';
}

} // namespace

std::string AsciiForms(std::string_view text)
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
        const char ascii{AsciiStandIn(CodePointAt(text, pos, length))};
        if (ascii != '\0') {
            forms += ascii;
        } else {
            forms.append(text.substr(pos, length));
        }
        pos += length;
    }
    return forms;
}
