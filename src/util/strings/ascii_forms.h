// The ASCII that a text's other characters stand for: the wide (fullwidth)
// forms of ASCII letters, digits and marks, the wide blank, and letters of
// the Cyrillic and Greek alphabets that look like Latin ones. The client's
// checks for a secret given at the wrong place read a word both as typed
// and so: "ｐａｓｓｐｈｒａｓｅ" or "pаssphrase" (a Cyrillic "а") reads as
// a word for a passphrase to a person, and must to the checks too.
#ifndef ZARNOCK_UTIL_STRINGS_ASCII_FORMS_H
#define ZARNOCK_UTIL_STRINGS_ASCII_FORMS_H

#include <string>
#include <string_view>

/** The text with each character that stands for an ASCII one written as
 *  that one: U+FF01..U+FF5E as U+0021..U+007E, the ideographic blank
 *  U+3000 as a blank, and each look-alike letter of the table as its Latin
 *  letter (in the same case). Every other well-formed character, and every
 *  byte that begins no well-formed UTF-8 sequence, is kept as it is. */
std::string AsciiForms(std::string_view text);

#endif // ZARNOCK_UTIL_STRINGS_ASCII_FORMS_H
