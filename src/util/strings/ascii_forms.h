// The ASCII that a text's other characters stand for: the wide (fullwidth)
// forms of ASCII letters, digits and marks, the other blanks, the
// mathematical, circled, parenthesized, small capital and modifier forms of
// Latin letters, Latin letters with an accent, and letters of the Cyrillic,
// Greek and Armenian alphabets that look like Latin ones; the characters a
// reader does not see are left out. The client's
// checks for a secret given at the wrong place read a word both as typed
// and so: "ｐａｓｓｐｈｒａｓｅ" or "pаssphrase" (a Cyrillic "а") reads as
// a word for a passphrase to a person, and must to the checks too.
#ifndef ZARNOCK_UTIL_STRINGS_ASCII_FORMS_H
#define ZARNOCK_UTIL_STRINGS_ASCII_FORMS_H

#include <string>
#include <string_view>

/** The text with each character that stands for an ASCII one written as
 *  that one: U+FF01..U+FF5E as U+0021..U+007E, the no-break, typographic
 *  and ideographic blanks as a blank, the mathematical letters and digits
 *  (U+1D400..U+1D7FF) and the letterlike symbols in their holes, the
 *  circled and parenthesized letters, the precomposed letters of U+00C0..
 *  U+017F as their base letter ("á" as "a", "İ" and "ı" as "I" and "i"),
 *  and each look-alike letter of the table as its Latin letter; the
 *  invisible characters (zero-width blanks and joiners, the soft hyphen,
 *  combining marks, variation selectors, the byte order mark) are left
 *  out. Every other well-formed character, and every byte that begins no
 *  well-formed UTF-8 sequence, is kept as it is. */
std::string AsciiForms(std::string_view text);

#endif // ZARNOCK_UTIL_STRINGS_ASCII_FORMS_H
