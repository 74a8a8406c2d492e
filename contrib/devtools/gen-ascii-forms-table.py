#!/usr/bin/env python3
"""Writes the table of the characters that read as ASCII letters and digits.

The client's checks for a secret given at the wrong place read a word also
with its characters that stand for ASCII letters and digits written as those
(src/util/strings/ascii_forms.cpp). Writing that table by hand leaves out
whatever its writer did not think of; this script takes it from Python's own
character database instead, so that it is complete by construction:

 - every code point whose compatibility decomposition (NFKC, or NFKD with
   the marks dropped) is ASCII and holds letters or digits maps to those
   letters and digits, in their order: "ﬁ" to "fi", "⑩" to "10", "⑽" to
   "10", "ⅲ" to "iii", "㎩" to "Pa", "™" to "TM", "🄐" to "A", "é" to "e";
 - every code point whose name says it is a Latin letter (a letter with a
   stroke, a hook or a flourish, an insular one, a negative
   circled or squared capital) maps to that letter, and a regional
   indicator symbol to its letter: "ꞩ" to "s", "🅰" to "A", "🇦" to "A";
 - the circled digits of the dingbats and the double circled digits and
   numbers map to their digits: "⓵" to "1", "⓾" to "10";
 - every tag character whose name is "TAG " and the name of an ASCII
   character maps to that character: U+E0041 "TAG LATIN CAPITAL LETTER A"
   to "A", U+E003D "TAG EQUALS SIGN" to "=". Tags are invisible, yet a
   program that reads them (and a reader who decodes them) reads the ASCII
   they name: a key or a word written in tags is that key or word.

The marks, the controls and the other format characters stay out: the client
leaves the characters a reader does not see out of a word. Look-alikes of
other alphabets (Cyrillic, Greek, Armenian, Cherokee, Lisu) have no
decomposition that says so and stay in the hand-written table beside this
one.

Usage: gen-ascii-forms-table.py [--check] OUTPUT
Writes OUTPUT, or with --check compares it with what would be written:
exit 0 when equal, 1 when not, 77 when this Python's character database is
of another version than the one OUTPUT was written from (nothing to compare).
"""
import re
import sys
import unicodedata

# The numbers that the dingbats' and the double circled forms name in words.
NUMBER_WORDS = [
    "ZERO", "ONE", "TWO", "THREE", "FOUR", "FIVE", "SIX", "SEVEN", "EIGHT", "NINE", "TEN",
]
# The words of those names before "DIGIT" or "NUMBER": a style, no script.
DIGIT_STYLES = {"DOUBLE", "CIRCLED", "NEGATIVE", "DINGBAT", "SANS-SERIF"}
# Words of a Latin letter's name that make it another letter, not a form of
# the one named after them: "SHARP S" is no "s" to a reader, and a turned
# "a" (U+0250) reads as no "a".
OTHER_LETTER_WORDS = {"SHARP", "TURNED", "REVERSED", "INVERTED", "SIDEWAYS"}

VERSION_LINE = "// Unicode character database version: {}"


def ascii_run(text):
    """The letters and digits of `text` when it is ASCII and holds any."""
    if not text.isascii():
        return None
    run = "".join(c for c in text if c.isalnum())
    return run or None


def letter_by_name(name):
    """The ASCII letter a Latin letter's or a regional indicator's name says."""
    match = re.fullmatch(r"REGIONAL INDICATOR SYMBOL LETTER ([A-Z])", name)
    if match:
        return match.group(1)
    words = name.split(" WITH ")[0].split()
    if len(words[-1]) != 1 or not "A" <= words[-1] <= "Z" or "LETTER" not in words[:-1]:
        return None
    if "LATIN" not in words and words[:2] != ["MODIFIER", "LETTER"]:
        return None
    if OTHER_LETTER_WORDS & set(words):
        return None
    return words[-1].lower() if "SMALL" in words else words[-1]


