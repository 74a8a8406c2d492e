// The ASCII that a text's other characters stand for: the wide (fullwidth)
// forms of ASCII letters, digits and marks, the other blanks, the
// mathematical, circled, parenthesized, squared, small capital, modifier
// and compatibility forms of Latin letters and digits (ligatures, Roman
// numerals, numbers in a circle, square symbols), Latin letters with an
// accent, a stroke or a hook, and letters of the Cyrillic, Greek, Armenian,
// Cherokee and Lisu alphabets that look like Latin ones; the characters a
// reader does not see are left out. The client's
// checks for a secret given at the wrong place read a word both as typed
// and so: "ｐａｓｓｐｈｒａｓｅ" or "pаssphrase" (a Cyrillic "а") reads as
// a word for a passphrase to a person, and must to the checks too.
#ifndef ZARNOCK_UTIL_STRINGS_ASCII_FORMS_H
#define ZARNOCK_UTIL_STRINGS_ASCII_FORMS_H

#include <string>
#include <string_view>

/** The text with each character that stands for ASCII written as that:
 *  U+FF01..U+FF5E as U+0021..U+007E, the no-break, typographic and
 *  ideographic blanks as a blank, each look-alike letter of the
 *  hand-written table as its Latin letter (and a small Cherokee letter as
 *  its capital's), and every character of the generated table (written by
 *  contrib/devtools/gen-ascii-forms-table.py from the character database)
 *  as the ASCII letters and digits it reads as: those of its compatibility
 *  decomposition ("ﬁ" as "fi", "⑩" as "10", "ⅲ" as "iii", "㎩" as "Pa",
 *  "á" as "a"), or the Latin letter its name says ("ꞩ" as "s", "🅰" and a
 *  regional indicator "🇦" as "A"), and a tag character (U+E0020..U+E007E)
 *  as the ASCII character it names ("A" for U+E0041); the other
 *  invisible characters (zero-width blanks and joiners, the soft hyphen,
 *  combining marks, variation selectors, the byte order mark) are left
 *  out. Every other well-formed character, and every byte that begins no
 *  well-formed UTF-8 sequence, is kept as it is. */
std::string AsciiForms(std::string_view text);

/** AsciiForms with the tag characters (U+E0020..U+E007E, which AsciiForms
 *  reads as the ASCII characters they name: U+E0041 as "A") left out as the
 *  other invisible characters are. A word written in tags reads as the word
 *  to a program that decodes them, so AsciiForms reads them; tags put
 *  between a word's visible letters are unseen, so a check judges the word
 *  once more without them ("pass" + a tag + "phrase"). */
std::string AsciiFormsWithoutTags(std::string_view text);

#endif // ZARNOCK_UTIL_STRINGS_ASCII_FORMS_H