def digits_by_name(name):
    """The digits a circled digit's or number's name of the dingbats says."""
    words = name.split()
    if len(words) < 3 or words[-2] not in ("DIGIT", "NUMBER") or words[-1] not in NUMBER_WORDS:
        return None
    if not set(words[:-2]) <= DIGIT_STYLES:
        return None
    return str(NUMBER_WORDS.index(words[-1]))


def tag_form(code_point, name):
    """The ASCII character a tag character's name says it stands for."""
    if not name.startswith("TAG ") or not 0xE0000 <= code_point <= 0xE007F:
        return None
    ascii_char = chr(code_point - 0xE0000)
    return ascii_char if unicodedata.name(ascii_char, "") == name[len("TAG "):] else None


def c_string(text):
    """`text` as the inside of a C++ string literal."""
    return text.replace("\\", "\\\\").replace('"', '\\"')


def ascii_form(code_point):
    """What the character at `code_point` reads as in ASCII, or None."""
    char = chr(code_point)
    name = unicodedata.name(char, "")
    tag = tag_form(code_point, name)
    if tag is not None:
        return tag
    if not name or unicodedata.category(char)[0] in "MC":
        return None
    if unicodedata.category(char) == "Cf":
        return None
    form = ascii_run(unicodedata.normalize("NFKC", char))
    if form is None:
        decomposed = unicodedata.normalize("NFKD", char)
        form = ascii_run("".join(c for c in decomposed if not unicodedata.category(c).startswith("M")))
    if form is None:
        form = letter_by_name(name) or digits_by_name(name)
    if form is not None:
        # The fuzz target of the client's conversion holds the reading to
        # twice the word's bytes at most.
        assert len(form) <= 2 * len(char.encode("utf-8")), (hex(code_point), form)
    return form


def table_text():
    rows = []
    for code_point in range(0x80, 0x110000):
        if 0xD800 <= code_point <= 0xDFFF:
            continue
        form = ascii_form(code_point)
        if form is not None:
            rows.append('    AsciiFormRow{{0x{:X}, "{}"}},\n'.format(code_point, c_string(form)))
    return (
        "// Written by contrib/devtools/gen-ascii-forms-table.py; do not edit.\n"
        + VERSION_LINE.format(unicodedata.unidata_version) + "\n"
        "//\n"
        "// Each code point beyond ASCII that reads as ASCII letters or digits (a tag\n"
        "// character as the ASCII character it names), and those, in the order of\n"
        "// the code points (searched by halves).\n"
        "#ifndef ZARNOCK_UTIL_STRINGS_ASCII_FORMS_TABLE_H\n"
        "#define ZARNOCK_UTIL_STRINGS_ASCII_FORMS_TABLE_H\n"
        "\n"
        "#include <array>\n"
        "#include <string_view>\n"
        "\n"
        "namespace ascii_forms {\n"
        "\n"
        "//! A code point and the ASCII letters and digits it reads as.\n"
        "struct AsciiFormRow\n"
        "{\n"
        "    char32_t m_code_point;\n"
        "    std::string_view m_ascii;\n"
        "};\n"
        "\n"
        "// clang-format off\n"
        "inline constexpr std::array<AsciiFormRow, " + str(len(rows)) + "> GENERATED_FORMS{{\n"
        + "".join(rows)
        + "}};\n"
        "// clang-format on\n"
        "\n"
        "} // namespace ascii_forms\n"
        "\n"
        "#endif // ZARNOCK_UTIL_STRINGS_ASCII_FORMS_TABLE_H\n"
    )


def main(argv):
    check = "--check" in argv
    paths = [a for a in argv if a != "--check"]
    if len(paths) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    if not check:
        text = table_text()
        with open(paths[0], "w", encoding="utf-8") as out:
            out.write(text)
        return 0
    with open(paths[0], encoding="utf-8") as written:
        existing = written.read()
    if VERSION_LINE.format(unicodedata.unidata_version) not in existing:
        print("the table was written from another Unicode version than this Python's", file=sys.stderr)
        return 77
    if existing != table_text():
        print(paths[0] + " differs from what the script writes; run it again", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
